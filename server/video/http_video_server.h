// The HTTP video server: phones play the library's videos over HTTP/1.1 with byte ranges. It
// answers one path, "/mov?i=" followed by the asset id's text, finds the asset under the
// library's index lock (held for the look-up only), opens its file (kept open for the
// connection's next range of the same file) and streams the bytes asked for in 32768-byte pieces.
//
// Asset ids are guessable and the port faces the whole LAN, so only a host that has a linked,
// connected phone session is served. Any other host could only ever be refused, so its
// connection is closed as soon as it is accepted, before it holds a thread or a place under the
// connection cap; once a host's last session ends, its connections are closed within
// kVideoReadmitIntervalMs, and a request it still gets in meanwhile is answered 403. No one host
// holds more than kVideoMaxConnectionsPerHost connections, and when linked hosts together fill
// the cap, the connection that has waited longest for a request gives way to a new one, and
// failing that the largest share gives up the connection whose answer moved least recently: no
// host can keep a linked phone's range request waiting, whatever its connections do. A reader
// that stops taking an answer loses its connection after the send time-out. Only GET and HEAD
// are served: another method is answered 405 (501 when it is no method of HTTP/1.1).
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/files.h"
#include "foundation/refcount.h"
#include "net/http_server.h"
#include "server/video/video_server_owner.h"

// The piece a video is streamed in, and the buffer each request holds.
constexpr int32_t kVideoChunkSize = 32768;
// The one path the server answers, followed by the id text.
constexpr char kVideoPathPrefix[] = "/mov?i=";
// Every video is announced as QuickTime, whatever its container.
constexpr char kVideoContentType[] = "video/quicktime";
// Connections one host may hold: a player opens a handful for one video (ranges fetched side
// by side), and four such hosts still fit under the server's cap of 64.
constexpr int32_t kVideoMaxConnectionsPerHost = 16;
// How often the hosts of open connections are looked up again among the linked sessions: a host
// whose link ended keeps nothing open here for longer than this.
constexpr int32_t kVideoReadmitIntervalMs = 1000;

class HttpVideoServer : public QZHttpServer {
public:
    explicit HttpVideoServer(VideoServerOwner* owner);
    // Stops the server and lets the owner go.
    ~HttpVideoServer() override;

    // Stops accepting and every live connection, then lets go of the owner; the result is that
    // of the first.
    bool Stop();
    // Null once stopped.
    QZRefPtr<VideoServerOwner> GetOwner();

    QZTcpConnection* CreateConnection() override;
    // Only a host with a linked phone session gets a connection.
    bool AdmitPeer(const QZSocketAddress& peer) override;

private:
    std::mutex m_lock;
    QZRefPtr<VideoServerOwner> m_owner;
};

class HttpVideoConnection : public QZHttpConnection {
public:
    HttpVideoConnection() = default;
    ~HttpVideoConnection() override = default;

protected:
    bool HandleRequest(QZHttpRequest* request, QZHttpResponse* response) override;

private:
    bool HandleMovieRequest(QZHttpRequest* request, QZHttpResponse* response);
    // The asset's file, open for reading: the one kept from an earlier request while the path
    // still names it, else newly opened. Null when it cannot be opened.
    QZFile* OpenAssetFile(const QZStringA& path);

    // Used by one request at a time, like the connection's streams.
    QZRefPtr<QZFile> m_file;
    QZStringA m_filePath;
    QZStringA m_fileNative;  // m_filePath as the file system's bytes
};
