// VideoServerOwner: the server that owns the HTTP video server, as the video server sees it. The
// video server reads the library to find a video's asset, and the paired phones to admit only a
// host with a linked session; nothing more. The server object implements it, so nothing here
// depends on it.
//
// The video server holds its owner until it stops (the owner's stop of the video server breaks
// the cycle). The reference count is the implementing object's own (a virtual base), so one
// object can be this and the host of other parts at once, and a reference held through it keeps
// the whole object alive.
//
// Threads: called from the video server's accept and connection threads, with none of the video
// server's locks held.
#pragma once

#include "foundation/refcount.h"

class PairedClientRegistry;
class PhotoLibrary;

class VideoServerOwner : public virtual QZMTRefClass {
public:
    // Null before the library is open and after the shutdown.
    virtual QZRefPtr<PhotoLibrary> GetLibrary() = 0;
    // The paired phones with their sessions; null once the link server is gone.
    virtual QZRefPtr<PairedClientRegistry> GetPairedClients() = 0;

protected:
    VideoServerOwner() = default;
    ~VideoServerOwner() override = default;
};
