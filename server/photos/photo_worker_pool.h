// The worker pools of a photo service. A pool keeps the requests of one kind in arrival order;
// its workers take the oldest, produce the answer and send it with the request's call id through
// the session's connection. A request can be withdrawn while queued (it is forgotten), while it
// runs (its worker stops at the next cancel test and sends nothing) or after its reply was queued
// for sending (the reply is dropped from the send queue when still there).
//
// Previews and data items take the library's index lock only to find their asset; the worker
// renders, scales and encodes outside it, and thumbnails are kept in the asset list's "thumbs"
// store (photo_replies.h). A pool's bounds are its queue's (photo_work_queue.h).
//
// Threads and locks: the session's RPC worker queues and cancels, the pool's threads take
// requests, the main thread reads the busy count. Lock order: service lock, queue lock, a worker
// slot's spin lock; the queue lock is never held while a request runs.
//
// Its parts, each in its own header: the requests (photo_request.h), what a worker is doing
// (worker_slot.h), the queue the workers share (photo_work_queue.h) and a worker's thread
// (photo_worker.h).
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/array.h"
#include "foundation/refcount.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "net/rpc_connection.h"
#include "server/photos/photo_request.h"
#include "server/photos/photo_work_queue.h"
#include "server/photos/photo_worker.h"
#include "server/photos/worker_slot.h"

// Preview pools run this many threads; data pools as many as processors within these bounds.
constexpr int32_t kPhotoPreviewWorkers = 2;
constexpr int32_t kPhotoMinDataWorkers = 2;
constexpr int32_t kPhotoMaxDataWorkers = 8;

class PhotoWorkerPool : public QZMTRefClass {
public:
    PhotoWorkerPool() = default;
    ~PhotoWorkerPool() override;

    // Keeps the connection replies go to. True.
    bool SetConnection(QZRpcConnection* connection);
    // Before the start: what the workers do instead of producing previews or data (tests time
    // and block their requests with it).
    void SetJob(PhotoJobFn job);
    // A new queue and kPhotoPreviewWorkers / clamp(processors, 2, 8) started threads; false
    // (the pool stopped) when a thread does not start.
    bool StartPreviewWorkers();
    bool StartDataWorkers();
    // False when the pool has no queue or the request was not queued.
    bool QueuePreview(uint32_t callId, const QZUuid& assetId, bool thumbnail, int32_t width, int32_t height);
    bool QueueData(uint32_t callId, QZValueArray* args);
    // Queued: forgotten; running: withdrawn; else the reply is dropped from the send queue when
    // still there. True when one of these happened.
    bool Cancel(uint32_t callId);
    // Stops every thread and drops the queue and the connection; false when a thread did not
    // end within its stop time-out.
    bool Stop();
    // Queued plus running requests.
    int32_t GetBusyCount();
    // Callers of QueuePreview or QueueData held until the queue has room.
    int32_t GetHeldCallerCount();
    int32_t GetWorkerCount();

private:
    bool StartWorkers(int32_t count, PhotoJobFn job);

    std::mutex m_lock;
    QZRefPtr<QZRpcConnection> m_connection;
    QZArray<QZRefPtr<PhotoWorker>> m_workers;
    QZArray<QZRefPtr<WorkerSlot>> m_slots;
    QZRefPtr<PhotoWorkQueue> m_queue;
    PhotoJobFn m_job = nullptr;
};
