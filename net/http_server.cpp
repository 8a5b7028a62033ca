#include "net/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "foundation/clock.h"

namespace {

// A receive first takes what already arrived, without a readiness wait: on a busy server the
// next request is mostly there when its connection's thread comes back for it, and the wait
// would cost a system call and often a trip through the scheduler. Only when nothing arrived
// does the read wait, within the deadline, as usual.
class ReadyFirstSocketInput : public QZSocketInputStream {
public:
    explicit ReadyFirstSocketInput(QZSocket socket) : QZSocketInputStream(socket) {}

    int32_t Read(void* buffer, int32_t n) override {
        QZSocket socket = GetSocket();
        if (fullReadMode || socket == kQZNoSocket || n < 1) return QZSocketInputStream::Read(buffer, n);
        int got = QZSocketReceive(socket, buffer, std::min(n, kQZSocketReceiveCap), MSG_DONTWAIT);
        if (got > 0) {
            m_takenAtOnce += got;
            return got;
        }
        // Nothing yet, the peer's close or a failure: the ordinary read waits or reports it.
        return QZSocketInputStream::Read(buffer, n);
    }
    int64_t GetReadCount() const override { return QZSocketInputStream::GetReadCount() + m_takenAtOnce; }

private:
    int64_t m_takenAtOnce = 0;
};

}  // namespace

bool QZHttpServer::Start(uint16_t port, int32_t startDelayMs) {
    SetStartDelay(startDelayMs);
    SetConnectionLimit(m_maxConnections);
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
    m_socketInput = new ReadyFirstSocketInput(socket);
    m_socketInput->fullReadMode = false;
    m_input = new QZBufferedStream(m_socketInput.Get(), kQZHttpInputBufferSize);
    m_output = new QZSocketDirectOutputStream(socket);
    RequestLoop();
    m_output.Reset();
    m_input.Reset();
    m_socketInput.Reset();
}

bool QZHttpConnection::AnswerMalformed(QZHttpResponse* response) {
    response->status = 404;
    response->SetContentLength(0);
    return response->WriteHead();
}

int32_t QZHttpConnection::GetIdleTimeout() {
    QZRefPtr<QZTcpListener> listener = GetListener();
    auto* server = dynamic_cast<QZHttpServer*>(listener.Get());
    return server ? server->GetIdleTimeout() : kQZHttpIdleTimeoutMs;
}

void QZHttpConnection::RequestLoop() {
    const int32_t idleTimeoutMs = GetIdleTimeout();
    for (;;) {
        m_socketInput->SetDeadline(QZGetElapsedMs() + idleTimeoutMs);
        QZRefPtr<QZHttpRequest> request = new QZHttpRequest();
        int32_t code = request->Read(m_input.Get());
        if (code == kQZHttpReadFailed) return;

        // Past a cap the rest of the stream cannot be read as requests: answer and close.
        bool overCap = code == kQZHttpReadTooLarge || request->GetContentLength() > kQZHttpMaxBodyLength;
        if (!overCap && !request->ReadBody(m_input.Get())) return;
        bool keepAlive = !overCap && request->IsKeepAlive();

        QZRefPtr<QZHttpResponse> response = new QZHttpResponse(m_output.Get());
        response->SetKeepAlive(keepAlive);
        if (code == kQZHttpReadOk && !overCap) {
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
