/*
 * Runs one pool thread. In each turn it waits for send room, takes a request, runs the pool's job
 * on it without the queue lock, and then sends a reply or error under the request's call id. Halt
 * and the queue's close end the loop, and the thread drains the queue on its way out.
 */
#include "server/photos/photo_worker.h"

#include "foundation/spin_lock.h"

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
        // A worker told to stop leaves without sending, so the finished request's answer is lost.
        if (stop) break;
        // A request withdrawn while it ran gets no reply.
        if (!wanted || !connection) continue;
        if (code == 0)
            connection->SendReply(request->GetCallId(), result.Get(), 0);
        else
            connection->SendErrorReply(request->GetCallId(), code);
    }
    // Only a leaving worker gets here, and it drops whatever is still queued.
    m_queue->Drain(m_slot.Get());
    return 0;
}

void PhotoWorker::OnStop() { Halt(); }

// Clearing current makes the running request unwanted. The stop flag is then seen by Take, Finish
// or WaitForSendRoom.
void PhotoWorker::Halt() {
    {
        QZSpinLockHolder spin(m_slot->lock);
        m_slot->current.Reset();
        m_slot->stop = true;
    }
    m_queue->Wake();
}
