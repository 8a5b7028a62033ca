/*
 * Runs one pairing attempt on its own thread. Start fills a shared state with the client, the
 * host, the instance name, a fresh random, the passcode and the proof the server must send back.
 * Work then resolves the instance and connects, and Pair runs the handshake, all within one
 * attempt clock. The state is guarded by m_lock and dropped when Run ends; OnStop reads its
 * connection under the same lock to interrupt a blocked receive. On success the server's record is
 * in the known-server list and the connection goes to the host.
 */
#include "server/peers/pairing_worker.h"

#include "foundation/clock.h"
#include "server/peers/connect_steps.h"
#include "server/peers/known_server_list.h"
#include "server/link/handshake_keys.h"
#include "server/link/handshake_message.h"
#include "server/link/link_proofs.h"

namespace {

constexpr int32_t kPairingResolveStepMs = 50;

// A message whose blobs are wiped once it goes out of scope.
class WipedMessage {
public:
    explicit WipedMessage(QZRefPtr<QZMessage> m) : m_message(std::move(m)) {}
    ~WipedMessage() {
        if (m_message) WipeBlobs(m_message->GetDictionary());
    }
    QZMessage* Get() const { return m_message.Get(); }
    explicit operator bool() const { return bool(m_message); }

private:
    QZRefPtr<QZMessage> m_message;
};

// Sets accepted as 1 or 0 and adds the key material only when it is given. The dictionary's blobs
// are wiped whether or not it was sent, and false means building or sending failed.
bool SendVerdict(QZPeerConnection* connection, bool accepted, const SecretBuffer* keyMaterial) {
    QZRefPtr<QZDictionary> dict = new QZDictionary();
    bool built = dict->SetValue(PhoneResultKey::kAccepted, QZValue::NewUInt8(accepted ? 1 : 0)) &&
                 (!keyMaterial || dict->SetValue(PhoneResultKey::kKeyMaterial, NewSecretBlob(*keyMaterial)));
    QZRefPtr<QZMessage> message = built ? MakeSessionMessage(kSessionPhoneResult, dict.Get()) : nullptr;
    bool sent = message && connection->SendMessage(message.Get());
    WipeBlobs(dict.Get());
    return sent;
}

}  // namespace

// ---- QZServerPairingWorker ----

QZString QZServerPairingWorker::GetName() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_name;
}

// The state is moved into a local declared before the guard, so its last reference drops after the
// lock is released; from then on OnStop finds nothing to interrupt, while m_name still answers
// GetName.
uint32_t QZServerPairingWorker::Run() {
    Work();
    QZRefPtr<QZServerPairingState> state;
    std::lock_guard<std::mutex> hold(m_lock);
    state = std::move(m_state);
    return 0;
}

// Takes the connection reference under the lock but interrupts outside it.
void QZServerPairingWorker::OnStop() {
    QZRefPtr<QZPeerConnection> connection;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_state) connection = m_state->connection;
    }
    if (connection) connection->Interrupt();
}

// Copies everything from the state under the lock, so the rest of the work runs without holding
// it.
void QZServerPairingWorker::Work() {
    QZRefPtr<QZLinkClient> client;
    QZRefPtr<QZServerPairingHost> discovery;
    QZString instance;
    SecretBuffer ownRandom, passcode, expectedProof;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_state) return;
        client = m_state->client;
        discovery = m_state->discovery;
        instance = m_state->instanceName;
        m_name = instance;
        ownRandom = m_state->ownRandom;
        passcode = m_state->passcode;
        expectedProof = m_state->expectedProof;
    }
    QZRefPtr<ServiceDescription> service = client ? client->GetService() : nullptr;
    if (!service) return;
    // One clock covers resolve, connect and the whole handshake; each later step gets
    // clock.Left(0) of the same budget.
    QZAttemptClock clock(m_timeoutMs);
    QZSocketAddress address;
    if (QZResolveServerAddress(instance, *service, kPairingResolveStepMs, clock, this, &address) != kConnectOk) return;
    QZRefPtr<QZPeerConnection> connection = new QZPeerConnection(client.Get());
    if (!connection->Connect(address, &QZIsWorkerStopRequested, this, clock.Left(0))) return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Kept in the state so OnStop can interrupt it.
        if (m_state) m_state->connection = connection;
    }
    // A stop that came before the connection was in the state found nothing to wake.
    if (IsStopRequested()) connection->Interrupt();
    // A failed handshake closes the connection and takes it out of the state; the host never sees
    // it.
    if (!Pair(client.Get(), connection.Get(), ownRandom, passcode, expectedProof, clock.Left(0))) {
        connection->Close();
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_state) m_state->connection.Reset();
        return;
    }
    // Only a successful pairing reaches the host.
    if (discovery) discovery->SetConnection(connection.Get());
}

bool QZServerPairingWorker::Pair(QZLinkClient* client, QZPeerConnection* connection, const SecretBuffer& ownRandom,
                                 const SecretBuffer& passcode, const SecretBuffer& expectedProof, int32_t timeoutMs) {
    // All receives share one deadline measured from start: each passes timeoutMs together with the
    // time already spent.
    int64_t start = QZGetElapsedMs();
    {
        QZRefPtr<QZDictionary> request = new QZDictionary();
        // Both version fields carry kSessionProtocolVersion, and the passcode is sent only when it
        // is not empty.
        bool built =
            request->SetValue(PairingRequestKey::kFirstVersion, QZValue::NewUInt32(kSessionProtocolVersion)) &&
            request->SetValue(PairingRequestKey::kSecondVersion, QZValue::NewUInt32(kSessionProtocolVersion)) &&
            request->SetValue(PairingRequestKey::kPhoneName, new QZStringValue(client->GetComputerName())) &&
            request->SetValue(PairingRequestKey::kPlatformCode, QZValue::NewUInt32(client->GetPlatformCode())) &&
            request->SetValue(PairingRequestKey::kPhoneId, QZValue::NewUuid(client->GetOwnId())) &&
            request->SetValue(PairingRequestKey::kPhoneRandom, NewSecretBlob(ownRandom)) &&
            (passcode.IsEmpty() || request->SetValue(PairingRequestKey::kPasscode, NewSecretBlob(passcode)));
        QZRefPtr<QZMessage> message = built ? MakeSessionMessage(kSessionPairingRequest, request.Get()) : nullptr;
        bool sent = message && connection->SendMessage(message.Get());
        // Wiped whether or not the request went out.
        WipeBlobs(request.Get());
        if (!sent) return false;
    }
    int32_t status = kPeerReceiveOk;
    {
        WipedMessage answer(
            connection->ReceiveMessage(kSessionPairingAnswer, timeoutMs, QZGetElapsedMs() - start, this, &status));
        // A missing or refused answer ends the pairing; otherwise the server's two versions are
        // recorded, each 0 when absent.
        if (!answer || !IsTrueValue(GetSessionValue(answer.Get(), PairingAnswerKey::kAccepted))) return false;
        connection->SetServerVersions(GetUInt32Or0(GetSessionValue(answer.Get(), PairingAnswerKey::kFirstVersion)),
                                      GetUInt32Or0(GetSessionValue(answer.Get(), PairingAnswerKey::kSecondVersion)));
    }
    // A wrong proof is not answered at once: the rejection goes out at the top of the next round,
    // after the stop check, and the loop then waits again.
    bool rejectionPending = false;
    for (;;) {
        if (IsStopRequested()) return false;
        if (rejectionPending) {
            if (!SendVerdict(connection, false, nullptr)) return false;
            rejectionPending = false;
        }
        WipedMessage message(connection->ReceiveMessage(0, timeoutMs, QZGetElapsedMs() - start, this, &status));
        if (!message) return false;
        uint16_t kind = GetSessionMessageKind(message.Get());
        // Confirmation-state messages are skipped; any kind other than a server proof ends the
        // pairing.
        if (kind == kSessionConfirmationState) continue;
        if (kind != kSessionServerProof) return false;
        // The proof must be a blob of exactly kLinkSecretSize bytes.
        const QZBlob* proof =
            QZValue::AsBlobOfSize(GetSessionValue(message.Get(), ServerProofKey::kProof), kLinkSecretSize);
        if (!proof) return false;
        // The remote user confirmed another passcode: say no and wait for the next confirmation.
        if (!IsExpectedProof(expectedProof, proof)) {
            rejectionPending = true;
            continue;
        }
        uint32_t serial = GetUInt32Or0(GetSessionValue(message.Get(), ServerProofKey::kSerial));
        QZUuid serverId = GetUuidOrNull(GetSessionValue(message.Get(), ServerProofKey::kServerId));
        const QZBlob* serverRandomBlob =
            QZValue::AsBlobOfSize(GetSessionValue(message.Get(), ServerProofKey::kServerRandom), kLinkSecretSize);
        QZString serverName = QZValue::GetString(GetSessionValue(message.Get(), ServerProofKey::kComputerName));
        QZValue* platform = GetSessionValue(message.Get(), ServerProofKey::kPlatformCode);
        // A null id, a random of the wrong size, an empty name or a platform not held as UInt32
        // ends the pairing before any key is made.
        if (serverId.IsNull() || !serverRandomBlob || serverName.IsEmpty() || !platform ||
            platform->GetType() != QZType::kUInt32)
            return false;
        connection->SetSerial(serial);
        SecretBuffer serverRandom(serverRandomBlob->GetData(), serverRandomBlob->GetSize());
        // Both keys come from the serial, both randoms, fresh key material and both ids; any
        // result not of kLinkSecretSize ends the pairing.
        SecretBuffer keyMaterial = MakeRandom64();
        SecretBuffer key1 =
            DerivePairingKey1(serial, serverRandom, ownRandom, keyMaterial, serverId, client->GetOwnId());
        SecretBuffer key2 =
            DerivePairingKey2(serial, serverRandom, ownRandom, keyMaterial, serverId, client->GetOwnId());
        if (keyMaterial.GetSize() != kLinkSecretSize || key1.GetSize() != kLinkSecretSize ||
            key2.GetSize() != kLinkSecretSize)
            return false;
        QZRefPtr<QZKnownServerList> servers = client->GetKnownServers();
        if (!servers) return false;
        // The record is stored with the live connection and both keys before the verdict goes out,
        // so a failed send has to clear its connection.
        QZRefPtr<QZKnownServer> record = servers->AddOrUpdate(int32_t(QZValue::GetUInt32(platform)), serverName,
                                                              serverId, connection, key1, key2);
        if (!record) return false;
        if (!SendVerdict(connection, true, &keyMaterial)) {
            // The server never got the key material: its record is no good to reconnect with.
            record->ClearConnection();
            return false;
        }
        return true;
    }
}

// ---- QZServerPairing ----

bool QZServerPairing::Start(QZLinkClient* client, QZServerPairingHost* discovery, const QZString& instanceName,
                            const SecretBuffer& passcode) {
    // A running worker is left alone, keeping its own instance and passcode.
    if (HasWorker()) return true;
    QZRefPtr<QZServerPairingState> state = new QZServerPairingState();
    state->client = client;
    state->discovery = discovery;
    state->instanceName = instanceName;
    state->ownRandom = MakeRandom64();
    state->passcode = passcode;
    // The proof expected back is computed from the passcode, the own random and the instance name
    // before the worker starts.
    state->expectedProof = MakeConfirmationProof(passcode, state->ownRandom, instanceName);
    QZRefPtr<QZServerPairingWorker> worker = new QZServerPairingWorker(state.Get(), GetTimeout());
    return StartWorker(worker.Get(), state.Get());
}

QZString QZServerPairing::GetName() const {
    QZRefPtr<QZMTRefClass> state = GetStateObject();
    // The state object is read as the QZServerPairingState that Start hands to StartWorker.
    return state ? static_cast<QZServerPairingState*>(state.Get())->instanceName : QZString();
}
