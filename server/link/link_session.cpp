#include "server/link/link_session.h"

#include <cstring>

#include "foundation/clock.h"
#include "foundation/shell.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "net/session_peer_proxy.h"
#include "net/socket.h"
#include "server/limits.h"
#include "server/link/handshake_keys.h"
#include "server/link/handshake_message.h"
#include "server/link/link_admission.h"
#include "server/link/link_proofs.h"
#include "server/link/paired_client.h"
#include "server/link/paired_client_registry.h"

namespace {

// How often a pairing looks at the user's answer and the phone's socket.
constexpr int32_t kUserPollMs = 100;

// ---- Reading and building message values ----

bool GetUInt32Key(const QZDictionary* d, uint32_t key, uint32_t* out) {
    QZValue* v = QZDictionary::Lookup(d, key);
    if (!v || v->GetType() != QZType::kUInt32) return false;
    *out = QZValue::GetUInt32(v);
    return true;
}

// Versions travel unsigned and are compared signed, so 2^31 and above count as below 1.
bool IsVersionAccepted(uint32_t version) { return int32_t(version) >= int32_t(kSessionProtocolVersion); }

// Builds one message; a value that could not be made (out of memory) fails the whole message.
class MessageBuilder {
public:
    MessageBuilder() : m_dict(new QZDictionary()) {}
    MessageBuilder& Put(uint32_t key, QZValue* value) {
        if (!value || !m_dict->SetValue(key, value)) m_failed = true;
        return *this;
    }
    MessageBuilder& PutUInt32(uint32_t key, uint32_t v) { return Put(key, QZValue::NewUInt32(v)); }
    MessageBuilder& PutBool(uint32_t key, bool v) { return Put(key, QZValue::NewBool(v)); }
    // Null when a value failed.
    QZRefPtr<QZMessage> Build(uint16_t kind) { return m_failed ? nullptr : MakeSessionMessage(kind, m_dict.Get()); }
    // Wipes the blobs put in (the message shares them), once the message went out.
    ~MessageBuilder() { WipeBlobs(m_dict.Get()); }

private:
    QZRefPtr<QZDictionary> m_dict;
    bool m_failed = false;
};

// A received message whose blobs are wiped when it goes out of scope.
class Received {
public:
    explicit Received(QZRefPtr<QZMessage> message) : m_message(std::move(message)) {}
    ~Received() {
        if (m_message) WipeBlobs(m_message->GetDictionary());
    }
    explicit operator bool() const { return bool(m_message); }
    QZMessage* Get() const { return m_message.Get(); }
    const QZDictionary* Dict() const { return m_message ? m_message->GetDictionary() : nullptr; }

private:
    QZRefPtr<QZMessage> m_message;
};

// A record made for a new phone leaves the registry again unless its pairing finishes. It is
// removed only while it is still this session's: a second pairing of the same phone that took it
// over keeps it.
class PairingGuard {
public:
    PairingGuard(PairedClientRegistry* registry, PairedClient* record, LinkSession* session)
        : m_registry(registry), m_record(record), m_session(session) {}
    ~PairingGuard() {
        if (m_record && m_registry && m_record->ClearSession(m_session)) m_registry->Remove(m_record.Get());
    }
    void Commit() {
        m_registry = nullptr;
        m_record.Reset();
    }

private:
    PairedClientRegistry* m_registry;
    QZRefPtr<PairedClient> m_record;
    LinkSession* m_session;
};

// A pairing that reached the user counts against its address unless it finishes or was ended
// to make room: guessing the passcode means many pairings that are never confirmed.
class PairingOutcome {
public:
    PairingOutcome(LinkAdmission* admission, LinkSession* session, const QZString& address)
        : m_admission(admission), m_session(session), m_address(address) {}
    ~PairingOutcome() { m_admission->EndPairing(m_session, m_address, m_paired); }
    void Commit() { m_paired = true; }

private:
    LinkAdmission* m_admission;
    LinkSession* m_session;
    const QZString& m_address;
    bool m_paired = false;
};

// The record's pairing has sent its proof and waits for the phone's result: a reconnect of the
// same phone waits for it, since the phone may come back with the keys it just derived before
// this side has read its result.
class ProofExchange {
public:
    explicit ProofExchange(PairedClient* record) : m_record(record) { m_record->BeginProofExchange(); }
    ~ProofExchange() { m_record->EndProofExchange(); }

private:
    PairedClient* m_record;
};

}  // namespace

// ---- LinkSession: fields ----

LinkSession::LinkSession() = default;

LinkSession::~LinkSession() = default;

int32_t LinkSession::GetState() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_state;
}

void LinkSession::SetState(int32_t state) {
    // The server the session links for is looked up before the lock, which comes last.
    QZRefPtr<LinkSessionServer> owner;
    if (state == kSessionLinked) {
        QZRefPtr<LinkSessionHost> listener = GetLinkListener();
        if (listener) owner = listener->GetOwner();
    }
    QZRefPtr<LinkSessionServer> tell;
    bool linked = false;
    QZUuid phoneId;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        bool was = m_state == kSessionLinked;
        m_state = state;
        if (!was && state == kSessionLinked && owner && m_client) {
            m_linkTold = owner;
            m_linkedPhone = m_client->GetId();
            tell = owner;
            linked = true;
        } else if (was && state != kSessionLinked && m_linkTold) {
            tell = std::move(m_linkTold);
        }
        phoneId = m_linkedPhone;
    }
    // Outside the lock: the server counts the phones linked and tells that count on. Only the
    // session's own thread changes its state, so its start and end are told in that order.
    if (tell) tell->NoteSessionLink(phoneId, linked);
}

bool LinkSession::IsWaitingForUser() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_waitingForUser;
}

void LinkSession::SetWaitingForUser(bool value) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_waitingForUser = value;
}

bool LinkSession::GetPairingFlag() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_pairingFlag;
}

void LinkSession::SetPairingFlag(bool value) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_pairingFlag = value;
}

PasscodeData LinkSession::GetPasscodeData() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_passcode;
}

void LinkSession::SetUserAnswer(const SecretBuffer& bytes) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_userAnswer.bytes = bytes;
    m_userAnswer.present = true;
}

bool LinkSession::TakeUserAnswer(SecretBuffer* out) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_userAnswer.present) return false;
    *out = std::move(m_userAnswer.bytes);
    m_userAnswer.bytes.Clear();
    m_userAnswer.present = false;
    m_answered = true;
    return true;
}

bool LinkSession::DeclinePairing() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_keysStored) return false;
    m_declined = true;
    return true;
}

bool LinkSession::IsPairingDeclined() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_declined;
}

bool LinkSession::IsShownToUser() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_pairingFlag || m_userAnswer.present || m_answered || m_declined || m_keysStored;
}

void LinkSession::SetAnswered(bool value) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_answered = value;
}

void LinkSession::SetClient(PairedClient* client) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_client = client;
}

QZRefPtr<PairedClient> LinkSession::GetClient() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_client;
}

QZRefPtr<LinkSessionHost> LinkSession::GetLinkListener() {
    if (m_callerListener) return m_callerListener;
    QZRefPtr<QZTcpListener> listener = GetListener();
    return dynamic_cast<LinkSessionHost*>(listener.Get());
}

void LinkSession::Evict() {
    RequestStop();
    OnStop();
}

void LinkSession::ServeOnCallerThread(LinkSessionHost* listener, QZSocket socket, const QZSocketAddress& peer) {
    // Set before anyone else sees the session and kept: other threads read it unlocked.
    m_callerListener = listener;
    QZTcpConnection::ServeOnCallerThread(socket, peer);
}

// ---- Messages ----

QZRefPtr<QZMessage> LinkSession::ReadMessage(uint16_t expectedKind) {
    if (m_readTimeoutMs > 0) m_input->SetDeadline(QZGetElapsedMs() + m_readTimeoutMs);
    QZRefPtr<QZMessage> message = QZMessage::Read(m_input.Get());
    m_input->ClearDeadline();
    if (message && expectedKind != 0 && GetSessionMessageKind(message.Get()) != expectedKind) {
        WipeBlobs(message->GetDictionary());
        return nullptr;
    }
    return message;
}

bool LinkSession::SendMessage(QZMessage* message) {
    std::lock_guard<std::mutex> hold(m_lock);
    return message && m_handshakeOutput && message->Write(m_handshakeOutput.Get());
}

void LinkSession::CloseHandshakeOutput(bool flush) {
    QZRefPtr<QZOutputStream> output;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        output = std::move(m_handshakeOutput);
    }
    // Outside the lock: the user interface reads the session's fields meanwhile.
    if (!output) return;
    if (flush) output->FlushAndWait();
    // The socket stays open for the RPC phase.
    output->CloseKeepingSocket();
}

// ---- The connection's thread ----

void LinkSession::Handle() {
    QZSocket socket = GetSocket();
    QZRefPtr<LinkSessionHost> listener = GetLinkListener();
    QZRefPtr<LinkSessionServer> owner = listener ? listener->GetOwner() : nullptr;
    if (socket == kQZNoSocket || !owner) return;
    QZRefPtr<LinkAdmission> admission = owner->GetAdmission();
    m_readTimeoutMs = admission->GetLimits().readTimeoutMs;
    m_peerAddress = QZFormatSocketAddress(GetPeerAddress());
    m_input = new LinkInputStream(socket);
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_callerListener) {
            // No sender thread: answers go out on this thread, under the lock like every write.
            m_handshakeOutput = new QZSocketDirectOutputStream(socket);
        } else {
            QZRefPtr<QZSocketOutputStream> queued = new QZSocketOutputStream(socket);
            if (!queued->StartSender()) {
                queued->Close(false);
                return;
            }
            m_handshakeOutput = queued;
        }
    }

    if (admission->EnterHandshake(this, m_peerAddress)) RunHandshake(listener.Get());
    admission->LeaveHandshake(this);
    admission->LeavePairing(this);
    SetState(kSessionIdle);

    // The last answer or result still reaches the phone, unless the session is being stopped.
    CloseHandshakeOutput(!IsStopRequested());
    QZRefPtr<PairedClient> client;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        client = std::move(m_client);
        m_passcode = PasscodeData();
        m_userAnswer = PasscodeData();
    }
    // Outside the session's lock, which comes after a record's.
    if (client) client->ClearSession(this);
}

void LinkSession::RunHandshake(LinkSessionHost* listener) {
    SetState(kSessionReadingFirst);
    {
        Received first(ReadMessage(0));
        if (!first) return;
        switch (GetSessionMessageKind(first.Get())) {
        case kSessionHello: {
            bool accepted = false;
            if (!Reconnect(listener, first.Get(), &accepted) || !accepted) return;
            break;
        }
        case kSessionPairingRequest: {
            bool ok = Pair(listener, first.Get());
            SetWaitingForUser(false);
            if (!ok) return;
            break;
        }
        default:
            return;
        }
    }

    QZSocket socket = m_input->GetSocket();
    // The phone sends nothing of its own while idle, so silence proves nothing; the kernel's
    // probes tell a phone that went away from one that is merely quiet.
    QZSocketSetKeepAlive(socket, kLinkKeepAliveIdleMs, kLinkKeepAliveIntervalMs, kLinkKeepAliveProbes);
    CloseHandshakeOutput(true);
    QZRefPtr<QZPacketSender> sender = new QZPacketSender(socket);
    if (!sender->Start()) return;
    SwitchToRpc(listener, sender.Get());

    QZRefPtr<QZRpcConnection> rpc;
    QZRefPtr<QZRpcDispatcher> dispatcher;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        rpc = std::move(m_rpc);
        dispatcher = std::move(m_dispatcher);
    }
    if (rpc) rpc->Close();
    if (dispatcher) dispatcher->Stop();
    sender->Stop();
}

bool LinkSession::Reconnect(LinkSessionHost* listener, QZMessage* hello, bool* accepted) {
    SetState(kSessionReconnecting);
    *accepted = false;
    const QZDictionary* d = hello->GetDictionary();
    uint32_t first = GetUInt32Or0(QZDictionary::Lookup(d, HelloKey::kFirstVersion));
    uint32_t second = GetUInt32Or0(QZDictionary::Lookup(d, HelloKey::kSecondVersion));
    QZUuid phoneId = GetUuidOrNull(QZDictionary::Lookup(d, HelloKey::kPhoneId));
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_firstVersion = first;
        m_secondVersion = second;
    }
    if (phoneId.IsNull()) return false;
    QZRefPtr<LinkSessionServer> owner = listener->GetOwner();
    QZRefPtr<PairedClientRegistry> registry = owner ? owner->GetRegistry() : nullptr;
    if (!registry) return false;
    // A phone that is still connected is heard too: one that lost its network without a word
    // leaves an older session open, and only a proof of its keys may replace that session.
    QZRefPtr<PairedClient> client = registry->Find(phoneId);
    // A phone that closed its pairing as soon as it sent its result may be back before that
    // result was read: its keys are judged once the exchange is over.
    if (client) client->WaitForProofExchanges(m_readTimeoutMs);
    // A record without keys has nothing to prove against: as good as unknown.
    if (client && !client->HasKeys()) client.Reset();

    uint8_t reason = !client                     ? kRefuseUnknownPhone
                     : !IsVersionAccepted(first)  ? kRefuseFirstVersion
                     : !IsVersionAccepted(second) ? kRefuseSecondVersion
                                                  : 0;
    SecretBuffer challenge;
    {
        MessageBuilder answer;
        answer.PutUInt32(HelloAnswerKey::kFirstVersion, kSessionProtocolVersion)
            .PutUInt32(HelloAnswerKey::kSecondVersion, kSessionProtocolVersion)
            .PutBool(HelloAnswerKey::kAccepted, reason == 0);
        if (reason == 0) {
            challenge = MakeRandom64();
            answer.Put(HelloAnswerKey::kChallenge, NewSecretBlob(challenge));
        } else {
            answer.Put(HelloAnswerKey::kRefusal, QZValue::NewUInt8(reason));
        }
        QZRefPtr<QZMessage> message = answer.Build(kSessionChallenge);
        if (!SendMessage(message.Get()) || reason != 0 || challenge.GetSize() != kLinkSecretSize) return false;
    }

    Received reply(ReadMessage(kSessionChallenge));
    if (!reply) return false;
    const QZBlob* proof = QZValue::AsBlobOfSize(QZDictionary::Lookup(reply.Dict(), ProofKey::kProof), kLinkSecretSize);
    QZString name = QZValue::GetString(QZDictionary::Lookup(reply.Dict(), ProofKey::kPhoneName));
    uint32_t platformCode = 0;
    if (!proof || name.IsEmpty() || !GetUInt32Key(reply.Dict(), ProofKey::kPlatformCode, &platformCode)) return false;

    SecretBuffer expected = MakeReconnectProof(challenge, client->GetKey1(), client->GetKey2());
    bool match = IsExpectedProof(expected, proof);
    LinkAdmission* admission = owner->GetAdmission();
    if (match)
        admission->NoteGoodProof(m_peerAddress);
    else
        admission->NoteFailedProof(m_peerAddress);

    if (match) {
        // The phone proved itself: this session takes over from an older one of the same phone,
        // whose work and replies go with it. Published before the answer, since the phone's very
        // next request may be a video from the video server, which serves linked sessions only.
        client->TakeOver(this, int32_t(platformCode), name);
        SetClient(client.Get());
        SetState(kSessionLinked);
        admission->LeaveHandshake(this);
    }

    MessageBuilder result;
    result.PutBool(ResultKey::kAccepted, match);
    if (match)
        result.PutUInt32(ResultKey::kSerial, GetSerial())
            .PutUInt32(ResultKey::kPlatformCode, uint32_t(GetPlatformCode()))
            .Put(ResultKey::kComputerName, new QZStringValue(QZGetComputerName()));
    QZRefPtr<QZMessage> message = result.Build(kSessionResult);
    if (!SendMessage(message.Get()) || !match) return false;
    *accepted = true;
    return true;
}

bool LinkSession::Pair(LinkSessionHost* listener, QZMessage* request) {
    SetState(kSessionPairing);
    QZRefPtr<LinkSessionServer> owner = listener->GetOwner();
    QZRefPtr<PairedClientRegistry> registry = owner ? owner->GetRegistry() : nullptr;
    if (!registry) return false;
    LinkAdmission* admission = owner->GetAdmission();
    QZUuid serverId = owner->GetServerId();
    QZString instanceName = owner->GetInstanceName();

    const QZDictionary* d = request->GetDictionary();
    uint32_t first = GetUInt32Or0(QZDictionary::Lookup(d, PairingRequestKey::kFirstVersion));
    uint32_t second = GetUInt32Or0(QZDictionary::Lookup(d, PairingRequestKey::kSecondVersion));
    QZString name = QZValue::GetString(QZDictionary::Lookup(d, PairingRequestKey::kPhoneName));
    auto platformCode = int32_t(GetUInt32Or0(QZDictionary::Lookup(d, PairingRequestKey::kPlatformCode)));
    QZUuid phoneId = GetUuidOrNull(QZDictionary::Lookup(d, PairingRequestKey::kPhoneId));
    const QZBlob* randomBlob =
        QZValue::AsBlobOfSize(QZDictionary::Lookup(d, PairingRequestKey::kPhoneRandom), kLinkSecretSize);
    const QZBlob* passcodeBlob = QZValue::AsBlob(QZDictionary::Lookup(d, PairingRequestKey::kPasscode));
    if (name.IsEmpty() || phoneId.IsNull() || !randomBlob) return false;
    SecretBuffer phoneRandom(randomBlob->GetData(), randomBlob->GetSize());
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_firstVersion = first;
        m_secondVersion = second;
        m_passcode.bytes.Assign(passcodeBlob ? passcodeBlob->GetData() : nullptr, passcodeBlob ? passcodeBlob->GetSize() : 0);
        m_passcode.present = true;
    }

    // Too many pairings waiting for the user, or pairings that keep failing: refused like a full
    // registry, nothing recorded.
    bool isNew = false;
    QZRefPtr<PairedClient> record;
    if (admission->EnterPairing(this, m_peerAddress))
        record = registry->AddOrUpdate(platformCode, name, phoneId, this, &isNew);
    SetClient(record.Get());
    PairingGuard guard(registry.Get(), isNew ? record.Get() : nullptr, this);
    bool accepted = record && IsVersionAccepted(first) && IsVersionAccepted(second);
    {
        MessageBuilder answer;
        answer.PutUInt32(PairingAnswerKey::kFirstVersion, kSessionProtocolVersion)
            .PutUInt32(PairingAnswerKey::kSecondVersion, kSessionProtocolVersion)
            .PutBool(PairingAnswerKey::kAccepted, accepted);
        QZRefPtr<QZMessage> message = answer.Build(kSessionPairingAnswer);
        if (!SendMessage(message.Get()) || !accepted) return false;
    }
    // From here the phone waits for a person, not for the network: it leaves the handshake pool.
    admission->LeaveHandshake(this);

    SetWaitingForUser(true);
    PairingOutcome outcome(admission, this, m_peerAddress);
    uint32_t serial = GetSerial();
    SecretBuffer serverRandom = MakeRandom64();
    if (serverRandom.GetSize() != kLinkSecretSize) return false;
    bool flagSent = false;
    bool lastFlag = false;
    for (;;) {
        if (IsStopRequested()) return false;
        bool flag = GetPairingFlag();
        if (!flagSent || flag != lastFlag) {
            MessageBuilder state;
            state.PutBool(ConfirmationStateKey::kPairingFlag, flag);
            QZRefPtr<QZMessage> message = state.Build(kSessionConfirmationState);
            if (!SendMessage(message.Get())) return false;
            flagSent = true;
            lastFlag = flag;
        }
        // A refusal ends the pairing once the phone has seen the passcode withdrawn.
        if (IsPairingDeclined()) return false;
        SecretBuffer answer;
        if (!TakeUserAnswer(&answer)) {
            // Anything from the phone now (data or its close) ends the pairing.
            int ready = QZSocketWaitReadable(m_input->GetSocket(), kUserPollMs);
            if (ready == 0) continue;
            return false;
        }

        // Keys that could not be saved are no pairing: it is refused while the phone holds none,
        // as one the user refused is (the passcode withdrawn, the session ended), and the user
        // is told why.
        if (!owner->CanSavePairedPhones()) {
            record->NotePairingNotKept();
            if (lastFlag) {
                MessageBuilder state;
                state.PutBool(ConfirmationStateKey::kPairingFlag, false);
                QZRefPtr<QZMessage> message = state.Build(kSessionConfirmationState);
                SendMessage(message.Get());
            }
            return false;
        }
        ProofExchange exchange(record.Get());
        {
            SecretBuffer proof = MakeConfirmationProof(answer, phoneRandom, instanceName);
            MessageBuilder serverProof;
            serverProof.Put(ServerProofKey::kProof, NewSecretBlob(proof))
                .Put(ServerProofKey::kServerRandom, NewSecretBlob(serverRandom))
                .PutUInt32(ServerProofKey::kSerial, serial)
                .Put(ServerProofKey::kServerId, QZValue::NewUuid(serverId))
                .PutUInt32(ServerProofKey::kPlatformCode, uint32_t(GetPlatformCode()))
                .Put(ServerProofKey::kComputerName, new QZStringValue(QZGetComputerName()));
            QZRefPtr<QZMessage> message = serverProof.Build(kSessionServerProof);
            if (proof.GetSize() != kLinkSecretSize || !SendMessage(message.Get())) return false;
        }

        Received reply(ReadMessage(kSessionPhoneResult));
        if (!reply) return false;
        QZValue* verdict = QZDictionary::Lookup(reply.Dict(), PhoneResultKey::kAccepted);
        bool phoneAccepted = verdict && verdict->GetType() == QZType::kUInt8 && verdict->GetPayload()[0] == 1;
        // The phone did not accept the proof: wait for the user to confirm again.
        if (!phoneAccepted) {
            SetAnswered(false);
            continue;
        }
        const QZBlob* material =
            QZValue::AsBlobOfSize(QZDictionary::Lookup(reply.Dict(), PhoneResultKey::kKeyMaterial), kLinkSecretSize);
        if (!material) return false;
        SecretBuffer keyMaterial(material->GetData(), material->GetSize());
        SecretBuffer key1 = DerivePairingKey1(serial, serverRandom, phoneRandom, keyMaterial, serverId, phoneId);
        SecretBuffer key2 = DerivePairingKey2(serial, serverRandom, phoneRandom, keyMaterial, serverId, phoneId);
        if (key1.GetSize() != kLinkSecretSize || key2.GetSize() != kLinkSecretSize) return false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_keysStored = true;
        }
        record->SetKeys(key1, key2);
        // The phone holds its keys from the moment it sent its result; ours are on disk before
        // it is served. Keys that cannot be written are not a pairing: the phone is never served
        // with them, the record goes, the user is told, and the phone can pair again once the
        // disk takes writes.
        if (!owner->SavePairedPhones()) {
            record->NotePairingNotKept();
            return false;
        }
        record->TakeOver(this, platformCode, name);
        guard.Commit();
        outcome.Commit();
        return true;
    }
}

void LinkSession::SwitchToRpc(LinkSessionHost* listener, QZPacketSender* sender) {
    QZRefPtr<LinkSessionServer> owner = listener->GetOwner();
    QZRefPtr<QZRpcServer> server = owner ? owner->GetRpcServer() : nullptr;
    if (!server || !server->GetRegistry()) return;

    QZRefPtr<QZRpcDispatcher> dispatcher;
    if (listener->UseDirectDispatcher()) {
        QZRefPtr<QZRpcDirectOwner> shared = listener->GetSharedObject();
        if (!shared) return;
        dispatcher = new QZRpcDirectDispatcher(shared.Get());
    } else {
        dispatcher = new QZRpcWorkerDispatcher();
    }
    QZRefPtr<QZRpcConnection> connection = new QZRpcConnection();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_dispatcher = dispatcher;
        m_rpc = connection;
    }
    if (!connection->Attach(m_input.Get(), sender, dispatcher.Get())) return;
    // In the proxy table: the phone's session object is something this side may stand for, never
    // something the phone may make this side create.
    if (!connection->RegisterProxyFactory(new SessionPeerProxyFactory())) return;
    if (!listener->OnSessionStart(this, connection.Get())) return;
    if (!dispatcher->Attach(server.Get(), sender, connection->GetProxyTable().Get(),
                            connection->GetClassTable().Get()) ||
        !dispatcher->Start())
        return;
    SetState(kSessionLinked);
    connection->Run(this);
    SetState(kSessionIdle);
}
