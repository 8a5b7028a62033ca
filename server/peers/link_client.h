// This PC in the role of a client of other servers of its kind: what it presents to them (its
// own 16-byte id, the computer name and the platform code), the service under which they are
// found, the servers it is linked to (kept in known_servers.cfg), and the RPC server whose
// registry serves the connections this PC opens to them.
//
// Init and LoadKnownServers run once, on the thread that creates the object, before it is shared.
// SaveKnownServers runs under the client's lock; the list has its own lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "net/rpc_connection.h"
#include "net/rpc_server.h"
#include "server/dnssd/service_description.h"
#include "server/peers/known_server_list.h"

// The id under which a server finds this PC's callback object over the RPC connection.
QZUuid LinkClientCallbackId();

class QZLinkClient : public QZMTRefClass {
public:
    QZLinkClient();
    ~QZLinkClient() override;

    // Loads known_servers.cfg (a missing or unusable one leaves the machine's id, or a random
    // one, and an empty list) and opens the RPC server; false only when that cannot open.
    bool Init(const QZString& configPath, ServiceDescription* service);
    // Closes the RPC server and disconnects every known server.
    virtual void Close();
    // The file into the own id and the list; false (nothing changed) when it is missing, cannot
    // be decoded, or is not of format 1 with an own id.
    bool LoadKnownServers();
    // Writes the file, readable by this user only, replacing the old one whole; false leaves the
    // old file. A file that could not be read at start-up is first kept aside as ".bad".
    bool SaveKnownServers();
    // Each new outgoing RPC connection before it starts; false fails the switch to RPC.
    virtual bool OnRpcConnection(QZRpcConnection* connection) { return true; }

    const QZUuid& GetOwnId() const { return m_ownId; }
    const QZString& GetComputerName() const { return m_computerName; }
    uint32_t GetPlatformCode() const { return m_platformCode; }
    const QZString& GetConfigPath() const { return m_configPath; }
    QZRefPtr<ServiceDescription> GetService();
    QZRefPtr<QZKnownServerList> GetKnownServers();
    QZRefPtr<QZRpcServer> GetRpcServer();

private:
    std::mutex m_lock;  // the file's writing, and the references
    QZString m_configPath;
    QZRefPtr<ServiceDescription> m_service;
    QZString m_computerName;
    uint32_t m_platformCode = 0;
    QZUuid m_ownId;
    QZRefPtr<QZKnownServerList> m_servers;
    QZRefPtr<QZRpcServer> m_rpcServer;
    // A file was there at start-up but could not be used.
    bool m_keepAside = false;
};
