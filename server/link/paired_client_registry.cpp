/*
 * Keeps paired-phone records in a StoredRecordList under one mutex, with a change count that
 * GetClients hands out so callers can notice additions and removals. AddOrUpdate is the only path
 * here that creates records. For a known phone it starts the pairing on the record while holding
 * the registry's lock, following the order registry, then record, then session. Records are
 * written to and read from a dictionary holding a format number and a record array.
 * SortClientsByLastSeen reorders a caller's array.
 */
#include "server/link/paired_client_registry.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "server/limits.h"

namespace {
// Keys of the stored dictionary. A list whose format value differs from kRegistryFormatVersion is
// not read.
enum : uint32_t { kRegistryFormat = 1, kRegistryRecords = 2 };
constexpr int32_t kRegistryFormatVersion = 1;
}  // namespace

QZRefPtr<PairedClient> PairedClientRegistry::Find(const QZUuid& id) {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_records.Find(id);
}

QZRefPtr<PairedClient> PairedClientRegistry::AddOrUpdate(int32_t platformCode, const QZString& name,
                                                         const QZUuid& id, PhoneSession* session, bool* isNew) {
    *isNew = false;
    std::lock_guard<std::mutex> hold(m_lock);
    if (PairedClient* known = m_records.Find(id)) {
        // A known phone keeps its record and keys. Its name and platform code change only when
        // BeginPairing makes this session current.
        known->BeginPairing(session, platformCode, name);
        ++m_changeCount;
        return known;
    }
    // Checked before allocating. At the limit an unknown phone gets null and the change count
    // stays the same.
    if (m_records.Count() >= kMaxPairedClients) return nullptr;
    QZRefPtr<PairedClient> record = new PairedClient(id, platformCode, name, session);
    // If Append fails, the new record is released and nothing counts as changed.
    if (!m_records.Append(record.Get())) return nullptr;
    ++m_changeCount;
    *isNew = true;
    return record;
}

bool PairedClientRegistry::Remove(PairedClient* record) {
    if (!record) return false;
    // Held so the record outlives the removal even when the registry held its last reference.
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
    // Emptied before the lock is taken, so references the caller held are not released under the
    // registry's lock.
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
    // The records move into the local declared before the lock, so they are released after the
    // lock.
    m_records.Clear(&dropped);
}

QZRefPtr<PairedClientRegistry> PairedClientRegistry::FromDictionary(const QZDictionary* dict) {
    QZValueArray* array = FindStoredRecordList(dict, kRegistryFormat, kRegistryFormatVersion, kRegistryRecords);
    if (!array) return nullptr;
    QZRefPtr<PairedClientRegistry> registry = new PairedClientRegistry();
    std::lock_guard<std::mutex> hold(registry->m_lock);
    // Load appends under the lock that guards m_records, keeping the first record of each id.
    registry->m_records.Load(array);
    return registry;
}

QZRefPtr<QZDictionary> PairedClientRegistry::ToDictionary() {
    PairedClientArray records;
    // The records are copied under the lock and serialised outside it. Records without both keys
    // are skipped instead of failing the whole list.
    GetClients(&records);
    return NewStoredRecordList(records, kRegistryFormat, kRegistryFormatVersion, kRegistryRecords,
                               /*skipUnstorable=*/true);
}

void SortClientsByLastSeen(PairedClientArray* clients) {
    // Ticks are read once per record, so the comparator never takes a record's lock.
    std::vector<std::pair<uint64_t, QZRefPtr<PairedClient>>> items;
    items.reserve(size_t(clients->Count()));
    for (int32_t i = 0; i < clients->Count(); ++i)
        items.emplace_back((*clients)[i]->GetLastSeen().GetTicks(), (*clients)[i]);
    // Sorts by descending ticks. stable_sort keeps records with equal ticks in their incoming
    // order.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // The sorted references are written back into the caller's array in place.
    for (int32_t i = 0; i < clients->Count(); ++i) clients->SetAt(i, items[size_t(i)].second);
}
