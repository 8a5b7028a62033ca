/*
 * Runs one reconnect to a known server on its own thread and keeps the outcome in a shared state
 * object. QZServerConnectTask::Start creates the state and a worker. The worker's Run hands the
 * state to Work, which resolves the server to an address, opens the TCP connection, publishes it
 * in the state and runs the handshake in Reconnect. OnStop reaches the connection through the same
 * state to wake a blocked read. Work sets a result only on failure, so a success leaves the
 * initial 0, which is kConnectOk.
 */
#include "server/peers/connect_worker.h"

#include "foundation/clock.h"
#include "foundation/dnssd_library.h"
#include "server/link/handshake_keys.h"
#include "server/link/handshake_message.h"
#include "server/link/link_proofs.h"

namespace {

// Steps in which the resolve of a known server's instance is awaited.
constexpr int32_t kConnectResolveStepMs = 30;

}  // namespace

// ---- QZServerConnectState ----

uint32_t QZServerConnectState::GetResult() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_result;
}

QZRefPtr<QZPeerConnection> QZServerConnectState::GetConnection() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_connection;
}

void QZServerConnectState::SetResult(uint32_t result) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_result = result;
}

void QZServerConnectState::SetConnection(QZPeerConnection* connection) {
    // previous is declared before the lock guard, so the old connection's reference is released
    // after the lock is let go, never while it is held.
    QZRefPtr<QZPeerConnection> previous;
    std::lock_guard<std::mutex> hold(m_lock);
    previous = m_connection;
    m_connection = connection;
}

// ---- QZServerConnectWorker ----

uint32_t QZServerConnectWorker::Run() {
    // The state is copied under the worker lock and m_state is reset at the end, so an OnStop that
    // runs after Work finishes finds no connection to touch.
    QZRefPtr<QZServerConnectState> state;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        state = m_state;
    }
    if (state) Work(state.Get());
    std::lock_guard<std::mutex> hold(m_lock);
    m_state.Reset();
    return 0;
}

void QZServerConnectWorker::OnStop() {
    QZRefPtr<QZServerConnectState> state;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        state = m_state;
    }
    // Interrupt shuts the socket of a connection that Reconnect may be blocked reading on. Before
    // the connection is in the state there is nothing to wake, and the connect polls the stop
    // instead.
    QZRefPtr<QZPeerConnection> connection = state ? state->GetConnection() : nullptr;
    if (connection) connection->Interrupt();
}

void QZServerConnectWorker::Work(QZServerConnectState* state) {
    QZRefPtr<QZLinkClient> client = state->client;
    QZRefPtr<QZKnownServer> server = state->server;
    QZRefPtr<ServiceDescription> service = client ? client->GetService() : nullptr;
    if (!server || !service) {
        state->SetResult(kConnectStopped);
        return;
    }
    QZAttemptClock clock(m_timeoutMs);
    QZString instance = MakeServiceInstanceName(*service, server->GetId());
    QZSocketAddress address;
    uint32_t result = QZResolveServerAddress(instance, *service, kConnectResolveStepMs, clock, this, &address);
    if (result != kConnectOk) {
        state->SetResult(result);
        return;
    }
    QZRefPtr<QZPeerConnection> connection = new QZPeerConnection(client.Get());
    // Left(1) gives the connect what remains of the attempt's limit less 1 ms, at least 50 ms, or
    // 0 when there is no limit; the stop check is polled with this worker as its argument.
    if (!connection->Connect(address, &QZIsWorkerStopRequested, this, clock.Left(1))) {
        state->SetResult(IsStopRequested() ? kConnectStopped : kConnectTcpFailed);
        return;
    }
    state->SetConnection(connection.Get());
    // A stop that came while the connection was not yet in the state finds no socket to wake.
    if (IsStopRequested()) connection->Interrupt();
    result = Reconnect(client.Get(), server.Get(), connection.Get(), clock.Left(1));
    if (result != kConnectOk) {
        state->SetResult(result);
        // A failed handshake closes the connection and takes it out of the state, so after a
        // failed attempt GetConnection yields null.
        connection->Close();
        state->SetConnection(nullptr);
    }
}

uint32_t QZServerConnectWorker::Reconnect(QZLinkClient* client, QZKnownServer* server, QZPeerConnection* connection,
                                          int32_t timeoutMs) {
    // Both receives are given the time spent since this start, so timeoutMs bounds the whole
    // handshake rather than each answer.
    int64_t start = QZGetElapsedMs();
    {
        QZRefPtr<QZDictionary> hello = new QZDictionary();
        if (!hello->SetValue(HelloKey::kFirstVersion, QZValue::NewUInt32(kSessionProtocolVersion)) ||
            !hello->SetValue(HelloKey::kSecondVersion, QZValue::NewUInt32(kSessionProtocolVersion)) ||
            !hello->SetValue(HelloKey::kPhoneId, QZValue::NewUuid(client->GetOwnId())))
            return kConnectSendFailed;
        QZRefPtr<QZMessage> message = MakeSessionMessage(kSessionHello, hello.Get());
        if (!connection->SendMessage(message.Get())) return kConnectSendFailed;
    }
    int32_t status = kPeerReceiveOk;
    QZRefPtr<QZMessage> answer =
        connection->ReceiveMessage(kSessionChallenge, timeoutMs, QZGetElapsedMs() - start, this, &status);
    if (!answer) return QZMapReceiveStatus(status);
    // The refusal code is the first payload byte of a UInt8 value. kRefuseUnknownPhone maps to
    // kConnectUnknownClient and kRefuseSecondVersion to kConnectRefusedVersion; any other code, or
    // a missing or mistyped reason, maps to kConnectRefused.
    if (!IsTrueValue(GetSessionValue(answer.Get(), HelloAnswerKey::kAccepted))) {
        QZValue* reason = GetSessionValue(answer.Get(), HelloAnswerKey::kRefusal);
        uint8_t code = reason && reason->GetType() == QZType::kUInt8 ? reason->GetPayload()[0] : 0;
        return code == kRefuseUnknownPhone    ? kConnectUnknownClient
               : code == kRefuseSecondVersion ? kConnectRefusedVersion
                                              : kConnectRefused;
    }
    connection->SetServerVersions(GetUInt32Or0(GetSessionValue(answer.Get(), HelloAnswerKey::kFirstVersion)),
                                  GetUInt32Or0(GetSessionValue(answer.Get(), HelloAnswerKey::kSecondVersion)));
    const QZBlob* challengeBlob =
        QZValue::AsBlobOfSize(GetSessionValue(answer.Get(), HelloAnswerKey::kChallenge), kLinkSecretSize);
    if (!challengeBlob) return kConnectBadMessage;
    {
        // The challenge is copied into a SecretBuffer and the answer's blobs are wiped before the
        // proof is made, so the received copy does not outlive this step. The proof uses both keys
        // stored at pairing.
        SecretBuffer challenge(challengeBlob->GetData(), challengeBlob->GetSize());
        WipeBlobs(answer->GetDictionary());
        SecretBuffer proof = MakeReconnectProof(challenge, server->GetKey1(), server->GetKey2());
        QZRefPtr<QZDictionary> reply = new QZDictionary();
        bool built = reply->SetValue(ProofKey::kProof, NewSecretBlob(proof)) &&
                     reply->SetValue(ProofKey::kPhoneName, new QZStringValue(client->GetComputerName())) &&
                     reply->SetValue(ProofKey::kPlatformCode, QZValue::NewUInt32(client->GetPlatformCode()));
        QZRefPtr<QZMessage> message = built ? MakeSessionMessage(kSessionChallenge, reply.Get()) : nullptr;
        bool sent = message && connection->SendMessage(message.Get());
        // The reply's blobs, the proof among them, are wiped whether or not the send succeeded.
        WipeBlobs(reply.Get());
        if (!sent) return kConnectSendFailed;
    }
    QZRefPtr<QZMessage> result =
        connection->ReceiveMessage(kSessionResult, timeoutMs, QZGetElapsedMs() - start, this, &status);
    if (!result) return QZMapReceiveStatus(status);
    if (!IsTrueValue(GetSessionValue(result.Get(), ResultKey::kAccepted))) return kConnectProofRejected;
    // A missing serial becomes 0. A result without a non-empty computer name or a UInt32 platform
    // code is refused as a bad message before anything is recorded.
    uint32_t serial = GetUInt32Or0(GetSessionValue(result.Get(), ResultKey::kSerial));
    QZValue* platform = GetSessionValue(result.Get(), ResultKey::kPlatformCode);
    QZString name = QZValue::GetString(GetSessionValue(result.Get(), ResultKey::kComputerName));
    if (name.IsEmpty() || !platform || platform->GetType() != QZType::kUInt32) return kConnectBadMessage;
    // The record takes the connection here, so a success shows both in the task's state and in the
    // known-server record.
    server->SetConnection(connection, int32_t(QZValue::GetUInt32(platform)), name);
    connection->SetSerial(serial);
    return kConnectOk;
}

// ---- QZServerConnectTask ----

uint32_t QZServerConnectTask::Start(QZLinkClient* client, QZKnownServer* server) {
    // While a worker runs, a second Start starts nothing and still reports kConnectOk.
    if (HasWorker()) return kConnectOk;
    if (!QZDnsSd::IsLoaded() && !QZDnsSd::Load()) return kConnectNoDnsSd;
    QZRefPtr<QZServerConnectState> state = new QZServerConnectState();
    state->client = client;
    state->server = server;
    QZRefPtr<QZServerConnectWorker> worker = new QZServerConnectWorker(state.Get(), GetTimeout());
    return StartWorker(worker.Get(), state.Get()) ? kConnectOk : kConnectNoThread;
}

uint32_t QZServerConnectTask::GetResult() const {
    QZRefPtr<QZMTRefClass> state = GetStateObject();
    // Without a state this returns 0, the same value as kConnectOk.
    return state ? static_cast<QZServerConnectState*>(state.Get())->GetResult() : 0;
}

QZRefPtr<QZPeerConnection> QZServerConnectTask::GetConnection() const {
    QZRefPtr<QZMTRefClass> state = GetStateObject();
    return state ? static_cast<QZServerConnectState*>(state.Get())->GetConnection() : nullptr;
}
