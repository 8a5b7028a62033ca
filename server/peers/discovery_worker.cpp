/*
 * Runs a DNS-SD browse on a worker thread and keeps one pairing attempt per service instance that
 * the browse reports. Each 50 ms pass checks whether a pairing has reported a connection through
 * SetConnection, which ends the discovery. When the browse's generation changes, pairings of
 * vanished instances are removed and stopped, and new instances get a pairing. When the loop ends,
 * by stop, success or the browse ending, every remaining pairing is stopped and the outcome is
 * written to the shared state. QZServerDiscovery reads that state under the state's lock.
 */
#include "server/peers/discovery_worker.h"

#include "foundation/dnssd_library.h"
#include "server/dnssd/dnssd_browse.h"

namespace {

// How long one loop pass waits for news of the browse.
constexpr uint32_t kDiscoveryStepMs = 50;

using PairingArray = QZArray<QZRefPtr<QZServerPairing>>;

void StopAll(const PairingArray& pairings) {
    for (int32_t i = 0; i < pairings.Count(); ++i) pairings[i]->Stop();
}

}  // namespace

void QZServerDiscoveryWorker::SetConnection(QZPeerConnection* connection) {
    // The replaced connection is released after the lock, as previous outlives the guard.
    QZRefPtr<QZPeerConnection> previous;
    std::lock_guard<std::mutex> hold(m_state->lock);
    previous = m_state->connection;
    m_state->connection = connection;
}

int32_t QZServerDiscoveryWorker::GetPairingCount() {
    std::lock_guard<std::mutex> hold(m_state->lock);
    return m_state->pairings.Count();
}

uint32_t QZServerDiscoveryWorker::Run() {
    QZServerDiscoveryState* state = m_state.Get();
    QZRefPtr<QZLinkClient> client = state->client;
    SecretBuffer passcode = state->passcode;
    QZRefPtr<ServiceDescription> service = client ? client->GetService() : nullptr;

    QZRefPtr<DnsSdBrowseOperation> browse = new DnsSdBrowseOperation();
    browse->SetTimeout(m_timeoutMs);
    bool browsing = service && browse->Start(service->serviceType, service->domain, 0);
    uint32_t seenGeneration = 0;
    while (browsing) {
        browse->Wait(kDiscoveryStepMs);
        {
            std::lock_guard<std::mutex> hold(state->lock);
            // This is checked before the replies are looked at, so once a pairing has connected no
            // new pairing is started.
            if (state->connection) break;
        }
        uint32_t generation = browse->GetGeneration();
        // Replies are compared only when the generation moved: a pass that sees generation 3 after
        // 2 rebuilds the pairings, while seeing 3 again skips the whole update.
        if (generation != seenGeneration) {
            seenGeneration = generation;
            QZArray<QZRefPtr<DnsSdBrowseReply>> replies = browse->GetReplies();
            QZHashMap<QZString, QZNoValue> current;
            for (int32_t i = 0; i < replies.Count(); ++i) current.Set(replies[i]->serviceName, QZNoValue());
            PairingArray removed;
            {
                std::lock_guard<std::mutex> hold(state->lock);
                QZArray<QZString> gone;
                state->pairings.ForEach([&](auto* node) {
                    QZString pairingName = node->value->GetName();
                    // A pairing whose name is empty is never removed here, whatever the browse
                    // reports.
                    if (!pairingName.IsEmpty() && !current.Find(pairingName)) gone.Add(node->key);
                });
                for (int32_t i = 0; i < gone.Count(); ++i) {
                    QZRefPtr<QZServerPairing> pairing;
                    if (state->pairings.Remove(gone[i], &pairing)) removed.Add(pairing);
                }
                for (int32_t i = 0; i < replies.Count(); ++i) {
                    const QZString& name = replies[i]->serviceName;
                    if (state->pairings.Find(name)) continue;
                    QZRefPtr<QZServerPairing> pairing = new QZServerPairing();
                    // Duplicate names among the replies start only one pairing. A pairing whose
                    // Start fails is not kept, so the next generation change tries that instance
                    // again.
                    if (pairing->Start(client.Get(), this, name, passcode)) state->pairings.Set(name, pairing);
                }
            }
            // Outside the lock: a removed pairing that succeeds meanwhile reports under it.
            StopAll(removed);
        }
        // A browse that is no longer running ends the loop as well.
        if (IsStopRequested() || !browse->IsRunning()) break;
    }
    browse->Stop();

    // All pairings are taken out under the lock and stopped after it, as in the loop.
    PairingArray all;
    {
        std::lock_guard<std::mutex> hold(state->lock);
        state->pairings.GetValues(all);
        state->pairings.Clear();
    }
    StopAll(all);

    std::lock_guard<std::mutex> hold(state->lock);
    // A stop wins over a browse error, which wins over a time-out. With a connection and no stop,
    // the result keeps its initial 0, kDiscoveryPaired.
    if (IsStopRequested())
        state->result = kDiscoveryStopped;
    else if (!browsing || browse->GetError() != 0)
        state->result = kDiscoveryBrowseError;
    else if (!state->connection)
        state->result = kDiscoveryTimedOut;
    return 0;
}

uint32_t QZServerDiscovery::Start(QZLinkClient* client, const SecretBuffer& passcode) {
    if (HasWorker()) return kDiscoveryPaired;
    if (!QZDnsSd::IsLoaded() && !QZDnsSd::Load()) return kDiscoveryNoDnsSd;
    QZRefPtr<QZServerDiscoveryState> state = new QZServerDiscoveryState();
    state->client = client;
    state->passcode = passcode;
    QZRefPtr<QZServerDiscoveryWorker> worker = new QZServerDiscoveryWorker(state.Get(), GetTimeout());
    return StartWorker(worker.Get(), state.Get()) ? kDiscoveryPaired : kDiscoveryNoThread;
}

uint32_t QZServerDiscovery::GetResult() const {
    QZRefPtr<QZMTRefClass> held = GetStateObject();
    if (!held) return 0;
    auto* state = static_cast<QZServerDiscoveryState*>(held.Get());
    std::lock_guard<std::mutex> hold(state->lock);
    return state->result;
}

QZRefPtr<QZPeerConnection> QZServerDiscovery::GetConnection() const {
    QZRefPtr<QZMTRefClass> held = GetStateObject();
    if (!held) return nullptr;
    auto* state = static_cast<QZServerDiscoveryState*>(held.Get());
    std::lock_guard<std::mutex> hold(state->lock);
    return state->connection;
}

QZArray<QZString> QZServerDiscovery::GetPairingNames() const {
    QZArray<QZString> names;
    QZRefPtr<QZMTRefClass> held = GetStateObject();
    if (!held) return names;
    auto* state = static_cast<QZServerDiscoveryState*>(held.Get());
    std::lock_guard<std::mutex> hold(state->lock);
    state->pairings.ForEach([&](auto* node) { names.Add(node->key); });
    return names;
}
