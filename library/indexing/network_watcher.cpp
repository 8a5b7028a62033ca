/*
 * Runs one list request for a Network source on a thread of its own and records its progress in a
 * NetworkWatchState shared by the thread and the watcher. The thread waits for the link's service
 * proxy, asks it for the asset list, and asks again while the peer is still indexing. It then
 * records the end and, unless it was stopped, notifies the watcher. The watcher starts and stops
 * the thread under m_threadLock, and either side reads the state.
 */
#include "library/indexing/network_watcher.h"

#include <new>
#include <utility>

#include "library/assets/network_assets.h"
#include "library/sources/cancel_token.h"
#include "library/sources/photo_service_proxy.h"
#include "library/sources/source.h"
#include "net/rpc_message.h"

NetworkWatchThread::NetworkWatchThread(NetworkSource* source, AssetList* list, NetworkWatchState* state)
    : m_source(source), m_list(list), m_state(state) {}

uint32_t NetworkWatchThread::Run() {
    QZRefPtr<NetworkWatchState> state = m_state;
    state->Set(kNetworkWatchWaitingForLink);
    // No list yet: a job stopped before one came has none.
    uint32_t result = QZRPC_E_CANCELLED;
    m_source->SetLinkEnabled(true);
    bool cancelled = false;
    for (;;) {
        QZRefPtr<PhotoServiceProxy> proxy = m_source->GetProxy();
        // Without a proxy the thread looks again after each quiet wait of up to
        // kNetworkWatchLinkWaitMs. A stop request during that wait ends the job with the cancelled
        // result.
        if (!proxy) {
            // WaitForStop answers true after a quiet wait, false at a stop request.
            if (!WaitForStop(kNetworkWatchLinkWaitMs)) {
                cancelled = true;
                break;
            }
            continue;
        }
        state->Set(kNetworkWatchListing);
        CancelToken token(this);
        int32_t progress = 0, remaining = 0;
        uint32_t code = ListRemoteAssets(proxy.Get(), m_list.Get(), &token, &progress, &remaining);
        while (code == kPeerListIndexing) {
            state->Set(kNetworkWatchRemoteIndexing);
            // A stop during a retry wait leaves code at kPeerListIndexing, which counts as
            // cancelled below.
            if (!WaitForStop(kNetworkWatchRetryMs)) break;
            code = ListRemoteAssets(proxy.Get(), m_list.Get(), &token, &progress, &remaining);
        }
        cancelled = code == kPeerListIndexing || code == QZRPC_E_CANCELLED || IsStopRequested();
        result = code;
        break;
    }
    // Finish runs on every path out of the loop, so a stopped job still reads as done. The
    // references go before the completion call, and only a job that was neither stopped nor
    // cancelled notifies the watcher given to Start.
    state->Finish(result);
    m_source.Reset();
    m_list.Reset();
    QZRefPtr<QZMTRefClass> target = GetTarget();
    if (!cancelled && target)
        static_cast<SourceWatcher*>(target.Get())->NotifyFinished(static_cast<QZThread*>(this));
    return 0;
}

NetworkSourceWatcher::NetworkSourceWatcher(NetworkSource* source) : SourceWatcher(source) {}

NetworkSourceWatcher::~NetworkSourceWatcher() = default;

bool NetworkSourceWatcher::Start() {
    boost::lock_guard<boost::mutex> hold(m_threadLock);
    // A second job is refused while a thread is held. The state and the thread are kept only once
    // the thread has started.
    if (m_thread || !GetList() || !GetSource() || GetSource()->GetType() != kSourceTypeNetwork) return false;
    QZRefPtr<NetworkWatchState> state(new (std::nothrow) NetworkWatchState());
    if (!state) return false;
    QZRefPtr<NetworkWatchThread> thread(
        new (std::nothrow) NetworkWatchThread(static_cast<NetworkSource*>(GetSource()), GetList(), state.Get()));
    if (!thread || !thread->Start(this)) return false;
    m_state = state;
    m_thread = thread;
    return true;
}

bool NetworkSourceWatcher::Stop() {
    QZRefPtr<NetworkWatchThread> thread;
    {
        boost::lock_guard<boost::mutex> hold(m_threadLock);
        // The thread is stopped outside the lock, so IsDone and GetState do not wait for the
        // thread to end.
        thread = std::move(m_thread);
    }
    // The job's state stays: a stopped job reads as done (the next Start makes a new one).
    return !thread || thread->Stop();
}

bool NetworkSourceWatcher::IsDone() {
    boost::lock_guard<boost::mutex> hold(m_threadLock);
    return m_state && m_state->Get() == kNetworkWatchFinished;
}

bool NetworkSourceWatcher::IsRunning() {
    boost::lock_guard<boost::mutex> hold(m_threadLock);
    return m_thread && m_thread->IsRunning();
}

int32_t NetworkSourceWatcher::GetState() {
    boost::lock_guard<boost::mutex> hold(m_threadLock);
    return m_state ? m_state->Get() : kNetworkWatchIdle;
}

uint32_t NetworkSourceWatcher::GetResult() {
    boost::lock_guard<boost::mutex> hold(m_threadLock);
    return m_state ? m_state->GetResult() : QZRPC_E_CANCELLED;
}
