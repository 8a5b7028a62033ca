/*
 * Implements the stream types. QZStream gives every stream the same exact-read, skip and
 * line-reading helpers on top of its virtual Read, Seek64 and position calls. QZMemoryStream walks
 * a block by index. QZFileStream reads a descriptor and keeps a cached offset so that position
 * queries seldom reach the system. QZBufferedStream serves reads from a block it refills from an
 * inner stream. Every typed read goes through ReadLittleEndian, which takes each class's
 * all-or-nothing raw reader. A failed read zero-fills the output and leaves a status that later
 * calls keep.
 */
#include "foundation/streams.h"

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/paths.h"
#include "platform/retry.h"

namespace {

// Streams that cannot seek skip by reading and dropping chunks of this size.
constexpr int32_t kSkipChunk = 4096;
constexpr int32_t kUuidSize = 16;

// memcpy lifts the bytes without any alignment need; only big-endian hosts swap, so bytes 01 02
// give a uint16_t of 0x0201 on any host.
template <class T>
bool LoadLittleEndian(const uint8_t* bytes, T* out) {
    T v;
    std::memcpy(&v, bytes, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) {
        if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
        if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
        if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
    }
    *out = v;
    return true;
}

// Reads a typed value of T through a raw reader of exactly sizeof(T) bytes; 0 on failure.
template <class T, class ReadFn>
bool ReadLittleEndian(T* out, ReadFn&& read) {
    uint8_t bytes[sizeof(T)];
    // The lambda must deliver all sizeof(T) bytes at once; a partial value counts as a failure.
    if (!read(bytes, static_cast<int32_t>(sizeof(T)))) {
        *out = 0;
        return false;
    }
    return LoadLittleEndian(bytes, out);
}

// Maps an unknown position (negative) or one beyond 32 bits to -1, so 3,000,000,000 gives -1
// rather than a wrapped value.
int32_t ClampPosition(int64_t p) { return p < 0 || p > INT32_MAX ? -1 : static_cast<int32_t>(p); }

}  // namespace

// --- QZStream ----------------------------------------------------------------------------

bool QZStream::ReadExact(void* buffer, int32_t n) {
    auto* out = static_cast<uint8_t*>(buffer);
    for (int32_t done = 0; done < n;) {
        int32_t r = Read(out + done, n - done);
        // All n bytes are zeroed, including those earlier rounds already filled, so a caller never
        // sees half a value.
        if (r < 1) {
            std::memset(out, 0, static_cast<size_t>(n));
            return false;
        }
        done += r;
    }
    return true;
}

int64_t QZStream::SkipBytes(int64_t n) {
    if (n <= 0) return 0;
    if (CanSeek()) {
        int64_t from = GetPosition64();
        // Refuses a target that would overflow int64 before any seek is tried.
        if (from < 0 || n > INT64_MAX - from) return -1;
        if (!Seek64(from + n)) return -1;
        int64_t to = GetPosition64();
        // Reports the distance the position really moved, measured after the seek.
        return to < 0 ? -1 : to - from;
    }
    uint8_t chunk[kSkipChunk];
    int64_t skipped = 0;
    while (skipped < n) {
        // For n = 10000 the chunks asked are 4096, 4096 and 1808.
        int32_t want = n - skipped < kSkipChunk ? static_cast<int32_t>(n - skipped) : kSkipChunk;
        int32_t r = Read(chunk, want);
        if (r < 1) break;
        skipped += r;
        // A short chunk ends the skip just as a failed read does.
        if (r < want) break;
    }
    return skipped;
}

int32_t QZStream::SkipBytes32(int32_t n) {
    int64_t r = SkipBytes(n);
    return r > INT32_MAX ? INT32_MAX : static_cast<int32_t>(r);
}

char* QZStream::ReadLineDefault(char* buffer, int32_t max) {
    if (!buffer || max < 1) return nullptr;
    int32_t n = 0;
    while (n < max - 1) {
        uint8_t b;
        if (!ReadByte(&b)) break;
        buffer[n++] = static_cast<char>(b);
        if (b == '\n') break;
    }
    // With max of 1 nothing can be read, yet an empty string is returned rather than null.
    if (n == 0 && max > 1) return nullptr;
    buffer[n] = 0;
    return buffer;
}

bool QZStream::Seek64Default(int64_t position) {
    if (position < 0 || position > INT32_MAX) return false;
    return Seek(static_cast<int32_t>(position));
}

// --- QZMemoryStream ----------------------------------------------------------------------

QZMemoryStream::QZMemoryStream(const void* data, int32_t size) {
    // The status is End from the start, so IsGood is false for an empty stream.
    if (!data || size < 1) {
        m_status = kQZStreamEnd;
        return;
    }
    m_data = static_cast<const uint8_t*>(data);
    m_size = size;
}

QZMemoryStream::QZMemoryStream(const QZByteBuffer& buffer) : QZMemoryStream(buffer.GetData(), buffer.GetSize()) {}

// m_data may point into m_owned, so the block lives exactly as long as the stream or until Close.
QZMemoryStream::~QZMemoryStream() { QZFreeMemory(m_owned); }

// The status is left as it was; only the data, position and owned block are dropped.
bool QZMemoryStream::Close() {
    m_data = nullptr;
    m_size = 0;
    m_position = 0;
    QZFreeMemory(m_owned);
    m_owned = nullptr;
    return true;
}

int32_t QZMemoryStream::Read(void* buffer, int32_t n) {
    if (n < 1) return 0;
    // Size 10, position 8, n 5: rest is 2, so 2 bytes are copied and 2 is returned. A later call
    // returns -1.
    int32_t rest = m_size - m_position;
    if (rest <= 0) {
        std::memset(buffer, 0, static_cast<size_t>(n));
        m_status = kQZStreamEnd;
        return -1;
    }
    int32_t take = n < rest ? n : rest;
    std::memcpy(buffer, m_data + m_position, static_cast<size_t>(take));
    m_position += take;
    return take;
}

bool QZMemoryStream::TakeExact(void* out, int32_t n) {
    // On failure the position is left as it was, so the caller can retry with a smaller size.
    if (m_size - m_position < n) {
        std::memset(out, 0, static_cast<size_t>(n));
        m_status = kQZStreamEnd;
        return false;
    }
    std::memcpy(out, m_data + m_position, static_cast<size_t>(n));
    m_position += n;
    return true;
}

bool QZMemoryStream::ReadByte(uint8_t* out) { return TakeExact(out, 1); }

bool QZMemoryStream::ReadUInt16(uint16_t* out) {
    return ReadLittleEndian(out, [this](void* b, int32_t n) { return TakeExact(b, n); });
}
bool QZMemoryStream::ReadUInt32(uint32_t* out) {
    return ReadLittleEndian(out, [this](void* b, int32_t n) { return TakeExact(b, n); });
}
bool QZMemoryStream::ReadUInt64(uint64_t* out) {
    return ReadLittleEndian(out, [this](void* b, int32_t n) { return TakeExact(b, n); });
}
bool QZMemoryStream::ReadUuid(void* out16) { return TakeExact(out16, kUuidSize); }

// Stops at the end without touching the status. Size 10 at position 8: Skip(5) moves 2.
int32_t QZMemoryStream::Skip(int32_t n) {
    if (n < 1) return 0;
    int32_t rest = m_size - m_position;
    int32_t moved = n < rest ? n : rest;
    m_position += moved;
    return moved;
}

// Goes through SkipBytes and Seek, which refuse a target past m_size. Size 10 at position 8:
// Skip64(5) returns -1 and does not move, where Skip(5) moves 2.
int64_t QZMemoryStream::Skip64(int64_t n) { return SkipBytes(n); }

bool QZMemoryStream::Seek(int32_t position) {
    if (position < 0 || position > m_size) return false;
    m_position = position;
    return true;
}

char* QZMemoryStream::ReadLine(char* buffer, int32_t max) {
    if (!buffer || max < 1 || m_position >= m_size) return nullptr;
    // The copy is bounded by both the bytes left and the room for the terminator.
    int32_t limit = m_size - m_position < max - 1 ? m_size - m_position : max - 1;
    const uint8_t* from = m_data + m_position;
    const void* lf = std::memchr(from, '\n', static_cast<size_t>(limit));
    // The length counts the line feed. Remaining "ab\ncd" with max 10 gives n = 3 and "ab\n".
    int32_t n = lf ? static_cast<int32_t>(static_cast<const uint8_t*>(lf) - from) + 1 : limit;
    std::memcpy(buffer, from, static_cast<size_t>(n));
    buffer[n] = 0;
    m_position += n;
    return buffer;
}

// --- QZFileStream ------------------------------------------------------------------------

QZFileStream::~QZFileStream() { Close(); }

// Closing first means a stream that borrowed a descriptor drops it unclosed before taking
// ownership of the new one.
bool QZFileStream::Open(const char* utf8Path) {
    Close();
    if (!utf8Path) return false;
    int fd = RetryOnInterrupt([&] { return ::open(utf8Path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return false;
    m_fd = fd;
    m_ownsFd = true;
    m_readCount = 0;
    // Clearing the status lets a stream that reached its end be used again on a new file.
    m_status = 0;
    m_seeks = Seeks::kUnknown;
    m_offset = kUnknown;
    return true;
}

bool QZFileStream::Open(const QZString& path) { return Open(QZNativeFromPath(path).GetText()); }

int64_t QZFileStream::GetOpenFileSize() const {
    struct stat st;
    return m_fd >= 0 && ::fstat(m_fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

bool QZFileStream::Close() {
    bool ok = true;
    // Only an owned descriptor is closed; a borrowed one is only forgotten. The read count and
    // status survive.
    if (m_fd >= 0 && m_ownsFd) ok = ::close(m_fd) == 0;
    m_fd = -1;
    m_ownsFd = false;
    m_seeks = Seeks::kUnknown;
    m_offset = kUnknown;
    return ok;
}

int32_t QZFileStream::Read(void* buffer, int32_t n) {
    if (n < 1) return 0;
    ssize_t r = -1;
    if (m_fd >= 0) r = RetryOnInterrupt([&] { return ::read(m_fd, buffer, static_cast<size_t>(n)); });
    // End of file and a read error both become -1 with status End.
    if (r <= 0) {
        std::memset(buffer, 0, static_cast<size_t>(n));
        m_status = kQZStreamEnd;
        return -1;
    }
    m_readCount += r;
    // Keeps the cached offset in step with the descriptor, so GetPosition64 needs no system call.
    Advance(r);
    return static_cast<int32_t>(r);
}

bool QZFileStream::ReadWhole(void* out, int32_t n) {
    ssize_t r = -1;
    // A single read call: a short read from a pipe fails the value even though the bytes are gone.
    if (m_fd >= 0) r = RetryOnInterrupt([&] { return ::read(m_fd, out, static_cast<size_t>(n)); });
    // The offset moves by whatever was consumed, so the cached position still matches the
    // descriptor.
    if (r > 0) Advance(r);
    if (r != n) {
        std::memset(out, 0, static_cast<size_t>(n));
        m_status = kQZStreamEnd;
        return false;
    }
    m_readCount += n;
    return true;
}

bool QZFileStream::ReadByte(uint8_t* out) { return ReadWhole(out, 1); }

bool QZFileStream::ReadUInt16(uint16_t* out) {
    return ReadLittleEndian(out, [this](void* b, int32_t n) { return ReadWhole(b, n); });
}
bool QZFileStream::ReadUInt32(uint32_t* out) {
    return ReadLittleEndian(out, [this](void* b, int32_t n) { return ReadWhole(b, n); });
}
bool QZFileStream::ReadUInt64(uint64_t* out) {
    return ReadLittleEndian(out, [this](void* b, int32_t n) { return ReadWhole(b, n); });
}
bool QZFileStream::ReadUuid(void* out16) { return ReadWhole(out16, kUuidSize); }

int32_t QZFileStream::Skip(int32_t n) {
    int64_t r = Skip64(n);
    return r > INT32_MAX ? INT32_MAX : static_cast<int32_t>(r);
}

int64_t QZFileStream::Skip64(int64_t n) {
    // Asked before the skip. A seekable descriptor skips by seeking, which counts nothing, so the
    // distance is added here.
    bool seeks = CanSeek();
    int64_t r = SkipBytes(n);
    // Reads made by SkipBytes on a pipe were counted already.
    if (seeks && r > 0) m_readCount += r;
    return r;
}

void QZFileStream::Probe() const {
    if (m_seeks != Seeks::kUnknown || m_fd < 0) return;
    // lseek with SEEK_CUR fails on pipes and sockets, which marks them non-seeking. The fields are
    // mutable so const queries can fill them.
    off_t p = ::lseek(m_fd, 0, SEEK_CUR);
    m_seeks = p < 0 ? Seeks::kNo : Seeks::kYes;
    m_offset = p < 0 ? kUnknown : static_cast<int64_t>(p);
}

bool QZFileStream::Seek64(int64_t position) {
    if (m_fd < 0 || position < 0) return false;
    bool ok = ::lseek(m_fd, static_cast<off_t>(position), SEEK_SET) != static_cast<off_t>(-1);
    if (ok) m_seeks = Seeks::kYes;
    // A failed seek leaves the real offset in doubt, so the next GetPosition64 asks the system
    // again.
    m_offset = ok ? position : kUnknown;
    return ok;
}

bool QZFileStream::CanSeek() const {
    Probe();
    return m_fd >= 0 && m_seeks == Seeks::kYes;
}

int64_t QZFileStream::GetPosition64() const {
    if (!CanSeek()) return -1;
    if (m_offset == kUnknown) {
        // Filled lazily only after a failed seek or a failed probe of the offset.
        off_t p = ::lseek(m_fd, 0, SEEK_CUR);
        m_offset = p < 0 ? kUnknown : static_cast<int64_t>(p);
    }
    return m_offset;
}

int32_t QZFileStream::GetPosition() const { return ClampPosition(GetPosition64()); }

// --- QZBufferedStream --------------------------------------------------------------------

QZBufferedStream::QZBufferedStream(QZStream* inner, int32_t bufferSize)
    : m_inner(inner), m_bufferSize(bufferSize < 1 ? kDefaultBufferSize : bufferSize) {}

bool QZBufferedStream::EnsureBuffer() {
    // Allocates on first use and afterwards only when the size changed, for example after
    // UnreadByte grew the block.
    return m_buffer.GetSize() == m_bufferSize || m_buffer.Resize(m_bufferSize);
}

void QZBufferedStream::TakeInnerStatus() {
    if (m_status != 0) return;
    int32_t inner = m_inner ? m_inner->GetStatus() : kQZStreamEnd;
    // An inner stream that failed but reports good is recorded as End, so this stream's status is
    // never left at 0 after a failure.
    m_status = inner != 0 ? inner : kQZStreamEnd;
}

bool QZBufferedStream::Fill() {
    if (!m_inner) {
        if (m_status == 0) m_status = kQZStreamEnd;
        return false;
    }
    // Buffered bytes are kept and nothing is read, so calling Fill twice costs one inner read.
    if (Unread() > 0) return true;
    ForgetBuffered();
    if (!EnsureBuffer()) {
        m_status = kQZStreamNoMemory;
        return false;
    }
    int32_t r = m_inner->Read(m_buffer.GetData(), m_bufferSize);
    if (r < 0) {
        TakeInnerStatus();
        return false;
    }
    m_filled = r;
    return true;
}

bool QZBufferedStream::UnreadByte(uint8_t b) {
    if (m_position > 0) {
        // Writes over the byte just consumed and steps back onto it.
        m_buffer.GetData()[--m_position] = b;
        return true;
    }
    // At position 0 the byte is inserted at the front, which grows the buffer past m_bufferSize.
    if (!m_buffer.InsertByte(0, b)) return false;
    ++m_filled;
    return true;
}

bool QZBufferedStream::Close() {
    // The inner stream is only forgotten; its owner still closes it.
    m_inner = nullptr;
    m_buffer.Free();
    ForgetBuffered();
    return true;
}

int32_t QZBufferedStream::Read(void* buffer, int32_t n) {
    // The status check comes first, so once a failure is recorded no read succeeds, even while
    // bytes are still buffered.
    if (m_status != 0 || !m_inner) {
        if (n > 0) std::memset(buffer, 0, static_cast<size_t>(n));
        if (m_status == 0) m_status = kQZStreamEnd;
        return -1;
    }
    if (n < 1) return 0;
    if (Unread() >= n) {
        std::memcpy(buffer, m_buffer.GetData() + m_position, static_cast<size_t>(n));
        m_position += n;
        m_readCount += n;
        return n;
    }
    return ReadSlow(static_cast<uint8_t*>(buffer), n);
}

int32_t QZBufferedStream::ReadSlow(uint8_t* out, int32_t n) {
    // Buffer 4096 with 100 unread and n = 10000: 100 are copied, then two direct reads bring 8292,
    // and one buffer-full serves the last 1708 and keeps the remainder with m_position at 1708.
    int32_t delivered = Unread();
    if (delivered > 0) std::memcpy(out, m_buffer.GetData() + m_position, static_cast<size_t>(delivered));
    ForgetBuffered();
    if (!EnsureBuffer()) {
        m_status = kQZStreamNoMemory;
    } else {
        bool more = true;
        // Large reads go straight into the caller's memory.
        while (more && n - delivered >= m_bufferSize) {
            int32_t r = m_inner->Read(out + delivered, m_bufferSize);
            if (r < 0) TakeInnerStatus();
            else delivered += r;
            // A short inner read stops further reads, so the result may fall below n.
            more = r == m_bufferSize;
        }
        if (more && delivered < n) {
            int32_t r = m_inner->Read(m_buffer.GetData(), m_bufferSize);
            if (r < 0) {
                TakeInnerStatus();
            } else {
                int32_t take = r < n - delivered ? r : n - delivered;
                std::memcpy(out + delivered, m_buffer.GetData(), static_cast<size_t>(take));
                m_filled = r;
                m_position = take;
                delivered += take;
            }
        }
    }
    m_readCount += delivered;
    return delivered;
}

bool QZBufferedStream::ReadTyped(void* out, int32_t n) {
    if (m_status == 0 && m_inner) {
        if (Unread() >= n) {
            std::memcpy(out, m_buffer.GetData() + m_position, static_cast<size_t>(n));
            m_position += n;
            m_readCount += n;
            return true;
        }
        // A partial ReadSlow still counts as failure here and leads to the zero-fill below.
        if (ReadSlow(static_cast<uint8_t*>(out), n) == n) return true;
    }
    std::memset(out, 0, static_cast<size_t>(n));
    if (m_status == 0) m_status = kQZStreamEnd;
    return false;
}

bool QZBufferedStream::ReadByte(uint8_t* out) { return ReadTyped(out, 1); }

bool QZBufferedStream::ReadUInt16(uint16_t* out) {
    return ReadLittleEndian(out, [this](void* b, int32_t n) { return ReadTyped(b, n); });
}
bool QZBufferedStream::ReadUInt32(uint32_t* out) {
    return ReadLittleEndian(out, [this](void* b, int32_t n) { return ReadTyped(b, n); });
}
bool QZBufferedStream::ReadUInt64(uint64_t* out) {
    return ReadLittleEndian(out, [this](void* b, int32_t n) { return ReadTyped(b, n); });
}
bool QZBufferedStream::ReadUuid(void* out16) { return ReadTyped(out16, kUuidSize); }

int64_t QZBufferedStream::SkipBuffered(int64_t n) {
    if (n <= 0) return 0;
    // Inside the buffer only the position moves; no inner call is made.
    if (Unread() >= n) {
        m_position += static_cast<int32_t>(n);
        m_readCount += n;
        return n;
    }
    int64_t skipped = Unread();
    ForgetBuffered();
    if (m_inner) {
        // An inner -1 adds nothing, so the result is the buffered bytes dropped plus any inner
        // distance.
        int64_t r = m_inner->Skip64(n - skipped);
        if (r > 0) skipped += r;
    }
    m_readCount += skipped;
    return skipped;
}

bool QZBufferedStream::Seek64(int64_t position) {
    if (!m_inner || position < 0 || !m_inner->CanSeek()) return false;
    int64_t innerPosition = m_inner->GetPosition64();
    // The buffer holds the bytes just before the inner position. Inner at 8192 with 4096 filled
    // covers 4096 to 8191, so a seek to 5000 sets m_position to 904 without touching the inner
    // stream.
    int64_t windowStart = innerPosition - m_filled;
    if (innerPosition >= 0 && position >= windowStart && position < innerPosition) {
        m_position = static_cast<int32_t>(position - windowStart);
        return true;
    }
    ForgetBuffered();
    return m_inner->Seek64(position);
}

int64_t QZBufferedStream::GetPosition64() const {
    if (!m_inner) return -1;
    int64_t p = m_inner->GetPosition64();
    // Unread bytes were already pulled from the inner stream, so they are subtracted to give the
    // reader's position.
    return p < 0 ? -1 : p - Unread();
}

int32_t QZBufferedStream::GetPosition() const { return ClampPosition(GetPosition64()); }
