// Buffered big-endian reading of a movie file, the input of the atom walk (imaging/mov_reader.h).
#pragma once

#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/streams.h"

// Results of the input: the demuxer-style code made of the letters "EOF ", and a refused seek.
inline constexpr int32_t kMovErrorEndOfFile = -541478725;
inline constexpr int32_t kMovErrorSeek = -1;

// Buffered big-endian input over a QZStream. Reads past the end of the stream (or past the total
// size the caller gave) yield zeros and set the end flag; a failing stream sets a sticky error
// after which every read yields zeros. Neither ever throws.
class MovInput : public QZMTRefClass {
public:
    static constexpr int32_t kBufferSize = 2048;
    // A forward seek at most this far past the buffered bytes reads on instead of seeking.
    static constexpr int64_t kReadOnDistance = 256;

    // totalSize below 0 means unknown: the input then ends where the stream ends.
    MovInput(QZStream* stream, int64_t totalSize);
    ~MovInput() override = default;

    // Reads n bytes; the missing ones are zero-filled. The count that came from the file, or
    // kMovErrorEndOfFile when none did (n above 0).
    int32_t ReadBytes(void* out, int32_t n);
    uint8_t ReadU8();
    uint16_t ReadU16();
    uint32_t ReadU24();
    uint32_t ReadU32();
    uint64_t ReadU64();
    uint16_t ReadU16LE();
    uint32_t ReadU32LE();

    // Absolute position; 0, or kMovErrorSeek for a negative target or a seek the stream refuses.
    int32_t Seek(int64_t position);
    // Relative to the current position.
    int32_t Skip(int64_t n) { return Seek(n > INT64_MAX - Tell() ? INT64_MAX : Tell() + n); }
    int64_t Tell() const { return m_bufferEnd - (m_end - m_pos); }

    // Total size given by the caller (-1 when unknown).
    int64_t GetTotalSize() const { return m_totalSize; }
    // True once a read found the end, the position reached the total size, or the stream failed.
    bool IsAtEnd() const;
    int32_t GetError() const { return m_error; }

private:
    // Empties the buffer and reads the next block at m_bufferEnd; false at the end or on error.
    bool Refill();
    // Moves the stream to m_bufferEnd when it is elsewhere; false (and the error set) if refused.
    bool PlaceStream();
    // Bytes the file still has after the buffer's end (INT64_MAX when the size is unknown).
    int64_t RestAfterBuffer() const;
    // n bytes in the buffer when they are all there, else read into scratch.
    const uint8_t* Take(int32_t n, uint8_t* scratch);

    QZRefPtr<QZStream> m_stream;
    int64_t m_totalSize;
    int64_t m_bufferEnd = 0;  // file position of m_buffer[m_end]
    int64_t m_streamPos = 0;  // where the stream stands
    int32_t m_pos = 0;
    int32_t m_end = 0;
    bool m_eof = false;
    int32_t m_error = 0;
    uint8_t m_buffer[kBufferSize];
};
