/*
 * Gives handshake reads a deadline: Read either collects all n bytes before it or fails with the
 * buffer zeroed and status -1, so a partial message is never handed on.
 */
#include "server/link/link_input_stream.h"

#include <cstring>

#include "foundation/clock.h"

int32_t LinkInputStream::Read(void* buffer, int32_t n) {
    if (m_deadlineMs < 0) return QZSocketInputStream::Read(buffer, n);
    if (n < 1) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t total = 0;
    while (total < n) {
        int64_t left = m_deadlineMs - QZGetElapsedMs();
        if (left <= 0 || QZSocketWaitReadable(GetSocket(), int32_t(left > INT32_MAX ? INT32_MAX : left)) != 1) break;
        // Each pass runs the base read with fullReadMode off, so the deadline loop does the
        // waiting; the caller's mode is put back after.
        bool saved = fullReadMode;
        fullReadMode = false;
        int32_t got = QZSocketInputStream::Read(out + total, n - total);
        fullReadMode = saved;
        if (got < 1) break;
        total += got;
    }
    if (total == n) return n;
    std::memset(buffer, 0, size_t(n));
    m_status = -1;
    return -1;
}

bool LinkInputStream::ReadByte(uint8_t* out) { return Read(out, 1) == 1; }
