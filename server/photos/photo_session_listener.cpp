/*
 * Hooks each started link session up to the photo server: the connection's context is set to the
 * server and its class table gets the photo service's factory, so the phone can create the
 * service.
 */
#include "server/photos/photo_session_listener.h"

#include <new>

#include "server/photo_server.h"
#include "server/photos/photo_service.h"

bool AttachPhotoService(QZRpcConnection* connection, PhotoServer* server) {
    if (!connection) return false;
    // The context is set before the factory is made, so it holds the server even when the factory
    // cannot be made and false is returned.
    connection->SetContext(server);
    QZRefPtr<PhotoServiceFactory> factory(new (std::nothrow) PhotoServiceFactory());
    if (!factory) return false;
    // A factory that was not taken (one for the class is there) is let go with the reference.
    connection->RegisterClassFactory(factory.Get());
    return true;
}

PhotoSessionListener::PhotoSessionListener(LinkServer* owner) : LinkSessionListener(owner) {}

PhotoSessionListener::~PhotoSessionListener() = default;

bool PhotoSessionListener::OnSessionStart(LinkSession*, QZRpcConnection* connection) {
    QZRefPtr<LinkSessionServer> owner = GetOwner();
    auto* link = dynamic_cast<PhotoLinkServer*>(owner.Get());
    QZRefPtr<PhotoServer> server = link ? link->GetPhotoServer() : nullptr;
    // The server is null when the owner is not a PhotoLinkServer or has none. It is passed on as
    // it is, and the result is not looked at.
    AttachPhotoService(connection, server.Get());
    return true;
}
