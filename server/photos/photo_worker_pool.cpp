/*
 * Runs one kind of photo work, previews or data. StartWorkers makes the pool's queue and its
 * threads, each with its own slot. Queue calls build a request and add it, and Cancel withdraws
 * one. Stop closes the queue and joins the threads. m_lock guards only the pool's members: each
 * caller copies the queue or the slots out under it and then works without it, so a wait in the
 * queue never holds up the pool.
 */
#include "server/photos/photo_worker_pool.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>

#include "foundation/thread.h"
#include "server/photos/photo_replies.h"

namespace {

uint32_t PreviewJob(WorkerSlot* slot, QZRpcConnection* connection, PhotoRequest* request, QZRefPtr<QZValue>* result) {
    return ProducePreview(slot, connection, *static_cast<PreviewRequest*>(request), result);
}

uint32_t DataJob(WorkerSlot* slot, QZRpcConnection* connection, PhotoRequest* request, QZRefPtr<QZValue>* result) {
    return RunDataRequest(slot, connection, *static_cast<DataRequest*>(request), result);
}

int32_t DataWorkerCount() {
    // Worked out once per process: the cached processor count, held between kPhotoMinDataWorkers
    // and kPhotoMaxDataWorkers. A count above the maximum gives the maximum.
    static const int32_t count =
        std::clamp(QZGetCachedProcessorCount(), kPhotoMinDataWorkers, kPhotoMaxDataWorkers);
    return count;
}

}  // namespace

PhotoWorkerPool::~PhotoWorkerPool() { Stop(); }

bool PhotoWorkerPool::SetConnection(QZRpcConnection* connection) {
    std::lock_guard<std::mutex> hold(m_lock);
    // The connection takes effect only at the next start, since the queue is made with the
    // connection the pool holds at that time.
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
        // A pool that has started once refuses a second start.
        if (m_queue) return false;
        // A job set with SetJob replaces the one of the kind.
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
                // The name depends on whether the job is DataJob, so a job from SetJob gets the
                // preview name.
                worker->SetName(job == DataJob ? u"photo data worker" : u"photo preview worker");
                ok = worker->Start();
                // A worker that did not start is taken out of the list, so Stop does not wait on
                // it. Its slot stays until Stop.
                if (!ok) m_workers.Remove(worker);
            }
        }
    }
    // Stop takes m_lock itself, so it runs after the lock is released. It also clears m_queue,
    // which lets a later start try again.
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
    // Add may wait for room, so it runs without the pool lock.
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
    // The request may already be answered and waiting to be sent. Its queued reply packet is
    // dropped from the connection instead.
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
        // With the queue moved out, later queue calls return false and the counts return 0.
        queue = std::move(m_queue);
        m_connection.Reset();
    }
    for (int32_t i = 0; i < workers.Count(); ++i) {
        workers[i]->RequestStop();
        workers[i]->Halt();
    }
    // Each worker was told to halt first. Close then wakes every waiter, and workers blocked in
    // Take see the queue closed.
    if (queue) queue->Close(workers.Count());
    bool ok = true;
    // Every worker is stopped even after one fails, and false reports any failure.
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

int32_t PhotoWorkerPool::GetHeldCallerCount() {
    QZRefPtr<PhotoWorkQueue> queue;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        queue = m_queue;
    }
    return queue ? queue->GetHeldCallerCount() : 0;
}

int32_t PhotoWorkerPool::GetWorkerCount() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_workers.Count();
}
