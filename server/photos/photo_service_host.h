// PhotoServiceHost: the server as the photo service, its pools and its replies see it. They read
// the library, register the services phones open (a change of the configuration waits until none
// is busy), read the change state and the configuration generation, and have the video port
// opened for hello; nothing more. The server object implements it, so nothing here depends on it.
//
// A linked session's connection carries its host in its context (AttachPhotoService, in
// photo_service.h, puts it there); GetConnectionHost reads it back.
//
// The reference count is the implementing object's own (a virtual base), so one object can be
// this host and the host of other parts at once, and a reference held through it keeps the whole
// object alive.
//
// Threads and locks: called from session threads, never while a photo service holds its own lock:
// the host's lock comes first in the order host lock, service lock, work-queue lock, and the host
// asks its registered services whether they are busy under it.
#pragma once

#include <cstdint>

#include "foundation/refcount.h"

class PhotoLibrary;
class PhotoService;
class QZRpcConnection;

class PhotoServiceHost : public virtual QZMTRefClass {
public:
    // Null before the library is open and after the shutdown.
    virtual QZRefPtr<PhotoLibrary> GetLibrary() = 0;

    // The services phones opened; a change waits until none is busy.
    virtual void RegisterService(PhotoService* service) = 0;
    virtual void UnregisterService(PhotoService* service) = 0;
    // The configuration generation: it moves at every wait for idle services.
    virtual int32_t GetGeneration() = 0;
    // A change of the configuration is in progress.
    virtual bool IsChanging() = 0;

    // The video port hello names: the video server is started unless it runs, and the port is
    // the one it listens on once it accepts connections (waiting up to waitMs); the configured
    // one when it cannot start or listen, or the wait ran out.
    virtual uint16_t OpenVideoPort(int32_t waitMs) = 0;

protected:
    PhotoServiceHost() = default;
    ~PhotoServiceHost() override = default;
};

// The host a connection belongs to (its context), or null.
QZRefPtr<PhotoServiceHost> GetConnectionHost(QZRpcConnection* connection);
