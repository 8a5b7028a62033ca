// QZValueReader: value trees from a block of bytes in memory.
#include "foundation/value_codec.h"

#include <cstring>

#include "foundation/value_codec_detail.h"

using namespace qz_detail;

// A null pointer or a size below 1 gives a reader of size 0, so every read reports past the end
// and the pointer is never touched.
QZValueReader::QZValueReader(const void* data, int32_t size)
    : m_data(static_cast<const uint8_t*>(data)), m_size(data && size > 0 ? size : 0) {}

// Past the end the position stays put, 0 comes back, and the short read is counted, so a body read
// can still tell that it ran out.
uint8_t QZValueReader::ReadUInt8() {
    if (m_position >= m_size) {
        SetPastEnd();
        return 0;
    }
    return m_data[m_position++];
}

namespace {
// memcpy copies the bytes into an aligned local, so a value may start at any offset in the block.
template <class T>
T LoadLittle(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;  // the platform is little-endian, like the encoding
}
}  // namespace

// The whole width is checked before anything is taken. With 3 bytes left, ReadUInt32 leaves the
// position where it was, returns 0 and sets the error to -1.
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

QZUuid QZValueReader::ReadUuid() {
    QZUuid id;
    TryReadUuid(&id);
    return id;
}

// On a short read the id is reset to the default, and ReadUuid returns that.
bool QZValueReader::TryReadUuid(QZUuid* out) {
    if (!Fits(int32_t(QZUuid::kSize))) {
        SetPastEnd();
        *out = QZUuid();
        return false;
    }
    *out = QZUuid::FromBytes(Take(int32_t(QZUuid::kSize)));
    return true;
}

// This runs only when fewer than five bytes remain. When the continuation bits run past the end,
// the bounded decoder gives null and the position does not move.
bool QZValueReader::TryReadVarIntNearEnd(uint32_t* out) {
    const uint8_t* end = QZDecodeVarUIntBounded(m_data + m_position, m_data + m_size, out);
    if (!end) {
        SetPastEnd();
        return false;
    }
    m_position = int32_t(end - m_data);
    return true;
}

uint32_t QZValueReader::ReadVarInt() {
    uint32_t v = 0;
    TryReadVarInt(&v);
    return v;
}

// Example: a first byte of 0x96 and then 0x01 give 0x16 | 1 << 7 = 150. As in QZDecodeVarUInt32,
// the fifth byte is shifted by 28 whole. If the bytes run out, the position goes back to just
// after the first byte, which stays consumed.
uint32_t QZValueReader::ReadVarIntTail(uint8_t first) {
    uint32_t result = first & 0x7F;
    if (!(first & 0x80)) return result;
    int32_t start = m_position;
    for (int i = 1; i < kQZMaxVarIntSize; ++i) {
        if (m_position >= m_size) {
            m_position = start;
            SetPastEnd();
            return 0;
        }
        uint8_t b = m_data[m_position++];
        if (i == kQZMaxVarIntSize - 1) return result | uint32_t(b) << 28;
        result |= uint32_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return result;
    }
    return result;
}

// A partial read is not an error. With n of 10 and 4 bytes left, 4 bytes are copied, 4 is returned
// and the rest of out is untouched. Only an empty remainder zero-fills and fails.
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

const uint8_t* QZValueReader::TakeBytes(int32_t n) {
    if (n < 0) return nullptr;
    if (!Fits(n)) {
        SetPastEnd();
        return nullptr;
    }
    return Take(n);
}

// The count is exact here, with no +1 bias as in a code-53 payload, so a 0 count gives the empty
// string without an error.
QZStringA QZValueReader::ReadString() {
    uint32_t n = 0;
    if (!TryReadVarInt(&n) || n == 0) return QZStringA();
    if (n > uint32_t(INT32_MAX) || !Fits(int32_t(n))) {
        SetPastEnd();
        return QZStringA();
    }
    return QZStringA(reinterpret_cast<const char*>(Take(int32_t(n))), int32_t(n));
}

// The public reads lay a tree out in runs of its own (see QZAllocRunScope). Trees read from fewer
// bytes than this take their blocks from the arena: they cost little either way, and values of
// small messages kept for long would otherwise each hold a run.
namespace {
constexpr int32_t kSmallestCarvedRead = 4096;
bool WorthCarving(const QZValueReader& reader) { return reader.GetRemaining() >= kSmallestCarvedRead; }
}  // namespace

QZValue* QZValueReader::ReadValue(uint8_t tag) {
    QZAllocRunScope run(WorthCarving(*this));
    return ReadValueAt(tag, 0);
}

// The tag ranges are tested in order. For booleans the tag is the value. Codes below the sized
// blobs have a width fixed by the code, and so do the sized blobs. Strings carry a biased count,
// containers carry a body length, and everything else carries a length and then its bytes.
QZValue* QZValueReader::ReadValueAt(uint8_t tag, int32_t depth) {
    if (tag == QZType::kFalse || tag == QZType::kBool) return QZValue::NewBool(tag == QZType::kBool);
    if (tag < QZType::kFirstSizedBlob) {
        int32_t width = QZValueWidth(tag);
        if (Fits(width)) return MakeFixed(tag, Take(width));
        // Past the end a fixed payload reads as zeros (the error tells the caller).
        SetPastEnd();
        // Unlike the other kinds, a fixed value is still made past the end. Only the error and the
        // short-read count record the failure, which the body readers check after their loops.
        const uint8_t zeros[128] = {};
        return MakeFixed(tag, zeros);
    }
    if (tag <= QZType::kLastSizedBlob) {
        int32_t width = QZValueWidth(tag);
        const uint8_t* p = TakeBytes(width);
        return p ? MakeBlob(tag, p, width) : nullptr;
    }
    // A count of 0 is the null text and 1 is the empty text; otherwise n - 1 bytes follow. For
    // example, n of 4 takes 3 bytes.
    if (tag == QZType::kString) {
        uint32_t n = 0;
        if (!TryReadVarInt(&n)) return nullptr;
        if (n > uint32_t(INT32_MAX)) return nullptr;
        int32_t count = n == 0 ? 0 : int32_t(n - 1);
        const uint8_t* p = TakeBytes(count);
        return p ? MakeString(n, p) : nullptr;
    }
    if (IsContainer(tag)) return ReadContainer(tag, depth);
    // Blobs and every code from 58 up: a length and the bytes.
    int32_t n = ReadLength();
    if (n < 0) return nullptr;
    const uint8_t* p = TakeBytes(n);
    return p ? MakeBlob(tag, p, n) : nullptr;
}

// Every body holds at least its count, so a length below 1 is refused. The body is parsed by a
// reader of its own bounded to that length, so its entries cannot read into what follows. The
// position moves past the body only when the body succeeds.
QZValue* QZValueReader::ReadContainer(uint8_t tag, int32_t depth) {
    int32_t length = ReadLength();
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

// Each entry takes at least a key byte and a tag, so the count is checked before allocating. With
// 10 bytes left, a count of 6 is refused because 6 > 10 / 2. On any early return, Building deletes
// the partly filled dictionary.
QZDictionary* QZValueReader::ReadDictionaryBodyAt(int32_t depth) {
    int32_t shortReadsBefore = m_shortReads;
    int32_t count = ReadLength();
    if (count < 0 || count > GetRemaining() / kMinDictionaryEntrySize) return nullptr;
    Building<QZDictionary> dict(QZDictionary::NewForEntries(uint32_t(count)));
    if (!dict) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t key = 0;
        if (!TryReadVarInt(&key) || !Fits(1)) return nullptr;
        auto v = QZRefPtr<QZValue>::AdoptNew(ReadValueAt(*Take(1), depth));
        if (!v || !dict->Adopt(key, std::move(v))) return nullptr;
    }
    // A fixed value read past the end still comes back as zeros, so the loop alone would not
    // notice. Comparing the short-read counts catches that case.
    if (m_shortReads != shortReadsBefore) return nullptr;
    return dict.Finish();
}

// Every element has at least its tag byte, so the count cannot exceed what remains. The capacity
// check catches a constructor that could not get room for the elements.
QZValueArray* QZValueReader::ReadArrayBodyAt(int32_t depth) {
    int32_t shortReadsBefore = m_shortReads;
    int32_t count = ReadLength();
    if (count < 0 || count > GetRemaining()) return nullptr;
    Building<QZValueArray> array(new (std::nothrow) QZValueArray(count));
    if (!array || array->Capacity() < count) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        if (!Fits(1)) return nullptr;
        auto v = QZRefPtr<QZValue>::AdoptNew(ReadValueAt(*Take(1), depth));
        if (!v || !array->Adopt(std::move(v))) return nullptr;
    }
    if (m_shortReads != shortReadsBefore) return nullptr;
    return array.Finish();
}

// The layout is the element type byte, then the count, then untagged payloads. minSize bounds the
// count before allocating: 2 for containers, otherwise the width (at least 1). With an 8-byte
// width and 20 bytes left, a count above 2 is refused.
QZValueArray* QZValueReader::ReadTypedArrayBodyAt(int32_t depth) {
    int32_t shortReadsBefore = m_shortReads;
    if (!Fits(1)) return nullptr;
    uint8_t elementType = *Take(1);
    if (!IsTypedElementType(elementType)) return nullptr;
    int32_t count = ReadLength();
    int32_t width = QZValueWidth(elementType);
    int32_t minSize = IsContainer(elementType) ? kMinContainerPayloadSize : std::max(width, 1);
    if (count < 0 || count > GetRemaining() / minSize) return nullptr;
    Building<QZValueArray> array(new (std::nothrow) QZValueArray(elementType, count));
    if (!array || array->Capacity() < count) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        QZRefPtr<QZValue> v;
        if (elementType == QZType::kBool) {
            // Booleans carry one byte each: they have no tag to hold them.
            if (!Fits(1)) return nullptr;
            v = QZRefPtr<QZValue>::AdoptNew(QZValue::NewBool(*Take(1) != 0));
        } else {
            v = QZRefPtr<QZValue>::AdoptNew(ReadValueAt(elementType, depth));
        }
        if (!v || !array->Adopt(std::move(v))) return nullptr;
    }
    if (m_shortReads != shortReadsBefore) return nullptr;
    return array.Finish();
}

// Each public entry starts at depth 0 and opens one allocation run for the whole tree, sized by
// what remains.
QZDictionary* QZValueReader::ReadDictionaryBody() {
    QZAllocRunScope run(WorthCarving(*this));
    return ReadDictionaryBodyAt(0);
}
QZValueArray* QZValueReader::ReadArrayBody() {
    QZAllocRunScope run(WorthCarving(*this));
    return ReadArrayBodyAt(0);
}
QZValueArray* QZValueReader::ReadTypedArrayBody() {
    QZAllocRunScope run(WorthCarving(*this));
    return ReadTypedArrayBodyAt(0);
}
QZValue* QZValueReader::ReadContainerBody(uint8_t tag) {
    QZAllocRunScope run(WorthCarving(*this));
    return ReadBody(tag, 0);
}

// The cast holds because ReadContainer with this tag can only return what ReadDictionaryBodyAt
// built.
QZDictionary* QZValueReader::ReadDictionary() {
    QZAllocRunScope run(WorthCarving(*this));
    return static_cast<QZDictionary*>(ReadContainer(QZType::kDictionary, 0));
}
QZValueArray* QZValueReader::ReadArray() {
    QZAllocRunScope run(WorthCarving(*this));
    return static_cast<QZValueArray*>(ReadContainer(QZType::kArray, 0));
}
QZValueArray* QZValueReader::ReadTypedArray() {
    QZAllocRunScope run(WorthCarving(*this));
    return static_cast<QZValueArray*>(ReadContainer(QZType::kTypedArray, 0));
}

// The whole block is read as one dictionary body; any bytes left after the body are not looked at.
QZDictionary* QZParseValue(const void* data, int32_t size) {
    QZValueReader reader(data, size);
    return reader.ReadDictionaryBody();
}

QZDictionary* QZParseValue(const QZByteBuffer& buffer) { return QZParseValue(buffer.GetData(), buffer.GetSize()); }
