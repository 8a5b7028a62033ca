#include "foundation/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <boost/thread/lock_guard.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/memory.h"

namespace {

// How often QZJoinThread looks whether the system thread has ended.
constexpr std::chrono::milliseconds kJoinPollInterval{1};

struct QZThreadStartRecord {
    QZThreadFunction function;
    void* argument;
};

QZThreadStartRecord g_mainThreadRecord{nullptr, nullptr};
thread_local QZThreadStartRecord* t_record = nullptr;
std::atomic<int32_t> g_processorCount{0};
// System threads started here whose body has not returned yet.
std::atomic<int32_t> g_liveThreads{0};

void* QZThreadEntry(void* p) {
    // The record is copied into the thread's own slot and freed at once, so a thread that runs
    // on after its owner gave up on it never touches the allocation switch on its way out.
    thread_local QZThreadStartRecord own;
    own = *static_cast<QZThreadStartRecord*>(p);
    QZMemFree(p);
    t_record = &own;
    uint32_t result = own.function(own.argument);
    t_record = nullptr;
    g_liveThreads.fetch_sub(1, std::memory_order_release);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

}  // namespace

QZThreadHandle QZStartThread(QZThreadFunction fn, void* arg) {
    auto* record = static_cast<QZThreadStartRecord*>(QZMemAlloc(sizeof(QZThreadStartRecord)));
    if (!record) return 0;
    record->function = fn;
    record->argument = arg;
    pthread_t thread;
    g_liveThreads.fetch_add(1, std::memory_order_relaxed);
    if (pthread_create(&thread, nullptr, &QZThreadEntry, record) != 0) {
        g_liveThreads.fetch_sub(1, std::memory_order_relaxed);
        QZMemFree(record);
        return 0;
    }
    static_assert(sizeof(pthread_t) <= sizeof(QZThreadHandle));
    return static_cast<QZThreadHandle>(thread);
}

bool QZJoinThread(QZThreadHandle handle, uint32_t ms, uint32_t* exitCode) {
    if (!handle) return false;
    // Polled on the monotonic clock: a timed join would measure its deadline on the wall clock.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    void* result = nullptr;
    for (;;) {
        int rc = pthread_tryjoin_np(static_cast<pthread_t>(handle), &result);
        if (rc == 0) break;
        if (rc != EBUSY || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kJoinPollInterval);
    }
    if (exitCode) *exitCode = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
    return true;
}

bool QZWaitForLibraryThreads(uint32_t ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (g_liveThreads.load(std::memory_order_acquire) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kJoinPollInterval);
    }
    return true;
}

void QZDetachThread(QZThreadHandle handle) {
    if (handle) pthread_detach(static_cast<pthread_t>(handle));
}

bool QZInitThreadSlot() {
    t_record = &g_mainThreadRecord;
    return true;
}

bool QZIsLibraryThread() { return t_record != nullptr; }

int32_t QZGetProcessorCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int32_t>(n) : 0;
}

void QZCacheProcessorCount() { g_processorCount.store(QZGetProcessorCount(), std::memory_order_release); }

int32_t QZGetCachedProcessorCount() {
    int32_t n = g_processorCount.load(std::memory_order_acquire);
    return n > 0 ? n : QZGetProcessorCount();
}

QZThread::~QZThread() {
    // The running thread holds a reference, so a live system thread never gets here.
    m_target.Reset();
    m_name.Empty();
}

bool QZThread::Start(QZMTRefClass* target) {
    boost::unique_lock<boost::mutex> hold(m_objectLock);
    // A second system thread would leave the first one's handle with nobody to reap it.
    if (m_handle) return false;
    m_target = target;
    AddRef();  // the running thread's own reference
    m_running.store(1, std::memory_order_release);
    QZThreadHandle handle = QZStartThread(&QZThread::ThreadMain, this);
    if (!handle) {
        m_running.store(0, std::memory_order_release);
        hold.unlock();
        Release();
        return false;
    }
    m_handle = handle;
    if (m_name.IsEmpty()) m_name = QZFormatString(u"%p", reinterpret_cast<void*>(handle));
    return true;
}

uint32_t QZThread::ThreadMain(void* self) {
    auto* thread = static_cast<QZThread*>(self);
    // Start has stored the handle once it lets go of the lock.
    { boost::lock_guard<boost::mutex> wait(thread->m_objectLock); }
    uint32_t result = thread->Run();
    thread->m_running.store(0, std::memory_order_release);
    {
        boost::lock_guard<boost::mutex> hold(thread->m_finishedLock);
        thread->m_finishedCond.notify_all();
    }
    QZRefPtr<QZMTRefClass> target;
    {
        boost::lock_guard<boost::mutex> hold(thread->m_objectLock);
        target = std::move(thread->m_target);
    }
    // Let go outside the lock (its destructor may call back), but before the handle is given up,
    // so a Stop that finds no handle also finds the target released.
    target.Reset();
    {
        boost::lock_guard<boost::mutex> hold(thread->m_objectLock);
        if (thread->m_handle) {
            // Nobody is waiting to join: this thread reaps itself.
            QZDetachThread(thread->m_handle);
            thread->m_handle = 0;
        }
    }
    thread->Release();
    return result;
}

void QZThread::RequestStop() {
    boost::lock_guard<boost::mutex> hold(m_stopLock);
    if (m_stopRequested.exchange(1, std::memory_order_acq_rel) == 0) m_stopCond.notify_all();
}

bool QZThread::WaitForStop(uint32_t ms) {
    boost::unique_lock<boost::mutex> hold(m_stopLock);
    return !m_stopCond.timed_wait(hold, boost::posix_time::milliseconds(ms), [this] { return IsStopRequested(); });
}

QZString QZThread::GetName() {
    boost::lock_guard<boost::mutex> hold(m_objectLock);
    return m_name;
}

void QZThread::SetName(const QZString& name) {
    boost::lock_guard<boost::mutex> hold(m_objectLock);
    m_name = name;
}

QZRefPtr<QZMTRefClass> QZThread::GetTarget() {
    boost::lock_guard<boost::mutex> hold(m_objectLock);
    return m_target;
}

bool QZThread::Stop() {
    boost::unique_lock<boost::mutex> object(m_objectLock);
    if (!m_handle) return true;
    boost::unique_lock<boost::mutex> finished(m_finishedLock);
    object.unlock();
    if (IsRunning()) {
        RequestStop();
        OnStop();
        // The thread clears the flag before it takes the finished lock to signal, so the wake-up
        // cannot be missed; the predicate also rides out spurious wake-ups.
        if (!m_finishedCond.timed_wait(finished, boost::posix_time::milliseconds(m_stopTimeoutMs),
                                     [this] { return !IsRunning(); })) {
            finished.unlock();
            QZRefPtr<QZMTRefClass> target;
            {
                boost::lock_guard<boost::mutex> hold(m_objectLock);
                target = std::move(m_target);
            }
            return false;
        }
    }
    // Let go of the finished lock first, so two stoppers can never hold the two locks crosswise.
    finished.unlock();
    QZThreadHandle handle;
    {
        boost::lock_guard<boost::mutex> hold(m_objectLock);
        handle = m_handle;
        m_handle = 0;
    }
    if (handle && !QZJoinThread(handle, m_exitWaitMs)) QZDetachThread(handle);
    return true;
}
