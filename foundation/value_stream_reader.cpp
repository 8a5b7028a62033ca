// Value trees read straight from a stream, whose size may not be known.
#include "foundation/value_codec.h"

#include <algorithm>

#include "foundation/value_codec_detail.h"

using namespace qz_detail;

namespace {
// Unknown-size streams deliver long runs in pieces of this size.
constexpr int32_t kStreamReadPiece = 1024 * 1024;
}  // namespace

// Finishes a varint whose first byte the caller already read, taking bytes while the continuation
// bit is set, up to kQZMaxVarIntSize. The last permitted byte is shifted in whole at bit 28, and
// bits past 31 fall off. Example: 0xAC then 0x02 gives 44 | (2 << 7) = 300.
bool QZReadVarIntTail(QZStream* stream, uint8_t first, uint32_t* out) {
    uint32_t result = first & 0x7F;
    for (int i = 1; (first & 0x80) && i < kQZMaxVarIntSize; ++i) {
        uint8_t b;
        // A stream that ends early reports failure with *out zeroed.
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

bool QZReadVarInt(QZStream* stream, uint32_t* out) {
    uint8_t first;
    if (!stream->ReadByte(&first)) {
        *out = 0;
        return false;
    }
    return QZReadVarIntTail(stream, first, out);
}

// Bytes left before the end, 0 when the position is past it, or -1 when the stream cannot tell its
// size or position.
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
    for (int32_t done = 0; done < n;) {
        int32_t step = std::min(piece, n - done);
        // The buffer is resized just before each read, so a stream that ends early has cost at
        // most about one piece more than it delivered. Any failure frees the partial buffer.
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
    // An announced length past the known end fails before any memory is set aside for it.
    if (n < 0) return false;
    int64_t remaining = QZStreamRemaining(stream);
    return remaining >= 0 ? n <= remaining : n <= kQZMaxStreamValueBytes;
}

bool ReadStreamLength(QZStream* stream, int32_t* out) {
    uint32_t n;
    // Lengths above INT32_MAX are refused so that they fit the int32_t sizes used for buffers.
    if (!QZReadVarInt(stream, &n) || n > uint32_t(INT32_MAX)) return false;
    *out = int32_t(n);
    return true;
}

// A container body of the given length, read whole and parsed in memory.
QZValue* ReadStreamContainer(QZStream* stream, uint8_t tag) {
    int32_t length;
    // A container body holds at least its count, so a zero length is refused.
    if (!ReadStreamLength(stream, &length) || length < 1 || !StreamHolds(stream, length)) return nullptr;
    QZByteBuffer body;
    if (!QZReadStreamBytes(stream, length, &body)) return nullptr;
    // The body is parsed from the in-memory copy. A value returned while the reader still flags an
    // error is deleted rather than handed out.
    QZValueReader reader(body);
    QZValue* v = reader.ReadContainerBody(tag);
    if (v && reader.HasError()) {
        delete v;
        return nullptr;
    }
    return v;
}

// Widths 2, 4 and 8 go through the stream's integer reads and are copied into out in host byte
// order. Width 16 goes through its uuid read, and any other width is read raw.
bool ReadStreamFixed(QZStream* stream, int32_t width, uint8_t* out) {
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
    // Bools carry their value in the tag, so nothing follows: kFalse reads as false and kBool as
    // true.
    if (tag == QZType::kFalse || tag == QZType::kBool) return QZValue::NewBool(tag == QZType::kBool);
    if (tag < QZType::kFirstSizedBlob) {
        // The zeroed 128-byte buffer takes any fixed payload; width 0 leaves it all zeros.
        uint8_t payload[128] = {};
        return ReadStreamFixed(stream, QZValueWidth(tag), payload) ? MakeFixed(tag, payload) : nullptr;
    }
    if (IsContainer(tag)) return ReadStreamContainer(stream, tag);
    int32_t n;
    // Sized blob tags imply their length. Strings and other blobs announce theirs as a varint.
    if (tag <= QZType::kLastSizedBlob) {
        n = QZValueWidth(tag);
    } else {
        uint32_t announced;
        if (!QZReadVarInt(stream, &announced) || announced > uint32_t(INT32_MAX)) return nullptr;
        // Strings announce their length plus one, so an announced 0 or 1 makes a string without
        // reading any bytes.
        if (tag == QZType::kString && announced <= 1) return MakeString(announced, nullptr);
        // Example: an announced 4 for a string means 3 bytes of text follow.
        n = tag == QZType::kString ? int32_t(announced - 1) : int32_t(announced);
        if (!StreamHolds(stream, n)) return nullptr;
    }
    QZByteBuffer bytes;
    if (!QZReadStreamBytes(stream, n, &bytes)) return nullptr;
    if (tag == QZType::kString) return MakeString(uint32_t(n) + 1, bytes.GetData());
    return MakeBlob(tag, bytes.GetData(), n);
}

QZDictionary* QZReadDictionaryBodyFromStream(QZStream* stream) {
    int32_t count;
    if (!stream || !ReadStreamLength(stream, &count)) return nullptr;
    // Each entry takes at least kMinDictionaryEntrySize bytes, so a count the stream cannot hold
    // fails before the dictionary is allocated.
    if (!StreamHolds(stream, int64_t(count) * kMinDictionaryEntrySize)) return nullptr;
    Building<QZDictionary> dict(QZDictionary::NewForEntries(uint32_t(count)));
    if (!dict) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t key;
        uint8_t tag;
        if (!QZReadVarInt(stream, &key) || !stream->ReadByte(&tag)) return nullptr;
        // Each entry is read straight from the stream as a varint key, a tag byte and then the
        // value. A failed value or a refused key returns null.
        QZRefPtr<QZValue> v(QZReadValueFromStream(stream, tag));
        if (!v || !dict->Adopt(key, std::move(v))) return nullptr;
    }
    return dict.Finish();
}

QZDictionary* QZReadDictionaryFromStream(QZStream* stream) {
    return stream ? static_cast<QZDictionary*>(ReadStreamContainer(stream, QZType::kDictionary)) : nullptr;
}
QZValueArray* QZReadArrayFromStream(QZStream* stream) {
    return stream ? static_cast<QZValueArray*>(ReadStreamContainer(stream, QZType::kArray)) : nullptr;
}
QZValueArray* QZReadTypedArrayFromStream(QZStream* stream) {
    return stream ? static_cast<QZValueArray*>(ReadStreamContainer(stream, QZType::kTypedArray)) : nullptr;
}

bool QZReadPacketBytes(QZStream* stream, QZByteBuffer* out) {
    out->Free();
    uint32_t n;
    // A packet is a varint length followed by that many bytes. A length of zero or above INT32_MAX
    // is refused, and out stays empty.
    if (!stream || !QZReadVarInt(stream, &n) || n == 0 || n > uint32_t(INT32_MAX)) return false;
    if (!StreamHolds(stream, n)) return false;
    return QZReadStreamBytes(stream, int32_t(n), out);
}
