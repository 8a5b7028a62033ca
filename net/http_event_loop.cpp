#include "net/http_event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "net/http_server.h"

namespace {

// How long a worker started in place of a blocked one waits for work before it leaves.
constexpr int32_t kSurplusWorkerIdleMs = 2000;
// A connection wakes a worker for its next request, or when its peer closed or failed.
constexpr uint32_t kArmedEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

// Ready connections one worker takes from the set at once.
constexpr int kReadyBatch = 16;

// The loop whose worker the calling thread is; null on every other thread.
thread_local QZHttpEventLoop* t_workerLoop = nullptr;
// The calling worker's ready connections that it took from the set and has not served yet.
struct ReadyBatch {
    epoll_event* events = nullptr;
    int next = 0;
    int count = 0;
};
thread_local ReadyBatch t_batch;

}  // namespace

uint32_t QZHttpEventWorker::Run() {
    m_loop->WorkerLoop();
    return 0;
}

QZHttpEventLoop::QZHttpEventLoop(int32_t workers, int32_t maxWorkers)
    : m_baseWorkers(workers > 0 ? workers : 1), m_maxWorkers(maxWorkers > m_baseWorkers ? maxWorkers : m_baseWorkers) {}

QZHttpEventLoop::~QZHttpEventLoop() {
    if (m_epoll >= 0) ::close(m_epoll);
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

bool QZHttpEventLoop::Start() {
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wakeFd < 0) return false;
    // Level-triggered and never drained: once the loop stops, every wait ends at once.
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = nullptr;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &wake) != 0) return false;
    bool started = true;
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        for (int32_t i = 0; started && i < m_baseWorkers; ++i) started = StartWorker();
    }
    if (!started) Stop();
    return started;
}

void QZHttpEventLoop::Stop() {
    QZArray<QZRefPtr<QZHttpEventWorker>> workers;
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        m_stopping.store(true);
        workers = m_workers;
        m_workers.RemoveAll();
    }
    uint64_t one = 1;
    if (m_wakeFd >= 0 && ::write(m_wakeFd, &one, sizeof(one)) != sizeof(one)) {
        // An eventfd write fails only past its counter's limit, when it is readable anyway.
    }
    for (int32_t i = 0; i < workers.Count(); ++i) workers[i]->Stop();
}

bool QZHttpEventLoop::StartWorker() {
    if (m_stopping.load() || m_running >= m_maxWorkers) return false;
    // Workers that left are dropped from the list first, so it never outgrows the cap.
    for (int32_t i = m_workers.Count() - 1; i >= 0; --i)
        if (!m_workers[i]->IsRunning()) {
            QZRefPtr<QZHttpEventWorker> left = m_workers[i];
            m_workers.Remove(left);
        }
    QZRefPtr<QZHttpEventWorker> worker = new (std::nothrow) QZHttpEventWorker(this);
    if (!worker || !m_workers.Add(worker)) return false;
    ++m_running;
    if (!worker->Start(this)) {
        --m_running;
        m_workers.Remove(worker);
        return false;
    }
    return true;
}

int32_t QZHttpEventLoop::GetWorkerCount() {
    boost::lock_guard<boost::mutex> hold(m_lock);
    return m_running;
}

bool QZHttpEventLoop::Add(QZHttpConnection* connection, QZSocket socket) {
    epoll_event event{};
    event.events = kArmedEvents;
    event.data.ptr = connection;
    // The worker that takes the event owns this reference and lets it go when the connection ends.
    connection->AddRef();
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, socket, &event) == 0) return true;
    connection->Release();
    return false;
}

bool QZHttpEventLoop::Rearm(QZHttpConnection* connection, QZSocket socket) {
    epoll_event event{};
    event.events = kArmedEvents;
    event.data.ptr = connection;
    return ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, socket, &event) == 0;
}

void QZHttpEventLoop::Remove(QZSocket socket) {
    epoll_event unused{};
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, socket, &unused);
}

void QZHttpEventLoop::WorkerLoop() {
    t_workerLoop = this;
    epoll_event events[kReadyBatch];
    for (;;) {
        int n = ::epoll_wait(m_epoll, events, kReadyBatch, kSurplusWorkerIdleMs);
        if (m_stopping.load()) return;
        if (n < 0 && errno != EINTR) return;
        if (n == 0) {
            boost::lock_guard<boost::mutex> hold(m_lock);
            if (m_running - m_blocked > m_baseWorkers) {
                --m_running;
                return;
            }
            continue;
        }
        if (n < 0) continue;
        t_batch = ReadyBatch{events, 0, n};
        while (t_batch.next < t_batch.count) {
            void* ready = events[t_batch.next++].data.ptr;
            if (!ready) {
                t_batch = ReadyBatch{};
                return;  // the stop signal
            }
            static_cast<QZHttpConnection*>(ready)->ServeReady();
        }
        t_batch = ReadyBatch{};
    }
}

void QZHttpEventLoop::HandOffBatch() {
    // They were not touched yet: arming them again lets the set report them to another worker.
    while (t_batch.next < t_batch.count) {
        void* ready = t_batch.events[t_batch.next++].data.ptr;
        if (!ready) continue;  // the stop signal stays readable for every worker
        auto* connection = static_cast<QZHttpConnection*>(ready);
        connection->Claim();
        if (!connection->Rearm()) connection->ServeClaimed();
    }
}

void QZHttpEventLoop::EnterBlocking() {
    HandOffBatch();
    boost::lock_guard<boost::mutex> hold(m_lock);
    ++m_blocked;
    if (m_running - m_blocked < m_baseWorkers) StartWorker();
}

void QZHttpEventLoop::LeaveBlocking() {
    boost::lock_guard<boost::mutex> hold(m_lock);
    --m_blocked;
}

bool QZHttpEventLoop::OnWorker() { return t_workerLoop != nullptr; }

QZHttpEventLoop::BlockingWait::BlockingWait() : m_loop(t_workerLoop) {
    if (m_loop) m_loop->EnterBlocking();
}

QZHttpEventLoop::BlockingWait::~BlockingWait() {
    if (m_loop) m_loop->LeaveBlocking();
}
