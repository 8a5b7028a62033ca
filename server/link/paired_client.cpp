/*
 * One paired phone's stored fields, key counters and serving sessions, all guarded by the record's
 * mutex. Sessions enter through MarkConnected, BeginPairing and TakeOver, and leave through
 * ClearSession. The user-interface calls first pick the confirming session under the lock, then
 * query that session after the lock is released. Sessions that are replaced or dropped are carried
 * out of the lock in locals, so their references are released only after the lock is gone.
 */
#include "server/link/paired_client.h"

#include <chrono>
#include <utility>

PairedClient::PairedClient(const QZUuid& id) : m_id(id) {}

PairedClient::PairedClient(const QZUuid& id, int32_t platformCode, const QZString& name, PhoneSession* session)
    : m_id(id), m_session(session) {
    m_stored.platformCode = platformCode;
    m_stored.name = name;
}

PairedClient::~PairedClient() = default;  // SecretBuffer wipes the keys

QZRefPtr<PhoneSession> PairedClient::MarkConnected(PhoneSession* session, int32_t platformCode, const QZString& name) {
    std::lock_guard<std::mutex> hold(m_lock);
    return MarkConnectedUnderLock(session, platformCode, name);
}

QZRefPtr<PhoneSession> PairedClient::MarkConnectedUnderLock(PhoneSession* session, int32_t platformCode,
                                                           const QZString& name) {
    QZRefPtr<PhoneSession> replaced = std::move(m_session);
    m_session = session;
    // The same session marking itself again gets null back and keeps m_sessionProved. A different
    // session clears the proof, because the new one has not yet shown that it holds the keys.
    if (replaced.Get() == session)
        replaced.Reset();
    else
        m_sessionProved = false;
    m_stored.lastSeen = QZDateTime::GetUtcNow();
    m_stored.platformCode = platformCode;
    m_stored.name = name;
    return replaced;
}

void PairedClient::TakeOver(PhoneSession* session, int32_t platformCode, const QZString& name) {
    QZRefPtr<PhoneSession> older, pairing;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // A pairing that finished on this session leaves m_pairing and becomes the current
        // session. The pairing reference is released after the lock.
        if (m_pairing.Get() == session) pairing = std::move(m_pairing);
        older = MarkConnectedUnderLock(session, platformCode, name);
        // Set after MarkConnectedUnderLock, because that call clears the flag whenever the session
        // changes.
        m_sessionProved = true;
    }
    // Outside the record's lock: the older session's own ending clears only itself.
    if (older) older->Evict();
}

void PairedClient::BeginPairing(PhoneSession* session, int32_t platformCode, const QZString& name) {
    QZRefPtr<PhoneSession> dropped;  // released after the lock
    std::lock_guard<std::mutex> hold(m_lock);
    // The current session stays when it is a different session and either proved itself or is
    // linked. A pairing already waiting beside it is replaced by this one and released after the
    // lock.
    bool keep = m_session && m_session.Get() != session &&
                (m_sessionProved || m_session->GetState() == kSessionLinked);
    if (keep) {
        dropped = std::move(m_pairing);
        m_pairing = session;
        return;
    }
    // Otherwise the pairing session becomes current. A different session it replaces is not
    // evicted here; it is only released once the lock goes.
    dropped = MarkConnectedUnderLock(session, platformCode, name);
}

QZRefPtr<PhoneSession> PairedClient::GetConfirmingSession() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_pairing ? m_pairing : m_session;
}

QZRefPtr<PhoneSession> PairedClient::GetSession() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_session;
}

QZString PairedClient::GetName() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stored.name;
}

int32_t PairedClient::GetPlatformCode() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stored.platformCode;
}

QZDateTime PairedClient::GetLastSeen() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stored.lastSeen;
}

SecretBuffer PairedClient::GetKey1() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stored.key1;
}

SecretBuffer PairedClient::GetKey2() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stored.key2;
}

bool PairedClient::HasKeys() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stored.HasKeys();
}

void PairedClient::SetKeys(const SecretBuffer& key1, const SecretBuffer& key2) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stored.key1 = key1;
    m_stored.key2 = key2;
    ++m_keyGeneration;
}

uint32_t PairedClient::GetKeyGeneration() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_keyGeneration;
}

void PairedClient::NotePairingNotKept() {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_pairingsNotKept;
}

uint32_t PairedClient::GetPairingsNotKept() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_pairingsNotKept;
}

bool PairedClient::ClearSession(PhoneSession* session) {
    QZRefPtr<PhoneSession> dropped;
    std::lock_guard<std::mutex> hold(m_lock);
    if (!session) return false;
    // The pairing beside a linked session is checked first. Clearing it leaves the current session
    // and its proof untouched.
    if (m_pairing.Get() == session) {
        dropped = std::move(m_pairing);
        return true;
    }
    if (m_session.Get() != session) return false;
    dropped = std::move(m_session);
    m_sessionProved = false;
    return true;
}

void PairedClient::BeginProofExchange() {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_proofExchanges;
}

void PairedClient::EndProofExchange() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        --m_proofExchanges;
    }
    // Notified after the lock is released. Waiters recheck the count under the lock through the
    // predicate in WaitForProofExchanges.
    m_proofExchangesOver.notify_all();
}

bool PairedClient::WaitForProofExchanges(int32_t timeoutMs) {
    std::unique_lock<std::mutex> hold(m_lock);
    // A zero or negative timeout becomes zero. wait_for then checks the predicate once and returns
    // true only when no exchange is running.
    return m_proofExchangesOver.wait_for(hold, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                                         [this] { return m_proofExchanges == 0; });
}

void PairedClient::Disconnect() {
    QZRefPtr<PhoneSession> session, pairing;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        session = m_session;
        pairing = m_pairing;
    }
    // Both stops run outside the record's lock, because Stop waits for the session's thread and is
    // called with no lock held.
    if (pairing) pairing->Stop();
    if (session) session->Stop();
}

int32_t PairedClient::GetLinkState() {
    QZRefPtr<PhoneSession> session = GetConfirmingSession();
    if (!session) return kLinkStateNotLinked;
    // Uses the confirming session, so a pairing waiting beside a linked session shows as pairing.
    // Idle, reading-first and reconnecting sessions all show as not linked.
    switch (session->GetState()) {
    case kSessionPairing: return kLinkStatePairing;
    case kSessionLinked: return kLinkStateLinked;
    default: return kLinkStateNotLinked;
    }
}

bool PairedClient::IsConfirmationPending() {
    QZRefPtr<PhoneSession> session = GetConfirmingSession();
    return session && session->GetState() == kSessionPairing && session->IsWaitingForUser();
}

PasscodeData PairedClient::GetPasscode() {
    QZRefPtr<PhoneSession> session = GetConfirmingSession();
    if (session && session->GetState() == kSessionPairing && session->IsWaitingForUser())
        return session->GetPasscodeData();
    return PasscodeData();
}

void PairedClient::SetPairingFlag(bool value) {
    QZRefPtr<PhoneSession> session = GetConfirmingSession();
    if (session && session->GetState() == kSessionPairing) session->SetPairingFlag(value);
}

bool PairedClient::ConfirmPairing(const SecretBuffer& passcode) {
    QZRefPtr<PhoneSession> session = GetConfirmingSession();
    if (!session || session->GetState() != kSessionPairing) return false;
    // Only the state is checked. An answer set while the session is not yet waiting replaces any
    // earlier answer that was not taken.
    session->SetUserAnswer(passcode);
    return true;
}

bool PairedClient::DeclinePairing() {
    QZRefPtr<PhoneSession> session = GetConfirmingSession();
    return session && session->GetState() == kSessionPairing && session->DeclinePairing();
}

QZRefPtr<PairedClient> PairedClient::FromDictionary(const QZDictionary* dict) {
    QZUuid id;
    if (!ReadStoredPeerId(dict, &id)) return nullptr;
    QZRefPtr<PairedClient> record = new PairedClient(id);
    // A record missing either key is dropped, so records read from a stored dictionary always hold
    // both keys.
    record->m_stored.Read(dict);
    // A phone without both keys could never reconnect: not a stored pairing.
    if (!record->m_stored.HasKeys()) return nullptr;
    return record;
}

QZRefPtr<QZDictionary> PairedClient::ToDictionary() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_stored.HasKeys()) return nullptr;
    // Written under the lock, so the fields and keys written all come from one hold.
    return m_stored.Write(m_id, StoredPeerLayout::kLastSeenBeforeKeys);
}
