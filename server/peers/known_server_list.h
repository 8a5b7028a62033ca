// The other servers this PC is linked to as a client: one QZKnownServer record
// (server/peers/known_server.h) per server, in the order they were first paired. The link client
// keeps the list in known_servers.cfg.
//
// Lock order: the list's lock, then a record's (server/peers/known_server.h).
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/array.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "server/link/stored_list.h"
#include "server/peers/known_server.h"
#include "server/secret_buffer.h"

using QZKnownServerArray = QZArray<QZRefPtr<QZKnownServer>>;

class QZKnownServerList : public QZMTRefClass {
public:
    QZKnownServerList() = default;
    ~QZKnownServerList() override = default;

    QZRefPtr<QZKnownServer> Find(const QZUuid& id);
    // A pairing's result in one locked step: null when the server is connected already (nothing
    // changes); a known idle record is updated in place; an unknown server is appended.
    QZRefPtr<QZKnownServer> AddOrUpdate(int32_t platformCode, const QZString& name, const QZUuid& id,
                                        QZKnownServerConnection* connection, const SecretBuffer& key1,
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
