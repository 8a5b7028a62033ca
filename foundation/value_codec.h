// The byte encoding of QZValue trees: every message the phone exchanges and every data file is
// made of it, so every byte here is a contract.
//
// A value is its tag byte (the type code, but for booleans and blobs) and its payload, all
// numbers little-endian. Lengths and counts are varints: 7-bit groups, lowest first, at most
// five bytes. Containers carry their body length in front so a reader can skip them.
//
// Reading never trusts a length: every count and length is checked against the bytes that
// remain before anything is allocated, nesting is capped, and a value that cannot be read whole
// gives null, never a partly read value.
//
// One header, five sources: value_varint.cpp, value_sizes.cpp (encoded sizes), value_writer.cpp,
// value_reader.cpp (from memory) and value_stream_reader.cpp (from a stream).
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/refcount.h"
#include "foundation/streams.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "foundation/value.h"

// Writer errors besides 0.
constexpr int32_t kQZValueNoMemory = -12;
constexpr int32_t kQZValueBufferFull = -28;
// A value that has no encoding (a kind from 58 up that is neither opaque nor a blob reference,
// a typed-array element of another type, or a tree nested deeper than kQZMaxValueDepth).
constexpr int32_t kQZValueUnwritable = -22;
// Reader error after a read past the end.
constexpr int32_t kQZValueReadPastEnd = -1;

// Containers nest at most this deep, in both directions: deeper input is refused before the
// recursion can exhaust the stack, and a tree that contains itself cannot be written.
constexpr int32_t kQZMaxValueDepth = 100;
// The most a stream whose size is not known may announce for one length or count; the bytes
// are still read in pieces, so memory follows what actually arrives.
constexpr int32_t kQZMaxStreamValueBytes = 256 * 1024 * 1024;
// Varints are at most this long.
constexpr int32_t kQZMaxVarIntSize = 5;

// 1 to 5: the bytes of n as a varint.
int32_t QZVarIntSize(uint32_t n);
// Writes n at p (room for five bytes); returns the count written.
int32_t QZWriteVarUInt(uint8_t* p, uint32_t n);
// Decodes a varint at p without an end (the caller makes sure five bytes can be read); returns
// the position after it. The fifth byte is shifted left by 28 whole and ends the number. Inline:
// the value reader decodes every key and length with it.
inline const uint8_t* QZDecodeVarUInt32(const uint8_t* p, uint32_t* out) {
    uint32_t result = 0;
    for (int i = 0; i < 4; ++i) {
        uint8_t b = *p++;
        result |= uint32_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            *out = result;
            return p;
        }
    }
    *out = result | uint32_t(*p++) << 28;
    return p;
}
// The same within [p, end); null (and 0) when the number runs past the end.
const uint8_t* QZDecodeVarUIntBounded(const uint8_t* p, const uint8_t* end, uint32_t* out);

class QZValueWriter : public QZMTRefClass {
public:
    // Empty and growable.
    QZValueWriter() = default;
    // Growable, with a first block of that capacity (none when it cannot be had).
    explicit QZValueWriter(int32_t capacity);
    // Over the caller's fixed block, which it never grows or frees.
    QZValueWriter(void* block, int32_t capacity);
    ~QZValueWriter() override { Reset(); }
    QZValueWriter(const QZValueWriter&) = delete;
    QZValueWriter& operator=(const QZValueWriter&) = delete;

    const uint8_t* GetData() const { return m_data; }
    int32_t GetSize() const { return m_used; }
    int32_t GetCapacity() const { return m_capacity; }
    int32_t GetError() const { return m_error; }
    bool IsGrowable() const { return m_growable; }

    // Primitives: false on failure, which stays in the error field (the first one wins) while
    // later primitives still try.
    bool WriteUInt8(uint8_t v);
    bool WriteUInt16(uint16_t v);
    bool WriteUInt32(uint32_t v);
    bool WriteUInt64(uint64_t v);
    bool WriteUuid(const QZUuid& id);
    // Nothing for n below 1.
    bool WriteBytes(const void* data, int32_t n);
    bool WriteVarInt(uint32_t v) { return v < 0x80 ? WriteUInt8(uint8_t(v)) : WriteVarIntMultiByte(v); }
    bool WriteVarIntMultiByte(uint32_t v);
    // The record form: varint byte count, then the bytes (no +1 bias); empty is one byte 0.
    bool WriteString(const QZStringA& text);

    // The tag (when asked) and the payload of one value.
    bool WriteTypedValue(const QZValue* value, bool withTag);
    // Varint body length, then the body.
    bool WriteDictionary(const QZDictionary* dict);
    bool WriteArray(const QZValueArray* array);
    bool WriteTypedArray(const QZValueArray* array);
    // Varint count, then the entries (key varint, tag, payload) in enumeration order.
    bool WriteDictionaryBody(const QZDictionary* dict);
    bool WriteArrayBody(const QZValueArray* array);
    bool WriteTypedArrayBody(const QZValueArray* array);

    // Makes room for needed bytes in all: -28 when not growable; else capacity + capacity / 4,
    // or the needed size (at least 32) when that is not enough; -12 when that fails.
    bool Grow(int64_t needed);
    // Moves the written bytes into the buffer (which takes over the block, capacity and all);
    // the writer is left empty with no error. A fixed writer's bytes are copied instead.
    bool DetachTo(QZByteBuffer* out);
    // Frees an owned block; used and error go back to 0.
    void Reset();

private:
    bool Fail(int32_t error);
    bool Ensure(int32_t n) { return int64_t(m_used) + n <= m_capacity || Grow(int64_t(m_used) + n); }
    bool WriteValue(const QZValue* value, bool withTag, int32_t depth);
    bool WriteDictionaryAt(const QZDictionary* dict, int32_t depth, bool withLength);
    bool WriteArrayAt(const QZValueArray* array, int32_t depth, bool withLength);
    // The varint length of a body of that computed size; *start is where the body begins.
    bool BeginBody(int64_t size, int32_t* start);
    // After the body (start -1 when no length was written): true when no error is recorded.
    bool EndBody(int64_t size, int32_t start);
    bool WriteTextPayload(const QZStringValue* s);

    uint8_t* m_data = nullptr;
    int32_t m_used = 0;
    int32_t m_capacity = 0;
    bool m_growable = true;
    // The owned block of a growable writer (its size is the capacity).
    QZByteBuffer m_buffer;
    int32_t m_error = 0;
};

// Encoded sizes, computed without writing and byte for byte what the writer makes; -1 for a
// tree that has no encoding. The "WithLength" forms add the varint length prefix.
int64_t QZGetEncodedValueSize(const QZValue* value, bool withTag);
int64_t QZGetEncodedDictionarySize(const QZDictionary* dict);
int64_t QZGetEncodedDictionarySizeWithLength(const QZDictionary* dict);
int64_t QZGetEncodedArraySize(const QZValueArray* array);
int64_t QZGetEncodedArraySizeWithLength(const QZValueArray* array);
int64_t QZGetEncodedTypedArraySize(const QZValueArray* array);
int64_t QZGetEncodedTypedArraySizeWithLength(const QZValueArray* array);

class QZValueReader : public QZMTRefClass {
public:
    // Over bytes it neither copies nor owns; they must outlive the reader.
    QZValueReader(const void* data, int32_t size);
    explicit QZValueReader(const QZByteBuffer& buffer) : QZValueReader(buffer.GetData(), buffer.GetSize()) {}
    ~QZValueReader() override = default;

    int32_t GetPosition() const { return m_position; }
    int32_t GetSize() const { return m_size; }
    int32_t GetRemaining() const { return m_size - m_position; }
    int32_t GetError() const { return m_error; }
    bool HasError() const { return m_error != 0; }

    // Primitives never fail: past the end they give zeros and set the error (-1) for good. A
    // multi-byte read that does not fit is not partly done: the position stays.
    uint8_t ReadUInt8();
    int8_t ReadInt8() { return int8_t(ReadUInt8()); }
    uint16_t ReadUInt16();
    uint32_t ReadUInt32();
    uint64_t ReadUInt64();
    float ReadFloat();
    double ReadDouble();
    QZUuid ReadUuid();
    // Also false when the id was not there.
    bool TryReadUuid(QZUuid* out);
    uint32_t ReadVarInt();
    // Continues a varint whose first byte (128 or more) was already read.
    uint32_t ReadVarIntTail(uint8_t first);
    // Copies up to n bytes and returns the count; with nothing left, zero-fills the n bytes,
    // sets the error and returns -1.
    int32_t ReadBytes(void* out, int32_t n);
    // The next n bytes inside the block, stepping past them; null for a negative n (no error)
    // or when fewer than n remain (error set).
    const uint8_t* TakeBytes(int32_t n);
    // The record form: varint byte count and the bytes; 0 gives the empty string; a count past
    // the end sets the error and gives the empty string.
    QZStringA ReadString();

    // One value whose tag was already read; null when it cannot be read whole.
    QZValue* ReadValue(uint8_t tag);
    // A length-prefixed container.
    QZDictionary* ReadDictionary();
    QZValueArray* ReadArray();
    QZValueArray* ReadTypedArray();
    // A container body (count, then entries).
    QZDictionary* ReadDictionaryBody();
    QZValueArray* ReadArrayBody();
    QZValueArray* ReadTypedArrayBody();
    // The body of a container of code 55, 56 or 57; null for another code.
    QZValue* ReadContainerBody(uint8_t tag);

private:
    // Steps over n bytes that are known to be there.
    const uint8_t* Take(int32_t n) {
        const uint8_t* p = m_data + m_position;
        m_position += n;
        return p;
    }
    bool Fits(int32_t n) const { return n >= 0 && n <= m_size - m_position; }
    void SetPastEnd() {
        if (m_error == 0) m_error = kQZValueReadPastEnd;
        ++m_shortReads;
    }
    // Inline: the reader decodes every key and length with it; near the end of the body the
    // bounded decoder takes over.
    bool TryReadVarInt(uint32_t* out) {
        if (m_size - m_position < kQZMaxVarIntSize) return TryReadVarIntNearEnd(out);
        m_position = int32_t(QZDecodeVarUInt32(m_data + m_position, out) - m_data);
        return true;
    }
    bool TryReadVarIntNearEnd(uint32_t* out);
    QZValue* ReadValueAt(uint8_t tag, int32_t depth);
    // Reads a varint length; -1 when it is not whole or not below 2^31.
    int32_t ReadLength() {
        uint32_t n = 0;
        if (!TryReadVarInt(&n) || n > uint32_t(INT32_MAX)) return -1;
        return int32_t(n);
    }
    // Code 55, 56 or 57 after the tag: body length, then the body in a reader of its own.
    QZValue* ReadContainer(uint8_t tag, int32_t depth);
    QZValue* ReadBody(uint8_t tag, int32_t depth);
    QZDictionary* ReadDictionaryBodyAt(int32_t depth);
    QZValueArray* ReadArrayBodyAt(int32_t depth);
    QZValueArray* ReadTypedArrayBodyAt(int32_t depth);

    const uint8_t* m_data;
    int32_t m_size;
    // Never set by the readers made here; kept for blocks a reader may come to own.
    void* m_ownedBlock = nullptr;
    int32_t m_position = 0;
    int32_t m_error = 0;
    // Every read past the end counts here, so a body can tell its own failures from an error
    // that was already set when it began.
    int32_t m_shortReads = 0;
};

// A dictionary body from the bytes of the buffer (not copied); null when it cannot be read
// whole.
QZDictionary* QZParseValue(const QZByteBuffer& buffer);
QZDictionary* QZParseValue(const void* data, int32_t size);

// The same encoding through a stream. Lengths and counts are checked against what remains of a
// stream that knows its size, else against kQZMaxStreamValueBytes; a container body is read
// whole and parsed in memory.
QZValue* QZReadValueFromStream(QZStream* stream, uint8_t tag);
QZDictionary* QZReadDictionaryBodyFromStream(QZStream* stream);
QZDictionary* QZReadDictionaryFromStream(QZStream* stream);
QZValueArray* QZReadArrayFromStream(QZStream* stream);
QZValueArray* QZReadTypedArrayFromStream(QZStream* stream);

// Continues a varint through ReadByte after its first byte (128 or more); false when the stream
// ends inside it.
bool QZReadVarIntTail(QZStream* stream, uint8_t first, uint32_t* out);
// A whole varint through ReadByte.
bool QZReadVarInt(QZStream* stream, uint32_t* out);
// Exactly n bytes into out (sized to n), read in pieces so that memory follows the bytes that
// arrive; false, with out freed, when the stream ends first.
bool QZReadStreamBytes(QZStream* stream, int32_t n, QZByteBuffer* out);
// The bytes a stream still holds: size - position when both are known, else -1.
int64_t QZStreamRemaining(QZStream* stream);
// A varint length and that many bytes. A length of 0, one that passes what a seekable stream
// holds (or kQZMaxStreamValueBytes on another), or a short read fails, with out freed.
bool QZReadPacketBytes(QZStream* stream, QZByteBuffer* out);
