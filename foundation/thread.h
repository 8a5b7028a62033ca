// Threads. Every background activity is a QZThread: a counted object whose Run works on a
// thread of its own and is stopped by a request followed by a bounded wait (5000 ms for the work
// to finish, then up to 1000 ms for the system thread to end; both settable).
//
// A thread that does not finish in time is given up on: Stop returns false, the thread keeps
// running on its own reference and loses its target. Its system thread is then detached (never
// destroyed while joinable), and its body must reach its target only through GetTarget, which
// gives null once the target was let go.
#pragma once

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/strings.h"

// The system thread (a pthread_t); 0 = none.
using QZThreadHandle = uintptr_t;
using QZThreadFunction = uint32_t (*)(void* arg);

// Starts fn(arg) on a new thread; its result becomes the thread's exit value. The handle must be
// reaped with QZJoinThread or QZDetachThread. 0 on failure.
QZThreadHandle QZStartThread(QZThreadFunction fn, void* arg);
// Waits up to ms for the thread to end and reaps it; true when it ended (exitCode, when given,
// receives its result). On false the thread is still joinable.
bool QZJoinThread(QZThreadHandle handle, uint32_t ms, uint32_t* exitCode = nullptr);
void QZDetachThread(QZThreadHandle handle);
// Waits up to ms for every system thread started with QZStartThread to leave its body (threads
// given up on and detached included). False when some are still running.
bool QZWaitForLibraryThreads(uint32_t ms);

// Gives the calling (main) thread its start record in the thread-local slot. True.
bool QZInitThreadSlot();
// True on threads started by QZStartThread and on the thread that called QZInitThreadSlot.
bool QZIsLibraryThread();

// Processors the system reports online, 0 when it reports none.
int32_t QZGetProcessorCount();
// The count QZInitialize cached (asked now when nothing was cached yet).
int32_t QZGetCachedProcessorCount();
void QZCacheProcessorCount();

class QZThread : public QZMTRefClass {
public:
    static constexpr uint32_t kDefaultStopTimeoutMs = 5000;
    static constexpr uint32_t kDefaultExitWaitMs = 1000;

    QZThread() = default;
    ~QZThread() override;

    // Keeps target (may be null) and itself alive while the work runs; false when no thread could
    // be started or this thread's system thread has not been reaped yet (it runs, or it was
    // given up on and still runs).
    bool Start(QZMTRefClass* target = nullptr);
    // Requests a stop, calls OnStop on this thread, waits up to the stop time-out for Run to
    // return and then up to the exit wait for the system thread. True when the thread ended or
    // never ran; false when it was given up on.
    bool Stop();
    void RequestStop();
    bool IsStopRequested() const { return m_stopRequested.load(std::memory_order_acquire) != 0; }
    // The cancel callback handed, with the thread as context, to long operations; with no thread
    // (work done on the caller's own) nothing asks for a stop.
    static bool IsStopRequested(const void* thread) {
        return thread && static_cast<const QZThread*>(thread)->IsStopRequested();
    }
    // True when ms passed without a stop request, false as soon as one is made.
    bool WaitForStop(uint32_t ms);

    QZRefPtr<QZMTRefClass> GetTarget();
    // Empty until set; Start names an unnamed thread after its handle ("%p").
    QZString GetName();
    void SetName(const QZString& name);
    bool IsRunning() const { return m_running.load(std::memory_order_acquire) != 0; }

    void SetStopTimeout(uint32_t ms) { m_stopTimeoutMs = ms; }
    uint32_t GetStopTimeout() const { return m_stopTimeoutMs; }
    void SetExitWait(uint32_t ms) { m_exitWaitMs = ms; }

protected:
    virtual uint32_t Run() = 0;
    // Called by Stop right after the stop request, on the stopping thread: wake a blocking call
    // of Run here.
    virtual void OnStop() {}
    // The object's own lock, which subclasses also use for their state.
    boost::mutex& ObjectLock() { return m_objectLock; }

private:
    static uint32_t ThreadMain(void* self);

    std::atomic<uint8_t> m_running{0};
    std::atomic<uint8_t> m_stopRequested{0};
    boost::mutex m_stopLock;
    boost::condition_variable m_stopCond;
    boost::mutex m_finishedLock;  // taken after the object lock, never before
    boost::condition_variable m_finishedCond;
    uint32_t m_stopTimeoutMs = kDefaultStopTimeoutMs;
    uint32_t m_exitWaitMs = kDefaultExitWaitMs;
    boost::mutex m_objectLock;
    // Under m_objectLock. Whoever clears a set handle reaps the system thread: Stop joins it, the
    // thread itself detaches it when nobody is waiting.
    QZThreadHandle m_handle = 0;
    QZRefPtr<QZMTRefClass> m_target;
    QZString m_name;  // under m_objectLock
};
