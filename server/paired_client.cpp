/*
 * Keeps the paired phones in memory and in their stored form. Each PairedClient guards its
 * session, name, platform code, last seen, two keys and a key generation with its own lock.
 * Methods that act on the session copy the pointer under that lock and then call the session after
 * the lock is released. PairedClientRegistry holds the records in m_records under a second lock,
 * and counts every change in m_changeCount, which GetClients hands back. The whole list is loaded
 * and stored with a format version. AddOrUpdate and HasLinkedClient call into records while
 * holding the registry lock, so the registry's lock is taken before a record's.
 */
#include "server/paired_client.h"

#include <algorithm>
#include <vector>

#include "server/limits.h"
#include "server/link_proofs.h"
#include "server/stored_list.h"

namespace {
enum : uint32_t {
    kRecordId = 1,
    kRecordPlatform = 2,
    kRecordName = 3,
    kRecordLastSeen = 4,
    kRecordKey1 = 5,
    kRecordKey2 = 6,
};
// Keys of the registry's top-level dictionary: the format version under 1, the record list under
// 2.
enum : uint32_t { kRegistryFormat = 1, kRegistryRecords = 2 };
constexpr int32_t kRegistryFormatVersion = 1;

// False when the entry is missing, is not exactly kLinkSecretSize bytes, or cannot be copied;
// FromDictionary then drops the whole record.
bool CopyKey(const QZDictionary* dict, uint32_t key, SecretBuffer* out) {
    const QZBlob* blob = QZValue::AsBlobOfSize(dict->Lookup(key), kLinkSecretSize);
    return blob && out->Assign(blob->GetData(), blob->GetSize());
}
}  // namespace

// ---- PairedClient ----

PairedClient::PairedClient(const QZUuid& id) : m_id(id) {}

PairedClient::PairedClient(const QZUuid& id, int32_t platformCode, const QZString& name, LinkSession* session)
    : m_id(id), m_platformCode(platformCode), m_name(name), m_session(session) {}

PairedClient::~PairedClient() = default;  // SecretBuffer wipes the keys

// Swaps in the new session, stamps last seen with the current time, and returns the session it
// replaced so the caller can deal with it outside this lock. When the same session comes in again,
// null is returned, so a caller never acts on the session it has just attached.
QZRefPtr<LinkSession> PairedClient::MarkConnected(LinkSession* session, int32_t platformCode, const QZString& name) {
    QZRefPtr<LinkSession> replaced;
    std::lock_guard<std::mutex> hold(m_lock);
    replaced = std::move(m_session);
    m_session = session;
    m_lastSeen = QZDateTime::GetUtcNow();
    m_platformCode = platformCode;
    m_name = name;
    if (replaced.Get() == session) replaced.Reset();
    return replaced;
}

QZRefPtr<LinkSession> PairedClient::GetSession() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_session;
}

QZString PairedClient::GetName() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_name;
}

int32_t PairedClient::GetPlatformCode() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_platformCode;
}

QZDateTime PairedClient::GetLastSeen() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_lastSeen;
}

SecretBuffer PairedClient::GetKey1() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_key1;
}

SecretBuffer PairedClient::GetKey2() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_key2;
}

bool PairedClient::HasKeys() {
    std::lock_guard<std::mutex> hold(m_lock);
    return !m_key1.IsEmpty() && !m_key2.IsEmpty();
}

void PairedClient::SetKeys(const SecretBuffer& key1, const SecretBuffer& key2) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_key1 = key1;
    m_key2 = key2;
    // The generation moves under the same lock as both keys, so a caller can compare it before and
    // after reading GetKey1 and GetKey2 to see whether the pair was replaced in between.
    ++m_keyGeneration;
}

uint32_t PairedClient::GetKeyGeneration() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_keyGeneration;
}

// Clears only when the given session is still the current one, so a session that was replaced and
// ends later does not unset its successor. Because dropped is declared before the lock guard, the
// session's reference is released after the lock is.
bool PairedClient::ClearSession(LinkSession* session) {
    QZRefPtr<LinkSession> dropped;
    std::lock_guard<std::mutex> hold(m_lock);
    if (!session || m_session.Get() != session) return false;
    dropped = std::move(m_session);
    return true;
}

// Stops the session outside the record's lock. The record keeps pointing at the session until
// ClearSession is called with it.
void PairedClient::Disconnect() {
    QZRefPtr<LinkSession> session = GetSession();
    if (session) session->Stop();
}

// No session, or any state other than pairing or linked, reads as not linked.
int32_t PairedClient::GetLinkState() {
    QZRefPtr<LinkSession> session = GetSession();
    if (!session) return kLinkStateNotLinked;
    switch (session->GetState()) {
    case kSessionPairing: return kLinkStatePairing;
    case kSessionLinked: return kLinkStateLinked;
    default: return kLinkStateNotLinked;
    }
}

bool PairedClient::IsConfirmationPending() {
    QZRefPtr<LinkSession> session = GetSession();
    return session && session->GetState() == kSessionPairing && session->IsWaitingForUser();
}

// Gives a passcode only while the session is pairing and waiting for the user; in every other case
// it gives an empty PasscodeData.
PasscodeData PairedClient::GetPasscode() {
    QZRefPtr<LinkSession> session = GetSession();
    if (session && session->GetState() == kSessionPairing && session->IsWaitingForUser())
        return session->GetPasscodeData();
    return PasscodeData();
}

void PairedClient::SetPairingFlag(bool value) {
    QZRefPtr<LinkSession> session = GetSession();
    if (session && session->GetState() == kSessionPairing) session->SetPairingFlag(value);
}

// True means the answer was handed to a pairing session, not that it matched.
bool PairedClient::ConfirmPairing(const SecretBuffer& passcode) {
    QZRefPtr<LinkSession> session = GetSession();
    if (!session || session->GetState() != kSessionPairing) return false;
    session->SetUserAnswer(passcode);
    return true;
}

// Null without a uuid id, or when either key fails CopyKey. A platform code or last seen of
// another type keeps its default. No lock is taken because the record is not yet shared.
QZRefPtr<PairedClient> PairedClient::FromDictionary(const QZDictionary* dict) {
    if (!dict) return nullptr;
    QZValue* id = dict->Lookup(kRecordId);
    if (!id || id->GetType() != QZType::kUuid) return nullptr;
    QZRefPtr<PairedClient> record = new PairedClient(QZValue::GetUuid(id));
    QZValue* platform = dict->Lookup(kRecordPlatform);
    if (platform && platform->GetType() == QZType::kInt32) record->m_platformCode = QZValue::GetInt32(platform);
    record->m_name = QZValue::GetString(dict->Lookup(kRecordName));
    if (!CopyKey(dict, kRecordKey1, &record->m_key1) || !CopyKey(dict, kRecordKey2, &record->m_key2)) return nullptr;
    QZValue* seen = dict->Lookup(kRecordLastSeen);
    if (seen && seen->GetType() == QZType::kDateTime) record->m_lastSeen = QZValue::GetDateTime(seen);
    return record;
}

// Null for a record that lacks either key. Last seen is always placed before the keys here, and
// the Count check rejects a dictionary short of any of its six entries.
QZRefPtr<QZDictionary> PairedClient::ToDictionary() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_key1.IsEmpty() || m_key2.IsEmpty()) return nullptr;
    QZRefPtr<QZDictionary> dict = new QZDictionary();
    if (!dict->SetValue(kRecordId, QZValue::NewUuid(m_id)) ||
        !dict->SetValue(kRecordPlatform, QZValue::NewInt32(m_platformCode)) ||
        !dict->SetValue(kRecordName, new QZStringValue(m_name)) ||
        !dict->SetValue(kRecordLastSeen, QZValue::NewDateTime(m_lastSeen)) ||
        !dict->SetValue(kRecordKey1, NewSecretBlob(m_key1)) || !dict->SetValue(kRecordKey2, NewSecretBlob(m_key2)) ||
        dict->Count() != 6)
        return nullptr;
    return dict;
}

// ---- PairedClientRegistry ----

QZRefPtr<PairedClient> PairedClientRegistry::Find(const QZUuid& id) {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_records.Find(id);
}

// Null both for an unknown id and for a record that currently has a session.
QZRefPtr<PairedClient> PairedClientRegistry::FindIdle(const QZUuid& id) {
    QZRefPtr<PairedClient> record = Find(id);
    if (record && record->GetSession()) return nullptr;
    return record;
}

// A known id is updated in place. The session that MarkConnected replaced is released here when
// the return value is discarded. A new id is refused, with null and isNew left false, once
// kMaxPairedClients records exist or when Append fails. Every successful call bumps the change
// count.
QZRefPtr<PairedClient> PairedClientRegistry::AddOrUpdate(int32_t platformCode, const QZString& name,
                                                         const QZUuid& id, LinkSession* session, bool* isNew) {
    *isNew = false;
    std::lock_guard<std::mutex> hold(m_lock);
    if (PairedClient* known = m_records.Find(id)) {
        known->MarkConnected(session, platformCode, name);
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
    // Holding a reference keeps the record alive through its removal from m_records.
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

// The returned change count lets a caller compare it with an earlier value to see whether the list
// changed. For example, a count of 3 followed by one AddOrUpdate gives 4.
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

// True as soon as any record's state is other than pairing, whether linked or not linked. Only an
// empty registry, or one whose records are all pairing, gives false.
bool PairedClientRegistry::HasLinkedClient() {
    std::lock_guard<std::mutex> hold(m_lock);
    const PairedClientArray& records = m_records.GetRecords();
    for (int32_t i = 0; i < records.Count(); ++i)
        if (records[i]->GetLinkState() != kLinkStatePairing) return true;
    return false;
}

void PairedClientRegistry::Clear() {
    // Declared before the lock guard, so the cleared records are released only after the registry
    // lock is.
    PairedClientArray dropped;
    std::lock_guard<std::mutex> hold(m_lock);
    m_records.Clear(&dropped);
}

// Null when the dictionary holds no record list of this format and version.
QZRefPtr<PairedClientRegistry> PairedClientRegistry::FromDictionary(const QZDictionary* dict) {
    QZValueArray* array = FindStoredRecordList(dict, kRegistryFormat, kRegistryFormatVersion, kRegistryRecords);
    if (!array) return nullptr;
    QZRefPtr<PairedClientRegistry> registry = new PairedClientRegistry();
    std::lock_guard<std::mutex> hold(registry->m_lock);
    registry->m_records.Load(array);
    return registry;
}

// Works on a GetClients snapshot, so each record's lock is taken while the registry lock is not
// held.
QZRefPtr<QZDictionary> PairedClientRegistry::ToDictionary() {
    PairedClientArray records;
    GetClients(&records);
    return NewStoredRecordList(records, kRegistryFormat, kRegistryFormatVersion, kRegistryRecords,
                               /*skipUnstorable=*/true);
}

// Orders newest first by ticks. The sort is stable, so equal times keep their order: ticks 5a, 9,
// 5b become 9, 5a, 5b. Each last seen is read once, so a change during the sort cannot disturb it.
void SortClientsByLastSeen(PairedClientArray* clients) {
    std::vector<std::pair<uint64_t, QZRefPtr<PairedClient>>> items;
    items.reserve(size_t(clients->Count()));
    for (int32_t i = 0; i < clients->Count(); ++i)
        items.emplace_back((*clients)[i]->GetLastSeen().GetTicks(), (*clients)[i]);
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (int32_t i = 0; i < clients->Count(); ++i) clients->SetAt(i, items[size_t(i)].second);
}
