/*
 * Holds one pool's requests in arrival order in a pooled list, with a call-id map to each
 * request's list node. Add puts requests in and makes callers wait while the queue is full. Take
 * hands the oldest one to a worker slot, and Finish ends it. Cancel withdraws a request that is
 * queued or running. Close, Wake and a slot's stop flag end the waits. Every count is kept under
 * m_lock, and a slot's fields are changed only under its spin lock, taken after m_lock.
 */
#include "server/photos/photo_work_queue.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "foundation/spin_lock.h"
#include "server/limits.h"

namespace {

// The hash map's nodes come in blocks of this many, the call-id map starts with 32 buckets.
constexpr uint32_t kCallIdBuckets = 32;
constexpr uint32_t kPendingNodesPerBlock = 32;

}  // namespace

PhotoWorkQueue::PhotoWorkQueue(QZRpcConnection* connection)
    : m_connection(connection), m_pending(kPendingNodesPerBlock) {
    m_byCallId.InitBuckets(kCallIdBuckets);
}

PhotoWorkQueue::~PhotoWorkQueue() = default;

bool PhotoWorkQueue::Add(PhotoRequest* request) {
    std::unique_lock<std::mutex> hold(m_lock);
    // The wait is in slices, so the send error is checked again about every kPhotoQueueWaitSliceMs
    // even when no worker signals room.
    while (!m_closed && int32_t(m_pending.Count()) >= kPhotoMaxQueuedRequests) {
        // Room comes as the workers finish; a connection whose sends fail has no use for it.
        if (SendFailed()) return false;
        m_heldCallers++;
        m_roomCond.wait_for(hold, std::chrono::milliseconds(kPhotoQueueWaitSliceMs));
        m_heldCallers--;
    }
    // A close during the wait also gives false, and the request is not queued.
    if (m_closed) return false;
    List::Node* node = m_pending.PushBack(request);
    if (!node) return false;
    // When the map entry cannot be set, the node is taken out again, so the list and the map keep
    // the same requests.
    if (!m_byCallId.Set(request->GetCallId(), node)) {
        m_pending.Remove(node);
        return false;
    }
    // m_busy counts queued and running requests. Finish, a cancel of a queued request and Drain
    // lower it. A running request that is cancelled stays counted until its worker finishes.
    m_busy++;
    // One wake per request is kept, so a worker that has not reached its wait yet still sees the
    // request without missing the signal.
    m_wakeCount++;
    m_cond.notify_one();
    return true;
}

QZRefPtr<PhotoRequest> PhotoWorkQueue::Take(WorkerSlot* slot) {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        {
            QZSpinLockHolder spin(slot->lock);
            if (slot->stop) return nullptr;
        }
        if (m_closed) return nullptr;
        if (List::Node* node = m_pending.Head()) {
            QZRefPtr<PhotoRequest> request(node->item);
            List::Node* mapped = nullptr;
            // The map entry is removed only while it still points at this node, so an entry
            // pointing at another node under the same call id is kept.
            if (m_byCallId.Lookup(request->GetCallId(), mapped) && mapped == node)
                m_byCallId.Remove(request->GetCallId());
            m_pending.Remove(node);
            if (m_wakeCount > 0) m_wakeCount--;
            m_roomCond.notify_one();
            QZSpinLockHolder spin(slot->lock);
            // The slot's current request is set under its spin lock, so Cancel and Halt can
            // withdraw it while it runs, and Finish then reports it unwanted.
            slot->current = request;
            slot->running = true;
            return request;
        }
        // The worker waits only when no wake is left. Every pass then uses up one wake and checks
        // the stop flag, m_closed and the list again.
        if (m_wakeCount == 0) m_cond.wait(hold);
        if (m_wakeCount > 0) m_wakeCount--;
    }
}

bool PhotoWorkQueue::Finish(WorkerSlot* slot, bool* stop) {
    std::lock_guard<std::mutex> hold(m_lock);
    QZSpinLockHolder spin(slot->lock);
    // Cancel and Halt clear current, so null here means the answer is to be dropped.
    bool wanted = slot->current != nullptr;
    *stop = slot->stop;
    slot->current.Reset();
    slot->running = false;
    if (m_busy > 0) m_busy--;
    return wanted;
}

bool PhotoWorkQueue::Cancel(uint32_t callId, const QZArray<QZRefPtr<WorkerSlot>>& slots) {
    std::lock_guard<std::mutex> hold(m_lock);
    List::Node* node = nullptr;
    // A queued request is found through the map. Failing that, each slot's running request is
    // compared by call id.
    if (m_byCallId.Lookup(callId, node) && node) {
        m_byCallId.Remove(callId);
        m_pending.Remove(node);
        if (m_busy > 0) m_busy--;
        m_roomCond.notify_one();
        return true;
    }
    for (int32_t i = 0; i < slots.Count(); ++i) {
        WorkerSlot* slot = slots[i].Get();
        QZSpinLockHolder spin(slot->lock);
        if (slot->current && slot->current->GetCallId() == callId) {
            slot->current.Reset();
            return true;
        }
    }
    return false;
}

void PhotoWorkQueue::Close(int32_t workers) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_closed = true;
    // Adds one wake per worker, so that none of them goes back to waiting.
    m_wakeCount += workers;
    m_cond.notify_all();
    m_roomCond.notify_all();
}

void PhotoWorkQueue::Wake() {
    std::lock_guard<std::mutex> hold(m_lock);
    // Only one wake is added. A worker whose slot is not stopped may use it up, and it then finds
    // nothing and waits again.
    m_wakeCount++;
    m_cond.notify_all();
}

void PhotoWorkQueue::Drain(WorkerSlot* slot) {
    std::lock_guard<std::mutex> hold(m_lock);
    {
        QZSpinLockHolder spin(slot->lock);
        slot->current.Reset();
        slot->running = false;
    }
    // Empties the whole queue, not only this slot. Every queued request is dropped unanswered and
    // the busy count goes to 0.
    m_busy = 0;
    m_byCallId.Clear();
    m_pending.RemoveAll();
    m_roomCond.notify_all();
}

// Polls without holding m_lock while it sleeps. It returns at once without a sender, and also on a
// send error, a stopped slot or a closed queue.
void PhotoWorkQueue::WaitForSendRoom(WorkerSlot* slot) {
    QZRefPtr<QZRpcChannel> channel = m_connection ? m_connection->GetChannel() : nullptr;
    QZPacketSender* sender = channel ? channel->GetSender() : nullptr;
    if (!sender) return;
    // A stopped sender holds nothing queued, so the wait ends with the connection.
    while (sender->GetQueuedBytes() > kPhotoMaxUnsentReplyBytes && sender->GetLastSendError() == 0) {
        {
            QZSpinLockHolder spin(slot->lock);
            if (slot->stop) return;
        }
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_closed) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPhotoQueueWaitSliceMs));
    }
}

bool PhotoWorkQueue::SendFailed() {
    QZRefPtr<QZRpcChannel> channel = m_connection ? m_connection->GetChannel() : nullptr;
    // False when there is no channel or no sender.
    return channel && channel->GetSender() && channel->GetSender()->GetLastSendError() != 0;
}

int32_t PhotoWorkQueue::GetBusyCount() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_busy;
}

int32_t PhotoWorkQueue::GetHeldCallerCount() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_heldCallers;
}

int32_t PhotoWorkQueue::GetQueuedCount() {
    std::lock_guard<std::mutex> hold(m_lock);
    return int32_t(m_pending.Count());
}
