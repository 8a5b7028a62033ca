// Input over a handshake's socket, at either end of the link: the phone's session on this computer
// and this PC's own connection to another server both read the other side's messages through it.
#pragma once

#include <cstdint>

#include "net/socket.h"
#include "net/socket_streams.h"

// While a deadline is set every read waits for data only until then and fails after it; without
// one it is the plain blocking stream the RPC loop reads.
class LinkInputStream : public QZSocketInputStream {
public:
    explicit LinkInputStream(QZSocket socket) : QZSocketInputStream(socket) {}

    // Reads fail from this time on (QZGetElapsedMs clock).
    void SetDeadline(int64_t atMs) { m_deadlineMs = atMs; }
    void ClearDeadline() { m_deadlineMs = -1; }

    // With a deadline: all n bytes before it, else -1 with the bytes zeroed and status -1. The
    // fixed-size reads of the base come through here.
    int32_t Read(void* buffer, int32_t n) override;
    bool ReadByte(uint8_t* out) override;

private:
    int64_t m_deadlineMs = -1;
};
