// The output side of an RPC connection. Callers on any thread queue encoded messages; one sender
// thread puts them on the socket, packing small ones together into sends of up to 6144 bytes and
// cutting those over 51200 bytes into fragment messages. A small message that finds the queue
// empty and the socket ready is sent by the caller at once, which spares waking the thread; the
// messages other callers queue while it sends go out from that caller too, gathered into one
// send. A queued message can be withdrawn by its call id until its bytes are committed to a send.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/byte_buffer.h"
#include "foundation/refcount.h"
#include "foundation/thread.h"
#include "net/socket.h"

// Small packets are gathered into one send buffer of this size; a packet of this size or more
// goes out alone.
constexpr int32_t kQZPacketSendBuffer = 6144;

// How many gathered sends a caller that holds the send makes for the others before it leaves what
// is still queued to the thread: a caller is held up only briefly for other callers' messages.
constexpr int32_t kQZCallerSendRounds = 4;

// What may wait in the queue for a peer that takes its bytes slowly; a peer that stops reading
// altogether must not make the queue grow without end. A message bigger than this still goes out
// when nothing else waits. A caller whose message does not fit waits for room while the peer
// takes bytes, so a peer is judged by what it reads, never by how fast callers queue or how soon
// the sender thread gets to run.
constexpr int32_t kQZMaxQueuedSendBytes = 64 * 1024 * 1024;
// How long the queue may be full with the peer taking nothing before it is given up on: a peer
// that reads at all frees room well within this; one that stopped would hold the caller for ever.
constexpr int32_t kQZSendStallTimeoutMs = 10000;
// One send call: the bytes the socket took, or negative on failure. The default is one
// QZSocketSend; tests put a recorder in its place.
using QZPacketSendFn = int32_t (*)(void* context, QZSocket socket, const void* data, int32_t length);

// One encoded message waiting to be sent: size, call id and the bytes, in one block.
class QZPacket : public QZMTRefClass {
public:
    // Null when memory runs out. Create copies the bytes; Adopt takes the buffer's block over
    // (the buffer is left empty) instead of copying a large block once more.
    static QZPacket* Create(uint32_t callId, const void* bytes, int32_t length);
    static QZPacket* Adopt(uint32_t callId, QZByteBuffer* buffer);
    static void operator delete(void* p) noexcept { QZFreeMemory(p); }

    int32_t GetSize() const { return m_size; }
    uint32_t GetCallId() const { return m_callId; }
    const uint8_t* GetBytes() const { return m_bytes; }

    QZPacket* next = nullptr;  // queue link, under the queue's lock

private:
    QZPacket(uint32_t callId, int32_t size) : m_size(size), m_callId(callId) {}

    int32_t m_size;
    uint32_t m_callId;
    const uint8_t* m_bytes = nullptr;  // right after the packet, or the adopted block
    QZByteBuffer m_adopted;
};

// The state the sender and its thread share.
class QZPacketQueue : public QZMTRefClass {
public:
    explicit QZPacketQueue(QZSocket socket) : m_socket(socket) {}
    ~QZPacketQueue() override { Clear(); }

    // Appends; wakes the thread when the queue was empty and no caller holds the send.
    void Append(QZPacket* packet);
    // Sends a small block on the calling thread when nothing is queued or being sent and the
    // socket takes it without waiting, then what other callers queued meanwhile (small packets,
    // a few gathered sends at most); what the socket leaves over is queued in front for the
    // thread. False when the block was not touched (the caller queues it as usual); true when it
    // went out, was queued in part, or a send failed (the error is then recorded).
    bool SendNow(uint32_t callId, const void* bytes, int32_t length);
    // Removes the first queued packet of the call id, or withdraws the one in hand that has it.
    bool Drop(uint32_t callId);
    // Drops every queued packet.
    void Clear();
    // The stop marker goes in front of everything; the thread wakes.
    void PushStopMarker();
    // The thread is done with what it took (sent, failed or dropped).
    void EndSend();
    // Waits until no caller is sending (SendNow).
    void WaitForCallerSend();
    // Waits up to ms until nothing is queued or being sent, or a stop was asked for; true when
    // nothing is.
    bool WaitUntilSent(uint32_t ms);
    // Waits until length more bytes fit under kQZMaxQueuedSendBytes (or nothing is queued); false
    // when the peer took nothing for stallMs meanwhile, or on a stop.
    bool WaitForRoom(int32_t length, int32_t stallMs);

    // Waits for a packet; null for the stop marker. A packet smaller than the send buffer is
    // copied to buffer + *fill at once (it can no longer be withdrawn), a larger one is put in hand.
    QZRefPtr<QZPacket> TakeFirst(uint8_t* buffer, int32_t* fill);
    // Copies the next packet behind the others when it fits; 1 when one was copied, 0 when none
    // is queued or it does not fit, -1 for the stop marker.
    int32_t TakeIfFits(uint8_t* buffer, int32_t* fill);
    // True while the packet in hand has not been withdrawn.
    bool IsInHandLive();
    void ClearInHand();

    // One whole send; false on failure, with the error recorded.
    bool Write(const void* data, int32_t length);
    // The peer took bytes (or work begins after a pause): the stall clock starts again.
    void NoteProgress();
    void SetSocket(QZSocket socket);
    // The peer takes nothing any more: records the error (unless one is recorded) so that nothing
    // more is queued, and shuts the socket down, which makes a send that waits on the peer return
    // and the connection's read end.
    void Abandon(int32_t error);
    int32_t GetLastError();
    void SetSendHook(QZPacketSendFn fn, void* context);
    bool IsStopRequested() const { return m_stop.load() != 0; }

    int32_t GetQueuedBytes();
    int32_t GetSentBytes();

private:
    enum CallerSent { kAllSent, kPartSent, kSendFailed };
    // One send without waiting on the peer, by a caller that holds the send: a rest is queued in
    // front (under the call id while nothing of it went); a failure is recorded.
    CallerSent CallerSend(QZSocket socket, uint32_t callId, const uint8_t* bytes, int32_t length);
    QZPacket* PopHead();
    // Under the lock: the first packet, copied to buffer at *fill, when it fits the send buffer
    // beside what is there (the caller releases it); null otherwise.
    QZPacket* PopIntoSend(uint8_t* buffer, int32_t* fill);
    // Wakes the thread for what is queued, else whoever waits for everything to be sent.
    void WakeAfterSend(bool queued);

    // Socket, send hook and last error.
    std::mutex m_socketLock;
    QZSocket m_socket;
    int32_t m_lastError = 0;
    QZPacketSendFn m_send = nullptr;
    void* m_sendContext = nullptr;

    // The packets and everything about the one in hand. Standard condition variables: they wake
    // without a lock of their own that the woken thread would block on at once.
    std::mutex m_lock;
    std::condition_variable m_cond;
    QZPacket* m_head = nullptr;
    QZPacket* m_tail = nullptr;
    bool m_stopMarker = false;
    // The thread holds packets it took and has not finished with, or a caller sends.
    bool m_sending = false;
    bool m_callerSending = false;  // the one sending is a caller (SendNow)
    std::condition_variable m_sentCond;  // nothing queued or being sent any more
    std::atomic<uint8_t> m_stop{0};
    uint32_t m_inHandCallId = 0;
    bool m_inHandLive = false;
    int32_t m_queuedBytes = 0;
    int32_t m_sentBytes = 0;
    // Callers waiting in WaitForRoom; woken when bytes leave the queue (taken to send, dropped,
    // cleared), when a send ends and on a stop.
    std::condition_variable m_roomCond;
    // QZGetElapsedMs when the peer last took bytes, or when work began after a pause.
    std::atomic<int64_t> m_progressAt{0};
};

class QZPacketSenderThread;

class QZPacketSender : public QZMTRefClass {
public:
    explicit QZPacketSender(QZSocket socket);
    ~QZPacketSender() override;

    // True when the thread runs (already or now).
    bool Start();
    // Copies the bytes into a packet and queues it; false when the thread does not run or a send
    // has failed; true without queuing for an empty block. A packet that would take the queue past
    // kQZMaxQueuedSendBytes gives up on the peer (QZPacketQueue::Abandon) and is refused. A small
    // packet is sent by the caller when it can be at once, unless toThread leaves it to the thread
    // (a caller with more work waiting).
    bool Enqueue(uint32_t callId, const void* bytes, int32_t length, bool toThread = false);
    // The same for a block the caller is done with: a packet left to the thread takes the block
    // over (leaving it empty) instead of a copy of it.
    bool EnqueueBlock(uint32_t callId, QZByteBuffer* block, bool toThread = false);
    // Withdraws a packet that is queued, or stops the fragments of one being fragmented.
    bool DropPacket(uint32_t callId);
    // Waits, at most the thread's stop time-out, until every packet queued so far has gone out;
    // true when all did (false too when a send failed or the sender is stopping).
    bool Flush();
    // Drops what is unsent and stops the thread; the result of the thread's stop. Not restartable.
    bool Stop();

    // Before Start: every send goes through fn instead of the socket.
    void SetSendHook(QZPacketSendFn fn, void* context);
    // How long a full queue waits on a peer that takes nothing (kQZSendStallTimeoutMs unless set).
    void SetStallTimeout(int32_t ms) { m_stallTimeoutMs.store(ms > 0 ? ms : kQZSendStallTimeoutMs); }
    // The system error of the first failed send, 0 while none failed.
    int32_t GetLastSendError();
    // Bytes queued and not yet committed to a send; 0 once stopped.
    int32_t GetQueuedBytes();

private:
    bool Queue(uint32_t callId, const void* bytes, int32_t length, bool toThread, QZByteBuffer* block);

    std::mutex m_lock;
    QZRefPtr<QZPacketSenderThread> m_thread;
    QZRefPtr<QZPacketQueue> m_queue;
    bool m_stopped = false;
    std::atomic<int32_t> m_stallTimeoutMs{kQZSendStallTimeoutMs};
};
