// The listener of the service port: one LinkSession per accepted socket, for the link server that
// owns the listener. Subclasses decide how a linked session's RPC connection is set up (the photo
// server's hands each linked phone the photo service).
//
// Start and Stop run on the main thread, the rest on session threads; the owner and the shared
// object are read and replaced under the listener's lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/refcount.h"
#include "net/rpc_connection.h"
#include "net/rpc_dispatcher.h"
#include "net/tcp_listener.h"
#include "server/link/link_session_host.h"

class LinkSession;

class LinkSessionListener : public LinkSessionHost {
public:
    explicit LinkSessionListener(LinkSessionServer* owner);
    ~LinkSessionListener() override;

    QZTcpConnection* CreateConnection() override;
    bool UseDirectDispatcher() override { return false; }
    // The object direct dispatch hands requests to; none by default.
    virtual QZRefPtr<QZRpcDirectOwner> CreateSharedObject() { return nullptr; }
    bool OnSessionStart(LinkSession* session, QZRpcConnection* connection) override { return true; }

    // Starts accepting on the port after the delay; false when the accept thread did not start.
    bool Start(uint16_t port, int32_t delayMs);
    // Stops accepting (its result), then every live session; lets go of the owner.
    bool Stop();
    QZRefPtr<LinkSessionServer> GetOwner() override;
    QZRefPtr<QZRpcDirectOwner> GetSharedObject() override;

private:
    std::mutex m_lock;
    QZRefPtr<LinkSessionServer> m_owner;
    QZRefPtr<QZRpcDirectOwner> m_shared;
};
