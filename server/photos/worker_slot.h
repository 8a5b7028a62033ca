// What one worker of a photo pool is doing: the request it runs and whether it is to stop. The
// queue hands a request to the slot, a cancel withdraws it there, and the work in progress
// (rendering, scaling, encoding) asks the slot whether to go on.
//
// The slot's spin lock is the last in the pool's order (service lock, queue lock, slot lock) and
// is held only to read or write these fields.
#pragma once

#include "foundation/refcount.h"
#include "foundation/spin_lock.h"
#include "server/photos/photo_request.h"

// What a worker is doing: the request it runs (null when idle or withdrawn) and its stop flag.
class WorkerSlot : public QZMTRefClass {
public:
    QZRefPtr<PhotoRequest> GetCurrent();
    bool IsWithdrawn();
    QZSpinLock lock;
    QZRefPtr<PhotoRequest> current;
    bool running = false;  // a request was taken and has not finished
    bool stop = false;
};

// True when the slot's request has been withdrawn (cancelled or stopped); false for no slot. The
// cancel and progress test of rendering, scaling and encoding.
bool IsJobCancelled(WorkerSlot* slot);
