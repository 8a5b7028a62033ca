// Input byte streams: the abstract QZStream through which decoders, the value reader and the
// HTTP layer read, and its implementations over memory, over a file descriptor and over
// another stream with a buffer. Streams never throw: every failure is a result (false, -1,
// null) plus a sticky status. One thread uses a stream at a time.
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"

// Stream status values besides 0 (good).
constexpr int32_t kQZStreamEnd = -1;        // a read found no data
constexpr int32_t kQZStreamNoMemory = -12;  // the buffered stream could not get its buffer

class QZStream : public QZMTRefClass {
public:
    ~QZStream() override = default;

    virtual bool IsGood() const { return m_status == 0; }
    virtual int32_t GetStatus() const { return m_status; }
    // Releases the source; true on success.
    virtual bool Close() = 0;
    // Up to n bytes; the count read; 0 for n below 1; -1 with the n bytes zero-filled and the
    // status set when nothing is left.
    virtual int32_t Read(void* buffer, int32_t n) = 0;
    // One byte; false and 0 at the end.
    virtual bool ReadByte(uint8_t* out) = 0;
    // Little-endian; the whole value, or false, 0 and the status set.
    virtual bool ReadUInt16(uint16_t* out) = 0;
    virtual bool ReadUInt32(uint32_t* out) = 0;
    virtual bool ReadUInt64(uint64_t* out) = 0;
    // 16 bytes; zeros and false at the end.
    virtual bool ReadUuid(void* out16) = 0;
    // The count skipped (or -1 for Skip64).
    virtual int32_t Skip(int32_t n) = 0;
    virtual int64_t Skip64(int64_t n) = 0;
    // Bytes consumed since the start.
    virtual int64_t GetReadCount() const = 0;
    // Absolute; false when refused.
    virtual bool Seek(int32_t position) = 0;
    virtual bool Seek64(int64_t position) = 0;
    virtual bool CanSeek() const = 0;
    // -1 when the position cannot be told (or does not fit the 32-bit form).
    virtual int32_t GetPosition() const = 0;
    virtual int64_t GetPosition64() const = 0;
    // Total size, or -1 when not known.
    virtual int32_t GetSize() const = 0;
    virtual int64_t GetSize64() const = 0;
    // A line up to and including the line feed, at most max - 1 bytes, NUL-terminated; the
    // buffer, or null when nothing was read.
    virtual char* ReadLine(char* buffer, int32_t max) = 0;

    // Calls Read until n bytes are in; a result below 1 zero-fills all n bytes and fails.
    bool ReadExact(void* buffer, int32_t n);
    // Seekable streams seek forward and return the distance moved (-1 when a position is
    // negative or the seek is refused); others read and drop chunks until n bytes are gone, a
    // read fails or a chunk comes back short, and return the count dropped.
    int64_t SkipBytes(int64_t n);
    int32_t SkipBytes32(int32_t n);

protected:
    // ReadLine byte by byte through ReadByte.
    char* ReadLineDefault(char* buffer, int32_t max);
    // Seek64 for streams that only seek within 32 bits; a position outside them is refused.
    bool Seek64Default(int64_t position);

    int32_t m_status = 0;
};

// A stream over a block of memory, owned or not.
class QZMemoryStream : public QZStream {
public:
    // Not copied and not owned; null data or a size below 1 gives a stream already at its end.
    QZMemoryStream(const void* data, int32_t size);
    explicit QZMemoryStream(const QZByteBuffer& buffer);
    ~QZMemoryStream() override;

    // Takes ownership of a block made through the allocation switch; it is freed by Close and
    // the destructor.
    void SetOwnedBlock(void* block) { m_owned = block; }

    bool Close() override;
    int32_t Read(void* buffer, int32_t n) override;
    bool ReadByte(uint8_t* out) override;
    bool ReadUInt16(uint16_t* out) override;
    bool ReadUInt32(uint32_t* out) override;
    bool ReadUInt64(uint64_t* out) override;
    bool ReadUuid(void* out16) override;
    int32_t Skip(int32_t n) override;
    int64_t Skip64(int64_t n) override;
    int64_t GetReadCount() const override { return m_position; }
    bool Seek(int32_t position) override;
    bool Seek64(int64_t position) override { return Seek64Default(position); }
    bool CanSeek() const override { return true; }
    int32_t GetPosition() const override { return m_position; }
    int64_t GetPosition64() const override { return m_position; }
    int32_t GetSize() const override { return m_size; }
    int64_t GetSize64() const override { return m_size; }
    char* ReadLine(char* buffer, int32_t max) override;

private:
    // The whole value or nothing: false, zeros and status -1 with the position unchanged.
    bool TakeExact(void* out, int32_t n);

    const uint8_t* m_data = nullptr;
    int32_t m_size = 0;
    void* m_owned = nullptr;
    int32_t m_position = 0;
};

// A read-only stream over a file descriptor. Made over an existing descriptor it does not own
// it; made with -1 it owns the one Open opens. The size is not known (-1). Whether the descriptor
// seeks, and where it stands, are asked of the system once and then followed through the
// stream's own reads and seeks (readers ask the position often); whoever reads or seeks the
// descriptor behind the stream's back must not use the stream again.
class QZFileStream : public QZStream {
public:
    explicit QZFileStream(int fd = -1) : m_fd(fd) {}
    ~QZFileStream() override;

    // Closes any open descriptor, opens the path read-only, takes ownership and resets the read
    // count; true when the file opened.
    bool Open(const char* utf8Path);
    bool Open(const QZString& path);
    int GetDescriptor() const { return m_fd; }
    // The size of the file this descriptor holds (the path may name another file by now); -1
    // when not open.
    int64_t GetOpenFileSize() const;

    bool Close() override;
    int32_t Read(void* buffer, int32_t n) override;
    bool ReadByte(uint8_t* out) override;
    bool ReadUInt16(uint16_t* out) override;
    bool ReadUInt32(uint32_t* out) override;
    bool ReadUInt64(uint64_t* out) override;
    bool ReadUuid(void* out16) override;
    int32_t Skip(int32_t n) override;
    int64_t Skip64(int64_t n) override;
    int64_t GetReadCount() const override { return m_readCount; }
    bool Seek(int32_t position) override { return Seek64(position); }
    bool Seek64(int64_t position) override;
    bool CanSeek() const override;
    int32_t GetPosition() const override;
    int64_t GetPosition64() const override;
    int32_t GetSize() const override { return -1; }
    int64_t GetSize64() const override { return -1; }
    char* ReadLine(char* buffer, int32_t max) override { return ReadLineDefault(buffer, max); }

private:
    // One OS read of exactly n bytes, else zeros, false and status -1.
    bool ReadWhole(void* out, int32_t n);

    // The descriptor's offset once known; kUnknown until then and after a failed seek.
    static constexpr int64_t kUnknown = -1;
    enum class Seeks : int8_t { kUnknown, kYes, kNo };
    // Asks the system once whether the descriptor seeks and where it stands.
    void Probe() const;
    void Advance(int64_t n) {
        if (m_offset != kUnknown) m_offset += n;
    }

    int m_fd = -1;
    bool m_ownsFd = false;
    int64_t m_readCount = 0;
    mutable Seeks m_seeks = Seeks::kUnknown;
    mutable int64_t m_offset = kUnknown;
};

// A buffered reader over another stream, which it uses but neither owns nor references: the
// owner keeps the inner stream alive and closes it. Reads of at least the buffer size go
// straight into the caller's memory.
class QZBufferedStream : public QZStream {
public:
    static constexpr int32_t kDefaultBufferSize = 32768;

    // A buffer size below 1 means kDefaultBufferSize.
    QZBufferedStream(QZStream* inner, int32_t bufferSize);
    ~QZBufferedStream() override = default;

    // Sizes the buffer and reads one buffer-full, so the first bytes are at hand; on a failed
    // inner read the buffer is emptied, the inner status taken over and false returned.
    // Unread bytes already buffered are kept.
    bool Fill();
    // Gives one byte back so that the next read returns it first (a line reader that looked one
    // byte too far). The read count stays as it was. False only when memory ran out.
    bool UnreadByte(uint8_t b);
    // Bytes read from the inner stream and not yet taken: a reader that waits on the source
    // before it reads must not wait while these are at hand.
    int32_t GetBufferedCount() const { return Unread(); }

    bool Close() override;
    int32_t Read(void* buffer, int32_t n) override;
    bool ReadByte(uint8_t* out) override;
    bool ReadUInt16(uint16_t* out) override;
    bool ReadUInt32(uint32_t* out) override;
    bool ReadUInt64(uint64_t* out) override;
    bool ReadUuid(void* out16) override;
    int32_t Skip(int32_t n) override { return static_cast<int32_t>(SkipBuffered(n < 0 ? 0 : n)); }
    int64_t Skip64(int64_t n) override { return SkipBuffered(n); }
    int64_t GetReadCount() const override { return m_readCount; }
    bool Seek(int32_t position) override { return Seek64(position); }
    bool Seek64(int64_t position) override;
    bool CanSeek() const override { return m_inner && m_inner->CanSeek(); }
    int32_t GetPosition() const override;
    int64_t GetPosition64() const override;
    int32_t GetSize() const override { return m_inner ? m_inner->GetSize() : -1; }
    int64_t GetSize64() const override { return m_inner ? m_inner->GetSize64() : -1; }
    char* ReadLine(char* buffer, int32_t max) override { return ReadLineDefault(buffer, max); }

protected:
    int32_t Unread() const { return m_filled - m_position; }
    // Steps 3 onwards of a read: the buffer could not serve n bytes on its own.
    int32_t ReadSlow(uint8_t* out, int32_t n);
    int64_t SkipBuffered(int64_t n);
    // The whole value from the buffer or through ReadSlow, else zeros, false and a status.
    bool ReadTyped(void* out, int32_t n);
    // Gives the buffer its block; false when memory ran out.
    bool EnsureBuffer();
    void ForgetBuffered() { m_filled = m_position = 0; }
    void TakeInnerStatus();

    QZStream* m_inner;
    int32_t m_bufferSize;
    QZByteBuffer m_buffer;
    int32_t m_filled = 0;
    int32_t m_position = 0;
    int64_t m_readCount = 0;
};
