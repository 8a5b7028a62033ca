/*
 * A growable byte block that tracks a size and a capacity, with realloc-based growth. It is also
 * used as a NUL-terminated text buffer, whose size counts the terminator. Setters that receive
 * empty input free the block. Appends grow it by half through GrowFor, and they accept sources
 * that lie inside the buffer itself by recording an offset before the block can move. Formatting
 * writes short text through a local buffer and long text straight into the block. The Base64
 * decoder fills a buffer sized for the worst case and then trims it to the bytes it wrote.
 */
#include "foundation/byte_buffer.h"

#include <cstring>
#include <utility>

#include "foundation/format.h"

namespace {

// Formatted text up to this many bytes (terminator included) is made in a local buffer.
constexpr int32_t kFormatLocalBytes = 256;
// An empty buffer's first growth for single bytes.
constexpr int32_t kFirstByteCapacity = 8;

// Tests against the capacity, not the size, so a pointer into the unused tail also counts as
// inside.
bool PointsInto(const void* p, const uint8_t* data, int32_t capacity) {
    auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(data);
    return data && a >= b && a < b + static_cast<uintptr_t>(capacity);
}

}  // namespace

// Copying an empty buffer frees this one, because SetData does that for n < 1.
QZByteBuffer& QZByteBuffer::operator=(const QZByteBuffer& other) {
    if (this != &other) SetData(other.m_data, other.m_size);
    return *this;
}

// On failure the old block and its capacity stay as they were.
bool QZByteBuffer::Reallocate(int32_t capacity) {
    void* block = QZMemRealloc(m_data, static_cast<size_t>(capacity));
    if (!block) return false;
    m_data = static_cast<uint8_t*>(block);
    m_capacity = capacity;
    return true;
}

void QZByteBuffer::Free() {
    QZFreeMemory(m_data);
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

// Worked example of the shrink: with capacity 100, the block is reallocated only when n < 50; with
// capacity 7, only when n < 4.
bool QZByteBuffer::SetData(const void* data, int32_t n) {
    if (n < 1 || !data) {
        Free();
        return true;
    }
    if (n > m_capacity) {
        // More than the block holds, so the source cannot be inside it.
        if (!Reallocate(n)) return false;
        std::memcpy(m_data, data, static_cast<size_t>(n));
    } else {
        // The source may be our own bytes: move them to the front before the block shrinks.
        std::memmove(m_data, data, static_cast<size_t>(n));
        // A failed shrink keeps the larger block, which still holds the bytes.
        if (n < m_capacity - m_capacity / 2) Reallocate(n);
    }
    m_size = n;
    return true;
}

// An offset outside 0..size-1 or a non-positive count empties this buffer and still returns true.
// The count is clamped to what remains: with size 10, offset 8 and count 5, two bytes are copied.
bool QZByteBuffer::AssignRange(const QZByteBuffer& other, int32_t offset, int32_t count) {
    if (offset < 0 || offset >= other.m_size || count < 1) {
        Free();
        return true;
    }
    if (count > other.m_size - offset) count = other.m_size - offset;
    return SetData(other.m_data + offset, count);
}

bool QZByteBuffer::SetSize(int32_t n) {
    if (n < 1) {
        Free();
        return true;
    }
    // Unlike Resize, a failed growth here frees the buffer before returning false.
    if (n > m_capacity && !Reallocate(n)) {
        Free();
        return false;
    }
    m_size = n;
    return true;
}

// The old bytes and capacity survive a failed growth. Bytes newly exposed by growth are not
// cleared.
bool QZByteBuffer::Resize(int32_t n) {
    if (n < 1) {
        Free();
        return true;
    }
    if (n > m_capacity && !Reallocate(n)) return false;
    m_size = n;
    return true;
}

// An n above the size leaves the size as it is, but still trims the block to the size. A failed
// trim is ignored.
void QZByteBuffer::Truncate(int32_t n) {
    if (n <= 0 || !m_data) {
        Free();
        return;
    }
    if (n < m_size) m_size = n;
    if (m_size < m_capacity) Reallocate(m_size);
}

// int64 keeps size + n from overflowing. With capacity 10: needed 11 grows to 15, needed 20 grows
// to 20. An empty buffer starts at 8.
bool QZByteBuffer::GrowFor(int64_t needed) {
    if (needed <= m_capacity) return true;
    if (needed > kQZMaxByteBufferSize) return false;
    int64_t grown = m_capacity ? static_cast<int64_t>(m_capacity) + m_capacity / 2 : kFirstByteCapacity;
    if (grown > kQZMaxByteBufferSize) grown = kQZMaxByteBufferSize;
    return Reallocate(static_cast<int32_t>(grown > needed ? grown : needed));
}

bool QZByteBuffer::AppendByte(uint8_t b) {
    if (!GrowFor(static_cast<int64_t>(m_size) + 1)) return false;
    m_data[m_size++] = b;
    return true;
}

// A negative index is treated as 0, and any index at or past the end appends.
bool QZByteBuffer::InsertByte(int32_t index, uint8_t b) {
    if (index < 0) index = 0;
    if (index >= m_size) return AppendByte(b);
    if (!GrowFor(static_cast<int64_t>(m_size) + 1)) return false;
    std::memmove(m_data + index + 1, m_data + index, static_cast<size_t>(m_size - index));
    m_data[index] = b;
    ++m_size;
    return true;
}

bool QZByteBuffer::Append(const void* data, int32_t n) {
    if (n == 0) return true;
    if (n < 0 || !data) return false;
    // The source may be inside our own block, which growing can move.
    ptrdiff_t inside = PointsInto(data, m_data, m_capacity) ? static_cast<const uint8_t*>(data) - m_data : -1;
    if (!GrowFor(static_cast<int64_t>(m_size) + n)) return false;
    const uint8_t* src = inside >= 0 ? m_data + inside : static_cast<const uint8_t*>(data);
    std::memmove(m_data + m_size, src, static_cast<size_t>(n));
    m_size += n;
    return true;
}

// Returns a pointer to n uninitialised bytes at the old end. It stays valid only until the next
// growth.
uint8_t* QZByteBuffer::Extend(int32_t n) {
    if (n < 0) return nullptr;
    if (!GrowFor(static_cast<int64_t>(m_size) + n)) return nullptr;
    uint8_t* first = m_data + m_size;
    m_size += n;
    return first;
}

// Takes over other's block whole, leaving other empty.
void QZByteBuffer::MoveFrom(QZByteBuffer& other) {
    if (this == &other) return;
    Free();
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
    m_capacity = std::exchange(other.m_capacity, 0);
}

// Requires a non-empty buffer to end in its terminator. Example: "ab\0" (size 3) plus "cd" gives
// start 2, the block grows to 5, and size ends at 5.
bool QZByteBuffer::AppendText(const char* text, int32_t n) {
    if (n < 0 || (n > 0 && !text)) return false;
    // The terminator at the end of a text buffer is overwritten by the first new character.
    int32_t start = m_size > 0 ? m_size - 1 : 0;
    ptrdiff_t inside = PointsInto(text, m_data, m_capacity) ? text - reinterpret_cast<const char*>(m_data) : -1;
    if (!GrowFor(static_cast<int64_t>(start) + n + 1)) return false;
    const char* src = inside >= 0 ? reinterpret_cast<const char*>(m_data) + inside : text;
    if (n > 0) std::memmove(m_data + start, src, static_cast<size_t>(n));
    m_data[start + n] = 0;
    m_size = start + n + 1;
    return true;
}

bool QZByteBuffer::AppendFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = AppendFormatV(format, args);
    va_end(args);
    return ok;
}

bool QZByteBuffer::AppendFormatV(const char* format, va_list args) {
    if (!format) return true;
    char local[kFormatLocalBytes];
    va_list second;
    // The first formatting pass consumes args, so this copy is kept for a second pass when the
    // text turns out too long for local.
    va_copy(second, args);
    int n = QZFormatCore(local, kFormatLocalBytes, format, args);
    bool ok = false;
    if (n < 0) {
        ok = false;
    } else if (n < kFormatLocalBytes) {
        ok = AppendText(local, n);
    } else {
        // The code treats n as the full text length. The second pass writes straight into the
        // grown block, and the terminator is stored explicitly.
        int32_t start = m_size > 0 ? m_size - 1 : 0;
        if (GrowFor(static_cast<int64_t>(start) + n + 1)) {
            QZFormatCore(reinterpret_cast<char*>(m_data) + start, n, format, second);
            m_data[start + n] = 0;
            m_size = start + n + 1;
            ok = true;
        }
    }
    va_end(second);
    return ok;
}

// --- Base64 ------------------------------------------------------------------------------

namespace {

// Value of each character of the standard alphabet, -1 for the rest.
struct Base64Table {
    // Built at compile time, so decoding needs no initialisation at run time.
    int8_t value[256];
    constexpr Base64Table() : value{} {
        for (int i = 0; i < 256; ++i) value[i] = -1;
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) value[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
        // URL decoding turns "+" into a blank; take it back.
        value[static_cast<uint8_t>(' ')] = 62;
    }
};
constexpr Base64Table kBase64;

}  // namespace

// Stops at a NUL, a pad or any character outside the table, keeping what it decoded so far.
// Returns the byte count, and 0 with out emptied when nothing usable was decoded.
int32_t QZBase64Decode(const char* text, int32_t length, QZByteBuffer* out) {
    if (!out) return 0;
    if (!text || length < 1) {
        out->Free();
        return 0;
    }
    // Worst-case room: 8 characters reserve 8 bytes, and at most 6 are written.
    int64_t reserve = static_cast<int64_t>(length) * 3 / 4 + 2;
    if (!out->SetSize(static_cast<int32_t>(reserve))) return 0;
    uint8_t* dst = out->GetData();
    int32_t written = 0;
    int32_t chars = 0;
    uint32_t bits = 0;
    bool endedAtPad = false;
    for (int32_t i = 0; i < length; ++i) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        if (c == 0) break;
        if (c == '=') {
            endedAtPad = true;
            break;
        }
        int v = kBase64.value[c];
        if (v < 0) break;
        // Older bits shift off the top of the 32-bit value; only the low 12 to 24 bits are read.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        ++chars;
        // Every character after the first of a quartet completes one more byte.
        int phase = chars % 4;
        if (phase == 2) dst[written++] = static_cast<uint8_t>(bits >> 4);
        else if (phase == 3) dst[written++] = static_cast<uint8_t>(bits >> 2);
        else if (phase == 0) dst[written++] = static_cast<uint8_t>(bits);
    }
    // A pad is accepted only after two or three characters of a quartet. A pad after a full
    // quartet, or after a single character, discards every byte.
    if (endedAtPad && chars % 4 != 2 && chars % 4 != 3) written = 0;
    if (written == 0) {
        out->Free();
        return 0;
    }
    // Drops the unused tail of the reserved room.
    out->Truncate(written);
    return written;
}
