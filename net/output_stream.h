// The engine's output interface. A stream keeps the first error it meets and refuses every write
// after it; the count says how many bytes went out (see each stream for when a byte counts).
#pragma once

#include <cstdint>

#include "foundation/refcount.h"

// Recorded by a stream that has no socket to write to.
constexpr int32_t kQZStreamNoSocket = -1001;

class QZOutputStream : public QZMTRefClass {
public:
    ~QZOutputStream() override = default;

    // The recorded error, 0 when none.
    virtual int32_t GetError() const { return m_status; }
    // Records the code unless an error is already recorded.
    virtual void SetError(int32_t code) {
        if (m_status == 0) m_status = code;
    }
    // Sets the count of bytes written to 0; true.
    virtual bool ResetCount() = 0;
    // Returns once everything written so far has left or can no longer leave; whether it
    // reached the peer is told by GetError.
    virtual bool FlushAndWait() = 0;
    virtual bool Close() = 0;
    // Takes no more writes, as Close, but a stream over a socket leaves the socket open for its
    // owner (a handshake's output let go before the same socket carries the next protocol).
    virtual bool CloseKeepingSocket() { return Close(); }
    virtual bool Write(const void* data, int32_t length) = 0;
    virtual int64_t GetCount() const = 0;

    // Fixed-size values, little-endian; an id's 16 bytes in their stored order.
    bool WriteByte(uint8_t value) { return Write(&value, 1); }
    bool WriteUInt16(uint16_t value);
    bool WriteUInt32(uint32_t value);
    bool WriteUInt64(uint64_t value);
    bool Write16Bytes(const void* id) { return Write(id, 16); }

protected:
    int32_t m_status = 0;
};
