#include "net/packet_sender.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "foundation/clock.h"
#include "net/message.h"
#include "net/rpc_message.h"

// ---- Packets ----

QZPacket* QZPacket::Create(uint32_t callId, const void* bytes, int32_t length) {
    if (length < 0) return nullptr;
    void* block = QZMemAlloc(sizeof(QZPacket) + size_t(length));
    if (!block) return nullptr;
    auto* packet = ::new (block) QZPacket(callId, length);
    packet->m_bytes = reinterpret_cast<const uint8_t*>(packet + 1);
    if (length > 0) std::memcpy(packet + 1, bytes, size_t(length));
    return packet;
}

QZPacket* QZPacket::Adopt(uint32_t callId, QZByteBuffer* buffer) {
    void* block = QZMemAlloc(sizeof(QZPacket));
    if (!block) return nullptr;
    auto* packet = ::new (block) QZPacket(callId, buffer->GetSize());
    packet->m_adopted.MoveFrom(*buffer);
    packet->m_bytes = packet->m_adopted.GetData();
    return packet;
}

// ---- Queue ----

namespace {
int32_t SocketSend(void*, QZSocket socket, const void* data, int32_t length) {
    return QZSocketSend(socket, data, length, 0);
}
}  // namespace

void QZPacketQueue::Append(QZPacket* packet) {
    packet->AddRef();
    bool wake;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        wake = m_head == nullptr && !m_callerSending;
        // Work after a pause: the peer is judged from now on, not from its last read.
        if (m_head == nullptr && !m_sending) m_progressAt.store(QZGetElapsedMs());
        packet->next = nullptr;
        if (m_tail)
            m_tail->next = packet;
        else
            m_head = packet;
        m_tail = packet;
        m_queuedBytes += packet->GetSize();
    }
    // Woken after the lock is let go, so the sender thread does not block on it at once. A caller
    // that holds the send takes the packet along, or wakes the thread when it leaves it.
    if (wake) m_cond.notify_one();
}

bool QZPacketQueue::SendNow(uint32_t callId, const void* bytes, int32_t length) {
    QZSocket socket;
    {
        std::unique_lock<std::mutex> hold(m_socketLock);
        // A send hook stands in for the thread's sends only.
        if (m_send || m_socket == kQZNoSocket || m_lastError != 0) return false;
        socket = m_socket;
    }
    {
        std::unique_lock<std::mutex> hold(m_lock);
        if (m_stopMarker || m_head || m_sending) return false;
        m_sending = true;
        m_callerSending = true;
    }
    CallerSent outcome = CallerSend(socket, callId, static_cast<const uint8_t*>(bytes), length);
    // Callers that came meanwhile queued their frames without waking the thread: they go out from
    // here, gathered into one send, as long as the socket takes them whole.
    for (int32_t round = 0; outcome == kAllSent && round < kQZCallerSendRounds; ++round) {
        uint8_t buffer[kQZPacketSendBuffer];
        int32_t fill = 0, taken = 0;
        uint32_t firstId = 0;
        QZPacket* done = nullptr;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            if (m_stopMarker) break;
            while (QZPacket* p = PopIntoSend(buffer, &fill)) {
                if (taken++ == 0) firstId = p->GetCallId();
                p->next = done;
                done = p;
            }
            // PopHead counted them as sent; the send below counts what really went.
            m_sentBytes -= fill;
        }
        while (done) {
            QZPacket* next = done->next;
            done->Release();
            done = next;
        }
        if (fill == 0) break;
        // Taken into the send, the frames are committed; a lone one that did not go at all may
        // still be withdrawn.
        outcome = CallerSend(socket, taken == 1 ? firstId : 0, buffer, fill);
    }
    if (outcome == kSendFailed) Clear();
    EndSend();
    return true;
}

QZPacketQueue::CallerSent QZPacketQueue::CallerSend(QZSocket socket, uint32_t callId, const uint8_t* bytes,
                                                    int32_t length) {
    // Never waits on the peer: a caller must not hang on a peer that stopped reading.
    int32_t sent = QZSocketSend(socket, bytes, length, MSG_DONTWAIT);
    int32_t error = sent < 0 ? QZSocketLastError() : 0;
    // A full socket is no failure: the whole packet goes to the thread.
    if (sent < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
        sent = 0;
        error = 0;
    }
    QZPacket* rest = nullptr;
    if (sent >= 0 && sent < length) {
        // Bytes already on the wire commit the rest: it can no longer be withdrawn.
        rest = QZPacket::Create(sent > 0 ? 0 : callId, bytes + sent, length - sent);
        if (!rest) error = ENOMEM;
    } else if (sent < 0 && error == 0) {
        error = EPIPE;
    }
    if (error != 0) {
        if (!IsStopRequested()) {
            std::unique_lock<std::mutex> hold(m_socketLock);
            if (m_lastError == 0) m_lastError = error;
        }
        return kSendFailed;
    }
    if (sent > 0) NoteProgress();
    std::unique_lock<std::mutex> hold(m_lock);
    m_sentBytes += sent;
    if (!rest) return kAllSent;
    // In front of whatever was queued meanwhile; the thread sends it once this caller is done.
    rest->AddRef();
    rest->next = m_head;
    m_head = rest;
    if (!m_tail) m_tail = rest;
    m_queuedBytes += rest->GetSize();
    return kPartSent;
}

QZPacket* QZPacketQueue::PopHead() {
    QZPacket* p = m_head;
    if (!p) return nullptr;
    m_head = p->next;
    if (!m_head) m_tail = nullptr;
    p->next = nullptr;
    m_queuedBytes -= p->GetSize();
    m_sentBytes += p->GetSize();
    m_roomCond.notify_all();
    return p;
}

QZPacket* QZPacketQueue::PopIntoSend(uint8_t* buffer, int32_t* fill) {
    if (!m_head || m_head->GetSize() > kQZPacketSendBuffer - *fill) return nullptr;
    QZPacket* p = PopHead();
    std::memcpy(buffer + *fill, p->GetBytes(), size_t(p->GetSize()));
    *fill += p->GetSize();
    return p;
}

bool QZPacketQueue::Drop(uint32_t callId) {
    QZPacket* found = nullptr;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        QZPacket* before = nullptr;
        for (QZPacket* p = m_head; p; before = p, p = p->next) {
            if (p->GetCallId() != callId) continue;
            (before ? before->next : m_head) = p->next;
            if (m_tail == p) m_tail = before;
            m_queuedBytes -= p->GetSize();
            m_roomCond.notify_all();
            found = p;
            break;
        }
        if (!found) {
            if (!m_inHandLive || m_inHandCallId != callId) return false;
            m_inHandLive = false;
            m_inHandCallId = 0;
            return true;
        }
    }
    found->Release();
    return true;
}

void QZPacketQueue::Clear() {
    QZPacket* list;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        list = m_head;
        m_head = m_tail = nullptr;
        m_queuedBytes = 0;
        if (!m_sending) m_sentCond.notify_all();
        m_roomCond.notify_all();
    }
    while (list) {
        QZPacket* next = list->next;
        list->Release();
        list = next;
    }
}

void QZPacketQueue::PushStopMarker() {
    m_stop.store(1);
    std::unique_lock<std::mutex> hold(m_lock);
    m_stopMarker = true;
    m_cond.notify_all();
    m_sentCond.notify_all();
    m_roomCond.notify_all();
}

void QZPacketQueue::EndSend() {
    bool queued;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_sending = false;
        m_callerSending = false;
        queued = m_head != nullptr;
        m_roomCond.notify_all();
    }
    // The thread may have been woken for packets queued behind a caller's send, and gone back
    // to waiting.
    WakeAfterSend(queued);
}

void QZPacketQueue::WakeAfterSend(bool queued) {
    // Without the lock, which the woken thread would otherwise block on at once.
    if (queued)
        m_cond.notify_one();
    else
        m_sentCond.notify_all();
}

void QZPacketQueue::WaitForCallerSend() {
    std::unique_lock<std::mutex> hold(m_lock);
    // Such a send never waits on the peer, so this is short; it is looked at again now and then
    // because its end may wake the thread rather than this waiter.
    while (m_callerSending) m_sentCond.wait_for(hold, std::chrono::milliseconds(1));
}

bool QZPacketQueue::WaitUntilSent(uint32_t ms) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_sentCond.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_stopMarker || (!m_head && !m_sending); });
    return !m_head && !m_sending;
}

bool QZPacketQueue::WaitForRoom(int32_t length, int32_t stallMs) {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        if (m_stopMarker) return false;
        if (m_queuedBytes == 0 || int64_t(m_queuedBytes) + length <= kQZMaxQueuedSendBytes) return true;
        int64_t left = m_progressAt.load() + stallMs - QZGetElapsedMs();
        if (left <= 0) return false;
        m_roomCond.wait_for(hold, std::chrono::milliseconds(left));
    }
}

void QZPacketQueue::NoteProgress() {
    // No wake: a waiter reads the clock again when its wait ends, and room is told where bytes
    // leave the queue.
    m_progressAt.store(QZGetElapsedMs());
}

QZRefPtr<QZPacket> QZPacketQueue::TakeFirst(uint8_t* buffer, int32_t* fill) {
    std::unique_lock<std::mutex> hold(m_lock);
    while (!m_stopMarker && (!m_head || m_sending)) m_cond.wait(hold);
    if (m_stopMarker) return nullptr;
    QZRefPtr<QZPacket> packet;
    packet = PopHead();
    packet->Release();  // the queue's reference moves to the holder
    m_sending = true;
    if (packet->GetSize() < kQZPacketSendBuffer) {
        std::memcpy(buffer + *fill, packet->GetBytes(), size_t(packet->GetSize()));
        *fill += packet->GetSize();
    } else {
        m_inHandCallId = packet->GetCallId();
        m_inHandLive = true;
    }
    return packet;
}

int32_t QZPacketQueue::TakeIfFits(uint8_t* buffer, int32_t* fill) {
    QZPacket* p;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        if (m_stopMarker) return -1;
        p = PopIntoSend(buffer, fill);
        if (!p) return 0;
    }
    p->Release();
    return 1;
}

bool QZPacketQueue::IsInHandLive() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_inHandLive;
}

void QZPacketQueue::ClearInHand() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_inHandLive = false;
    m_inHandCallId = 0;
}

bool QZPacketQueue::Write(const void* data, int32_t length) {
    QZSocket socket;
    QZPacketSendFn send;
    void* context;
    {
        std::unique_lock<std::mutex> hold(m_socketLock);
        socket = m_socket;
        send = m_send ? m_send : SocketSend;
        context = m_sendContext;
    }
    int32_t sent = socket == kQZNoSocket ? -1 : send(context, socket, data, length);
    if (sent > 0) NoteProgress();
    if (sent == length) return true;
    // A partial send is not continued: the peer would see a cut message either way.
    int32_t error = sent < 0 ? QZSocketLastError() : 0;
    if (error == 0) error = EPIPE;
    if (!IsStopRequested()) {
        std::unique_lock<std::mutex> hold(m_socketLock);
        if (m_lastError == 0) m_lastError = error;
    }
    return false;
}

void QZPacketQueue::Abandon(int32_t error) {
    std::unique_lock<std::mutex> hold(m_socketLock);
    if (m_lastError == 0) m_lastError = error;
    // With a send hook in place the socket is not the one sent on.
    if (!m_send) QZSocketShutdownGracefully(m_socket);
}

void QZPacketQueue::SetSocket(QZSocket socket) {
    std::unique_lock<std::mutex> hold(m_socketLock);
    m_socket = socket;
}

int32_t QZPacketQueue::GetLastError() {
    std::unique_lock<std::mutex> hold(m_socketLock);
    return m_lastError;
}

void QZPacketQueue::SetSendHook(QZPacketSendFn fn, void* context) {
    std::unique_lock<std::mutex> hold(m_socketLock);
    m_send = fn;
    m_sendContext = context;
}

int32_t QZPacketQueue::GetQueuedBytes() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_queuedBytes;
}

int32_t QZPacketQueue::GetSentBytes() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_sentBytes;
}

// ---- Sender thread ----

class QZPacketSenderThread : public QZThread {
public:
    explicit QZPacketSenderThread(QZPacketQueue* queue) : m_queue(queue) {}

protected:
    uint32_t Run() override;
    void OnStop() override { m_queue->PushStopMarker(); }

private:
    // One packet of the send buffer's size or more: whole up to the fragment size, else as
    // fragments until it is withdrawn.
    bool SendAlone(const QZPacket* packet);

    QZRefPtr<QZPacketQueue> m_queue;
};

uint32_t QZPacketSenderThread::Run() {
    auto* buffer = static_cast<uint8_t*>(QZMemAlloc(kQZPacketSendBuffer));
    if (!buffer) return 1;
    for (;;) {
        int32_t fill = 0;
        QZRefPtr<QZPacket> packet = m_queue->TakeFirst(buffer, &fill);
        if (!packet) break;
        bool ok;
        if (fill > 0) {
            int32_t more;
            while ((more = m_queue->TakeIfFits(buffer, &fill)) > 0) {
            }
            if (more < 0) break;  // stopping: what was gathered is dropped with the rest
            ok = m_queue->Write(buffer, fill);
        } else {
            ok = SendAlone(packet.Get());
            m_queue->ClearInHand();
        }
        if (!ok) m_queue->Clear();
        m_queue->EndSend();
        if (!ok) break;
    }
    m_queue->EndSend();
    QZFreeMemory(buffer);
    return 0;
}

bool QZPacketSenderThread::SendAlone(const QZPacket* packet) {
    int32_t size = packet->GetSize();
    if (size <= kQZRpcFragmentSize) return m_queue->Write(packet->GetBytes(), size);
    QZByteBuffer encoded;
    for (int32_t offset = 0; offset < size; offset += kQZRpcFragmentSize) {
        if (offset > 0 && !m_queue->IsInHandLive()) return true;  // withdrawn: the rest stays home
        int32_t piece = size - offset < kQZRpcFragmentSize ? size - offset : kQZRpcFragmentSize;
        QZRefPtr<QZMessage> fragment =
            QZMessage::CreateFragment(packet->GetCallId(), uint32_t(size), offset == 0, packet->GetBytes() + offset, piece);
        if (!fragment || !fragment->Encode(kQZRpcFragmentCompression, &encoded)) return false;
        if (!m_queue->Write(encoded.GetData(), encoded.GetSize())) return false;
    }
    return true;
}

// ---- Sender ----

QZPacketSender::QZPacketSender(QZSocket socket) : m_queue(new QZPacketQueue(socket)) {}

QZPacketSender::~QZPacketSender() { Stop(); }

bool QZPacketSender::Start() {
    std::unique_lock<std::mutex> hold(m_lock);
    if (m_thread) return true;
    if (m_stopped || !m_queue) return false;
    QZRefPtr<QZPacketSenderThread> thread(new QZPacketSenderThread(m_queue.Get()));
    if (!thread->Start(this)) return false;
    m_thread = thread;
    return true;
}

bool QZPacketSender::Enqueue(uint32_t callId, const void* bytes, int32_t length, bool toThread) {
    return Queue(callId, bytes, length, toThread, nullptr);
}

bool QZPacketSender::EnqueueBlock(uint32_t callId, QZByteBuffer* block, bool toThread) {
    return Queue(callId, block->GetData(), block->GetSize(), toThread, block);
}

bool QZPacketSender::Queue(uint32_t callId, const void* bytes, int32_t length, bool toThread, QZByteBuffer* block) {
    QZRefPtr<QZPacketQueue> queue;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        if (!m_thread || !m_thread->IsRunning()) return false;
        queue = m_queue;
    }
    // Without the sender's lock, so that callers on several threads do not queue up behind one
    // another's send; the queue orders them, and Stop waits for a caller's send in progress.
    if (queue->GetLastError() != 0) return false;
    if (length < 1) return true;
    // No room: wait while the peer reads; one that reads nothing for the stall time is given up.
    if (!queue->WaitForRoom(length, m_stallTimeoutMs.load())) {
        if (!queue->IsStopRequested()) queue->Abandon(ENOBUFS);
        return false;
    }
    if (!toThread && length < kQZPacketSendBuffer && queue->SendNow(callId, bytes, length)) return queue->GetLastError() == 0;
    QZPacket* packet = block ? QZPacket::Adopt(callId, block) : QZPacket::Create(callId, bytes, length);
    if (!packet) return false;
    QZRefPtr<QZPacket> hold(packet);
    queue->Append(packet);
    return true;
}

int32_t QZPacketSender::GetQueuedBytes() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_queue && !m_stopped ? m_queue->GetQueuedBytes() : 0;
}

bool QZPacketSender::DropPacket(uint32_t callId) {
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_thread || !m_thread->IsRunning() || m_queue->GetLastError() != 0) return false;
    return m_queue->Drop(callId);
}

bool QZPacketSender::Flush() {
    QZRefPtr<QZPacketQueue> queue;
    uint32_t timeoutMs;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        if (!m_thread) return !m_queue || m_queue->GetQueuedBytes() == 0;
        queue = m_queue;
        timeoutMs = m_thread->GetStopTimeout();
    }
    // Without the sender's lock: replies may still be queued meanwhile.
    return queue->WaitUntilSent(timeoutMs) && queue->GetLastError() == 0;
}

bool QZPacketSender::Stop() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_stopped = true;
    if (!m_thread) return true;
    m_queue->Clear();
    bool stopped = m_thread->Stop();
    // No caller sends once the marker is in (also when the thread had ended by itself), and
    // one already sending finishes before the socket is let go.
    m_queue->PushStopMarker();
    m_queue->WaitForCallerSend();
    m_queue->SetSocket(kQZNoSocket);
    m_queue->Clear();
    m_thread.Reset();
    m_queue.Reset();
    return stopped;
}

void QZPacketSender::SetSendHook(QZPacketSendFn fn, void* context) {
    std::unique_lock<std::mutex> hold(m_lock);
    if (m_queue) m_queue->SetSendHook(fn, context);
}

int32_t QZPacketSender::GetLastSendError() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_queue ? m_queue->GetLastError() : 0;
}
