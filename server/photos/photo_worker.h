// A thread of a photo pool: it takes the oldest request from the pool's queue, runs the pool's
// job on it and sends the answer under the request's call id, unless the request was withdrawn
// meanwhile. Before each take it waits while the connection holds too many unsent replies, so a
// phone that does not read its replies holds up the next request, not the memory.
#pragma once

#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/thread.h"
#include "foundation/value.h"
#include "net/rpc_connection.h"
#include "server/photos/photo_request.h"
#include "server/photos/photo_work_queue.h"
#include "server/photos/worker_slot.h"

// What a worker does with a request it took: a code and maybe a result value.
using PhotoJobFn = uint32_t (*)(WorkerSlot* slot, QZRpcConnection* connection, PhotoRequest* request,
                                QZRefPtr<QZValue>* result);

// A pool's thread; Run is the worker loop of its kind.
class PhotoWorker : public QZThread {
public:
    PhotoWorker(PhotoWorkQueue* queue, WorkerSlot* slot, PhotoJobFn job) : m_queue(queue), m_slot(slot), m_job(job) {}
    WorkerSlot* GetSlot() const { return m_slot.Get(); }
    // Withdraws the running request, marks the slot to stop and wakes the waiting workers.
    void Halt();

protected:
    uint32_t Run() override;
    void OnStop() override;

private:
    QZRefPtr<PhotoWorkQueue> m_queue;
    QZRefPtr<WorkerSlot> m_slot;
    PhotoJobFn m_job;
};
