// The HTTP/1.1 server on the TCP listener: every accepted connection reads requests one after
// the other into its one request object, hands each well-formed one with its response (emptied
// for every request) to its subclass's handler, and keeps the connection for the next request
// while keep-alive holds. A malformed request line is answered 404 with no body; a head past a
// size cap is answered the same way and its connection closed; a body past its cap is answered
// 413 and its connection closed; a head whose body's end cannot be known (a malformed field
// line, "Transfer-Encoding", an unusable "Content-Length") is answered as
// QZHttpRequest::GetFramingError says, 400 or 501, and its connection closed: what follows it
// cannot be read as the next request.
//
// The server faces the whole LAN, so no peer may hold it for nothing: a request (its head and
// body) must arrive within the idle time-out of the connection's start or of the previous
// answer, else the connection is closed without an answer; an answer the peer takes nothing of
// for the send time-out ends its connection; and past the share one host may hold, or past the
// connection cap, a new connection is closed as soon as it is accepted, unless the server lets
// the connection idle longest give way to it (SetIdleGivesWay), or the largest share give up a
// place (SetFairShare).
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/streams.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/socket_streams.h"
#include "net/tcp_listener.h"

// The connection's read buffer; the socket input delivers what one receive brought.
constexpr int32_t kQZHttpInputBufferSize = 512;
// How long a connection may go without a whole request: the time-out of a slow request and of
// an idle keep-alive connection alike.
constexpr int32_t kQZHttpIdleTimeoutMs = 30000;
// Connections served at once; each holds a thread and up to a request head of memory.
constexpr int32_t kQZHttpMaxConnections = 64;
// How long a send may go without the peer taking a byte before the connection ends, as web
// servers time a stalled send out (30 to 60 s): a player that paused reads on or closes sooner,
// and a reader that stopped would otherwise hold a thread and a place for ever.
constexpr int32_t kQZHttpSendTimeoutMs = 30000;

// Subclasses make their own QZHttpConnection subclass in CreateConnection.
class QZHttpServer : public QZTcpListener {
public:
    QZHttpServer() = default;
    ~QZHttpServer() override = default;

    // Waits startDelayMs on the accept thread before listening on the port.
    bool Start(uint16_t port, int32_t startDelayMs);
    // Stops accepting, then every live connection; the result is that of the first.
    bool Stop();

    // Above 0; for connections accepted from now on.
    void SetIdleTimeout(int32_t ms) { m_idleTimeoutMs.store(ms > 0 ? ms : kQZHttpIdleTimeoutMs); }
    int32_t GetIdleTimeout() const { return m_idleTimeoutMs.load(); }
    // Above 0; for connections accepted from now on.
    void SetSendTimeout(int32_t ms) { m_sendTimeoutMs.store(ms > 0 ? ms : kQZHttpSendTimeoutMs); }
    int32_t GetSendTimeout() const { return m_sendTimeoutMs.load(); }
    // Above 0; used by the next Start.
    void SetMaxConnections(int32_t count) { m_maxConnections = count > 0 ? count : kQZHttpMaxConnections; }
    // Connections one host may hold at once, 0 for no limit of its own; used by the next Start.
    void SetMaxConnectionsPerHost(int32_t count) { m_maxConnectionsPerHost = count > 0 ? count : 0; }
    // Whether, with the connection cap reached, the connection that has waited longest for its
    // next request (its first included) is closed to let a new one in; one sending an answer
    // never is. Off by default; used by the next Start.
    void SetIdleGivesWay(bool on) { m_idleGivesWay = on; }
    // Whether, with the cap reached and no connection idle, a host holding fewer connections
    // than the host holding the most takes the place of that host's connection whose answer
    // moved least recently (QZTcpConnectionPool::kFairShare); implies SetIdleGivesWay. Off by
    // default; used by the next Start.
    void SetFairShare(bool on) { m_fairShare = on; }

private:
    std::atomic<int32_t> m_idleTimeoutMs{kQZHttpIdleTimeoutMs};
    std::atomic<int32_t> m_sendTimeoutMs{kQZHttpSendTimeoutMs};
    int32_t m_maxConnections = kQZHttpMaxConnections;
    int32_t m_maxConnectionsPerHost = 0;
    bool m_idleGivesWay = false;
    bool m_fairShare = false;
};

class QZHttpConnection : public QZTcpConnection {
public:
    QZHttpConnection() = default;
    ~QZHttpConnection() override = default;

protected:
    void Handle() override;
    // Answers one request completely through the response; false ends the connection.
    virtual bool HandleRequest(QZHttpRequest* request, QZHttpResponse* response) = 0;

private:
    // The socket output, noting each piece the peer took as the connection's progress.
    class ProgressOutput;

    void RequestLoop(int32_t idleTimeoutMs);
    // An answer of that status with no body; false when the write failed.
    bool AnswerWithoutBody(QZHttpResponse* response, int32_t status);
    // The time-outs of the server that accepted the connection.
    int32_t GetIdleTimeout();
    int32_t GetSendTimeout();

    // Each set only while Handle runs.
    QZRefPtr<QZSocketInputStream> m_socketInput;
    QZRefPtr<QZBufferedStream> m_input;
    QZRefPtr<QZSocketDirectOutputStream> m_output;
};
