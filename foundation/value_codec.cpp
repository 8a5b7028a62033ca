/*
 * Encodes and decodes the tagged value format: varints, exact encoded sizes, a writer into a
 * growable or fixed block, a reader over a block in memory, and readers that pull values from a
 * stream. Sizes are computed before writing, because each container is prefixed with its body
 * length. The writer checks that it wrote exactly the predicted count, so ValueSize and WriteValue
 * must agree case by case. The reader parses each container through a sub-reader bounded to the
 * announced body and refuses it on any short read. Counts are checked against the bytes still
 * available before anything is allocated. Stream containers are read whole into memory and parsed
 * the same way.
 */
#include "foundation/value_codec.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "foundation/convert.h"

namespace {

// A writer grows to at least this many bytes.
constexpr int32_t kMinWriterCapacity = 32;
// Unknown-size streams deliver long runs in pieces of this size.
constexpr int32_t kStreamReadPiece = 1024 * 1024;
// Smallest encodings: a dictionary entry is a key byte and a tag; a container inside a typed
// array is a body length and at least one body byte.
constexpr int32_t kMinDictionaryEntrySize = 2;
// These minimums bound a count before allocation: with 9 bytes left, a dictionary can announce at
// most 9 / 2 = 4 entries.
constexpr int32_t kMinContainerPayloadSize = 2;

// Holds a container under construction. New values carry no reference until the caller's
// first holder takes one, so a failed build deletes it and a finished one is handed out as is.
template <class T>
class Building {
public:
    // Takes sole ownership of p, which may be null when the nothrow allocation failed.
    explicit Building(T* p) : m_p(p) {}
    // Any early return before Finish lands here and deletes the half-built container together with
    // the values it already holds.
    ~Building() { delete m_p; }
    Building(const Building&) = delete;
    Building& operator=(const Building&) = delete;
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // Hands ownership to the caller and leaves null behind, so the destructor then deletes
    // nothing.
    T* Finish() { return std::exchange(m_p, nullptr); }

private:
    T* m_p;
};

// These three codes carry a length-prefixed body, and both readers send them to the container
// path.
bool IsContainer(int32_t type) {
    return type == QZType::kDictionary || type == QZType::kArray || type == QZType::kTypedArray;
}
// Both kinds hold plain bytes and encode identically, so one may stand where the other is
// expected.
bool IsBlobKind(int32_t type) { return type == QZType::kBlob || type == QZType::kBlobRef; }

// Element types a typed array may have. No value in memory has code 0 or a sized-blob code, so
// no array of them is ever written; nulls have no payload, so an array of them could claim any
// count without bytes to back it. Both sides refuse them, so whatever is read can be written
// back and read again.
bool IsTypedElementType(int32_t type) {
    // The range runs from kBool up to the largest code a tag byte can hold, minus null and the
    // sized-blob band.
    return type >= QZType::kBool && type <= 255 && type != QZType::kNull &&
           (type < QZType::kFirstSizedBlob || type > QZType::kLastSizedBlob);
}

// The bytes of a blob or a blob reference.
void BlobBytes(const QZValue* v, const uint8_t** data, int32_t* size) {
    // Any type other than kBlob is treated as a blob reference, so callers pass only the two blob
    // kinds.
    if (v->GetType() == QZType::kBlob) {
        auto* b = static_cast<const QZBlob*>(v);
        *data = b->GetData();
        *size = b->GetSize();
    } else {
        auto* b = static_cast<const QZBlobRef*>(v);
        *data = b->GetData();
        *size = b->GetSize();
    }
}

// Whether an element may stand in a typed array of that element type (it is written untagged).
bool MatchesElementType(const QZValue* v, int32_t elementType) {
    // A blob may sit in a blob-reference array and the reverse: untagged, both write a varint
    // length and their bytes.
    if (v->GetType() == elementType) return true;
    return IsBlobKind(v->GetType()) && IsBlobKind(elementType);
}

// UTF-8 byte count of a string value's text (-1 for the null text).
int64_t TextLength(const QZStringValue* s) {
    // For UTF-16 text, the UTF-8 length is counted without converting, so the size pass and
    // WriteTextPayload agree on the byte count.
    switch (s->GetSubKind()) {
    case QZStringValue::kUtf8: return s->GetUtf8().GetLength();
    case QZStringValue::kUtf16: return int64_t(QZUtf8LengthOfWide(s->GetWide().GetText(), s->GetWide().GetLength()));
    default: return -1;
    }
}

// The code-14 rule: (a, b, c, d) when c and d are both 0 or more; d of -1 keeps a, b and c;
// everything else is (0, 0, -1, -1).
void NormalizeQuad(int32_t q[4]) {
    // Examples: (5, 6, 7, 8) and (5, 6, -2, -1) stay as they are; (5, 6, -1, 3) becomes (0, 0, -1,
    // -1).
    if (q[2] >= 0 && q[3] >= 0) return;
    if (q[3] == -1) return;
    q[0] = q[1] = 0;
    q[2] = q[3] = -1;
}

// The payload of a fixed kind as it is read: date-times from the stored form, quads normalised.
QZValue* MakeFixed(int32_t type, uint8_t* payload) {
    if (type == QZType::kDateTime) {
        uint64_t stored;
        // memcpy avoids an unaligned 64-bit load from the byte payload.
        std::memcpy(&stored, payload, 8);
        QZDateTime dt;
        QZDateTime::TryFromRaw(stored, &dt);  // an invalid form leaves the zero date-time
        return QZValue::NewDateTime(dt);
    }
    if (type == QZType::kNormalizedQuad) {
        int32_t q[4];
        // The 16 payload bytes are four 32-bit values in encoded order.
        std::memcpy(q, payload, 16);
        NormalizeQuad(q);
        return QZValue::NewFixed(type, q);
    }
    // The caller has already filled payload with QZValueWidth(type) bytes, or with zeros past the
    // end.
    return QZValue::NewFixed(type, payload);
}

QZValue* MakeBlob(int32_t code, const uint8_t* data, int32_t n) {
    // Plain and sized blobs both become QZBlob, so a sized tag read in comes back out under
    // whichever tag fits its size. Any other code becomes an opaque value that keeps its code for
    // writing back.
    if (code == QZType::kBlob || (code >= QZType::kFirstSizedBlob && code <= QZType::kLastSizedBlob)) {
        auto* blob = new (std::nothrow) QZBlob();
        if (blob && !blob->SetBytes(data, n)) {
            delete blob;
            return nullptr;
        }
        return blob;
    }
    auto* opaque = new (std::nothrow) QZOpaqueValue(code);
    if (opaque && !opaque->SetBytes(data, n)) {
        delete opaque;
        return nullptr;
    }
    return opaque;
}

// n - 1 UTF-8 bytes of a code-53 payload whose n was already read.
QZValue* MakeString(uint32_t n, const uint8_t* bytes) {
    // The stored count is the text length plus one: 0 is the null text, 1 the empty text, and "ab"
    // is stored as 3 followed by two bytes.
    if (n == 0) return new (std::nothrow) QZStringValue();
    if (n == 1) return new (std::nothrow) QZStringValue(QZString());
    QZStringA text(reinterpret_cast<const char*>(bytes), int32_t(n - 1));
    if (text.IsEmpty()) return nullptr;  // memory ran out
    return new (std::nothrow) QZStringValue(text);
}

}  // namespace

// ---- Varints ----

int32_t QZVarIntSize(uint32_t n) {
    // Each byte carries 7 bits: 127 takes 1 byte, 128 takes 2, and anything from 2^28 up takes 5.
    if (n < (1u << 7)) return 1;
    if (n < (1u << 14)) return 2;
    if (n < (1u << 21)) return 3;
    if (n < (1u << 28)) return 4;
    return 5;
}

// Writes the low 7 bits first, setting the high bit on every byte but the last: 300 becomes 0xAC
// 0x02. p must have room for the longest form.
int32_t QZWriteVarUInt(uint8_t* p, uint32_t n) {
    int32_t i = 0;
    while (n >= 0x80) {
        p[i++] = uint8_t(n | 0x80);
        n >>= 7;
    }
    p[i++] = uint8_t(n);
    return i;
}

// Has no end check, so the caller guarantees that a full-length varint is readable. The fifth byte
// adds only its low four bits, and its high bit is not looked at.
const uint8_t* QZDecodeVarUInt32(const uint8_t* p, uint32_t* out) {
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

const uint8_t* QZDecodeVarUIntBounded(const uint8_t* p, const uint8_t* end, uint32_t* out) {
    // With a longest-form varint's worth of bytes left, the unchecked decoder cannot run past end.
    if (end - p >= kQZMaxVarIntSize) return QZDecodeVarUInt32(p, out);
    uint32_t result = 0;
    for (int i = 0; p < end; ++i) {
        uint8_t b = *p++;
        result |= uint32_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            *out = result;
            return p;
        }
    }
    *out = 0;
    // The bytes ran out while the high bit was still set: out is zeroed and null signals
    // truncation.
    return nullptr;
}

// ---- Encoded sizes ----

namespace {

// Value sizes and container sizes recurse into each other, so one of them must be declared ahead.
int64_t ValueSize(const QZValue* v, bool withTag, int32_t depth);

// Gives -1 for a null dictionary, at the depth limit, or when any entry cannot be written.
// Example: {1: true} is 1 count byte + 1 key byte + 1 bool tag = 3.
int64_t DictionaryBodySize(const QZDictionary* d, int32_t depth) {
    if (!d || depth >= kQZMaxValueDepth) return -1;
    int64_t total = QZVarIntSize(d->Count());
    d->ForEach([&](uint32_t key, const QZValue* v) {
        // ForEach cannot be stopped early, so once the total is -1 the remaining entries are
        // skipped.
        if (total < 0) return;
        int64_t s = ValueSize(v, true, depth);
        total = s < 0 ? -1 : total + QZVarIntSize(key) + s;
    });
    return total;
}

int64_t ArrayBodySize(const QZValueArray* a, int32_t depth) {
    if (!a || depth >= kQZMaxValueDepth) return -1;
    bool typed = a->IsTyped();
    if (typed && !IsTypedElementType(a->GetElementType())) return -1;
    // A typed array spends one byte on its element type and writes its elements untagged. An
    // untyped array of two bools is 1 + 1 + 1 = 3.
    int64_t total = (typed ? 1 : 0) + QZVarIntSize(uint32_t(a->Count()));
    for (int32_t i = 0; i < a->Count(); ++i) {
        const QZValue* v = a->GetAt(i);
        // Each element must match the declared element type; one mismatch makes the whole array
        // unsizable, just as the writer refuses it.
        if (typed && !MatchesElementType(v, a->GetElementType())) return -1;
        int64_t s = ValueSize(v, !typed, depth);
        if (s < 0) return -1;
        total += s;
    }
    return total;
}

// Adds the varint length prefix: a 200-byte body takes 2 + 200 = 202. A -1 body, or one beyond
// int32, stays -1.
int64_t WithLength(int64_t body) {
    if (body < 0 || body > INT32_MAX) return -1;
    return QZVarIntSize(uint32_t(body)) + body;
}

int64_t ValueSize(const QZValue* v, bool withTag, int32_t depth) {
    if (!v) return -1;
    int64_t tag = withTag ? 1 : 0;
    if (v->IsOpaque()) {
        // An opaque code must fit in one tag byte and lie in the opaque band.
        if (v->GetType() < QZType::kFirstOpaque || v->GetType() > 255) return -1;
        int32_t n = static_cast<const QZOpaqueValue*>(v)->GetBytes().GetSize();
        return tag + QZVarIntSize(uint32_t(n)) + n;
    }
    int32_t type = v->GetType();
    switch (type) {
    case QZType::kBool: return 1;  // tagged, the tag is the value; untagged, one byte
    case QZType::kString: {
        int64_t n = TextLength(static_cast<const QZStringValue*>(v));
        // The null text is a single 0 byte after the tag.
        if (n < 0) return tag + 1;
        // The stored count is length plus one, so it must still fit in 32 bits.
        if (n + 1 > UINT32_MAX) return -1;
        return tag + QZVarIntSize(uint32_t(n + 1)) + n;
    }
    case QZType::kBlob:
    case QZType::kBlobRef: {
        const uint8_t* data;
        int32_t n;
        BlobBytes(v, &data, &n);
        // When a sized tag exists for n, the tag itself carries the length and no varint follows.
        if (withTag && QZSizedBlobTag(n) > 0) return 1 + n;
        return tag + QZVarIntSize(uint32_t(n)) + n;
    }
    case QZType::kDictionary: {
        // depth + 1 matches the depth the writer passes to WriteDictionaryAt, so both sides hit
        // the depth limit on the same container.
        int64_t body = WithLength(DictionaryBodySize(static_cast<const QZDictionary*>(v), depth + 1));
        return body < 0 ? -1 : tag + body;
    }
    case QZType::kArray:
    case QZType::kTypedArray: {
        int64_t body = WithLength(ArrayBodySize(static_cast<const QZValueArray*>(v), depth + 1));
        return body < 0 ? -1 : tag + body;
    }
    default:
        // Fixed-width kinds lie strictly between bool and the sized blobs; every other code is
        // unwritable.
        if (type > QZType::kBool && type < QZType::kFirstSizedBlob) return tag + QZValueWidth(type);
        return -1;
    }
}

}  // namespace

// The public entry points start at depth 0. The array and typed-array variants check the typed
// flag so neither form is sized as the other.
int64_t QZGetEncodedValueSize(const QZValue* value, bool withTag) { return ValueSize(value, withTag, 0); }
int64_t QZGetEncodedDictionarySize(const QZDictionary* dict) { return DictionaryBodySize(dict, 0); }
int64_t QZGetEncodedDictionarySizeWithLength(const QZDictionary* dict) { return WithLength(QZGetEncodedDictionarySize(dict)); }
int64_t QZGetEncodedArraySize(const QZValueArray* array) {
    return array && !array->IsTyped() ? ArrayBodySize(array, 0) : -1;
}
int64_t QZGetEncodedArraySizeWithLength(const QZValueArray* array) { return WithLength(QZGetEncodedArraySize(array)); }
int64_t QZGetEncodedTypedArraySize(const QZValueArray* array) {
    return array && array->IsTyped() ? ArrayBodySize(array, 0) : -1;
}
int64_t QZGetEncodedTypedArraySizeWithLength(const QZValueArray* array) {
    return WithLength(QZGetEncodedTypedArraySize(array));
}

// ---- QZValueWriter ----

QZValueWriter::QZValueWriter(int32_t capacity) {
    // A zero capacity, or a failed resize, leaves the writer without a block; it then grows on the
    // first write that needs room.
    if (capacity > 0 && m_buffer.Resize(capacity)) {
        m_data = m_buffer.GetData();
        m_capacity = capacity;
    }
}

// Writes into the caller's block, which is never grown. A null block or a non-positive capacity
// gives a capacity of 0.
QZValueWriter::QZValueWriter(void* block, int32_t capacity)
    : m_data(static_cast<uint8_t*>(block)), m_capacity(block && capacity > 0 ? capacity : 0), m_growable(false) {}

bool QZValueWriter::Fail(int32_t error) {
    // Only the first error is kept, so later failures report false without hiding the root cause.
    if (m_error == 0) m_error = error;
    return false;
}

bool QZValueWriter::Grow(int64_t needed) {
    // A fixed block cannot be enlarged, so running out of it is a full-buffer error, not a memory
    // error.
    if (!m_growable) return Fail(kQZValueBufferFull);
    if (needed <= m_capacity) return true;
    if (needed > kQZMaxByteBufferSize) return Fail(kQZValueNoMemory);
    // Grows by a quarter, or to the need itself (never below 32) when a quarter is not enough. 100
    // bytes needing 110 become 125; 0 bytes needing 5 become 32.
    int64_t capacity = int64_t(m_capacity) + m_capacity / 4;
    if (capacity < needed) capacity = std::max<int64_t>(needed, kMinWriterCapacity);
    capacity = std::min<int64_t>(capacity, kQZMaxByteBufferSize);
    // The owned block lives in a byte buffer whose size is the whole capacity, so that
    // DetachTo can hand the block over without copying it.
    if (!m_buffer.Resize(int32_t(capacity))) return Fail(kQZValueNoMemory);
    // The resize may have moved the block, so the data pointer is fetched again.
    m_data = m_buffer.GetData();
    m_capacity = int32_t(capacity);
    return true;
}

void QZValueWriter::Reset() {
    // Only an owned block is freed; a caller's fixed block is just rewound to its start.
    if (m_growable) {
        m_buffer.Free();
        m_data = nullptr;
        m_capacity = 0;
    }
    m_used = 0;
    m_error = 0;
}

bool QZValueWriter::DetachTo(QZByteBuffer* out) {
    bool ok = true;
    if (!m_growable) {
        // Copies the bytes written so far out of the caller's block. An empty write succeeds even
        // when SetData reports false.
        ok = out->SetData(m_data, m_used) || m_used == 0;
    } else {
        m_buffer.Resize(m_used);  // never grows here: only the size changes
        out->MoveFrom(m_buffer);
        m_data = nullptr;
        m_capacity = 0;
    }
    // Either way the writer is left rewound with its error cleared, ready for reuse.
    m_used = 0;
    m_error = 0;
    return ok;
}

// Each fixed-size writer stores its bytes lowest first, whatever the host byte order.
bool QZValueWriter::WriteUInt8(uint8_t v) {
    if (!Ensure(1)) return false;
    m_data[m_used++] = v;
    return true;
}

bool QZValueWriter::WriteUInt16(uint16_t v) {
    if (!Ensure(2)) return false;
    m_data[m_used++] = uint8_t(v);
    m_data[m_used++] = uint8_t(v >> 8);
    return true;
}

bool QZValueWriter::WriteUInt32(uint32_t v) {
    if (!Ensure(4)) return false;
    for (int i = 0; i < 4; ++i) m_data[m_used++] = uint8_t(v >> (8 * i));
    return true;
}

bool QZValueWriter::WriteUInt64(uint64_t v) {
    if (!Ensure(8)) return false;
    for (int i = 0; i < 8; ++i) m_data[m_used++] = uint8_t(v >> (8 * i));
    return true;
}

bool QZValueWriter::WriteUuid(const QZUuid& id) { return WriteBytes(id.Bytes(), int32_t(QZUuid::kSize)); }

bool QZValueWriter::WriteBytes(const void* data, int32_t n) {
    // A count of zero or less writes nothing and succeeds.
    if (n < 1) return true;
    if (!Ensure(n)) return false;
    std::memcpy(m_data + m_used, data, size_t(n));
    m_used += n;
    return true;
}

bool QZValueWriter::WriteVarIntMultiByte(uint32_t v) {
    // Reserves room for the longest varint, then advances only by the bytes QZWriteVarUInt
    // actually produced.
    if (!Ensure(kQZMaxVarIntSize)) return false;
    m_used += QZWriteVarUInt(m_data + m_used, v);
    return true;
}

// The bytes are written even after a failed length, and the result is false if either step failed.
bool QZValueWriter::WriteString(const QZStringA& text) {
    bool ok = WriteVarInt(uint32_t(text.GetLength()));
    return WriteBytes(text.GetText(), text.GetLength()) && ok;
}

bool QZValueWriter::WriteTextPayload(const QZStringValue* s) {
    int64_t n = TextLength(s);
    // The null text is a single 0, which MakeString reads back as the null text.
    if (n < 0) return WriteUInt8(0);
    // The UTF-8 length must fit both the stored count and a byte buffer.
    if (n + 1 > UINT32_MAX || n > kQZMaxByteBufferSize) return Fail(kQZValueNoMemory);
    if (!WriteVarInt(uint32_t(n + 1))) return false;
    if (s->GetSubKind() == QZStringValue::kUtf8) return WriteBytes(s->GetUtf8().GetText(), int32_t(n));
    // The empty text is the varint 1 alone, with no bytes after it.
    if (n == 0) return true;
    if (!Ensure(int32_t(n))) return false;
    const QZString& wide = s->GetWide();
    // Converts straight into the reserved room. n comes from TextLength, so the bytes written are
    // exactly the bytes sized.
    QZWideToUtf8(wide.GetText(), wide.GetLength(), reinterpret_cast<char*>(m_data + m_used), size_t(n));
    m_used += int32_t(n);
    return true;
}

// Must follow ValueSize case by case, or EndBody will find a written length that differs from the
// announced one.
bool QZValueWriter::WriteValue(const QZValue* v, bool withTag, int32_t depth) {
    if (!v) return Fail(kQZValueUnwritable);
    if (v->IsOpaque()) {
        if (v->GetType() < QZType::kFirstOpaque || v->GetType() > 255) return Fail(kQZValueUnwritable);
        const QZByteBuffer& bytes = static_cast<const QZOpaqueValue*>(v)->GetBytes();
        // An opaque value is tagged with its own code, then written as a varint length followed by
        // its bytes.
        if (withTag && !WriteUInt8(uint8_t(v->GetType()))) return false;
        if (!WriteVarInt(uint32_t(bytes.GetSize()))) return false;
        return WriteBytes(bytes.GetData(), bytes.GetSize());
    }
    int32_t type = v->GetType();
    switch (type) {
    case QZType::kBool:
        // Tagged, the tag is the value; untagged (typed arrays), one byte.
        return WriteUInt8(v->GetPayload()[0] ? 1 : 0);
    // Written in its binary form; MakeFixed turns it back through TryFromRaw.
    case QZType::kDateTime: {
        if (withTag && !WriteUInt8(uint8_t(type))) return false;
        return WriteUInt64(QZValue::GetDateTime(v).ToBinary());
    }
    case QZType::kString:
        if (withTag && !WriteUInt8(uint8_t(type))) return false;
        return WriteTextPayload(static_cast<const QZStringValue*>(v));
    case QZType::kBlob:
    case QZType::kBlobRef: {
        const uint8_t* data;
        int32_t n;
        BlobBytes(v, &data, &n);
        // Untagged blobs in typed arrays always carry a varint length, so every element of such an
        // array shares one layout.
        int32_t sized = withTag ? QZSizedBlobTag(n) : -1;
        if (sized > 0) {
            if (!WriteUInt8(uint8_t(sized))) return false;
        } else {
            if (withTag && !WriteUInt8(QZType::kBlob)) return false;
            if (!WriteVarInt(uint32_t(n))) return false;
        }
        return WriteBytes(data, n);
    }
    case QZType::kDictionary:
        if (withTag && !WriteUInt8(uint8_t(type))) return false;
        // A nested container always carries its length prefix, so a reader can bound it without
        // parsing.
        return WriteDictionaryAt(static_cast<const QZDictionary*>(v), depth + 1, true);
    case QZType::kArray:
    case QZType::kTypedArray:
        if (withTag && !WriteUInt8(uint8_t(type))) return false;
        return WriteArrayAt(static_cast<const QZValueArray*>(v), depth + 1, true);
    default:
        // A fixed-width payload is copied raw, its width fixed by the type.
        if (type > QZType::kBool && type < QZType::kFirstSizedBlob) {
            if (withTag && !WriteUInt8(uint8_t(type))) return false;
            return WriteBytes(v->GetPayload(), v->GetPayloadSize());
        }
        return Fail(kQZValueUnwritable);
    }
}

bool QZValueWriter::BeginBody(int64_t size, int32_t* start) {
    // A size of -1 from the size pass means unwritable content, refused before any byte is
    // written.
    if (size < 0 || size > INT32_MAX) return Fail(kQZValueUnwritable);
    if (!WriteVarInt(uint32_t(size))) return false;
    *start = m_used;
    return true;
}

bool QZValueWriter::EndBody(int64_t size, int32_t start) {
    // The announced length must be what was written, or the reader would mis-frame everything
    // after this container.
    if (start >= 0 && m_error == 0 && m_used - start != size) return Fail(kQZValueUnwritable);
    // start is -1 when no prefix was written, and then only the sticky error decides the result.
    return m_error == 0;
}

bool QZValueWriter::WriteDictionaryAt(const QZDictionary* dict, int32_t depth, bool withLength) {
    if (!dict || depth >= kQZMaxValueDepth) return Fail(kQZValueUnwritable);
    // The size is computed only when a prefix is needed, and before any body byte, because the
    // prefix comes first.
    int64_t size = withLength ? DictionaryBodySize(dict, depth) : 0;
    int32_t start = -1;
    if (withLength && !BeginBody(size, &start)) return false;
    if (!WriteVarInt(dict->Count())) return false;
    bool ok = true;
    dict->ForEach([&](uint32_t key, const QZValue* v) {
        // Once one entry fails, ok stays false and the remaining entries are skipped.
        if (ok) ok = WriteVarInt(key) && WriteValue(v, true, depth);
    });
    return EndBody(size, start);
}

bool QZValueWriter::WriteArrayAt(const QZValueArray* array, int32_t depth, bool withLength) {
    if (!array || depth >= kQZMaxValueDepth) return Fail(kQZValueUnwritable);
    // Unlike the dictionary path, a write failure here does not stop the loop. Results of the
    // single writes are not checked; the sticky error that EndBody reads reports them.
    int64_t size = withLength ? ArrayBodySize(array, depth) : 0;
    int32_t start = -1;
    if (withLength && !BeginBody(size, &start)) return false;
    bool typed = array->IsTyped();
    if (typed) {
        if (!IsTypedElementType(array->GetElementType())) return Fail(kQZValueUnwritable);
        // Element type, then count, then the elements untagged.
        WriteUInt8(uint8_t(array->GetElementType()));
    }
    WriteVarInt(uint32_t(array->Count()));
    for (int32_t i = 0; i < array->Count(); ++i) {
        const QZValue* v = array->GetAt(i);
        if (typed && !MatchesElementType(v, array->GetElementType())) {
            // The mismatch is recorded and the element skipped; EndBody then fails the array.
            Fail(kQZValueUnwritable);
            continue;
        }
        WriteValue(v, !typed, depth);
    }
    return EndBody(size, start);
}

bool QZValueWriter::WriteTypedValue(const QZValue* value, bool withTag) {
    // The result comes from the sticky error, so an earlier failure on this writer also reports
    // false.
    WriteValue(value, withTag, 0);
    return m_error == 0;
}
// The Body variants omit the length prefix. The plain and typed variants refuse the other kind of
// array.
bool QZValueWriter::WriteDictionary(const QZDictionary* dict) { return WriteDictionaryAt(dict, 0, true); }
bool QZValueWriter::WriteDictionaryBody(const QZDictionary* dict) { return WriteDictionaryAt(dict, 0, false); }
bool QZValueWriter::WriteArray(const QZValueArray* array) {
    return array && !array->IsTyped() ? WriteArrayAt(array, 0, true) : Fail(kQZValueUnwritable);
}
bool QZValueWriter::WriteArrayBody(const QZValueArray* array) {
    return array && !array->IsTyped() ? WriteArrayAt(array, 0, false) : Fail(kQZValueUnwritable);
}
bool QZValueWriter::WriteTypedArray(const QZValueArray* array) {
    return array && array->IsTyped() ? WriteArrayAt(array, 0, true) : Fail(kQZValueUnwritable);
}
bool QZValueWriter::WriteTypedArrayBody(const QZValueArray* array) {
    return array && array->IsTyped() ? WriteArrayAt(array, 0, false) : Fail(kQZValueUnwritable);
}

// ---- QZValueReader ----

QZValueReader::QZValueReader(const void* data, int32_t size)
    : m_data(static_cast<const uint8_t*>(data)), m_size(data && size > 0 ? size : 0) {}

// Past the end it returns 0 and records a short read, so a caller can read on and check the error
// once.
uint8_t QZValueReader::ReadUInt8() {
    if (m_position >= m_size) {
        SetPastEnd();
        return 0;
    }
    return m_data[m_position++];
}

namespace {
template <class T>
T LoadLittle(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;  // the platform is little-endian, like the encoding
}
}  // namespace

// A short input returns a zero value and consumes nothing.
#define QZ_READ_FIXED(T)           \
    if (!Fits(sizeof(T))) {        \
        SetPastEnd();              \
        return T();                \
    }                              \
    return LoadLittle<T>(Take(sizeof(T)))

uint16_t QZValueReader::ReadUInt16() { QZ_READ_FIXED(uint16_t); }
uint32_t QZValueReader::ReadUInt32() { QZ_READ_FIXED(uint32_t); }
uint64_t QZValueReader::ReadUInt64() { QZ_READ_FIXED(uint64_t); }
float QZValueReader::ReadFloat() { QZ_READ_FIXED(float); }
double QZValueReader::ReadDouble() { QZ_READ_FIXED(double); }
#undef QZ_READ_FIXED

// A short read gives the zero UUID.
QZUuid QZValueReader::ReadUuid() {
    QZUuid id;
    TryReadUuid(&id);
    return id;
}

bool QZValueReader::TryReadUuid(QZUuid* out) {
    if (!Fits(int32_t(QZUuid::kSize))) {
        SetPastEnd();
        *out = QZUuid();
        return false;
    }
    *out = QZUuid::FromBytes(Take(int32_t(QZUuid::kSize)));
    return true;
}

bool QZValueReader::TryReadVarInt(uint32_t* out) {
    // The decode is bounded by the data's end. On truncation the position stays where it was.
    const uint8_t* end = QZDecodeVarUIntBounded(m_data + m_position, m_data + m_size, out);
    if (!end) {
        SetPastEnd();
        return false;
    }
    m_position = int32_t(end - m_data);
    return true;
}

// 0 on failure; callers tell a failure from a real 0 through the error state.
uint32_t QZValueReader::ReadVarInt() {
    uint32_t v = 0;
    TryReadVarInt(&v);
    return v;
}

// The caller has already consumed first. Example: first 0xAC, then 0x02 gives 44 | 2 << 7 = 300.
uint32_t QZValueReader::ReadVarIntTail(uint8_t first) {
    uint32_t result = first & 0x7F;
    if (!(first & 0x80)) return result;
    int32_t start = m_position;
    for (int i = 1; i < kQZMaxVarIntSize; ++i) {
        if (m_position >= m_size) {
            // On truncation it rewinds to just after first, so nothing past it is consumed.
            m_position = start;
            SetPastEnd();
            return 0;
        }
        uint8_t b = m_data[m_position++];
        // The fifth byte contributes only its low four bits.
        if (i == kQZMaxVarIntSize - 1) return result | uint32_t(b) << 28;
        result |= uint32_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return result;
    }
    return result;
}

// When fewer than n bytes remain it returns the shorter count without a short read, and the rest
// of out is left as it was. Only an empty input zero-fills out and returns -1.
int32_t QZValueReader::ReadBytes(void* out, int32_t n) {
    if (n < 1) return 0;
    int32_t left = GetRemaining();
    if (left <= 0) {
        std::memset(out, 0, size_t(n));
        SetPastEnd();
        return -1;
    }
    int32_t count = std::min(n, left);
    std::memcpy(out, Take(count), size_t(count));
    return count;
}

// Returns a pointer into the reader's data, valid as long as that data. It is null for a negative
// count or one past the end.
const uint8_t* QZValueReader::TakeBytes(int32_t n) {
    if (n < 0) return nullptr;
    if (!Fits(n)) {
        SetPastEnd();
        return nullptr;
    }
    return Take(n);
}

QZStringA QZValueReader::ReadString() {
    uint32_t n = 0;
    // Here the length is stored as is, unlike the plus-one count of code-53 payloads; 0 gives the
    // empty string.
    if (!TryReadVarInt(&n) || n == 0) return QZStringA();
    if (n > uint32_t(INT32_MAX) || !Fits(int32_t(n))) {
        SetPastEnd();
        return QZStringA();
    }
    return QZStringA(reinterpret_cast<const char*>(Take(int32_t(n))), int32_t(n));
}

// -1 for a truncated varint or a value above INT32_MAX.
int32_t QZValueReader::ReadLength() {
    uint32_t n = 0;
    if (!TryReadVarInt(&n) || n > uint32_t(INT32_MAX)) return -1;
    return int32_t(n);
}

QZValue* QZValueReader::ReadValue(uint8_t tag) { return ReadValueAt(tag, 0); }

// Tags are dispatched by range: the two bool codes have no payload, then come fixed widths, sized
// blobs, strings, containers, and length-prefixed bytes for all the rest.
QZValue* QZValueReader::ReadValueAt(uint8_t tag, int32_t depth) {
    if (tag == QZType::kFalse || tag == QZType::kBool) return QZValue::NewBool(tag == QZType::kBool);
    if (tag < QZType::kFirstSizedBlob) {
        // Past the end a fixed payload reads as zeros (the error tells the caller).
        int32_t width = QZValueWidth(tag);
        // Zeroed, so a fixed value read past the end comes out as zeros alongside the error.
        uint8_t payload[128] = {};
        if (Fits(width))
            std::memcpy(payload, Take(width), size_t(width));
        else
            SetPastEnd();
        return MakeFixed(tag, payload);
    }
    // A sized blob's width comes from its tag, and no length is read.
    if (tag <= QZType::kLastSizedBlob) {
        int32_t width = QZValueWidth(tag);
        const uint8_t* p = TakeBytes(width);
        return p ? MakeBlob(tag, p, width) : nullptr;
    }
    if (tag == QZType::kString) {
        uint32_t n = 0;
        if (!TryReadVarInt(&n)) return nullptr;
        if (n > uint32_t(INT32_MAX)) return nullptr;
        // Counts 0 and 1 consume no text bytes.
        int32_t count = n == 0 ? 0 : int32_t(n - 1);
        const uint8_t* p = TakeBytes(count);
        return p ? MakeString(n, p) : nullptr;
    }
    if (IsContainer(tag)) return ReadContainer(tag, depth);
    // Blobs and every code from 58 up: a length and the bytes.
    int32_t n = ReadLength();
    // -1 from ReadLength means truncated or oversized.
    if (n < 0) return nullptr;
    const uint8_t* p = TakeBytes(n);
    return p ? MakeBlob(tag, p, n) : nullptr;
}

// Example: a length of 5 bounds a sub-reader to the next 5 bytes. The outer position moves past
// all 5 only on success, so unread bytes left inside the body are skipped.
QZValue* QZValueReader::ReadContainer(uint8_t tag, int32_t depth) {
    int32_t length = ReadLength();
    // Every body holds at least its count varint, so a length below 1 is refused.
    if (length < 1 || depth >= kQZMaxValueDepth) return nullptr;
    if (!Fits(length)) {
        SetPastEnd();
        return nullptr;
    }
    QZValueReader body(m_data + m_position, length);
    QZValue* v = body.ReadBody(tag, depth + 1);
    // A body that ran out of bytes is refused, so a count larger than what the body holds
    // never yields invented entries.
    if (v && body.m_shortReads) {
        // The outer position stays just after the length, and the caller gets null.
        delete v;
        v = nullptr;
    }
    if (v) m_position += length;
    return v;
}

QZValue* QZValueReader::ReadBody(uint8_t tag, int32_t depth) {
    switch (tag) {
    case QZType::kDictionary: return ReadDictionaryBodyAt(depth);
    case QZType::kArray: return ReadArrayBodyAt(depth);
    case QZType::kTypedArray: return ReadTypedArrayBodyAt(depth);
    default: return nullptr;
    }
}

QZDictionary* QZValueReader::ReadDictionaryBodyAt(int32_t depth) {
    int32_t shortReadsBefore = m_shortReads;
    int32_t count = ReadLength();
    // Each entry takes at least a key byte and a tag, so the count is capped at half the remaining
    // bytes before the dictionary is allocated.
    if (count < 0 || count > GetRemaining() / kMinDictionaryEntrySize) return nullptr;
    Building<QZDictionary> dict(new (std::nothrow) QZDictionary(uint32_t(count)));
    if (!dict) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t key = 0;
        if (!TryReadVarInt(&key) || !Fits(1)) return nullptr;
        // The tag is the byte after the key. QZRefPtr holds the value while SetValue takes its own
        // hold.
        QZRefPtr<QZValue> v(ReadValueAt(*Take(1), depth));
        if (!v || !dict->SetValue(key, v)) return nullptr;
    }
    // A fixed payload read past its end still yields a zeroed value, so a changed short-read count
    // rejects the whole body.
    if (m_shortReads != shortReadsBefore) return nullptr;
    return dict.Finish();
}

QZValueArray* QZValueReader::ReadArrayBodyAt(int32_t depth) {
    int32_t shortReadsBefore = m_shortReads;
    int32_t count = ReadLength();
    // Each element takes at least its tag byte, so the count can be no larger than the remaining
    // bytes.
    if (count < 0 || count > GetRemaining()) return nullptr;
    Building<QZValueArray> array(new (std::nothrow) QZValueArray(count));
    // Also refuses an array whose preallocation came up short.
    if (!array || array->Capacity() < count) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        if (!Fits(1)) return nullptr;
        QZRefPtr<QZValue> v(ReadValueAt(*Take(1), depth));
        if (!v || !array->Add(v)) return nullptr;
    }
    if (m_shortReads != shortReadsBefore) return nullptr;
    return array.Finish();
}

QZValueArray* QZValueReader::ReadTypedArrayBodyAt(int32_t depth) {
    int32_t shortReadsBefore = m_shortReads;
    if (!Fits(1)) return nullptr;
    uint8_t elementType = *Take(1);
    // The same rule as the writer: an element type the writer never emits is refused.
    if (!IsTypedElementType(elementType)) return nullptr;
    int32_t count = ReadLength();
    int32_t width = QZValueWidth(elementType);
    // The lower bound per element is used to cap the count: a container needs a length and a body
    // byte, other kinds their width, and at least one byte. Width 8 with 20 bytes left allows at
    // most 2 elements.
    int32_t minSize = IsContainer(elementType) ? kMinContainerPayloadSize : std::max(width, 1);
    if (count < 0 || count > GetRemaining() / minSize) return nullptr;
    Building<QZValueArray> array(new (std::nothrow) QZValueArray(elementType, count));
    if (!array || array->Capacity() < count) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        QZRefPtr<QZValue> v;
        if (elementType == QZType::kBool) {
            // Booleans carry one byte each: they have no tag to hold them.
            if (!Fits(1)) return nullptr;
            // Any nonzero byte is true.
            v = QZValue::NewBool(*Take(1) != 0);
        } else {
            // The element type serves as the tag, so no tag byte is consumed.
            v = ReadValueAt(elementType, depth);
        }
        if (!v || !array->Add(v)) return nullptr;
    }
    if (m_shortReads != shortReadsBefore) return nullptr;
    return array.Finish();
}

// The public readers start at depth 0. The Body variants expect no length prefix, while the others
// read one first.
QZDictionary* QZValueReader::ReadDictionaryBody() { return ReadDictionaryBodyAt(0); }
QZValueArray* QZValueReader::ReadArrayBody() { return ReadArrayBodyAt(0); }
QZValueArray* QZValueReader::ReadTypedArrayBody() { return ReadTypedArrayBodyAt(0); }
QZValue* QZValueReader::ReadContainerBody(uint8_t tag) { return ReadBody(tag, 0); }

QZDictionary* QZValueReader::ReadDictionary() {
    return static_cast<QZDictionary*>(ReadContainer(QZType::kDictionary, 0));
}
QZValueArray* QZValueReader::ReadArray() { return static_cast<QZValueArray*>(ReadContainer(QZType::kArray, 0)); }
QZValueArray* QZValueReader::ReadTypedArray() {
    return static_cast<QZValueArray*>(ReadContainer(QZType::kTypedArray, 0));
}

// Parses a bare dictionary body, the form WriteDictionaryBody produces. Bytes after the body are
// ignored.
QZDictionary* QZParseValue(const void* data, int32_t size) {
    QZValueReader reader(data, size);
    return reader.ReadDictionaryBody();
}

QZDictionary* QZParseValue(const QZByteBuffer& buffer) { return QZParseValue(buffer.GetData(), buffer.GetSize()); }

// ---- Stream reader ----

bool QZReadVarIntTail(QZStream* stream, uint8_t first, uint32_t* out) {
    // The stream counterpart of ReadVarIntTail: a failed byte read gives 0 and false. The fifth
    // byte adds only its low four bits.
    uint32_t result = first & 0x7F;
    for (int i = 1; (first & 0x80) && i < kQZMaxVarIntSize; ++i) {
        uint8_t b;
        if (!stream->ReadByte(&b)) {
            *out = 0;
            return false;
        }
        if (i == kQZMaxVarIntSize - 1) {
            result |= uint32_t(b) << 28;
            break;
        }
        result |= uint32_t(b & 0x7F) << (7 * i);
        first = b;
    }
    *out = result;
    return true;
}

// A failed first byte gives 0 and false.
bool QZReadVarInt(QZStream* stream, uint32_t* out) {
    uint8_t first;
    if (!stream->ReadByte(&first)) {
        *out = 0;
        return false;
    }
    return QZReadVarIntTail(stream, first, out);
}

// -1 when the stream cannot tell its size or position; 0 when positioned at or past its end.
int64_t QZStreamRemaining(QZStream* stream) {
    int64_t size = stream->GetSize64();
    int64_t position = stream->GetPosition64();
    if (size < 0 || position < 0) return -1;
    return size > position ? size - position : 0;
}

bool QZReadStreamBytes(QZStream* stream, int32_t n, QZByteBuffer* out) {
    out->Free();
    if (n < 0) return false;
    if (n == 0) return true;
    // A stream that knows it holds the bytes gets one block; any other earns its memory piece by
    // piece.
    int32_t piece = QZStreamRemaining(stream) >= n ? n : std::min(n, kStreamReadPiece);
    // Example: 3 MiB announced on a stream of unknown size is read in 1 MiB pieces, so a false
    // length fails at the first short read, not after claiming the whole size.
    for (int32_t done = 0; done < n;) {
        int32_t step = std::min(piece, n - done);
        // The buffer is freed on failure, so the caller never sees partial bytes.
        if (!out->Resize(done + step) || !stream->ReadExact(out->GetData() + done, step)) {
            out->Free();
            return false;
        }
        done += step;
    }
    return true;
}

namespace {

// A length or count announced by a stream: within what it still holds, or within the cap when
// it does not know its size.
bool StreamHolds(QZStream* stream, int64_t n) {
    // Example: 100 bytes announced with 40 remaining is refused. Without a known size,
    // kQZMaxStreamValueBytes is the limit.
    if (n < 0) return false;
    int64_t remaining = QZStreamRemaining(stream);
    return remaining >= 0 ? n <= remaining : n <= kQZMaxStreamValueBytes;
}

bool ReadStreamLength(QZStream* stream, int32_t* out) {
    uint32_t n;
    // Lengths above INT32_MAX are refused, since they cannot index a buffer.
    if (!QZReadVarInt(stream, &n) || n > uint32_t(INT32_MAX)) return false;
    *out = int32_t(n);
    return true;
}

// A container body of the given length, read whole and parsed in memory.
QZValue* ReadStreamContainer(QZStream* stream, uint8_t tag) {
    int32_t length;
    // The length is checked against the stream before any memory is taken for the body.
    if (!ReadStreamLength(stream, &length) || length < 1 || !StreamHolds(stream, length)) return nullptr;
    QZByteBuffer body;
    if (!QZReadStreamBytes(stream, length, &body)) return nullptr;
    QZValueReader reader(body);
    // The body is parsed by the in-memory reader. The stream is already past the body, whether or
    // not parsing succeeds.
    QZValue* v = reader.ReadContainerBody(tag);
    if (v && reader.HasError()) {
        delete v;
        return nullptr;
    }
    return v;
}

bool ReadStreamFixed(QZStream* stream, int32_t width, uint8_t* out) {
    // Widths 2, 4 and 8 use the stream's integer readers, then copy the result into the payload
    // bytes; 16 uses the UUID reader.
    switch (width) {
    case 0: return true;
    case 1: return stream->ReadByte(out);
    case 2: {
        uint16_t v;
        if (!stream->ReadUInt16(&v)) return false;
        std::memcpy(out, &v, 2);
        return true;
    }
    case 4: {
        uint32_t v;
        if (!stream->ReadUInt32(&v)) return false;
        std::memcpy(out, &v, 4);
        return true;
    }
    case 8: {
        uint64_t v;
        if (!stream->ReadUInt64(&v)) return false;
        std::memcpy(out, &v, 8);
        return true;
    }
    case 16: return stream->ReadUuid(out);
    default: return stream->ReadExact(out, width);
    }
}

}  // namespace

QZValue* QZReadValueFromStream(QZStream* stream, uint8_t tag) {
    if (!stream) return nullptr;
    // Tags are dispatched by the same ranges as ReadValueAt, so a stream and a block decode alike.
    if (tag == QZType::kFalse || tag == QZType::kBool) return QZValue::NewBool(tag == QZType::kBool);
    if (tag < QZType::kFirstSizedBlob) {
        uint8_t payload[128] = {};
        return ReadStreamFixed(stream, QZValueWidth(tag), payload) ? MakeFixed(tag, payload) : nullptr;
    }
    if (IsContainer(tag)) return ReadStreamContainer(stream, tag);
    int32_t n;
    if (tag <= QZType::kLastSizedBlob) {
        n = QZValueWidth(tag);
    } else {
        uint32_t announced;
        if (!QZReadVarInt(stream, &announced) || announced > uint32_t(INT32_MAX)) return nullptr;
        // A count of 0 or 1 is the null or empty text, and no bytes follow.
        if (tag == QZType::kString && announced <= 1) return MakeString(announced, nullptr);
        // The string count is stored plus one, so one is taken off to get the byte count.
        n = tag == QZType::kString ? int32_t(announced - 1) : int32_t(announced);
        // Announced lengths are checked against the stream before allocation.
        if (!StreamHolds(stream, n)) return nullptr;
    }
    QZByteBuffer bytes;
    if (!QZReadStreamBytes(stream, n, &bytes)) return nullptr;
    // One is added back, since MakeString expects the stored count.
    if (tag == QZType::kString) return MakeString(uint32_t(n) + 1, bytes.GetData());
    return MakeBlob(tag, bytes.GetData(), n);
}

// Reads a bare dictionary body straight from the stream. With no outer length, reading stops after
// the last entry.
QZDictionary* QZReadDictionaryBodyFromStream(QZStream* stream) {
    int32_t count;
    if (!stream || !ReadStreamLength(stream, &count)) return nullptr;
    // Each entry takes at least 2 bytes, so a count the stream cannot hold is refused before the
    // dictionary is allocated.
    if (!StreamHolds(stream, int64_t(count) * kMinDictionaryEntrySize)) return nullptr;
    Building<QZDictionary> dict(new (std::nothrow) QZDictionary(uint32_t(count)));
    if (!dict) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t key;
        uint8_t tag;
        // Each entry is a varint key, a tag byte, then the value for that tag.
        if (!QZReadVarInt(stream, &key) || !stream->ReadByte(&tag)) return nullptr;
        QZRefPtr<QZValue> v(QZReadValueFromStream(stream, tag));
        if (!v || !dict->SetValue(key, v)) return nullptr;
    }
    return dict.Finish();
}

// The container readers return null for a null stream.
QZDictionary* QZReadDictionaryFromStream(QZStream* stream) {
    return stream ? static_cast<QZDictionary*>(ReadStreamContainer(stream, QZType::kDictionary)) : nullptr;
}
QZValueArray* QZReadArrayFromStream(QZStream* stream) {
    return stream ? static_cast<QZValueArray*>(ReadStreamContainer(stream, QZType::kArray)) : nullptr;
}
QZValueArray* QZReadTypedArrayFromStream(QZStream* stream) {
    return stream ? static_cast<QZValueArray*>(ReadStreamContainer(stream, QZType::kTypedArray)) : nullptr;
}

// A packet is a varint length and that many bytes. out is freed first, so a failure leaves it
// empty.
bool QZReadPacketBytes(QZStream* stream, QZByteBuffer* out) {
    out->Free();
    uint32_t n;
    // A zero length is refused, so an empty packet fails.
    if (!stream || !QZReadVarInt(stream, &n) || n == 0 || n > uint32_t(INT32_MAX)) return false;
    if (!StreamHolds(stream, n)) return false;
    return QZReadStreamBytes(stream, int32_t(n), out);
}
