// The server side of linking phones to this computer. The LinkServer keeps the server's 16-byte
// identity and the registry of paired phones, accepts phone connections on the service port
// through its session listener, announces the service on the network, and owns the RPC server
// whose published objects linked phones call. The photo server creates it, loads and saves its
// part of server.cfg, starts it and stops and closes it at shut-down.
//
// Load, Save, Start, Stop and Close run on the main thread. Session threads reach the registry,
// the identity and the RPC server through the listener's owner; those references are read and
// replaced under the server's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "net/rpc_connection.h"
#include "net/rpc_dispatcher.h"
#include "net/rpc_server.h"
#include "net/tcp_listener.h"
#include "server/dnssd/dnssd_service.h"
#include "server/link/link_admission.h"
#include "server/link/paired_client.h"

class LinkServer;
class LinkSession;

// The service port as the announcement reads it.
using LinkPortSource = std::function<uint16_t()>;

// Publishes the running service on the network so that phones find it; the link server's one
// way to the service announcement.
class LinkAnnouncer : public QZMTRefClass {
public:
    // Whether announcing can work at all (the client library is there).
    virtual bool IsAvailable() = 0;
    // Starts announcing after the delay; false when that cannot even start. The outcome arrives
    // later and is not awaited. The port is read when the announcement is made: it is 0 until a
    // listener on a port of the system's choosing has bound one, and nothing is announced before.
    virtual bool Start(const QZString& instanceName, const QZString& type, const QZString& domain,
                       const LinkPortSource& port, int32_t delayMs) = 0;
    // Withdraws the announcement; true when nothing was left running.
    virtual bool Stop() = 0;
};

// The listener of the service port: one LinkSession per accepted socket. Subclasses decide how
// a linked session's RPC connection is set up.
class LinkSessionListener : public QZTcpListener {
public:
    explicit LinkSessionListener(LinkServer* owner);
    ~LinkSessionListener() override;

    QZTcpConnection* CreateConnection() override;
    // Hand requests to the shared object on the receive thread instead of a worker thread.
    virtual bool UseDirectDispatcher() { return false; }
    // The object direct dispatch hands requests to; none by default.
    virtual QZRefPtr<QZRpcDirectOwner> CreateSharedObject() { return nullptr; }
    // A session just linked: register its classes on the connection; false ends the session.
    virtual bool OnSessionStart(LinkSession* session, QZRpcConnection* connection) { return true; }

    // Starts accepting on the port after the delay; false when the accept thread did not start.
    bool Start(uint16_t port, int32_t delayMs);
    // Stops accepting (its result), then every live session; lets go of the owner.
    bool Stop();
    QZRefPtr<LinkServer> GetOwner();
    QZRefPtr<QZRpcDirectOwner> GetSharedObject();

private:
    std::mutex m_lock;
    QZRefPtr<LinkServer> m_owner;
    QZRefPtr<QZRpcDirectOwner> m_shared;
};

class LinkServer : public QZMTRefClass {
public:
    // The service announced and the port sessions are accepted on; the announcer is the
    // system's DNS-SD responder.
    explicit LinkServer(ServiceDescription* service);
    ~LinkServer() override;

    // Takes the server identity and the paired phones from the link part of server.cfg. False
    // for another format or without an identity; true and nothing changed while running; a
    // registry part it cannot read leaves the current registry.
    bool Load(const QZDictionary* dict);
    // The link part of server.cfg: format, registry, identity.
    QZRefPtr<QZDictionary> Save();
    // A pairing's keys were just stored in its record (on the session's thread, no lock held):
    // the paired phones go to disk now, before the phone is served, so that no crash from here on
    // loses the pairing. True when they are on disk; a server without a store keeps nothing and
    // answers true.
    virtual bool SavePairedPhones() { return true; }

    // Opens the RPC server, starts the listener after the delay and announces the service
    // half a second after that. False (nothing left running) when announcing is unavailable or
    // a step fails to start; the port is bound later on the listener's thread.
    bool Start(LinkSessionListener* listener, int32_t delayMs);
    // Stops the listener and every session, withdraws the announcement and closes the RPC
    // server; true when both the listener and the announcement stopped in time.
    bool Stop();
    // Empties and lets go of the registry and the service. Also run by the destructor.
    virtual void Close();

    QZUuid GetServerId();
    void SetServerId(const QZUuid& id);
    // The service's instance name under the current server id.
    QZString GetInstanceName();
    QZRefPtr<ServiceDescription> GetService();
    QZRefPtr<PairedClientRegistry> GetRegistry();
    QZRefPtr<QZRpcServer> GetRpcServer();
    QZRefPtr<LinkSessionListener> GetListener();
    LinkAdmission* GetAdmission() const { return m_admission.Get(); }
    bool IsRunning();

    // Replaced before Start (tests announce nothing on the network).
    void SetAnnouncer(LinkAnnouncer* announcer);
    // Replaced before Start: the admission with other limits (tests use short time-outs).
    void SetLimits(const LinkLimits& limits);

private:
    std::mutex m_lock;  // the references below
    QZRefPtr<ServiceDescription> m_service;
    QZUuid m_serverId;
    QZRefPtr<PairedClientRegistry> m_registry;
    QZRefPtr<LinkSessionListener> m_listener;
    QZRefPtr<QZRpcServer> m_rpcServer;
    QZRefPtr<LinkAnnouncer> m_announcer;
    bool m_announcing = false;
    QZRefPtr<LinkAdmission> m_admission;
};
