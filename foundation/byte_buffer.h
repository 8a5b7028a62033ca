// QZByteBuffer: the plain growable block of bytes that carries file contents, encoded values,
// compressed data and pixels between the parts of the system. Held by value. An empty buffer
// has no block (data null, size and capacity 0); every operation that empties it frees the
// block. Sizes are signed 32-bit; a request that would pass kQZMaxByteBufferSize fails like a
// failed allocation.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "foundation/memory.h"

constexpr int32_t kQZMaxByteBufferSize = 0x7FFFFFF0;

class QZByteBuffer : public QZAllocClass {
public:
    QZByteBuffer() = default;
    QZByteBuffer(const QZByteBuffer& other) { *this = other; }
    QZByteBuffer(QZByteBuffer&& other) noexcept { MoveFrom(other); }
    virtual ~QZByteBuffer() { Free(); }

    // Copies the other buffer's bytes (SetData); an empty source empties this buffer.
    QZByteBuffer& operator=(const QZByteBuffer& other);
    QZByteBuffer& operator=(QZByteBuffer&& other) noexcept { MoveFrom(other); return *this; }

    uint8_t* GetData() { return m_data; }
    const uint8_t* GetData() const { return m_data; }
    int32_t GetSize() const { return m_size; }
    int32_t GetCapacity() const { return m_capacity; }
    bool IsEmpty() const { return m_size == 0; }

    // Copies n bytes in: grows to exactly n when n exceeds the capacity, shrinks the block to n
    // when n is below half the capacity, keeps it otherwise; n below 1 frees the block. False
    // when growing fails (the buffer is then unchanged). The source may lie inside the buffer.
    bool SetData(const void* data, int32_t n);
    // count bytes of other from offset (count clamped to its end); an offset outside it or a
    // count below 1 empties this buffer. other may be this buffer.
    bool AssignRange(const QZByteBuffer& other, int32_t offset, int32_t count);
    // n above the capacity reallocates to exactly n (contents kept, new bytes not cleared); n
    // below 1 frees the block; otherwise only the size changes. On a failed reallocation
    // SetSize leaves the buffer empty and Resize leaves it unchanged; both return false.
    bool SetSize(int32_t n);
    bool Resize(int32_t n);
    // Size becomes min(size, n) and the block shrinks to it; n of 0 or no block empties.
    void Truncate(int32_t n);
    // Capacity grows by half (8 when empty) or to the needed size, whichever is larger.
    bool AppendByte(uint8_t b);
    // Puts one byte before index (a negative index counts as 0, one at or past the end appends),
    // growing like AppendByte; false only when growing fails.
    bool InsertByte(int32_t index, uint8_t b);
    // n of 0 does nothing. The source may lie inside the buffer.
    bool Append(const void* data, int32_t n);
    // Size grows by n (new bytes not cleared); returns the first new byte, null on failure.
    uint8_t* Extend(int32_t n);
    // Frees its own block and takes the other's; the other is left empty.
    void MoveFrom(QZByteBuffer& other);
    void Free();

    // Text use: the size counts a terminating NUL. Writes n characters over the terminator and
    // terminates again (an empty buffer first gets n + 1 bytes).
    bool AppendText(const char* text, int32_t n);
    // Formats with the bounded formatter and appends the text; nothing for a null format.
    bool AppendFormat(const char* format, ...);
    bool AppendFormatV(const char* format, va_list args);

private:
    // Makes room for needed bytes, growing by half at least; false when that fails.
    bool GrowFor(int64_t needed);
    bool Reallocate(int32_t capacity);

    uint8_t* m_data = nullptr;
    int32_t m_size = 0;
    int32_t m_capacity = 0;
};

// Standard Base64 ("+" and "/") of at most length characters into out. NUL and "=" end the
// text; a blank decodes as "+" (text that went through URL decoding); any other character
// outside the alphabet ends the text without an error. Returns the number of bytes decoded;
// 0 means failure (also a text ending at "=" after a count of characters that leaves no
// partial byte), and out is then freed.
int32_t QZBase64Decode(const char* text, int32_t length, QZByteBuffer* out);
