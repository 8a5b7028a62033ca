// An HTTP server for the tests and the benchmark (header-only, so a benchmark program can use
// it too). "/file" serves one file with byte ranges in 32 KiB pieces: 200 for the whole file,
// 206 for a range, 416 for a range past its end. "/echo" answers with the request's body. Every
// other URL gets 404. Each request the handler sees is noted for the tests to inspect, unless
// noting is turned off (the benchmark does, so that no lock is shared between requests).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/strings.h"
#include "net/http_server.h"

// The size of each body write, as the video server writes.
constexpr int32_t kTestServerPieceSize = 32768;

// What the handler saw of one request.
struct SeenRequest {
    int32_t method = 0;
    int32_t version = 0;
    std::string url;
    std::string body;
    uint32_t connection = 0;  // the connection's serial number
};

class TestHttpServer : public QZHttpServer {
public:
    explicit TestHttpServer(std::string filePath) : m_filePath(std::move(filePath)) {}

    QZTcpConnection* CreateConnection() override;

    const std::string& FilePath() const { return m_filePath; }
    void SetNoting(bool on) { m_noting.store(on); }
    bool IsNoting() const { return m_noting.load(std::memory_order_relaxed); }
    void Note(const SeenRequest& seen) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_seen.push_back(seen);
    }
    std::vector<SeenRequest> Seen() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_seen;
    }

    // Starts on a port the system picks and waits until it listens; the port, 0 on failure.
    uint16_t StartOnAnyPort() {
        if (!Start(0, 0)) return 0;
        for (int i = 0; i < 2000 && GetListenState() != QZTcpListenState::kListening; ++i) usleep(5000);
        return GetListeningPort();
    }

private:
    std::string m_filePath;
    std::atomic<bool> m_noting{true};
    std::mutex m_lock;
    std::vector<SeenRequest> m_seen;
};

class TestHttpConnection : public QZHttpConnection {
public:
    explicit TestHttpConnection(TestHttpServer* server) : m_server(server) {}
    ~TestHttpConnection() override {
        if (m_fd >= 0) ::close(m_fd);
    }

protected:
    bool HandleRequest(QZHttpRequest* request, QZHttpResponse* response) override {
        const QZStringA& url = request->GetUrl();
        const QZByteBuffer& body = request->GetBody();
        if (m_server->IsNoting()) {
            SeenRequest seen;
            seen.method = request->GetMethod();
            seen.version = request->GetVersion();
            seen.url = url.GetText();
            seen.body.assign(reinterpret_cast<const char*>(body.GetData()), static_cast<size_t>(body.GetSize()));
            seen.connection = GetSerial();
            m_server->Note(seen);
        }

        if (std::strcmp(url.GetText(), "/file") == 0) return ServeFile(request, response);
        if (std::strcmp(url.GetText(), "/echo") == 0) return response->Send(body.GetData(), body.GetSize());
        response->status = 404;
        return response->Send(nullptr, 0);
    }

private:
    bool ServeFile(QZHttpRequest* request, QZHttpResponse* response) {
        // The file stays open for the connection's later requests, as a player's range requests
        // come one after the other.
        if (m_fd < 0) m_fd = ::open(m_server->FilePath().c_str(), O_RDONLY | O_CLOEXEC);
        int fd = m_fd;
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            response->status = 404;
            return response->Send(nullptr, 0);
        }
        int64_t size = st.st_size;
        int64_t start = 0, length = 0;
        bool unsatisfiable = false;
        response->SetHeader("Content-Type", "application/octet-stream");
        response->SetHeader("Accept-Ranges", "bytes");
        if (request->GetRange(size, &start, &length, &unsatisfiable)) {
            if (unsatisfiable) {
                response->status = 416;
                response->SetHeader("Content-Range", QZFormatStringA("bytes */%lld", static_cast<long long>(size)));
                return response->Send(nullptr, 0);
            }
            response->status = 206;
            response->SetHeader("Content-Range",
                                QZFormatStringA("bytes %lld-%lld/%lld", static_cast<long long>(start),
                                                static_cast<long long>(start + length - 1), static_cast<long long>(size)));
        } else {
            length = size;
        }
        response->SetContentLength(length);
        bool head = request->GetMethod() == kQZHttpMethodHead;
        // One piece buffer for the connection's life, as the file.
        std::vector<char>& piece = m_piece;
        piece.resize(kTestServerPieceSize);
        if (length <= kTestServerPieceSize && !head) {
            // One piece: it leaves with the head.
            ssize_t got = ::pread(fd, piece.data(), static_cast<size_t>(length), start);
            return got == length && response->Send(piece.data(), static_cast<int32_t>(got));
        }
        bool ok = response->WriteHead();
        QZOutputStream* output = response->GetOutputStream();
        while (ok && length > 0 && !head) {
            int32_t want = length < kTestServerPieceSize ? static_cast<int32_t>(length) : kTestServerPieceSize;
            ssize_t got = ::pread(fd, piece.data(), static_cast<size_t>(want), start);
            ok = got > 0 && output->Write(piece.data(), static_cast<int32_t>(got));
            start += got;
            length -= got;
        }
        return ok;
    }

    TestHttpServer* m_server;
    int m_fd = -1;
    std::vector<char> m_piece;
};

inline QZTcpConnection* TestHttpServer::CreateConnection() { return new TestHttpConnection(this); }
