/*
 * Implements MovInput, a read buffer over a QZStream that tracks three positions: m_bufferEnd, the
 * file position just past the buffered bytes; m_pos inside the buffer; and m_streamPos, where the
 * stream actually stands. Tell() is m_bufferEnd minus the unread buffered bytes. Typed readers go
 * through Take or ReadU8, which serve from the buffer and otherwise fall back to ReadBytes, which
 * refills or reads large blocks straight into the caller's memory. PlaceStream moves the stream to
 * m_bufferEnd before each read and on seeks that leave the buffer. Short reads zero-fill and set
 * the end flag, and a stream failure sets a sticky m_error.
 */
#include "imaging/mov_input.h"

#include <cstring>
#include <limits>

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Big-endian: the bytes 0x12 0x34 give 0x1234. LoadU64 joins two such 32-bit halves, high half
// first.
uint16_t LoadU16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t LoadU32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t LoadU64(const uint8_t* p) { return (uint64_t(LoadU32(p)) << 32) | LoadU32(p + 4); }

}  // namespace

// A negative totalSize is stored as -1, so later checks only test >= 0. Both positions start where
// the stream already stands (a negative report counts as 0), so Tell() is an absolute stream
// position. Without a stream the seek error is set at once and every read yields zeros.
MovInput::MovInput(QZStream* stream, int64_t totalSize)
    : m_stream(stream), m_totalSize(totalSize < 0 ? -1 : totalSize) {
    if (m_stream) {
        int64_t at = m_stream->GetPosition64();
        m_streamPos = m_bufferEnd = at > 0 ? at : 0;
    } else {
        m_error = kMovErrorSeek;
    }
}

bool MovInput::IsAtEnd() const {
    return m_eof || m_error != 0 || (m_totalSize >= 0 && Tell() >= m_totalSize);
}

// Example: a total of 5000 with the buffer ending at 4096 leaves 904 bytes. With an unknown size,
// reads stop only at the stream's own end.
int64_t MovInput::RestAfterBuffer() const {
    return m_totalSize < 0 ? kInt64Max : m_totalSize - m_bufferEnd;
}

// A stream that cannot seek can only be moved forward by skipping, so a target behind it (distance
// not above 0) fails and sets the sticky error.
bool MovInput::PlaceStream() {
    if (m_streamPos == m_bufferEnd) return true;
    bool ok;
    if (m_stream->CanSeek()) {
        ok = m_stream->Seek64(m_bufferEnd);
    } else {
        int64_t distance = m_bufferEnd - m_streamPos;
        ok = distance > 0 && m_stream->SkipBytes(distance) == distance;
    }
    if (!ok) {
        m_error = kMovErrorSeek;
        return false;
    }
    m_streamPos = m_bufferEnd;
    return true;
}

// The buffer is emptied first, so after a failure Tell() equals m_bufferEnd and no stale bytes are
// served.
bool MovInput::Refill() {
    m_pos = m_end = 0;
    if (m_error) return false;
    int64_t rest = RestAfterBuffer();
    if (rest <= 0 || !PlaceStream()) {
        m_eof = true;
        return false;
    }
    // Never reads past the total size: with 904 bytes left, want is 904 rather than 2048.
    int32_t want = rest < kBufferSize ? int32_t(rest) : kBufferSize;
    int32_t got = m_stream->Read(m_buffer, want);
    if (got <= 0) {
        m_eof = true;
        // A read of 0 bytes is a plain end. Only a negative result records an error: the stream's
        // status when it has one, else kMovErrorEndOfFile.
        if (got < 0) m_error = m_stream->GetStatus() ? m_stream->GetStatus() : kMovErrorEndOfFile;
        return false;
    }
    m_end = got;
    m_bufferEnd += got;
    m_streamPos += got;
    return true;
}

// Copies buffered bytes first, then either refills or, when more than a whole buffer is still
// missing, reads straight into out. Example: n = 5000 with 100 bytes buffered copies 100, then
// reads up to 4900 directly, because 4900 exceeds kBufferSize.
int32_t MovInput::ReadBytes(void* out, int32_t n) {
    if (n <= 0) return 0;
    uint8_t* dst = static_cast<uint8_t*>(out);
    int32_t got = 0;
    while (got < n) {
        int32_t avail = m_end - m_pos;
        if (avail > 0) {
            int32_t take = avail < n - got ? avail : n - got;
            memcpy(dst + got, m_buffer + m_pos, size_t(take));
            m_pos += take;
            got += take;
            continue;
        }
        int32_t missing = n - got;
        if (missing > kBufferSize && !m_error) {
            // Large reads go straight to the caller's memory.
            int64_t rest = RestAfterBuffer();
            if (rest <= 0 || !PlaceStream()) {
                m_eof = true;
                break;
            }
            int32_t want = rest < missing ? int32_t(rest) : missing;
            int32_t r = m_stream->Read(dst + got, want);
            if (r <= 0) {
                m_eof = true;
                if (r < 0) m_error = m_stream->GetStatus() ? m_stream->GetStatus() : kMovErrorEndOfFile;
                break;
            }
            // Emptying the buffer keeps Tell() equal to m_bufferEnd after bytes went around it.
            m_pos = m_end = 0;
            m_bufferEnd += r;
            m_streamPos += r;
            got += r;
            continue;
        }
        if (!Refill()) break;
    }
    // Because of this zero-fill, the typed readers built on this method see 0 for missing bytes.
    if (got < n) {
        m_eof = true;
        memset(dst + got, 0, size_t(n - got));
    }
    return got ? got : kMovErrorEndOfFile;
}

// The returned pointer points into m_buffer and stays valid only until the next read or seek, so
// callers decode it at once.
const uint8_t* MovInput::Take(int32_t n, uint8_t* scratch) {
    if (m_end - m_pos >= n) {
        const uint8_t* p = m_buffer + m_pos;
        m_pos += n;
        return p;
    }
    ReadBytes(scratch, n);
    return scratch;
}

uint8_t MovInput::ReadU8() {
    if (m_pos < m_end) return m_buffer[m_pos++];
    uint8_t b;
    ReadBytes(&b, 1);
    return b;
}

uint16_t MovInput::ReadU16() {
    uint8_t b[2];
    return LoadU16(Take(2, b));
}

uint32_t MovInput::ReadU24() {
    uint8_t b[3];
    const uint8_t* p = Take(3, b);
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

uint32_t MovInput::ReadU32() {
    uint8_t b[4];
    return LoadU32(Take(4, b));
}

uint64_t MovInput::ReadU64() {
    uint8_t b[8];
    return LoadU64(Take(8, b));
}

uint16_t MovInput::ReadU16LE() {
    uint8_t b[2];
    const uint8_t* p = Take(2, b);
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t MovInput::ReadU32LE() {
    uint8_t b[4];
    const uint8_t* p = Take(4, b);
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// There are three cases. A target inside the buffer, its end included, just moves m_pos. A target
// at most kReadOnDistance past the buffer is reached with one Refill. Anything else drops the
// buffer and moves the stream. Example: with the buffer covering 1000 to 3048, a target of 3200
// (152 ahead) refills from 3048 and sets m_pos to 152.
int32_t MovInput::Seek(int64_t position) {
    if (position < 0) return kMovErrorSeek;
    int64_t bufferStart = m_bufferEnd - m_end;
    if (position >= bufferStart && position <= m_bufferEnd) {
        m_pos = int32_t(position - bufferStart);
        m_eof = false;
        return 0;
    }
    if (position > m_bufferEnd && position - m_bufferEnd <= kReadOnDistance && !m_error &&
        position - m_bufferEnd <= RestAfterBuffer()) {
        // Close ahead: one read brings the target into the buffer.
        int64_t from = m_bufferEnd;
        // If the refill falls short of the target, control drops to the general case below, which
        // still sets the position.
        if (Refill() && position <= m_bufferEnd) {
            m_pos = int32_t(position - from);
            m_eof = false;
            return 0;
        }
    }
    // The target is recorded even when an error is then returned, so Tell() reports it.
    m_pos = m_end = 0;
    m_bufferEnd = position;
    m_eof = false;
    if (m_error) return kMovErrorSeek;
    // Past the end nothing is read, so the stream need not move.
    if (m_totalSize >= 0 && position >= m_totalSize) return 0;
    // PlaceStream moves the stream now, so a refused seek is reported by Seek itself and not by a
    // later read.
    return PlaceStream() ? 0 : kMovErrorSeek;
}
