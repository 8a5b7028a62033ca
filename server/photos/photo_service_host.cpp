#include "server/photos/photo_service_host.h"

#include "net/rpc_connection.h"

QZRefPtr<PhotoServiceHost> GetConnectionHost(QZRpcConnection* connection) {
    if (!connection) return nullptr;
    QZRefPtr<QZMTRefClass> context = connection->GetContext();
    // The context is the host a session was attached to, or nothing; a virtual base needs the
    // dynamic cast to find the interface again.
    return QZRefPtr<PhotoServiceHost>(dynamic_cast<PhotoServiceHost*>(context.Get()));
}
