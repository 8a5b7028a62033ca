/*
 * Keeps an operation's worker thread and its state object behind one mutex. StartWorker installs
 * both only once the thread has started. Stop takes the worker out and stops it, while the state
 * object stays readable until the handle goes. Destroying the handle stops the worker.
 */
#include "server/async_operation.h"

#include <mutex>

QZAsyncOperation::~QZAsyncOperation() { Stop(); }

void QZAsyncOperation::SetTimeout(int64_t ms) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_timeoutMs = ms;
}

int64_t QZAsyncOperation::GetTimeout() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_timeoutMs;
}

bool QZAsyncOperation::Stop() {
    QZRefPtr<QZThread> worker;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // The worker is moved out under the lock and stopped after the lock is released, so the
        // bounded wait does not block the getters. A second Stop finds no worker and returns true.
        worker = std::move(m_worker);
    }
    return worker ? worker->Stop() : true;
}

bool QZAsyncOperation::IsRunning() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_worker && m_worker->IsRunning();
}

bool QZAsyncOperation::StartWorker(QZThread* worker, QZMTRefClass* state) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_worker) return true;
    QZRefPtr<QZThread> held = worker;
    QZRefPtr<QZMTRefClass> heldState = state;
    if (!held || !held->Start()) return false;
    m_worker = held;
    m_state = heldState;
    return true;
}

QZRefPtr<QZMTRefClass> QZAsyncOperation::GetStateObject() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_state;
}

bool QZAsyncOperation::HasWorker() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_worker.Get() != nullptr;
}
