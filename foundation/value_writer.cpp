// QZValueWriter: value trees to bytes.
#include "foundation/value_codec.h"

#include <algorithm>
#include <cstring>

#include "foundation/value_codec_detail.h"

using namespace qz_detail;

namespace {
// A writer grows to at least this many bytes.
constexpr int32_t kMinWriterCapacity = 32;
}  // namespace

// Owns a growable buffer. A zero or failed initial capacity leaves it empty until the first write
// grows it.
QZValueWriter::QZValueWriter(int32_t capacity) {
    if (capacity > 0 && m_buffer.Resize(capacity)) {
        m_data = m_buffer.GetData();
        m_capacity = capacity;
    }
}

// Writes into the caller's fixed block. Running out of room fails with kQZValueBufferFull instead
// of growing.
QZValueWriter::QZValueWriter(void* block, int32_t capacity)
    : m_data(static_cast<uint8_t*>(block)), m_capacity(block && capacity > 0 ? capacity : 0), m_growable(false) {}

// Keeps only the first error, so later failures in a chain do not hide the cause. It always
// returns false, so callers can return it directly.
bool QZValueWriter::Fail(int32_t error) {
    if (m_error == 0) m_error = error;
    return false;
}

// Grows by a quarter, or straight to needed (at least kMinWriterCapacity) when a quarter is not
// enough, capped at kQZMaxByteBufferSize. Example: capacity 100 needing 110 grows to 125, and
// capacity 0 needing 5 grows to 32.
bool QZValueWriter::Grow(int64_t needed) {
    if (!m_growable) return Fail(kQZValueBufferFull);
    if (needed <= m_capacity) return true;
    if (needed > kQZMaxByteBufferSize) return Fail(kQZValueNoMemory);
    int64_t capacity = int64_t(m_capacity) + m_capacity / 4;
    if (capacity < needed) capacity = std::max<int64_t>(needed, kMinWriterCapacity);
    capacity = std::min<int64_t>(capacity, kQZMaxByteBufferSize);
    // The owned block lives in a byte buffer whose size is the whole capacity, so that
    // DetachTo can hand the block over without copying it.
    if (!m_buffer.Resize(int32_t(capacity))) return Fail(kQZValueNoMemory);
    m_data = m_buffer.GetData();
    m_capacity = int32_t(capacity);
    return true;
}

// A fixed block is kept for reuse, while an owned buffer is released.
void QZValueWriter::Reset() {
    if (m_growable) {
        m_buffer.Free();
        m_data = nullptr;
        m_capacity = 0;
    }
    m_used = 0;
    m_error = 0;
}

// A fixed block's used bytes go to out through SetData. An owned buffer is shrunk to the used size
// and moved into out, leaving the writer empty. Either way the writer restarts with no bytes and
// no error.
bool QZValueWriter::DetachTo(QZByteBuffer* out) {
    bool ok = true;
    if (!m_growable) {
        // An empty block counts as success whatever SetData says about zero bytes.
        ok = out->SetData(m_data, m_used) || m_used == 0;
    } else {
        m_buffer.Resize(m_used);  // never grows here: only the size changes
        out->MoveFrom(m_buffer);
        m_data = nullptr;
        m_capacity = 0;
    }
    m_used = 0;
    m_error = 0;
    return ok;
}

bool QZValueWriter::WriteUInt8(uint8_t v) {
    if (!Ensure(1)) return false;
    m_data[m_used++] = v;
    return true;
}

// Integers are written least significant byte first, whatever the host order.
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
    if (n < 1) return true;
    if (!Ensure(n)) return false;
    std::memcpy(m_data + m_used, data, size_t(n));
    m_used += n;
    return true;
}

// Reserves room for the widest varint so QZWriteVarUInt cannot run past the block, then advances
// by the bytes it actually wrote.
bool QZValueWriter::WriteVarIntMultiByte(uint32_t v) {
    if (!Ensure(kQZMaxVarIntSize)) return false;
    m_used += QZWriteVarUInt(m_data + m_used, v);
    return true;
}

bool QZValueWriter::WriteString(const QZStringA& text) {
    // Both the length and the bytes are written, and the result is false if either step failed.
    bool ok = WriteVarInt(uint32_t(text.GetLength()));
    return WriteBytes(text.GetText(), text.GetLength()) && ok;
}

bool QZValueWriter::WriteTextPayload(const QZStringValue* s) {
    int64_t n = TextLength(s);
    if (n < 0) return WriteUInt8(0);
    // Text is announced as its length plus one, matching the size pass. A negative length is a
    // single zero byte, and "" is a single 1.
    if (n + 1 > UINT32_MAX || n > kQZMaxByteBufferSize) return Fail(kQZValueNoMemory);
    if (!WriteVarInt(uint32_t(n + 1))) return false;
    if (s->GetSubKind() == QZStringValue::kUtf8) return WriteBytes(s->GetUtf8().GetText(), int32_t(n));
    if (n == 0) return true;
    if (!Ensure(int32_t(n))) return false;
    const QZString& wide = s->GetWide();
    // The reserved n bytes take the UTF-8 conversion of the wide text, where n is the length the
    // size pass also counted.
    QZWideToUtf8(wide.GetText(), wide.GetLength(), reinterpret_cast<char*>(m_data + m_used), size_t(n));
    m_used += int32_t(n);
    return true;
}

bool QZValueWriter::WriteValue(const QZValue* v, bool withTag, int32_t depth) {
    if (!v) return Fail(kQZValueUnwritable);
    if (v->IsOpaque()) {
        if (v->GetType() < QZType::kFirstOpaque || v->GetType() > 255) return Fail(kQZValueUnwritable);
        const QZByteBuffer& bytes = static_cast<const QZOpaqueValue*>(v)->GetBytes();
        if (withTag && !WriteUInt8(uint8_t(v->GetType()))) return false;
        if (!WriteVarInt(uint32_t(bytes.GetSize()))) return false;
        return WriteBytes(bytes.GetData(), bytes.GetSize());
    }
    int32_t type = v->GetType();
    switch (type) {
    case QZType::kBool:
        // Tagged, the tag is the value; untagged (typed arrays), one byte.
        return WriteUInt8(v->GetPayload()[0] ? 1 : 0);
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
        // Only tagged blobs can use a sized tag, because that tag carries the length. Otherwise
        // the tag is kBlob, even for kBlobRef, followed by a varint length.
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
        // Nested containers always carry their length. depth + 1 matches the size pass, so both
        // stop at the same kQZMaxValueDepth.
        return WriteDictionaryAt(static_cast<const QZDictionary*>(v), depth + 1, true);
    case QZType::kArray:
    case QZType::kTypedArray:
        if (withTag && !WriteUInt8(uint8_t(type))) return false;
        return WriteArrayAt(static_cast<const QZValueArray*>(v), depth + 1, true);
    default:
        if (type > QZType::kBool && type < QZType::kFirstSizedBlob) {
            if (withTag && !WriteUInt8(uint8_t(type))) return false;
            return WriteBytes(v->GetPayload(), v->GetPayloadSize());
        }
        return Fail(kQZValueUnwritable);
    }
}

// Writes the precomputed body length and records where the body starts, so EndBody can compare.
bool QZValueWriter::BeginBody(int64_t size, int32_t* start) {
    if (size < 0 || size > INT32_MAX) return Fail(kQZValueUnwritable);
    if (!WriteVarInt(uint32_t(size))) return false;
    *start = m_used;
    return true;
}

bool QZValueWriter::EndBody(int64_t size, int32_t start) {
    // The announced length must be what was written, or the reader would mis-frame everything
    // after this container.
    if (start >= 0 && m_error == 0 && m_used - start != size) return Fail(kQZValueUnwritable);
    return m_error == 0;
}

bool QZValueWriter::WriteDictionaryAt(const QZDictionary* dict, int32_t depth, bool withLength) {
    if (!dict || depth >= kQZMaxValueDepth) return Fail(kQZValueUnwritable);
    // The size must be known first because the length prefix precedes the body. Without a length,
    // start stays -1 and EndBody checks only the error state.
    int64_t size = withLength ? DictionaryBodySize(dict, depth) : 0;
    int32_t start = -1;
    if (withLength && !BeginBody(size, &start)) return false;
    if (!WriteVarInt(dict->Count())) return false;
    bool ok = true;
    dict->ForEach([&](uint32_t key, const QZValue* v) {
        // After the first failed entry, the remaining entries are skipped.
        if (ok) ok = WriteVarInt(key) && WriteValue(v, true, depth);
    });
    return EndBody(size, start);
}

bool QZValueWriter::WriteArrayAt(const QZValueArray* array, int32_t depth, bool withLength) {
    if (!array || depth >= kQZMaxValueDepth) return Fail(kQZValueUnwritable);
    int64_t size = withLength ? ArrayBodySize(array, depth) : 0;
    int32_t start = -1;
    if (withLength && !BeginBody(size, &start)) return false;
    bool typed = array->IsTyped();
    if (typed) {
        if (!IsTypedElementType(array->GetElementType())) return Fail(kQZValueUnwritable);
        WriteUInt8(uint8_t(array->GetElementType()));
    }
    WriteVarInt(uint32_t(array->Count()));
    for (int32_t i = 0; i < array->Count(); ++i) {
        const QZValue* v = array->GetAt(i);
        // A mismatched element is recorded through Fail and skipped. The loop continues, and
        // EndBody returns false because m_error is set.
        if (typed && !MatchesElementType(v, array->GetElementType())) {
            Fail(kQZValueUnwritable);
            continue;
        }
        WriteValue(v, !typed, depth);
    }
    return EndBody(size, start);
}

bool QZValueWriter::WriteTypedValue(const QZValue* value, bool withTag) {
    // The result is the writer's error state rather than WriteValue's return, so an error recorded
    // earlier also makes this false.
    WriteValue(value, withTag, 0);
    return m_error == 0;
}
bool QZValueWriter::WriteDictionary(const QZDictionary* dict) { return WriteDictionaryAt(dict, 0, true); }
bool QZValueWriter::WriteDictionaryBody(const QZDictionary* dict) { return WriteDictionaryAt(dict, 0, false); }
// Each public entry starts at depth 0 and fails for the other kind of array.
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
