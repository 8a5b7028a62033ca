// The worker pools of a photo service. A pool keeps the requests of one kind in arrival order;
// its workers take the oldest, produce the answer and send it with the request's call id through
// the session's connection. A request can be withdrawn while queued (it is forgotten), while it
// runs (its worker stops at the next cancel test and sends nothing) or after its reply was queued
// for sending (the reply is dropped from the send queue when still there).
//
// Previews are rendered, scaled and encoded under the library's index lock, one at a time per
// library, and thumbnails are kept in the asset list's "thumbs" store; data items take the index
// lock only to find their asset and leave the rest to the asset's renderer.
//
// A pool is bounded per session: a full queue makes the queuing call wait (which holds up the
// phone's further calls and, through its connection, its socket), and a worker whose connection
// already holds kPhotoMaxUnsentReplyBytes of unsent replies waits until the phone has read some.
//
// Threads and locks: the session's RPC worker queues and cancels, the pool's threads take
// requests, the main thread reads the busy count. Lock order: service lock, queue lock, a worker
// slot's spin lock; the queue lock is never held while a request runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/pooled_list.h"
#include "foundation/refcount.h"
#include "foundation/spin_lock.h"
#include "foundation/thread.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "net/rpc_connection.h"

// Preview pools run this many threads; data pools as many as processors within these bounds.
constexpr int32_t kPhotoPreviewWorkers = 2;
constexpr int32_t kPhotoMinDataWorkers = 2;
constexpr int32_t kPhotoMaxDataWorkers = 8;
// Previews are encoded at this JPEG quality.
constexpr int32_t kPhotoPreviewQuality = 80;

// One queued request: its call id and what it asks.
class PhotoRequest : public QZMTRefClass {
public:
    explicit PhotoRequest(uint32_t callId) : m_callId(callId) {}
    uint32_t GetCallId() const { return m_callId; }

private:
    uint32_t m_callId;
};

class PreviewRequest : public PhotoRequest {
public:
    PreviewRequest(uint32_t callId, const QZUuid& assetId, bool thumbnail, int32_t width, int32_t height)
        : PhotoRequest(callId), assetId(assetId), thumbnail(thumbnail), width(width), height(height) {}
    QZUuid assetId;
    bool thumbnail;
    int32_t width;
    int32_t height;
};

class DataRequest : public PhotoRequest {
public:
    DataRequest(uint32_t callId, QZValueArray* args) : PhotoRequest(callId), args(args) {}
    QZRefPtr<QZValueArray> args;
};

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

// The queue a pool and its workers share.
class PhotoWorkQueue : public QZMTRefClass {
public:
    explicit PhotoWorkQueue(QZRpcConnection* connection);
    ~PhotoWorkQueue() override;

    // Appends, waiting while the queue is full until there is room, the queue closes or a send
    // of the connection failed. False when the request was not queued.
    bool Add(PhotoRequest* request);
    // The oldest request, made the slot's current one; null when the slot is to stop.
    QZRefPtr<PhotoRequest> Take(WorkerSlot* slot);
    // The slot's request ended; true when it is still wanted (not withdrawn), and *stop tells
    // whether the worker is to leave.
    bool Finish(WorkerSlot* slot, bool* stop);
    // Withdraws the request queued or running under the call id; false when neither.
    bool Cancel(uint32_t callId, const QZArray<QZRefPtr<WorkerSlot>>& slots);
    // Wakes every waiter for good: workers leave, queuing calls give up.
    void Close(int32_t workers);
    // Wakes the waiting workers once, to look at their stop flags.
    void Wake();
    // Drops what is still queued (unanswered) and empties the slot.
    void Drain(WorkerSlot* slot);
    // Waits while the connection holds kPhotoMaxUnsentReplyBytes of unsent replies, until the
    // slot is withdrawn or told to stop.
    void WaitForSendRoom(WorkerSlot* slot);

    int32_t GetBusyCount();
    int32_t GetQueuedCount();
    QZRpcConnection* GetConnection() const { return m_connection.Get(); }

private:
    using List = QZPooledList<PhotoRequest>;
    bool SendFailed();

    QZRefPtr<QZRpcConnection> m_connection;
    std::mutex m_lock;
    std::condition_variable m_cond;      // workers wait for requests
    std::condition_variable m_roomCond;  // queuing calls wait for room
    int32_t m_wakeCount = 0;
    List m_pending;
    QZHashMap<uint32_t, List::Node*> m_byCallId;
    int32_t m_busy = 0;
    bool m_closed = false;
};

class PhotoWorkerPool;
class WorkerSlot;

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

// True when the slot's request has been withdrawn (cancelled or stopped); false for no slot. The
// cancel and progress test of rendering, scaling and encoding.
bool IsJobCancelled(WorkerSlot* slot);
