/*
 * Guards a StoredRecordList of known-server records with one lock, and maps it to and from the
 * dictionary form kept in the link client's file, tagged with format version 1.
 */
#include "server/peers/known_server_list.h"

namespace {

enum : uint32_t {
    kListFormat = 1,
    kListRecords = 2,
};
constexpr int32_t kListFormatVersion = 1;

}  // namespace

QZRefPtr<QZKnownServer> QZKnownServerList::Find(const QZUuid& id) {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_records.Find(id);
}

QZRefPtr<QZKnownServer> QZKnownServerList::AddOrUpdate(int32_t platformCode, const QZString& name, const QZUuid& id,
                                                       QZKnownServerConnection* connection, const SecretBuffer& key1,
                                                       const SecretBuffer& key2) {
    std::lock_guard<std::mutex> hold(m_lock);
    // The record's lock is taken inside the list's lock here, in the order the records' header
    // sets. A record that already has a connection is left untouched and the caller gets null.
    if (QZKnownServer* known = m_records.Find(id)) {
        if (known->GetConnection()) return nullptr;
        known->Update(connection, platformCode, name, key1, key2);
        return known;
    }
    QZRefPtr<QZKnownServer> record = new QZKnownServer(id);
    record->Update(connection, platformCode, name, key1, key2);
    // When Append does not take the new record, its connection reference is dropped again and the
    // caller gets null.
    if (!m_records.Append(record.Get())) {
        record->ClearConnection();
        return nullptr;
    }
    return record;
}

void QZKnownServerList::Clear() {
    QZKnownServerArray dropped;
    // dropped is declared before the guard, so the records emptied out of the list are released
    // only after the list's lock is let go.
    std::lock_guard<std::mutex> hold(m_lock);
    const QZKnownServerArray& records = m_records.GetRecords();
    for (int32_t i = 0; i < records.Count(); ++i) records[i]->Disconnect();
    m_records.Clear(&dropped);
}

QZKnownServerArray QZKnownServerList::GetServers() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_records.GetRecords();
}

int32_t QZKnownServerList::GetCount() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_records.Count();
}

QZRefPtr<QZKnownServerList> QZKnownServerList::FromDictionary(const QZDictionary* dict) {
    QZValueArray* array = FindStoredRecordList(dict, kListFormat, kListFormatVersion, kListRecords);
    if (!array) return nullptr;
    QZRefPtr<QZKnownServerList> servers = new QZKnownServerList();
    std::lock_guard<std::mutex> hold(servers->m_lock);
    servers->m_records.Load(array);
    return servers;
}

QZRefPtr<QZDictionary> QZKnownServerList::ToDictionary() {
    std::lock_guard<std::mutex> hold(m_lock);
    return NewStoredRecordList(m_records.GetRecords(), kListFormat, kListFormatVersion, kListRecords,
                               /*skipUnstorable=*/false);
}
