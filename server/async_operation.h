// The handle of an operation that runs on a worker thread of its own (DNS-SD queries, and the
// client side's connect, discovery and pairing workers). The handle keeps the worker while it
// runs and the operation's results or state object, which stays readable after the worker ended
// or was stopped, until the handle goes.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/refcount.h"
#include "foundation/thread.h"

class QZAsyncOperation : public QZMTRefClass {
public:
    ~QZAsyncOperation() override;

    // Handed to the worker at its start; -1 (the default) means no time-out.
    void SetTimeout(int64_t ms);
    int64_t GetTimeout() const;
    // Stops the worker (the bounded wait of QZThread::Stop) and drops it; true when there was
    // none or it stopped in time. The state stays.
    bool Stop();
    // The worker exists and runs.
    bool IsRunning() const;

protected:
    // Starts the worker with its state unless one is held; true when started or already held.
    // On failure nothing is kept.
    bool StartWorker(QZThread* worker, QZMTRefClass* state);
    // The state, when there is one; keeps it alive for the caller.
    QZRefPtr<QZMTRefClass> GetStateObject() const;
    bool HasWorker() const;

private:
    mutable std::mutex m_lock;
    int64_t m_timeoutMs = -1;
    QZRefPtr<QZThread> m_worker;
    QZRefPtr<QZMTRefClass> m_state;
};
