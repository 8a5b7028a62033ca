// Byte streams over a connected socket. Reading is a QZStream; writing is a QZOutputStream that
// either queues every write for a sender thread of its own (QZSocketOutputStream) or sends inside
// each write (QZSocketDirectOutputStream). No stream owns its socket: closing or releasing one
// never closes the socket unless QZSocketOutputStream::Close is asked to.
#pragma once

#include <cstdint>

#include "foundation/streams.h"
#include "foundation/thread.h"
#include "net/output_stream.h"
#include "net/socket.h"

// One receive asks for at most this many bytes.
constexpr int32_t kQZSocketReceiveCap = 1048576;

// Blocking input over a socket. In full-read mode (the default) Read waits for all n bytes; in
// single-receive mode it returns what one receive brought. The fixed-size reads always wait for
// the whole value. A closed peer or a failed receive sets status -1 for good.
class QZSocketInputStream : public QZStream {
public:
    explicit QZSocketInputStream(QZSocket socket) : m_socket(socket) {}
    // Forgets the socket without closing it.
    ~QZSocketInputStream() override = default;

    bool fullReadMode = true;
    // When set, a receive that the socket's own receive time-out ended is made again: the RPC
    // loop waits for the next message with a time-out, but reads each message whole however
    // long its parts take. Off by default, so a time-out set on the socket ends a read.
    bool waitThroughTimeOuts = false;

    // A receive that would have to wait past this point of the QZGetElapsedMs clock fails as
    // a closed peer does; -1 (the default) waits for ever.
    void SetDeadline(int64_t elapsedMs) { m_deadline = elapsedMs; }

    // The socket read from (-1 after Close), for readability waits.
    QZSocket GetSocket() const { return m_socket; }

    // Forgets the socket (it stays open); true.
    bool Close() override;
    int32_t Read(void* buffer, int32_t n) override;
    bool ReadByte(uint8_t* out) override;
    bool ReadUInt16(uint16_t* out) override;
    bool ReadUInt32(uint32_t* out) override;
    bool ReadUInt64(uint64_t* out) override;
    bool ReadUuid(void* out16) override;
    int32_t Skip(int32_t n) override { return SkipBytes32(n); }
    int64_t Skip64(int64_t n) override { return SkipBytes(n); }
    // Bytes received.
    int64_t GetReadCount() const override { return m_received; }
    bool Seek(int32_t) override { return false; }
    bool Seek64(int64_t) override { return false; }
    bool CanSeek() const override { return false; }
    int32_t GetPosition() const override { return -1; }
    int64_t GetPosition64() const override { return -1; }
    int32_t GetSize() const override { return -1; }
    int64_t GetSize64() const override { return -1; }
    char* ReadLine(char* buffer, int32_t max) override { return ReadLineDefault(buffer, max); }

private:
    // Receives until n bytes are in; else zeros, false and status -1.
    bool ReadWhole(void* out, int32_t n);
    // One receive of up to n bytes, made again when the socket's receive time-out ends it.
    int Receive(void* out, int32_t n);
    void Fail(void* buffer, int32_t n);
    // With a deadline: waits until data (or the peer's close) is there; false once it passed.
    bool WaitWithinDeadline();

    QZSocket m_socket;
    int64_t m_received = 0;
    int64_t m_deadline = -1;
};

class QZSocketSendQueue;
class QZSocketSenderThread;

// Output whose writes are queued, each as one block, and put on the wire in order by a sender
// thread. Writes may come from any thread. The count is of bytes the sender has sent. After the
// first failed send every write fails. Owners call Close before they let the stream go.
class QZSocketOutputStream : public QZOutputStream {
public:
    explicit QZSocketOutputStream(QZSocket socket);
    ~QZSocketOutputStream() override;

    // Starts the sender (blocks written before wait for it); true when it runs.
    bool StartSender();
    // Drops every unsent block, stops the sender and, with closeSocket, closes the socket (a
    // sender blocked in a send is woken by a shutdown first). The stream takes no more writes.
    // The result of the stop.
    bool Close(bool closeSocket);
    // Close(true), true whatever the stop gave.
    bool Close() override;
    // Close(false).
    bool CloseKeepingSocket() override { return Close(false); }

    int32_t GetError() const override;
    void SetError(int32_t code) override;
    bool ResetCount() override;
    // Waits until every block written so far was sent (or dropped), the sender ended, or a stop
    // of the sender was requested. True.
    bool FlushAndWait() override;
    bool Write(const void* data, int32_t length) override;
    int64_t GetCount() const override;

private:
    QZRefPtr<QZSocketSendQueue> m_queue;
    QZRefPtr<QZSocketSenderThread> m_sender;
};

// Output that sends the whole of each write before it returns. Used by one thread.
class QZSocketDirectOutputStream : public QZOutputStream {
public:
    explicit QZSocketDirectOutputStream(QZSocket socket) : m_socket(socket) {}
    // Forgets the socket without closing it.
    ~QZSocketDirectOutputStream() override = default;

    bool ResetCount() override {
        m_sent = 0;
        return true;
    }
    bool FlushAndWait() override { return true; }
    // Forgets the socket (it stays open): later writes fail with kQZStreamNoSocket. Closing
    // while keeping the socket is the same.
    bool Close() override {
        m_socket = kQZNoSocket;
        return true;
    }
    bool Write(const void* data, int32_t length) override;
    int64_t GetCount() const override { return m_sent; }

private:
    QZSocket m_socket;
    int64_t m_sent = 0;
};
