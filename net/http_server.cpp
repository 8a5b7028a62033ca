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

bool QZHttpServer::Start(uint16_t port, int32_t startDelayMs) {
    SetStartDelay(startDelayMs);
    SetConnectionLimit(m_maxConnections);
    SetConnectionLimitPerHost(m_maxConnectionsPerHost);
    QZTcpListener::SetIdleGivesWay(m_idleGivesWay);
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
    m_socketInput = new RequestSocketInput(socket, receiveTimedOut);
    m_socketInput->fullReadMode = false;
    m_input = new QZBufferedStream(m_socketInput.Get(), kQZHttpInputBufferSize);
    m_output = new QZSocketDirectOutputStream(socket);
    RequestLoop(idleTimeoutMs);
    m_output.Reset();
    m_input.Reset();
    m_socketInput.Reset();
}

bool QZHttpConnection::AnswerMalformed(QZHttpResponse* response) {
    response->status = 404;
    response->SetContentLength(0);
    return response->WriteHead();
}

bool QZHttpConnection::AnswerBadRequest(QZHttpResponse* response) {
    response->status = 400;
    response->SetContentLength(0);
    return response->WriteHead();
}

int32_t QZHttpConnection::GetIdleTimeout() {
    QZRefPtr<QZTcpListener> listener = GetListener();
    auto* server = dynamic_cast<QZHttpServer*>(listener.Get());
    return server ? server->GetIdleTimeout() : kQZHttpIdleTimeoutMs;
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

        // Past a cap, or without a usable body length, the rest of the stream cannot be read as
        // requests: answer and close.
        bool badLength = code != kQZHttpReadTooLarge && request->HasBadContentLength();
        bool overCap = code == kQZHttpReadTooLarge || request->GetContentLength() > kQZHttpMaxBodyLength;
        if (!overCap && !badLength && !request->ReadBody(m_input.Get())) return;
        if (!MarkBusy()) return;
        bool keepAlive = !overCap && !badLength && request->IsKeepAlive();

        response->Reset();
        response->SetKeepAlive(keepAlive);
        if (badLength) {
            if (!AnswerBadRequest(response.Get())) return;
        } else if (code == kQZHttpReadOk && !overCap) {
            if (!HandleRequest(request.Get(), response.Get())) return;
        } else if (!AnswerMalformed(response.Get())) {
            return;
        }
        if (!keepAlive) {
            // Unread bytes at the close would make it a reset, which can cost the peer the
            // answer: end the sending side and drop what is waiting first.
            QZSocketShutdownGracefully(GetSocket());
            return;
        }
    }
}
