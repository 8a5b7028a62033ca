// The other servers this PC is linked to as a client. A QZKnownServer is one of them: its id,
// name and platform code, the two 64-byte keys agreed at pairing (needed to reconnect), when it
// was last reached, and the live connection to it. QZKnownServerList holds them in the order they
// were first paired; the link client keeps the list in known_servers.cfg.
//
// A record and its connection refer to each other; Disconnect and QZPeerConnection::Close break
// the cycle. Lock order: the list, then a record; record locks are taken one at a time and never
// held while a connection closes.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/array.h"
#include "foundation/datetime.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "server/secret_buffer.h"
#include "server/link/stored_list.h"
#include "server/link/stored_peer.h"

class QZPeerConnection;

class QZKnownServer : public QZMTRefClass {
public:
    explicit QZKnownServer(const QZUuid& id);
    // Disconnects, then wipes both keys.
    ~QZKnownServer() override;

    const QZUuid& GetId() const { return m_id; }
    // A pairing's result: connection, platform code, name and both keys (an empty source empties
    // that key); last seen becomes now.
    void Update(QZPeerConnection* connection, int32_t platformCode, const QZString& name, const SecretBuffer& key1,
                const SecretBuffer& key2);
    // A reconnect's result: connection, platform code and name; last seen becomes now.
    void SetConnection(QZPeerConnection* connection, int32_t platformCode, const QZString& name);
    QZRefPtr<QZPeerConnection> GetConnection();
    void ClearConnection();
    // Takes the connection away and closes it (outside the record's lock).
    void Disconnect();

    SecretBuffer GetKey1();
    SecretBuffer GetKey2();
    QZString GetName();
    int32_t GetPlatformCode();
    QZDateTime GetLastSeen();

    // Null without a 16-byte id under key 1; keys that are not exactly 64 bytes stay empty.
    static QZRefPtr<QZKnownServer> FromDictionary(const QZDictionary* dict);
    QZRefPtr<QZDictionary> ToDictionary();

private:
    // Under m_lock.
    void SetConnectionUnderLock(QZPeerConnection* connection, int32_t platformCode, const QZString& name);

    std::mutex m_lock;
    const QZUuid m_id;
    StoredPeerFields m_stored;
    QZRefPtr<QZPeerConnection> m_connection;
};

using QZKnownServerArray = QZArray<QZRefPtr<QZKnownServer>>;

class QZKnownServerList : public QZMTRefClass {
public:
    QZKnownServerList() = default;
    ~QZKnownServerList() override = default;

    QZRefPtr<QZKnownServer> Find(const QZUuid& id);
    // A pairing's result in one locked step: null when the server is connected already (nothing
    // changes); a known idle record is updated in place; an unknown server is appended.
    QZRefPtr<QZKnownServer> AddOrUpdate(int32_t platformCode, const QZString& name, const QZUuid& id,
                                        QZPeerConnection* connection, const SecretBuffer& key1,
                                        const SecretBuffer& key2);
    // Disconnects every record in list order, then empties the list.
    void Clear();
    // Copies of the references, in list order.
    QZKnownServerArray GetServers();
    int32_t GetCount();

    // Null for another format or without the record array; records without an id are dropped,
    // and of two with the same id the first is kept.
    static QZRefPtr<QZKnownServerList> FromDictionary(const QZDictionary* dict);
    QZRefPtr<QZDictionary> ToDictionary();

private:
    std::mutex m_lock;
    StoredRecordList<QZKnownServer> m_records;
};
