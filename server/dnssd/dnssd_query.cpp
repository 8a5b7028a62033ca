/*
 * Runs every query's worker loop and the shared wake-up and error handling. The worker starts its
 * call, then waits on the library's descriptors in steps capped by the time left and processes the
 * ready one. It stops on a stop, a time-out or a failure. The handles reach the results through
 * their state object.
 */
#include "server/dnssd/dnssd_query.h"

#include <mutex>

#include "foundation/clock.h"
#include "foundation/dnssd_library.h"
#include "server/limits.h"

// ---- Results ----

bool DnsSdResults::Wait(uint32_t ms) {
    uint32_t token;
    return m_wakeUps.Pop(&token, ms);
}

int32_t DnsSdResults::GetError() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_error;
}

void DnsSdResults::SetError(int32_t error) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_error = error;
}

void DnsSdResults::WakeUp() {
    // The cap keeps a waiter that never drains the queue from growing it; extra wake-ups are
    // dropped.
    if (m_wakeUps.Count() < kDnsSdMaxPendingWakeUps) m_wakeUps.Push(1);
}

// ---- The worker loop ----

uint32_t DnsSdQueryWorker::Run() {
    int32_t error = StartQuery();
    // A failed start still ends the query, so any reference it made is released before the error
    // is stored.
    if (error != 0) {
        EndQuery();
        m_results->SetError(error);
        return 0;
    }
    int64_t start = QZGetElapsedMs();
    for (;;) {
        int sockets[DnsSdAddrInfoQuery::kQueryCount];
        int count = GetSockets(sockets);
        bool any = false;
        for (int i = 0; i < count; ++i) any = any || sockets[i] >= 0;
        if (!any) {
            m_results->SetError(kDnsSdErrUnknown);  // nothing to wait on
            break;
        }
        int32_t step = kDnsSdWaitStepMs;
        // With a 3500 ms time-out and 3200 ms gone, left is 300 and the step shrinks from
        // kDnsSdWaitStepMs to 300. A time-out of 0 or -1 never ends the loop.
        if (m_timeoutMs > 0) {
            int64_t left = m_timeoutMs - (QZGetElapsedMs() - start);
            if (left <= 0) break;
            if (left < step) step = int32_t(left);
        }
        int ready = -1;
        WaitResult w = Wait(sockets, count, step, &ready);
        if (w == WaitResult::kStopped) break;
        if (w == WaitResult::kFailed) {
            m_results->SetError(kDnsSdErrUnknown);
            break;
        }
        if (w == WaitResult::kReadable) {
            int32_t r = ProcessResult(ready);
            if (r != 0) {
                m_results->SetError(r);
                break;
            }
        }
    }
    EndQuery();
    return 0;
}

// ---- Handles ----

bool DnsSdQueryOperation::Wait(uint32_t ms) {
    QZRefPtr<DnsSdResults> r = GetResults<DnsSdResults>();
    return r && r->Wait(ms);
}

int32_t DnsSdQueryOperation::GetError() const {
    QZRefPtr<DnsSdResults> r = GetResults<DnsSdResults>();
    return r ? r->GetError() : 0;
}

bool DnsSdQueryOperation::StartQuery(DnsSdResults* results, const QZRefPtr<DnsSdWorker>& worker) {
    return results && worker && worker->HasWakeUp() && StartWorker(worker.Get(), results);
}

