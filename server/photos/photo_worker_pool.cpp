#include "server/photos/photo_worker_pool.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "server/limits.h"
#include "server/photos/photo_replies.h"

namespace {

// The hash map's nodes come in blocks of this many, the call-id map starts with 32 buckets.
constexpr uint32_t kCallIdBuckets = 32;
constexpr uint32_t kPendingNodesPerBlock = 32;

uint32_t PreviewJob(WorkerSlot* slot, QZRpcConnection* connection, PhotoRequest* request, QZRefPtr<QZValue>* result) {
    return ProducePreview(slot, connection, *static_cast<PreviewRequest*>(request), result);
}

uint32_t DataJob(WorkerSlot* slot, QZRpcConnection* connection, PhotoRequest* request, QZRefPtr<QZValue>* result) {
    return RunDataRequest(slot, connection, *static_cast<DataRequest*>(request), result);
}

int32_t DataWorkerCount() {
    static const int32_t count =
        std::clamp(QZGetCachedProcessorCount(), kPhotoMinDataWorkers, kPhotoMaxDataWorkers);
    return count;
}

}  // namespace

QZRefPtr<PhotoRequest> WorkerSlot::GetCurrent() {
    QZSpinLockHolder hold(lock);
    return current;
}

bool WorkerSlot::IsWithdrawn() {
    QZSpinLockHolder hold(lock);
    return !current || stop;
}

bool IsJobCancelled(WorkerSlot* slot) { return slot && slot->IsWithdrawn(); }

// ---- The queue ----

PhotoWorkQueue::PhotoWorkQueue(QZRpcConnection* connection)
    : m_connection(connection), m_pending(kPendingNodesPerBlock) {
    m_byCallId.InitBuckets(kCallIdBuckets);
}

PhotoWorkQueue::~PhotoWorkQueue() = default;

bool PhotoWorkQueue::Add(PhotoRequest* request) {
    std::unique_lock<std::mutex> hold(m_lock);
    while (!m_closed && int32_t(m_pending.Count()) >= kPhotoMaxQueuedRequests) {
        // Room comes as the workers finish; a connection whose sends fail has no use for it.
        if (SendFailed()) return false;
        m_roomCond.wait_for(hold, std::chrono::milliseconds(kPhotoQueueWaitSliceMs));
    }
    if (m_closed) return false;
    List::Node* node = m_pending.PushBack(request);
    if (!node) return false;
    if (!m_byCallId.Set(request->GetCallId(), node)) {
        m_pending.Remove(node);
        return false;
    }
    m_busy++;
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
            if (m_byCallId.Lookup(request->GetCallId(), mapped) && mapped == node)
                m_byCallId.Remove(request->GetCallId());
            m_pending.Remove(node);
            if (m_wakeCount > 0) m_wakeCount--;
            m_roomCond.notify_one();
            QZSpinLockHolder spin(slot->lock);
            slot->current = request;
            slot->running = true;
            return request;
        }
        if (m_wakeCount == 0) m_cond.wait(hold);
        if (m_wakeCount > 0) m_wakeCount--;
    }
}

bool PhotoWorkQueue::Finish(WorkerSlot* slot, bool* stop) {
    std::lock_guard<std::mutex> hold(m_lock);
    QZSpinLockHolder spin(slot->lock);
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
    m_wakeCount += workers;
    m_cond.notify_all();
    m_roomCond.notify_all();
}

void PhotoWorkQueue::Wake() {
    std::lock_guard<std::mutex> hold(m_lock);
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
    m_busy = 0;
    m_byCallId.Clear();
    m_pending.RemoveAll();
    m_roomCond.notify_all();
}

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
    return channel && channel->GetSender() && channel->GetSender()->GetLastSendError() != 0;
}

int32_t PhotoWorkQueue::GetBusyCount() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_busy;
}

int32_t PhotoWorkQueue::GetQueuedCount() {
    std::lock_guard<std::mutex> hold(m_lock);
    return int32_t(m_pending.Count());
}

// ---- The workers ----

uint32_t PhotoWorker::Run() {
    {
        QZSpinLockHolder spin(m_slot->lock);
        m_slot->current.Reset();
        m_slot->running = false;
    }
    QZRpcConnection* connection = m_queue->GetConnection();
    for (;;) {
        // A phone that does not read its replies holds up the next request, not the memory.
        m_queue->WaitForSendRoom(m_slot.Get());
        QZRefPtr<PhotoRequest> request = m_queue->Take(m_slot.Get());
        if (!request) break;
        QZRefPtr<QZValue> result;
        uint32_t code = m_job(m_slot.Get(), connection, request.Get(), &result);
        bool stop = false;
        bool wanted = m_queue->Finish(m_slot.Get(), &stop);
        if (stop) break;
        if (!wanted || !connection) continue;
        if (code == 0)
            connection->SendReply(request->GetCallId(), result.Get(), 0);
        else
            connection->SendErrorReply(request->GetCallId(), code);
    }
    m_queue->Drain(m_slot.Get());
    return 0;
}

void PhotoWorker::OnStop() { Halt(); }

void PhotoWorker::Halt() {
    {
        QZSpinLockHolder spin(m_slot->lock);
        m_slot->current.Reset();
        m_slot->stop = true;
    }
    m_queue->Wake();
}

// ---- The pool ----

PhotoWorkerPool::~PhotoWorkerPool() { Stop(); }

bool PhotoWorkerPool::SetConnection(QZRpcConnection* connection) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_connection = connection;
    return true;
}

void PhotoWorkerPool::SetJob(PhotoJobFn job) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_job = job;
}

bool PhotoWorkerPool::StartPreviewWorkers() { return StartWorkers(kPhotoPreviewWorkers, PreviewJob); }

bool PhotoWorkerPool::StartDataWorkers() { return StartWorkers(DataWorkerCount(), DataJob); }

bool PhotoWorkerPool::StartWorkers(int32_t count, PhotoJobFn job) {
    bool ok = true;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_queue) return false;
        if (m_job) job = m_job;
        m_queue = new (std::nothrow) PhotoWorkQueue(m_connection.Get());
        ok = m_queue != nullptr;
        for (int32_t i = 0; ok && i < count; ++i) {
            QZRefPtr<WorkerSlot> slot(new (std::nothrow) WorkerSlot());
            QZRefPtr<PhotoWorker> worker =
                slot ? QZRefPtr<PhotoWorker>(new (std::nothrow) PhotoWorker(m_queue.Get(), slot.Get(), job))
                     : nullptr;
            ok = worker && m_slots.Add(slot) && m_workers.Add(worker);
            if (ok) {
                worker->SetName(job == DataJob ? u"photo data worker" : u"photo preview worker");
                ok = worker->Start();
                if (!ok) m_workers.Remove(worker);
            }
        }
    }
    if (!ok) Stop();
    return ok;
}

bool PhotoWorkerPool::QueuePreview(uint32_t callId, const QZUuid& assetId, bool thumbnail, int32_t width,
                                   int32_t height) {
    QZRefPtr<PhotoWorkQueue> queue;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        queue = m_queue;
    }
    if (!queue) return false;
    QZRefPtr<PhotoRequest> request(new (std::nothrow) PreviewRequest(callId, assetId, thumbnail, width, height));
    return request && queue->Add(request.Get());
}

bool PhotoWorkerPool::QueueData(uint32_t callId, QZValueArray* args) {
    QZRefPtr<PhotoWorkQueue> queue;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        queue = m_queue;
    }
    if (!queue) return false;
    QZRefPtr<PhotoRequest> request(new (std::nothrow) DataRequest(callId, args));
    return request && queue->Add(request.Get());
}

bool PhotoWorkerPool::Cancel(uint32_t callId) {
    QZRefPtr<PhotoWorkQueue> queue;
    QZArray<QZRefPtr<WorkerSlot>> slots;
    QZRefPtr<QZRpcConnection> connection;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        queue = m_queue;
        connection = m_connection;
        for (int32_t i = 0; i < m_slots.Count(); ++i) slots.Add(m_slots[i]);
    }
    if (queue && queue->Cancel(callId, slots)) return true;
    return connection && connection->DropQueuedPacket(callId);
}

bool PhotoWorkerPool::Stop() {
    QZArray<QZRefPtr<PhotoWorker>> workers;
    QZRefPtr<PhotoWorkQueue> queue;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (int32_t i = 0; i < m_workers.Count(); ++i) workers.Add(m_workers[i]);
        m_workers.RemoveAll();
        m_slots.RemoveAll();
        queue = std::move(m_queue);
        m_connection.Reset();
    }
    for (int32_t i = 0; i < workers.Count(); ++i) {
        workers[i]->RequestStop();
        workers[i]->Halt();
    }
    if (queue) queue->Close(workers.Count());
    bool ok = true;
    for (int32_t i = 0; i < workers.Count(); ++i) ok = workers[i]->Stop() && ok;
    return ok;
}

int32_t PhotoWorkerPool::GetBusyCount() {
    QZRefPtr<PhotoWorkQueue> queue;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        queue = m_queue;
    }
    return queue ? queue->GetBusyCount() : 0;
}

int32_t PhotoWorkerPool::GetWorkerCount() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_workers.Count();
}
