// The server side of linking phones to this computer. The LinkServer keeps the server's 16-byte
// identity and the registry of paired phones, accepts phone connections on the service port
// through its session listener, announces the service on the network, and owns the RPC server
// whose published objects linked phones call. The photo server creates it, loads and saves its
// part of server.cfg, starts it and stops and closes it at shut-down.
//
// Load, Save, Start, Stop, EndServing and Close run on the main thread. Session threads reach the
// registry, the identity and the RPC server through the listener's owner, as their
// LinkSessionServer (server/link/link_session_host.h); those references are read and replaced
// under the server's lock.
//
// The server also counts the phones linked now, from what their sessions tell it, and tells every
// change of that count to its subscribers under the count's own lock. That lock is taken by
// session threads holding no lock, and nothing of the link server is locked or called under it.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/event.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "net/rpc_server.h"
#include "server/dnssd/service_description.h"
#include "server/link/link_admission.h"
#include "server/link/link_announcer.h"
#include "server/link/link_session_host.h"
#include "server/link/link_session_listener.h"
#include "server/link/paired_client_registry.h"

// What a change of the phones linked now carries to the subscribers (the event's argument).
struct LinkedPhonesChange {
    int32_t count = 0;  // the phones linked now
};

class LinkServer : public LinkSessionServer {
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
    // Keeps nothing: a server with a store writes its paired phones here.
    bool SavePairedPhones() override { return true; }
    bool CanSavePairedPhones() override { return true; }

    // Opens the RPC server, starts the listener after the delay and announces the service
    // half a second after that. False (nothing left running) when announcing is unavailable or
    // a step fails to start; the port is bound later on the listener's thread.
    bool Start(LinkSessionListener* listener, int32_t delayMs);
    // Stops the listener and every session, withdraws the announcement and closes the RPC
    // server; true when both the listener and the announcement stopped in time.
    bool Stop();
    // Serving ends at once, for a program that must end without its saves: the listener stops
    // accepting and closes the port, every session is let go without a wait for its thread (a
    // pairing under way fails with it) and the announcement is withdrawn. The RPC server, whose
    // objects sessions still ending may call, stays for Stop (which also still stops what
    // lingers); nothing is written.
    void EndServing();
    // Empties and lets go of the registry and the service. Also run by the destructor.
    virtual void Close();

    QZUuid GetServerId() override;
    void SetServerId(const QZUuid& id);
    QZString GetInstanceName() override;
    QZRefPtr<ServiceDescription> GetService();
    QZRefPtr<PairedClientRegistry> GetRegistry() override;
    QZRefPtr<QZRpcServer> GetRpcServer() override;
    QZRefPtr<LinkSessionListener> GetListener();
    LinkAdmission* GetAdmission() const override { return m_admission.Get(); }
    bool IsRunning();

    // A phone counts as linked while one of its sessions is: a reconnect links before the older
    // session it takes over from has ended, and the phone still counts once.
    void NoteSessionLink(const QZUuid& phoneId, bool linked) override;
    int32_t GetLinkedPhoneCount();
    // Subscribers hear every change of the phones linked now with a LinkedPhonesChange, on the
    // thread of the session that made it and under the count's lock: one change at a time, in
    // the order they happened, none left out however short a link was. A subscriber must return
    // at once and call nothing of the link server; it may lock only locks of its own that it
    // never holds while calling the server.
    void AddLinkedPhonesHandler(QZDelegate* handler);
    void RemoveLinkedPhonesHandler(QZDelegate* handler);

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

    std::mutex m_linkedLock;  // the phones linked now and their subscribers
    QZHashMap<QZUuid, int32_t> m_linkedSessions;  // phone id -> its sessions linked now
    QZEvent m_linkedPhones;
};
