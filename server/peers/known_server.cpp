#include "server/peers/known_server.h"

#include "server/peers/peer_connection.h"
#include "server/link/stored_list.h"

namespace {

enum : uint32_t {
    kListFormat = 1,
    kListRecords = 2,
};
constexpr int32_t kListFormatVersion = 1;

}  // namespace

// ---- QZKnownServer ----

QZKnownServer::QZKnownServer(const QZUuid& id) : m_id(id) {}

QZKnownServer::~QZKnownServer() { Disconnect(); }

void QZKnownServer::SetConnectionUnderLock(QZPeerConnection* connection, int32_t platformCode,
                                           const QZString& name) {
    m_connection = connection;
    if (connection) connection->SetOwner(this);
    m_stored.lastSeen = QZDateTime::GetUtcNow();
    m_stored.platformCode = platformCode;
    m_stored.name = name;
}

void QZKnownServer::Update(QZPeerConnection* connection, int32_t platformCode, const QZString& name,
                           const SecretBuffer& key1, const SecretBuffer& key2) {
    QZRefPtr<QZPeerConnection> previous;
    std::lock_guard<std::mutex> hold(m_lock);
    previous = m_connection;  // released after the lock
    SetConnectionUnderLock(connection, platformCode, name);
    m_stored.key1 = key1;
    m_stored.key2 = key2;
}

void QZKnownServer::SetConnection(QZPeerConnection* connection, int32_t platformCode, const QZString& name) {
    QZRefPtr<QZPeerConnection> previous;
    std::lock_guard<std::mutex> hold(m_lock);
    previous = m_connection;
    SetConnectionUnderLock(connection, platformCode, name);
}

QZRefPtr<QZPeerConnection> QZKnownServer::GetConnection() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_connection;
}

void QZKnownServer::ClearConnection() {
    QZRefPtr<QZPeerConnection> previous;
    std::lock_guard<std::mutex> hold(m_lock);
    previous = std::move(m_connection);
}

void QZKnownServer::Disconnect() {
    QZRefPtr<QZPeerConnection> connection;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        connection = std::move(m_connection);
    }
    if (!connection) return;
    connection->CloseRpc();
    connection->Close();
}

SecretBuffer QZKnownServer::GetKey1() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stored.key1;
}

SecretBuffer QZKnownServer::GetKey2() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stored.key2;
}

QZString QZKnownServer::GetName() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stored.name;
}

int32_t QZKnownServer::GetPlatformCode() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stored.platformCode;
}

QZDateTime QZKnownServer::GetLastSeen() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stored.lastSeen;
}

QZRefPtr<QZKnownServer> QZKnownServer::FromDictionary(const QZDictionary* dict) {
    QZUuid id;
    if (!ReadStoredPeerId(dict, &id)) return nullptr;
    QZRefPtr<QZKnownServer> record = new QZKnownServer(id);
    record->m_stored.Read(dict);
    return record;
}

QZRefPtr<QZDictionary> QZKnownServer::ToDictionary() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stored.Write(m_id, StoredPeerLayout::kLastSeenAfterKeys);
}

// ---- QZKnownServerList ----

QZRefPtr<QZKnownServer> QZKnownServerList::Find(const QZUuid& id) {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_records.Find(id);
}

QZRefPtr<QZKnownServer> QZKnownServerList::AddOrUpdate(int32_t platformCode, const QZString& name, const QZUuid& id,
                                                       QZPeerConnection* connection, const SecretBuffer& key1,
                                                       const SecretBuffer& key2) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (QZKnownServer* known = m_records.Find(id)) {
        if (known->GetConnection()) return nullptr;
        known->Update(connection, platformCode, name, key1, key2);
        return known;
    }
    QZRefPtr<QZKnownServer> record = new QZKnownServer(id);
    record->Update(connection, platformCode, name, key1, key2);
    if (!m_records.Append(record.Get())) {
        record->ClearConnection();
        return nullptr;
    }
    return record;
}

void QZKnownServerList::Clear() {
    QZKnownServerArray dropped;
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
