// The session listener of the photo server. Every phone session that has linked gets the photo
// server in its RPC connection's context and the photo service's class factory in its class
// table, so that the phone can create the service and the service can find the server again.
#pragma once

#include "net/rpc_connection.h"
#include "server/link/link_server.h"

class LinkSession;
class PhotoServer;

// What a linked session's connection gets: the server in its context (under the connection's
// spin lock) and the photo service's factory, unless a factory for that class is there already.
// False when the factory could not be made.
bool AttachPhotoService(QZRpcConnection* connection, PhotoServer* server);

class PhotoSessionListener : public LinkSessionListener {
public:
    // owner is the photo server's PhotoLinkServer.
    explicit PhotoSessionListener(LinkServer* owner);
    ~PhotoSessionListener() override;

    // Puts the owner's photo server into the connection's context and registers the photo
    // service's factory unless one for its class is there already. Always true: a session whose
    // link server has no photo server any more still runs, and its creates are answered "no
    // class" or its calls find no server.
    bool OnSessionStart(LinkSession* session, QZRpcConnection* connection) override;
};
