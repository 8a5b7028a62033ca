// What a phone's session needs of what accepted it: the listener that handed it its socket
// (LinkSessionHost), and the link server behind that listener (LinkSessionServer). The session
// sits below both and reaches them only through these; LinkSessionListener
// (server/link/link_session_listener.h) and LinkServer (server/link/link_server.h) implement them.
// The two stay together: only the session uses them, and it reaches the server through the host.
//
// The session calls none of these with its own lock held.
#pragma once

#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "net/rpc_connection.h"
#include "net/rpc_dispatcher.h"
#include "net/rpc_server.h"
#include "net/tcp_listener.h"

class LinkAdmission;
class LinkSession;
class PairedClientRegistry;

// The link server as its sessions see it: who may hold a session, the paired phones, the identity
// a pairing proves, and the RPC server whose objects linked phones call.
class LinkSessionServer : public QZMTRefClass {
public:
    // Set before the listener starts and kept while it runs.
    virtual LinkAdmission* GetAdmission() const = 0;
    // Null once the server was closed.
    virtual QZRefPtr<PairedClientRegistry> GetRegistry() = 0;
    virtual QZUuid GetServerId() = 0;
    // The service's instance name under the current server id.
    virtual QZString GetInstanceName() = 0;
    // A pairing's keys were just stored in its record (on the session's thread, no lock held):
    // the paired phones go to disk now, before the phone is served, so that no crash from here on
    // loses the pairing. True when they are on disk; a server without a store keeps nothing and
    // answers true.
    virtual bool SavePairedPhones() = 0;
    // A pairing the user confirmed is about to send its proof (on the session's thread, no lock
    // held): whether the paired phones can be written now, tried with a write of them as they
    // stand. A pairing whose keys could not be kept is refused here, before the phone holds
    // them. A server without a store answers true.
    virtual bool CanSavePairedPhones() = 0;
    // Null while the server is not running.
    virtual QZRefPtr<QZRpcServer> GetRpcServer() = 0;
    // A session of the phone became linked (true) or stopped being linked (false), on the
    // session's thread with no lock held. A session tells its end only after its start, and
    // tells both to the same server even once the listener has stopped.
    virtual void NoteSessionLink(const QZUuid& phoneId, bool linked) = 0;
};

// The listener of the service port as its sessions see it: the server it accepts for, and how a
// linked session's RPC connection is set up.
class LinkSessionHost : public QZTcpListener {
public:
    // The link server, or null once the listener stopped.
    virtual QZRefPtr<LinkSessionServer> GetOwner() = 0;
    // Hand requests to the shared object on the receive thread instead of a worker thread.
    virtual bool UseDirectDispatcher() = 0;
    // The object direct dispatch hands requests to, made when the listener started.
    virtual QZRefPtr<QZRpcDirectOwner> GetSharedObject() = 0;
    // A session just linked: register its classes on the connection; false ends the session.
    virtual bool OnSessionStart(LinkSession* session, QZRpcConnection* connection) = 0;
};
