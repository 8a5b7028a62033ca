#include "net/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cerrno>

#include "foundation/clock.h"

namespace {

// How often a connection's thread looks again at a request that is still being served past the
// idle time (a long body, or a slow peer under the socket input's own deadline).
constexpr int32_t kWatchRecheckMs = 1000;

// On a loop worker, a receive first takes what already arrived without a readiness wait; only
// when nothing did does it wait (marked, so another worker stands in meanwhile).
class LoopSocketInput : public QZSocketInputStream {
public:
    explicit LoopSocketInput(QZSocket socket) : QZSocketInputStream(socket) {}

    int32_t Read(void* buffer, int32_t n) override {
        QZSocket socket = GetSocket();
        if (fullReadMode || socket == kQZNoSocket || n < 1 || !QZHttpEventLoop::OnWorker())
            return QZSocketInputStream::Read(buffer, n);
        int got = QZSocketReceive(socket, buffer, std::min(n, kQZSocketReceiveCap), MSG_DONTWAIT);
        if (got > 0) {
            m_takenAtOnce += got;
            return got;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            QZHttpEventLoop::BlockingWait wait;
            return QZSocketInputStream::Read(buffer, n);
        }
        // The peer's close or a failure: the ordinary read reports it.
        return QZSocketInputStream::Read(buffer, n);
    }
    int64_t GetReadCount() const override { return QZSocketInputStream::GetReadCount() + m_takenAtOnce; }

private:
    int64_t m_takenAtOnce = 0;
};

// On a loop worker, a write that the socket cannot take at once waits marked, so another worker
// stands in while a slow peer holds this one.
class LoopSocketOutput : public QZSocketDirectOutputStream {
public:
    explicit LoopSocketOutput(QZSocket socket) : QZSocketDirectOutputStream(socket), m_socket(socket) {}

    bool Write(const void* data, int32_t length) override {
        if (length < 1 || m_status != 0 || m_socket == kQZNoSocket || !QZHttpEventLoop::OnWorker())
            return QZSocketDirectOutputStream::Write(data, length);
        int sent = QZSocketSend(m_socket, data, length, MSG_DONTWAIT);
        if (sent == length) {
            m_sentAtOnce += sent;
            return true;
        }
        // A failure other than a full socket: the ordinary write meets it again and reports it.
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return QZSocketDirectOutputStream::Write(data, length);
        if (sent < 0) sent = 0;
        m_sentAtOnce += sent;
        QZHttpEventLoop::BlockingWait wait;
        return QZSocketDirectOutputStream::Write(static_cast<const uint8_t*>(data) + sent, length - sent);
    }
    bool Close() override {
        m_socket = kQZNoSocket;
        return QZSocketDirectOutputStream::Close();
    }
    bool ResetCount() override {
        m_sentAtOnce = 0;
        return QZSocketDirectOutputStream::ResetCount();
    }
    int64_t GetCount() const override { return QZSocketDirectOutputStream::GetCount() + m_sentAtOnce; }

private:
    QZSocket m_socket;
    int64_t m_sentAtOnce = 0;
};

// The CPUs this program may run on: the loop's workers, one per CPU.
int32_t UsableCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0 || CPU_COUNT(&set) < 1) return 1;
    return CPU_COUNT(&set);
}

}  // namespace

QZHttpServer::~QZHttpServer() {
    QZRefPtr<QZHttpEventLoop> loop;
    {
        boost::lock_guard<boost::mutex> hold(m_loopLock);
        loop = std::move(m_loop);
    }
    if (loop) loop->Stop();
}

QZRefPtr<QZHttpEventLoop> QZHttpServer::GetEventLoop() {
    boost::lock_guard<boost::mutex> hold(m_loopLock);
    return m_loop;
}

bool QZHttpServer::Start(uint16_t port, int32_t startDelayMs) {
    SetStartDelay(startDelayMs);
    SetConnectionLimit(m_maxConnections);
    {
        boost::lock_guard<boost::mutex> hold(m_loopLock);
        if (!m_loop) {
            // Without a loop every connection serves itself on its own thread.
            int32_t workers = std::min(UsableCpuCount(), kQZHttpMaxLoopWorkers);
            QZRefPtr<QZHttpEventLoop> loop = new (std::nothrow) QZHttpEventLoop(workers, workers + m_maxConnections);
            if (loop && loop->Start()) m_loop = loop;
        }
    }
    return QZTcpListener::Start(port);
}

bool QZHttpServer::Stop() {
    bool stopped = StopAccepting();
    StopConnections();
    QZRefPtr<QZHttpEventLoop> loop;
    {
        boost::lock_guard<boost::mutex> hold(m_loopLock);
        loop = std::move(m_loop);
    }
    if (loop) loop->Stop();
    return stopped;
}

void QZHttpConnection::Handle() {
    QZSocket socket = GetSocket();
    // A large body leaves after its head in writes of its own; waiting for the peer's delayed
    // acknowledgement of the head before sending the body would stall the answer.
    int noDelay = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    m_socketInput = new LoopSocketInput(socket);
    m_socketInput->fullReadMode = false;
    m_input = new QZBufferedStream(m_socketInput.Get(), kQZHttpInputBufferSize);
    m_output = new LoopSocketOutput(socket);
    m_idleTimeoutMs = GetIdleTimeout();
    m_deadline.store(QZGetElapsedMs() + m_idleTimeoutMs);
    {
        QZRefPtr<QZTcpListener> listener = GetListener();
        auto* server = dynamic_cast<QZHttpServer*>(listener.Get());
        if (server) m_loop = server->GetEventLoop();
    }
    // What was set up above reaches the worker that takes the connection through this store.
    m_loopState.store(kArmed, std::memory_order_release);
    if (m_loop && m_loop->Add(this, socket)) {
        WatchWhileInLoop();
        m_loop->Remove(socket);
    } else {
        RequestLoop();
    }
    m_loop.Reset();
    m_output.Reset();
    m_input.Reset();
    m_socketInput.Reset();
}

void QZHttpConnection::WatchWhileInLoop() {
    boost::unique_lock<boost::mutex> hold(m_endLock);
    bool closed = false;
    while (!m_ended) {
        int64_t left = m_deadline.load() - QZGetElapsedMs();
        if (left <= 0 && !closed && m_loopState.load(std::memory_order_acquire) == kArmed) {
            // No request within the idle time: shutting the socket down wakes a worker, which
            // finds the connection ended.
            hold.unlock();
            QZTcpConnection::OnStop();
            hold.lock();
            closed = true;
            continue;
        }
        if (closed) m_endCond.wait(hold);
        else m_endCond.timed_wait(hold, boost::posix_time::milliseconds(left > 0 ? left : kWatchRecheckMs));
    }
}

void QZHttpConnection::Claim() {
    // A worker that armed the connection again marks it armed just after; one that took the new
    // event in between waits for that mark, so all the previous worker did comes before.
    int32_t armed = kArmed;
    while (!m_loopState.compare_exchange_weak(armed, kServing, std::memory_order_acq_rel)) {
        armed = kArmed;
        sched_yield();
    }
}

bool QZHttpConnection::Rearm() {
    if (!m_loop->Rearm(this, GetSocket())) return false;
    // From here another worker may hold the connection, and end it.
    m_loopState.store(kArmed, std::memory_order_release);
    return true;
}

void QZHttpConnection::ServeReady() {
    Claim();
    ServeClaimed();
}

void QZHttpConnection::ServeClaimed() {
    bool open = true;
    // Requests already read along with this one (sent back to back) are answered now: no
    // readiness event would come for them.
    do open = ServeOneRequest();
    while (open && m_input->GetBufferedCount() > 0);
    if (open && Rearm()) return;
    {
        boost::lock_guard<boost::mutex> hold(m_endLock);
        m_loopState.store(kEnded, std::memory_order_release);
        m_ended = true;
    }
    m_endCond.notify_all();
    // The reference the loop took when the connection was added.
    Release();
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
    while (ServeOneRequest()) {
    }
}

bool QZHttpConnection::ServeOneRequest() {
    m_socketInput->SetDeadline(m_deadline.load());
    QZRefPtr<QZHttpRequest> request = new QZHttpRequest();
    int32_t code = request->Read(m_input.Get());
    if (code == kQZHttpReadFailed) return false;

    // Past a cap the rest of the stream cannot be read as requests: answer and close.
    bool overCap = code == kQZHttpReadTooLarge || request->GetContentLength() > kQZHttpMaxBodyLength;
    if (!overCap && !request->ReadBody(m_input.Get())) return false;
    bool keepAlive = !overCap && request->IsKeepAlive();

    QZRefPtr<QZHttpResponse> response = new QZHttpResponse(m_output.Get());
    response->SetKeepAlive(keepAlive);
    if (code == kQZHttpReadOk && !overCap) {
        if (!HandleRequest(request.Get(), response.Get())) return false;
    } else if (!AnswerMalformed(response.Get())) {
        return false;
    }
    if (!keepAlive) {
        // Unread bytes at the close would make it a reset, which can cost the peer the
        // answer: end the sending side and drop what is waiting first.
        QZSocketShutdownGracefully(GetSocket());
        return false;
    }
    m_deadline.store(QZGetElapsedMs() + m_idleTimeoutMs);
    return true;
}
