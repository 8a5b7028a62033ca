/*
 * Keeps one known server's stored fields and its live connection behind the record's own lock.
 * Update and SetConnection both go through SetConnectionUnderLock, which tells the connection its
 * owner and stamps the last-seen time. ClearConnection only drops the reference, while Disconnect
 * also closes the connection. The stored form is read and written through StoredPeerFields.
 */
#include "server/peers/known_server.h"

#include <utility>

QZKnownServer::QZKnownServer(const QZUuid& id) : m_id(id) {}

QZKnownServer::~QZKnownServer() { Disconnect(); }

void QZKnownServer::SetConnectionUnderLock(QZKnownServerConnection* connection, int32_t platformCode,
                                           const QZString& name) {
    m_connection = connection;
    // SetOwner is called with the record's lock held, which follows the record-then-connection
    // lock order.
    if (connection) connection->SetOwner(this);
    // Last seen becomes now even when the connection given is null.
    m_stored.lastSeen = QZDateTime::GetUtcNow();
    m_stored.platformCode = platformCode;
    m_stored.name = name;
}

void QZKnownServer::Update(QZKnownServerConnection* connection, int32_t platformCode, const QZString& name,
                           const SecretBuffer& key1, const SecretBuffer& key2) {
    QZRefPtr<QZKnownServerConnection> previous;
    std::lock_guard<std::mutex> hold(m_lock);
    previous = m_connection;  // released after the lock
    SetConnectionUnderLock(connection, platformCode, name);
    m_stored.key1 = key1;
    m_stored.key2 = key2;
}

void QZKnownServer::SetConnection(QZKnownServerConnection* connection, int32_t platformCode, const QZString& name) {
    QZRefPtr<QZKnownServerConnection> previous;
    std::lock_guard<std::mutex> hold(m_lock);
    previous = m_connection;
    SetConnectionUnderLock(connection, platformCode, name);
}

QZRefPtr<QZKnownServerConnection> QZKnownServer::GetConnection() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_connection;
}

void QZKnownServer::ClearConnection() {
    QZRefPtr<QZKnownServerConnection> previous;
    std::lock_guard<std::mutex> hold(m_lock);
    // Moving the reference into previous lets it be released after the lock, without closing the
    // connection.
    previous = std::move(m_connection);
}

void QZKnownServer::Disconnect() {
    QZRefPtr<QZKnownServerConnection> connection;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        connection = std::move(m_connection);
    }
    // The connection is closed outside the lock because its Close calls back into this record.
    // Since the reference was already moved out, that call no longer finds it to be the record's
    // connection.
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
    // No lock is taken, because the new record is not yet visible to any other thread.
    record->m_stored.Read(dict);
    return record;
}

QZRefPtr<QZDictionary> QZKnownServer::ToDictionary() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stored.Write(m_id, StoredPeerLayout::kLastSeenAfterKeys);
}
