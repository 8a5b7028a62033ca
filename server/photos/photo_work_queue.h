// The queue a photo pool and its workers share: the requests of one kind in arrival order, found
// again by call id for a cancel. It is bounded per session, as its pool is: a full queue makes
// the queuing call wait (which holds up the phone's further calls and, through its connection,
// its socket), and a worker whose connection already holds kPhotoMaxUnsentReplyBytes of unsent
// replies waits until the phone has read some.
//
// Threads and locks: the session's RPC worker adds and cancels, the pool's threads take and
// finish, the main thread reads the busy count. Lock order: service lock, queue lock, a worker
// slot's spin lock; the queue lock is never held while a request runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/pooled_list.h"
#include "foundation/refcount.h"
#include "net/rpc_connection.h"
#include "server/photos/photo_request.h"
#include "server/photos/worker_slot.h"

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
    // Calls held in Add until there is room.
    int32_t GetHeldCallerCount();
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
    int32_t m_heldCallers = 0;
    bool m_closed = false;
};
