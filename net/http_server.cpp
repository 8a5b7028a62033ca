#include "net/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "foundation/clock.h"

namespace {

// The first receive of each request blocks in the receive itself, its wait bounded by the
// socket's receive time-out (the idle time-out, set once per connection): one system call
// whether or not the request already arrived, where a readiness wait before each receive would
// cost a second one, and a third when a receive that must not wait comes back empty first. The
// later receives of a request that arrives in parts wait for readiness within what is left of
// the request's deadline, as usual.
class RequestSocketInput : public QZSocketInputStream {
public:
    // receiveTimedOut: the socket's receive time-out is the idle time-out; without it every
    // receive waits for readiness within the deadline first.
    RequestSocketInput(QZSocket socket, bool receiveTimedOut)
        : QZSocketInputStream(socket), m_receiveTimedOut(receiveTimedOut) {}

    // A new request begins: its first receive may wait in the receive.
    void BeginRequest(int64_t deadline) {
        SetDeadline(deadline);
        m_waitInReceive = m_receiveTimedOut;
    }

    int32_t Read(void* buffer, int32_t n) override {
        QZSocket socket = GetSocket();
        if (!m_waitInReceive || fullReadMode || socket == kQZNoSocket || n < 1) return QZSocketInputStream::Read(buffer, n);
        m_waitInReceive = false;
        int got = QZSocketReceive(socket, buffer, std::min(n, kQZSocketReceiveCap), 0);
        if (got > 0) {
            m_takenInReceive += got;
            return got;
        }
        // The peer's close, a failure or the time-out: the ordinary read reports it (past the
        // deadline it waits no more).
        return QZSocketInputStream::Read(buffer, n);
    }
    int64_t GetReadCount() const override { return QZSocketInputStream::GetReadCount() + m_takenInReceive; }

private:
    const bool m_receiveTimedOut;
    bool m_waitInReceive = false;
    int64_t m_takenInReceive = 0;
};

}  // namespace

class QZHttpConnection::ProgressOutput : public QZSocketDirectOutputStream {
public:
    ProgressOutput(QZSocket socket, QZHttpConnection* connection)
        : QZSocketDirectOutputStream(socket), m_connection(connection) {}

    bool Write(const void* data, int32_t length) override {
        if (!QZSocketDirectOutputStream::Write(data, length)) return false;
        m_connection->MarkProgress();
        return true;
    }

private:
    QZHttpConnection* m_connection;  // owns the stream
};

bool QZHttpServer::Start(uint16_t port, int32_t startDelayMs) {
    SetStartDelay(startDelayMs);
    SetConnectionLimit(m_maxConnections);
    SetConnectionLimitPerHost(m_maxConnectionsPerHost);
    SetGiveWay(m_fairShare      ? QZTcpConnectionPool::kFairShare
               : m_idleGivesWay ? QZTcpConnectionPool::kIdleGivesWay
                                : QZTcpConnectionPool::kNoneGivesWay);
    return QZTcpListener::Start(port);
}

bool QZHttpServer::Stop() {
    bool stopped = StopAccepting();
    StopConnections();
    return stopped;
}

void QZHttpConnection::Handle() {
    QZSocket socket = GetSocket();
    // A large body leaves after its head in writes of its own; waiting for the peer's delayed
    // acknowledgement of the head before sending the body would stall the answer.
    int noDelay = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    // The wait for a request's first bytes ends with the idle time-out inside the receive.
    const int32_t idleTimeoutMs = GetIdleTimeout();
    bool receiveTimedOut = QZSocketSetReceiveTimeout(socket, idleTimeoutMs, nullptr);
    // A send the peer takes nothing of for this long fails, and the connection ends with it.
    QZSocketSetSendTimeout(socket, GetSendTimeout());
    m_socketInput = new RequestSocketInput(socket, receiveTimedOut);
    m_socketInput->fullReadMode = false;
    m_input = new QZBufferedStream(m_socketInput.Get(), kQZHttpInputBufferSize);
    m_output = new ProgressOutput(socket, this);
    RequestLoop(idleTimeoutMs);
    m_output.Reset();
    m_input.Reset();
    m_socketInput.Reset();
}

bool QZHttpConnection::AnswerWithoutBody(QZHttpResponse* response, int32_t status) {
    response->status = status;
    response->SetContentLength(0);
    return response->WriteHead();
}

int32_t QZHttpConnection::GetIdleTimeout() {
    QZRefPtr<QZTcpListener> listener = GetListener();
    auto* server = dynamic_cast<QZHttpServer*>(listener.Get());
    return server ? server->GetIdleTimeout() : kQZHttpIdleTimeoutMs;
}

int32_t QZHttpConnection::GetSendTimeout() {
    QZRefPtr<QZTcpListener> listener = GetListener();
    auto* server = dynamic_cast<QZHttpServer*>(listener.Get());
    return server ? server->GetSendTimeout() : kQZHttpSendTimeoutMs;
}

void QZHttpConnection::RequestLoop(int32_t idleTimeoutMs) {
    auto* socketInput = static_cast<RequestSocketInput*>(m_socketInput.Get());
    // One request and one response serve the connection's requests one after the other.
    QZRefPtr<QZHttpRequest> request = new QZHttpRequest();
    QZRefPtr<QZHttpResponse> response = new QZHttpResponse(m_output.Get());
    for (;;) {
        // Waiting for a request, head and body, the connection is idle: when the server is
        // full, it may be the one that gives way.
        MarkIdle();
        socketInput->BeginRequest(QZGetElapsedMs() + idleTimeoutMs);
        int32_t code = request->Read(m_input.Get());
        if (code == kQZHttpReadFailed) return;

        // Past a cap, or where the body's end is unknown, the rest of the stream cannot be read
        // as requests: answer and close.
        bool headOverCap = code == kQZHttpReadTooLarge;
        int32_t framing = headOverCap ? 0 : request->GetFramingError();
        bool bodyOverCap = !headOverCap && !framing && request->GetContentLength() > kQZHttpMaxBodyLength;
        bool closing = framing || headOverCap || bodyOverCap;
        if (!closing && !request->ReadBody(m_input.Get())) return;
        if (!MarkBusy()) return;
        bool keepAlive = !closing && request->IsKeepAlive();

        response->Reset();
        response->SetKeepAlive(keepAlive);
        bool answered;
        if (framing) answered = AnswerWithoutBody(response.Get(), framing);
        else if (bodyOverCap) answered = AnswerWithoutBody(response.Get(), 413);
        else if (code == kQZHttpReadOk) answered = HandleRequest(request.Get(), response.Get());
        else answered = AnswerWithoutBody(response.Get(), 404);
        if (!answered) return;
        if (!keepAlive) {
            // Unread bytes at the close would make it a reset, which can cost the peer the
            // answer: end the sending side and drop what is waiting first.
            QZSocketShutdownGracefully(GetSocket());
            return;
        }
    }
}
