/*
 * Implements the socket streams. The input stream receives on the caller's thread, with an
 * optional deadline and an option to wait through receive time-outs. The queued output stream
 * copies each write into a packet on a queue that it shares with a sender thread through a
 * reference-counted QZSocketSendQueue. That thread sends the packets in order and records the
 * bytes sent and the first error under the queue's mutex. Writes are sent only after StartSender;
 * FlushAndWait waits for the pending count to reach zero, and Close drops what is left, stops the
 * thread and closes the socket. The direct output stream sends synchronously on the caller's
 * thread.
 */
#include "net/socket_streams.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "foundation/blocking_queue.h"
#include "foundation/clock.h"
#include "net/packet_sender.h"

namespace {

// FlushAndWait is woken when the queue drains; it also looks again this often.
constexpr uint32_t kFlushPollMs = 30;

// Sends all of the bytes, going on after a partial send (a signal can cut a blocking send
// short); false with errno set on a failure.
bool SendWhole(QZSocket socket, const uint8_t* data, int32_t length) {
    // The loop continues after a partial send: of 10000 bytes, if 6000 go out, the remaining 4000
    // are sent from data + 6000.
    while (length > 0) {
        int sent = QZSocketSend(socket, data, length, 0);
        if (sent <= 0) {
            // A send that moves nothing is treated as a broken pipe, so the loop cannot spin.
            if (sent == 0) errno = EPIPE;
            return false;
        }
        data += sent;
        length -= sent;
    }
    return true;
}

int32_t NegatedLastError() {
    int error = QZSocketLastError();
    // An errno of 0 becomes -EIO, so a failure is never stored as 0, which means "no error".
    return -(error > 0 ? error : EIO);
}

}  // namespace

// What a queued stream and its sender thread share.
class QZSocketSendQueue : public QZMTRefClass {
public:
    explicit QZSocketSendQueue(QZSocket s) : socket(s) {}

    // Guards socket, bytesSent, error, closeOnStop and senderEnded.
    std::mutex lock;
    // Signalled under the lock when nothing is pending any more, when the sender ends and on a
    // stop request.
    std::condition_variable drained;
    QZSocket socket;
    int64_t bytesSent = 0;
    // The first failure only, as a negative errno or a stream code; 0 means none.
    int32_t error = 0;
    bool closeOnStop = false;
    bool senderEnded = false;

    // Each queued write is one packet (call id 0).
    QZBlockingQueue<QZPacket> blocks;
    // Blocks written and neither sent nor dropped yet (end markers are not counted).
    std::atomic<int32_t> pending{0};

    // Drops every queued block; the stream is the only one that calls it.
    void DropQueued() {
        // Null entries are end markers and were never counted, so only real blocks are settled.
        QZRefPtr<QZPacket> block;
        while (blocks.TryPop(block)) {
            if (block) Settle();
        }
    }
    // One pending block was sent or dropped.
    void Settle() {
        // fetch_sub returns the old value, so only the step from 1 to 0 wakes flushers.
        if (pending.fetch_sub(1) == 1) WakeFlush();
    }
    void WakeFlush() {
        // Notifying under the lock closes the gap between a flusher's check of pending and the
        // start of its wait.
        std::lock_guard<std::mutex> hold(lock);
        drained.notify_all();
    }
};

class QZSocketSenderThread : public QZThread {
public:
    explicit QZSocketSenderThread(QZSocketSendQueue* queue) : m_queue(queue) {}

protected:
    uint32_t Run() override {
        for (;;) {
            QZRefPtr<QZPacket> block;
            // Blocks until a block or an end marker arrives.
            m_queue->blocks.Pop(block);
            if (!block) break;  // the end marker of a stop
            QZSocket socket;
            {
                std::lock_guard<std::mutex> hold(m_queue->lock);
                // Read under the lock because Close may set it to -1 concurrently.
                socket = m_queue->socket;
            }
            if (socket == kQZNoSocket) {
                m_queue->Settle();
                break;
            }
            int32_t length = block->GetSize();
            bool sent = SendWhole(socket, block->GetBytes(), length);
            int32_t error = sent ? 0 : NegatedLastError();
            // The packet is released before the lock is taken, so its memory is freed outside the
            // lock.
            block.Reset();
            {
                std::lock_guard<std::mutex> hold(m_queue->lock);
                if (sent) m_queue->bytesSent += length;
                else if (m_queue->error == 0) m_queue->error = error;
            }
            // Counted only now, so a flush that sees nothing pending also sees the bytes sent.
            m_queue->Settle();
            // A failed send ends the thread, and the stored error makes later writes fail at once.
            if (!sent || IsStopRequested()) break;
        }
        // Setting senderEnded and notifying keeps any flusher from waiting on a thread that has
        // ended.
        std::lock_guard<std::mutex> hold(m_queue->lock);
        m_queue->senderEnded = true;
        m_queue->drained.notify_all();
        return 0;
    }

    void OnStop() override {
        std::lock_guard<std::mutex> hold(m_queue->lock);
        // First in line, so the sender ends before anything still queued.
        m_queue->blocks.PushFront(nullptr);
        // When the socket is to be closed, the shutdown also wakes a send blocked on a full socket
        // buffer.
        if (m_queue->closeOnStop) QZSocketShutdownGracefully(m_queue->socket);
        m_queue->drained.notify_all();
    }

private:
    QZRefPtr<QZSocketSendQueue> m_queue;
};

// --- QZSocketInputStream -----------------------------------------------------------------

bool QZSocketInputStream::Close() {
    // Only the descriptor is forgotten; the socket itself is not closed here.
    m_socket = kQZNoSocket;
    return true;
}

void QZSocketInputStream::Fail(void* buffer, int32_t n) {
    // The first status is kept. The whole buffer is zeroed, so a read that got 3 of 8 bytes leaves
    // all 8 at zero.
    if (m_status == 0) m_status = kQZStreamEnd;
    if (buffer && n > 0) std::memset(buffer, 0, static_cast<size_t>(n));
}

bool QZSocketInputStream::WaitWithinDeadline() {
    // A negative deadline means none: the receive then waits only as long as the socket's own
    // time-out allows.
    if (m_deadline < 0) return true;
    int64_t left = m_deadline - QZGetElapsedMs();
    // Once the deadline has passed, the read fails without trying to receive, even when data is
    // waiting.
    if (left <= 0) return false;
    return QZSocketWaitReadable(m_socket, left > INT32_MAX ? INT32_MAX : int32_t(left)) == 1;
}

int QZSocketInputStream::Receive(void* out, int32_t n) {
    for (;;) {
        int got = QZSocketReceive(m_socket, out, n, 0);
        // Without waitThroughTimeOuts, a receive that ran out its SO_RCVTIMEO is returned as a
        // failure; with it, the loop waits until the deadline and tries again.
        if (got >= 0 || !waitThroughTimeOuts) return got;
        // Never on a non-blocking socket, whose receives would come back at once for ever.
        int error = QZSocketLastError();
        if ((error != EAGAIN && error != EWOULDBLOCK) || !QZSocketIsBlocking(m_socket)) return got;
        if (!WaitWithinDeadline()) return -1;
    }
}

int32_t QZSocketInputStream::Read(void* buffer, int32_t n) {
    if (m_socket == kQZNoSocket) {
        Fail(buffer, n);
        return -1;
    }
    // After the closed-socket check, a request for fewer than 1 byte returns 0 and leaves the
    // buffer as it is.
    if (n < 1) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t total = 0;
    do {
        // Each receive asks for at most kQZSocketReceiveCap bytes. With n = 100 and a first
        // receive of 40, fullReadMode loops for the other 60 at out + 40; without it, 40 is
        // returned.
        int32_t want = n - total < kQZSocketReceiveCap ? n - total : kQZSocketReceiveCap;
        int got = WaitWithinDeadline() ? Receive(out + total, want) : -1;
        // A result of 0 (peer closed) is a failure too. m_received keeps counting the bytes
        // already taken from the socket, though the buffer is zeroed.
        if (got < 1) {
            Fail(buffer, n);
            return -1;
        }
        m_received += got;
        total += got;
    } while (fullReadMode && total < n);
    return total;
}

bool QZSocketInputStream::ReadWhole(void* out, int32_t n) {
    // The caller's fullReadMode setting is put back after the read.
    bool saved = fullReadMode;
    fullReadMode = true;
    bool ok = Read(out, n) == n;
    fullReadMode = saved;
    return ok;
}

bool QZSocketInputStream::ReadByte(uint8_t* out) {
    if (m_socket == kQZNoSocket || !WaitWithinDeadline() || Receive(out, 1) != 1) {
        Fail(out, 1);
        return false;
    }
    ++m_received;
    return true;
}

bool QZSocketInputStream::ReadUInt16(uint16_t* out) {
    uint8_t b[2];
    if (!ReadWhole(b, sizeof(b))) {
        *out = 0;
        return false;
    }
    *out = static_cast<uint16_t>(b[0] | b[1] << 8);
    return true;
}

bool QZSocketInputStream::ReadUInt32(uint32_t* out) {
    uint8_t b[4];
    if (!ReadWhole(b, sizeof(b))) {
        *out = 0;
        return false;
    }
    *out = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

bool QZSocketInputStream::ReadUInt64(uint64_t* out) {
    uint32_t low, high;
    // The low word comes first. If the second read fails, the first four bytes are already
    // consumed and *out is 0.
    if (!ReadUInt32(&low) || !ReadUInt32(&high)) {
        *out = 0;
        return false;
    }
    *out = uint64_t(high) << 32 | low;
    return true;
}

// The 16 bytes are stored as read, with no change of byte order.
bool QZSocketInputStream::ReadUuid(void* out16) { return ReadWhole(out16, 16); }

// --- QZSocketOutputStream ----------------------------------------------------------------

QZSocketOutputStream::QZSocketOutputStream(QZSocket socket) : m_queue(new QZSocketSendQueue(socket)) {}

QZSocketOutputStream::~QZSocketOutputStream() = default;

// Repeated calls reuse the running thread. The thread holds its own reference to the queue, so the
// queue lives as long as either side needs it.
bool QZSocketOutputStream::StartSender() {
    if (m_sender) return true;
    QZRefPtr<QZSocketSenderThread> sender = new QZSocketSenderThread(m_queue);
    if (!sender->Start(this)) return false;
    m_sender = sender;
    return true;
}

bool QZSocketOutputStream::Write(const void* data, int32_t length) {
    {
        std::lock_guard<std::mutex> hold(m_queue->lock);
        // A recorded error makes every later write fail without queueing anything.
        if (m_queue->error != 0) return false;
        // Closed: nothing would ever send the block.
        if (m_queue->socket == kQZNoSocket) {
            m_queue->error = kQZStreamNoSocket;
            return false;
        }
    }
    // An empty write succeeds without queueing a block, but only after the error checks.
    if (length <= 0) return true;
    // The bytes are copied, so the caller may reuse its buffer as soon as Write returns.
    QZRefPtr<QZPacket> block = QZPacket::Create(0, data, length);
    if (!block) return false;
    // The count goes up before the push, so the sender cannot settle the block first and let a
    // flush see zero too early.
    m_queue->pending.fetch_add(1);
    // A failed push takes the count back down and wakes any flusher.
    if (!m_queue->blocks.PushBack(block)) {
        m_queue->Settle();
        return false;
    }
    return true;
}

bool QZSocketOutputStream::FlushAndWait() {
    // The result is always true, whether or not the bytes went out; GetError reports failures.
    if (!m_sender) return true;
    std::unique_lock<std::mutex> hold(m_queue->lock);
    // Waiting ends when every block has settled, when the sender has ended or when a stop is
    // requested; the 30 ms limit makes it look again even without a wake-up.
    while (m_queue->pending.load() > 0 && !m_queue->senderEnded && !m_sender->IsStopRequested())
        m_queue->drained.wait_for(hold, std::chrono::milliseconds(kFlushPollMs));
    return true;
}

bool QZSocketOutputStream::Close(bool closeSocket) {
    if (!m_sender) {
        std::lock_guard<std::mutex> hold(m_queue->lock);
        if (closeSocket && m_queue->socket != kQZNoSocket) {
            QZCloseSocket(m_queue->socket);
            m_queue->socket = kQZNoSocket;
        }
        return true;
    }
    {
        std::lock_guard<std::mutex> hold(m_queue->lock);
        // Set before Stop, so OnStop knows whether to shut the socket down.
        m_queue->closeOnStop = closeSocket;
    }
    // Dropping before the stop means unsent blocks are never sent, and flushers see the count
    // reach zero.
    m_queue->DropQueued();
    bool stopped = m_sender->Stop();
    {
        std::lock_guard<std::mutex> hold(m_queue->lock);
        if (closeSocket) QZCloseSocket(m_queue->socket);
        // Set to -1 either way, so later writes fail with kQZStreamNoSocket.
        m_queue->socket = kQZNoSocket;
    }
    m_sender.Reset();
    return stopped;
}

bool QZSocketOutputStream::Close() {
    // The stop result of Close(true) is discarded.
    Close(true);
    return true;
}

int32_t QZSocketOutputStream::GetError() const {
    std::lock_guard<std::mutex> hold(m_queue->lock);
    return m_queue->error;
}

void QZSocketOutputStream::SetError(int32_t code) {
    std::lock_guard<std::mutex> hold(m_queue->lock);
    // Only the first error is kept; later codes are ignored.
    if (m_queue->error == 0) m_queue->error = code;
}

bool QZSocketOutputStream::ResetCount() {
    std::lock_guard<std::mutex> hold(m_queue->lock);
    // Only the byte count is cleared; a stored error stays.
    m_queue->bytesSent = 0;
    return true;
}

int64_t QZSocketOutputStream::GetCount() const {
    std::lock_guard<std::mutex> hold(m_queue->lock);
    return m_queue->bytesSent;
}

// --- QZSocketDirectOutputStream ----------------------------------------------------------

bool QZSocketDirectOutputStream::Write(const void* data, int32_t length) {
    // Once a status is set, every later write fails at once.
    if (m_status != 0) return false;
    if (m_socket == kQZNoSocket) {
        SetError(kQZStreamNoSocket);
        return false;
    }
    if (length > 0) {
        if (!SendWhole(m_socket, static_cast<const uint8_t*>(data), length)) {
            SetError(NegatedLastError());
            return false;
        }
        // Only fully sent writes are counted; a failed write adds nothing, even if part of it went
        // out.
        m_sent += length;
    }
    return true;
}
