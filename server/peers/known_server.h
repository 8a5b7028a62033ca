// One of the other servers this PC is linked to as a client: its id, name and platform code, the
// two 64-byte keys agreed at pairing (needed to reconnect), when it was last reached, and the live
// connection to it. QZKnownServerList (server/peers/known_server_list.h) holds the records in the
// order they were first paired; the link client keeps the list in known_servers.cfg.
//
// A record and its connection refer to each other; Disconnect and QZPeerConnection::Close break
// the cycle. The record sits below the connection (server/peers/peer_connection.h) and sees it
// only as QZKnownServerConnection, below, which the connection implements.
//
// Lock order: the list, then a record, then a connection (a record tells its connection its owner
// under its own lock); record locks are taken one at a time and never held while a connection
// closes, and a connection calls its record only with its own lock released.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/datetime.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "server/link/stored_peer.h"
#include "server/secret_buffer.h"

class QZKnownServer;

// A known server's live connection as its record sees it: told which record it belongs to, and
// closed. QZPeerConnection is the one implementation. Kept with the record: nothing else uses it.
class QZKnownServerConnection : public QZMTRefClass {
public:
    // The record the connection belongs to; it holds the record until it closes.
    virtual void SetOwner(QZKnownServer* owner) = 0;
    // Ends the RPC part without firing the closed event; true.
    virtual bool CloseRpc() = 0;
    // Closes the socket and lets go of the record, clearing it from the record while it is still
    // the record's connection.
    virtual void Close() = 0;
};

class QZKnownServer : public QZMTRefClass {
public:
    explicit QZKnownServer(const QZUuid& id);
    // Disconnects, then wipes both keys.
    ~QZKnownServer() override;

    const QZUuid& GetId() const { return m_id; }
    // A pairing's result: connection, platform code, name and both keys (an empty source empties
    // that key); last seen becomes now.
    void Update(QZKnownServerConnection* connection, int32_t platformCode, const QZString& name,
                const SecretBuffer& key1, const SecretBuffer& key2);
    // A reconnect's result: connection, platform code and name; last seen becomes now.
    void SetConnection(QZKnownServerConnection* connection, int32_t platformCode, const QZString& name);
    QZRefPtr<QZKnownServerConnection> GetConnection();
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
    void SetConnectionUnderLock(QZKnownServerConnection* connection, int32_t platformCode, const QZString& name);

    std::mutex m_lock;
    const QZUuid m_id;
    StoredPeerFields m_stored;
    QZRefPtr<QZKnownServerConnection> m_connection;
};
