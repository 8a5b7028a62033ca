#include "server/link/paired_client.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "server/limits.h"
#include "server/link/stored_list.h"

namespace {
enum : uint32_t { kRegistryFormat = 1, kRegistryRecords = 2 };
constexpr int32_t kRegistryFormatVersion = 1;
}  // namespace

// ---- PairedClient ----

PairedClient::PairedClient(const QZUuid& id) : m_id(id) {}

PairedClient::PairedClient(const QZUuid& id, int32_t platformCode, const QZString& name, LinkSession* session)
    : m_id(id), m_session(session) {
    m_stored.platformCode = platformCode;
    m_stored.name = name;
}

PairedClient::~PairedClient() = default;  // SecretBuffer wipes the keys

QZRefPtr<LinkSession> PairedClient::MarkConnected(LinkSession* session, int32_t platformCode, const QZString& name) {
    std::lock_guard<std::mutex> hold(m_lock);
    return MarkConnectedUnderLock(session, platformCode, name);
}

QZRefPtr<LinkSession> PairedClient::MarkConnectedUnderLock(LinkSession* session, int32_t platformCode,
                                                           const QZString& name) {
    QZRefPtr<LinkSession> replaced = std::move(m_session);
    m_session = session;
    if (replaced.Get() == session)
        replaced.Reset();
    else
        m_sessionProved = false;
    m_stored.lastSeen = QZDateTime::GetUtcNow();
    m_stored.platformCode = platformCode;
    m_stored.name = name;
    return replaced;
}

void PairedClient::TakeOver(LinkSession* session, int32_t platformCode, const QZString& name) {
    QZRefPtr<LinkSession> older, pairing;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_pairing.Get() == session) pairing = std::move(m_pairing);
        older = MarkConnectedUnderLock(session, platformCode, name);
        m_sessionProved = true;
    }
    // Outside the record's lock: the older session's own ending clears only itself.
    if (older) older->Evict();
}

void PairedClient::BeginPairing(LinkSession* session, int32_t platformCode, const QZString& name) {
    QZRefPtr<LinkSession> dropped;  // released after the lock
    std::lock_guard<std::mutex> hold(m_lock);
    bool keep = m_session && m_session.Get() != session &&
                (m_sessionProved || m_session->GetState() == kSessionLinked);
    if (keep) {
        dropped = std::move(m_pairing);
        m_pairing = session;
        return;
    }
    dropped = MarkConnectedUnderLock(session, platformCode, name);
}

QZRefPtr<LinkSession> PairedClient::GetConfirmingSession() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_pairing ? m_pairing : m_session;
}

QZRefPtr<LinkSession> PairedClient::GetSession() {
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

bool PairedClient::ClearSession(LinkSession* session) {
    QZRefPtr<LinkSession> dropped;
    std::lock_guard<std::mutex> hold(m_lock);
    if (!session) return false;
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
    m_proofExchangesOver.notify_all();
}

bool PairedClient::WaitForProofExchanges(int32_t timeoutMs) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_proofExchangesOver.wait_for(hold, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                                         [this] { return m_proofExchanges == 0; });
}

void PairedClient::Disconnect() {
    QZRefPtr<LinkSession> session, pairing;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        session = m_session;
        pairing = m_pairing;
    }
    if (pairing) pairing->Stop();
    if (session) session->Stop();
}

int32_t PairedClient::GetLinkState() {
    QZRefPtr<LinkSession> session = GetConfirmingSession();
    if (!session) return kLinkStateNotLinked;
    switch (session->GetState()) {
    case kSessionPairing: return kLinkStatePairing;
    case kSessionLinked: return kLinkStateLinked;
    default: return kLinkStateNotLinked;
    }
}

bool PairedClient::IsConfirmationPending() {
    QZRefPtr<LinkSession> session = GetConfirmingSession();
    return session && session->GetState() == kSessionPairing && session->IsWaitingForUser();
}

PasscodeData PairedClient::GetPasscode() {
    QZRefPtr<LinkSession> session = GetConfirmingSession();
    if (session && session->GetState() == kSessionPairing && session->IsWaitingForUser())
        return session->GetPasscodeData();
    return PasscodeData();
}

void PairedClient::SetPairingFlag(bool value) {
    QZRefPtr<LinkSession> session = GetConfirmingSession();
    if (session && session->GetState() == kSessionPairing) session->SetPairingFlag(value);
}

bool PairedClient::ConfirmPairing(const SecretBuffer& passcode) {
    QZRefPtr<LinkSession> session = GetConfirmingSession();
    if (!session || session->GetState() != kSessionPairing) return false;
    session->SetUserAnswer(passcode);
    return true;
}

bool PairedClient::DeclinePairing() {
    QZRefPtr<LinkSession> session = GetConfirmingSession();
    return session && session->GetState() == kSessionPairing && session->DeclinePairing();
}

QZRefPtr<PairedClient> PairedClient::FromDictionary(const QZDictionary* dict) {
    QZUuid id;
    if (!ReadStoredPeerId(dict, &id)) return nullptr;
    QZRefPtr<PairedClient> record = new PairedClient(id);
    record->m_stored.Read(dict);
    // A phone without both keys could never reconnect: not a stored pairing.
    if (!record->m_stored.HasKeys()) return nullptr;
    return record;
}

QZRefPtr<QZDictionary> PairedClient::ToDictionary() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_stored.HasKeys()) return nullptr;
    return m_stored.Write(m_id, StoredPeerLayout::kLastSeenBeforeKeys);
}

// ---- PairedClientRegistry ----

QZRefPtr<PairedClient> PairedClientRegistry::Find(const QZUuid& id) {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_records.Find(id);
}

QZRefPtr<PairedClient> PairedClientRegistry::AddOrUpdate(int32_t platformCode, const QZString& name,
                                                         const QZUuid& id, LinkSession* session, bool* isNew) {
    *isNew = false;
    std::lock_guard<std::mutex> hold(m_lock);
    if (PairedClient* known = m_records.Find(id)) {
        known->BeginPairing(session, platformCode, name);
        ++m_changeCount;
        return known;
    }
    if (m_records.Count() >= kMaxPairedClients) return nullptr;
    QZRefPtr<PairedClient> record = new PairedClient(id, platformCode, name, session);
    if (!m_records.Append(record.Get())) return nullptr;
    ++m_changeCount;
    *isNew = true;
    return record;
}

bool PairedClientRegistry::Remove(PairedClient* record) {
    if (!record) return false;
    QZRefPtr<PairedClient> held(record);
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_records.Remove(record->GetId())) return false;
    ++m_changeCount;
    return true;
}

void PairedClientRegistry::Unlink(PairedClient* record) {
    if (!record) return;
    QZRefPtr<PairedClient> held(record);
    // Out of the registry before its session stops: a phone that reconnects as soon as it is
    // dropped must find itself unknown, not be let back in under the record being unlinked.
    Remove(record);
    record->Disconnect();
}

int32_t PairedClientRegistry::GetClients(PairedClientArray* out) {
    out->RemoveAll();
    std::lock_guard<std::mutex> hold(m_lock);
    *out = m_records.GetRecords();
    return m_changeCount;
}

int32_t PairedClientRegistry::GetCount() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_records.Count();
}

bool PairedClientRegistry::HasLinkedClient() {
    std::lock_guard<std::mutex> hold(m_lock);
    const PairedClientArray& records = m_records.GetRecords();
    for (int32_t i = 0; i < records.Count(); ++i)
        if (records[i]->GetLinkState() != kLinkStatePairing) return true;
    return false;
}

void PairedClientRegistry::Clear() {
    PairedClientArray dropped;
    std::lock_guard<std::mutex> hold(m_lock);
    m_records.Clear(&dropped);
}

QZRefPtr<PairedClientRegistry> PairedClientRegistry::FromDictionary(const QZDictionary* dict) {
    QZValueArray* array = FindStoredRecordList(dict, kRegistryFormat, kRegistryFormatVersion, kRegistryRecords);
    if (!array) return nullptr;
    QZRefPtr<PairedClientRegistry> registry = new PairedClientRegistry();
    std::lock_guard<std::mutex> hold(registry->m_lock);
    registry->m_records.Load(array);
    return registry;
}

QZRefPtr<QZDictionary> PairedClientRegistry::ToDictionary() {
    PairedClientArray records;
    GetClients(&records);
    return NewStoredRecordList(records, kRegistryFormat, kRegistryFormatVersion, kRegistryRecords,
                               /*skipUnstorable=*/true);
}

void SortClientsByLastSeen(PairedClientArray* clients) {
    std::vector<std::pair<uint64_t, QZRefPtr<PairedClient>>> items;
    items.reserve(size_t(clients->Count()));
    for (int32_t i = 0; i < clients->Count(); ++i)
        items.emplace_back((*clients)[i]->GetLastSeen().GetTicks(), (*clients)[i]);
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (int32_t i = 0; i < clients->Count(); ++i) clients->SetAt(i, items[size_t(i)].second);
}
