#include "foundation/value_block.h"

#include <lz4.h>
#include <zlib.h>

#include <cstring>

#include "foundation/value_codec.h"

namespace {

// Deflate's output reserve: input + 256 below this size, else input + 16 per 100 KiB.
constexpr int32_t kDeflateSmallInput = 1638400;
constexpr int32_t kDeflateSmallReserve = 256;
constexpr int32_t kZlibWindowBits = 15;
constexpr int32_t kDeflateMemoryLevel = 8;

// The most a packed run of n bytes may claim to unpack to.
bool PlausibleUnpackedSize(int64_t packed, int64_t unpacked) {
    return unpacked <= packed * kQZMaxPackRatio + kQZPackSlack && unpacked <= kQZMaxByteBufferSize;
}

bool Failed(QZByteBuffer* out) {
    out->Free();
    return false;
}

// One deflate stream per thread, reset between blocks and set up anew only when a block asks
// for another level or framing. Setting up and ending a stream for every small block (one per
// indexed photo) made the C library give the stream's quarter megabyte back to the system and
// fault it in again each time; reset, the stream writes the same bytes as a new one. The
// stream's memory goes with its thread.
class ThreadDeflateStream {
public:
    ~ThreadDeflateStream() { End(); }

    // The stream ready for a new block; null when zlib could not set one up.
    z_stream* Begin(int32_t level, bool raw) {
        if (m_ready && m_level == level && m_raw == raw && deflateReset(&m_z) == Z_OK) return &m_z;
        End();
        m_z = z_stream{};
        if (deflateInit2(&m_z, level, Z_DEFLATED, raw ? -kZlibWindowBits : kZlibWindowBits, kDeflateMemoryLevel,
                         Z_DEFAULT_STRATEGY) != Z_OK)
            return nullptr;
        m_ready = true;
        m_level = level;
        m_raw = raw;
        return &m_z;
    }

private:
    void End() {
        if (m_ready) deflateEnd(&m_z);
        m_ready = false;
    }

    z_stream m_z{};
    bool m_ready = false;
    int32_t m_level = 0;
    bool m_raw = false;
};

thread_local ThreadDeflateStream t_deflate;

}  // namespace

// ---- Deflate and inflate ----

bool QZDeflate(const void* bytes, int32_t count, QZByteBuffer* out, int32_t level, bool raw) {
    out->Free();
    if (count < 0) return false;
    if (count == 0 && raw) return true;
    int64_t reserve = count < kDeflateSmallInput ? int64_t(count) + kDeflateSmallReserve
                                                 : int64_t(count) + int64_t(count) / 1024 / 100 * 16;
    if (reserve > kQZMaxByteBufferSize || !out->Resize(int32_t(reserve))) return Failed(out);

    z_stream* z = t_deflate.Begin(level, raw);
    if (!z) return Failed(out);
    z->next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
    z->avail_in = uInt(count);
    z->next_out = out->GetData();
    z->avail_out = uInt(reserve);
    bool ok = deflate(z, Z_NO_FLUSH) == Z_OK && deflate(z, Z_FINISH) == Z_STREAM_END;
    uLong produced = z->total_out;
    // No pointer into the caller's buffers stays behind in the kept stream.
    z->next_in = z->next_out = nullptr;
    z->avail_in = z->avail_out = 0;
    if (!ok) return Failed(out);
    out->Resize(int32_t(produced));
    return true;
}

bool QZInflate(const void* bytes, int32_t count, void* destination, int32_t capacity, int32_t* produced, bool raw) {
    *produced = 0;
    if (count < 0 || capacity < 0) return false;
    if (count == 0) return raw;
    z_stream z{};
    if (inflateInit2(&z, raw ? -kZlibWindowBits : kZlibWindowBits) != Z_OK) return false;
    // zlib wants a writable pointer even when there is no room.
    uint8_t none;
    z.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
    z.avail_in = uInt(count);
    z.next_out = capacity > 0 ? static_cast<Bytef*>(destination) : &none;
    z.avail_out = uInt(capacity);
    bool ok = inflate(&z, Z_FINISH) == Z_STREAM_END;
    *produced = ok ? int32_t(z.total_out) : 0;
    inflateEnd(&z);
    return ok;
}

bool QZInflateBuffer(const QZByteBuffer& in, QZByteBuffer* out, bool raw) {
    int32_t produced = 0;
    if (!QZInflate(in.GetData(), in.GetSize(), out->GetData(), out->GetSize(), &produced, raw)) return Failed(out);
    out->Resize(produced);
    return true;
}

// ---- LZ4 ----

bool QZLz4Compress(const void* bytes, int32_t count, QZByteBuffer* out, int32_t prefix) {
    out->Free();
    if (count < 0 || prefix < 0 || count > LZ4_MAX_INPUT_SIZE) return false;
    int64_t capacity = int64_t(prefix) + LZ4_compressBound(count) + kQZMaxVarIntSize;
    if (capacity > kQZMaxByteBufferSize || !out->Resize(int32_t(capacity))) return Failed(out);
    uint8_t* p = out->GetData() + prefix;
    int32_t head = QZWriteVarUInt(p, uint32_t(count));
    // An empty payload is the varint 0 alone: the library would add a token byte that the
    // reader (which wants nothing after a zero length) refuses.
    int32_t packed = 0;
    if (count > 0) {
        packed = LZ4_compress_default(static_cast<const char*>(bytes), reinterpret_cast<char*>(p + head), count,
                                      int32_t(capacity) - prefix - head);
        if (packed <= 0) return Failed(out);
    }
    out->Resize(prefix + head + packed);
    return true;
}

bool QZLz4Decompress(const void* bytes, int32_t count, QZByteBuffer* out) {
    out->Free();
    if (!bytes || count < 1) return false;
    auto* start = static_cast<const uint8_t*>(bytes);
    const uint8_t* end = start + count;
    uint32_t length = 0;
    const uint8_t* p = QZDecodeVarUIntBounded(start, end, &length);
    if (!p) return false;
    int32_t rest = int32_t(end - p);
    if (length == 0) return rest == 0;
    if (rest < 1 || !PlausibleUnpackedSize(rest, length) || !out->Resize(int32_t(length))) return Failed(out);
    // The block must fill the announced length exactly, so no byte of the output is undefined.
    int32_t produced = LZ4_decompress_safe(reinterpret_cast<const char*>(p), reinterpret_cast<char*>(out->GetData()),
                                           rest, int32_t(length));
    if (produced != int32_t(length)) return Failed(out);
    return true;
}

// ---- Block compression ----

bool QZCompressBlock(int32_t setting, const void* bytes, int32_t count, uint8_t* method, QZByteBuffer* out) {
    if (setting == kQZCompressLz4) {
        *method = kQZBlockLz4;
        return QZLz4Compress(bytes, count, out, 0);
    }
    if (setting >= kQZCompressDeflateFirst && setting <= kQZCompressDeflateLast) {
        *method = kQZBlockDeflate;
        return QZDeflate(bytes, count, out, setting - 10, true);
    }
    return Failed(out);
}

bool QZDecompressBlock(uint8_t method, const QZByteBuffer& in, QZByteBuffer* out) {
    if (method == kQZBlockDeflate) return QZInflateBuffer(in, out, true);
    if (method == kQZBlockLz4) return QZLz4Decompress(in.GetData(), in.GetSize(), out);
    return Failed(out);
}

// ---- Value blocks ----

namespace {

// A packed form of u content bytes in p packed bytes is kept only when it is smaller than the
// content itself.
bool KeepsPacked(int32_t u, int32_t p) {
    return int64_t(QZVarIntSize(uint32_t(p))) + p + QZVarIntSize(uint32_t(u)) < u;
}

// The packed head (method, P, U) in front of the p packed bytes that wait at out + from.
int32_t PlacePacked(uint8_t method, int32_t u, int32_t p, uint8_t* out, int32_t from) {
    int32_t at = 0;
    out[at++] = method;
    at += QZWriteVarUInt(out + at, uint32_t(p));
    at += QZWriteVarUInt(out + at, uint32_t(u));
    if (at != from) std::memmove(out + at, out + from, size_t(p));
    return at + p;
}

}  // namespace

int32_t QZFrameValueBlock(const uint8_t* content, int32_t u, int32_t setting, bool fileForm, uint8_t* out,
                          int64_t capacity) {
    if (u < 0 || capacity < QZBlockFrameBound(u)) return 0;
    if (setting != kQZCompressStore && u > kQZMaxStoredOnlyContent) {
        // Packed behind the room for the longest head, then moved up to the head it gets.
        constexpr int32_t kHead = 1 + 2 * kQZMaxVarIntSize;
        if (setting == kQZCompressLz4) {
            // The packed bytes repeat the content size in front of the LZ4 block. With the room
            // left here, any block that would be kept fits; one that does not fit is not kept.
            int32_t lead = QZWriteVarUInt(out + kHead, uint32_t(u));
            int32_t lz = LZ4_compress_default(reinterpret_cast<const char*>(content),
                                              reinterpret_cast<char*>(out + kHead + lead), u,
                                              int32_t(capacity - kHead - lead));
            if (lz > 0 && KeepsPacked(u, lead + lz)) return PlacePacked(kQZBlockLz4, u, lead + lz, out, kHead);
        } else {
            uint8_t method = kQZBlockStored;
            QZByteBuffer packed;
            if (!QZCompressBlock(setting, content, u, &method, &packed)) return 0;
            int32_t p = packed.GetSize();
            if (KeepsPacked(u, p)) {
                std::memcpy(out + kHead, packed.GetData(), size_t(p));
                return PlacePacked(method, u, p, out, kHead);
            }
        }
    }
    int32_t at = 0;
    out[at++] = kQZBlockStored;
    if (!fileForm) at += QZWriteVarUInt(out + at, uint32_t(u));
    if (u > 0) std::memcpy(out + at, content, size_t(u));
    return at + u;
}

namespace {

// Both forms: fileForm puts the length-prefixed dictionary in the content, the message form
// its bare body.
bool EncodeBlock(QZByteBuffer* out, const QZDictionary* dict, int32_t setting, bool fileForm) {
    out->Free();
    if (setting == kQZCompressStore) {
        // Stored either way: the dictionary goes straight after the method byte.
        QZValueWriter writer;
        writer.WriteUInt8(kQZBlockStored);
        if (!writer.WriteDictionary(dict)) return false;
        return writer.DetachTo(out);
    }
    QZValueWriter content;
    if (!(fileForm ? content.WriteDictionary(dict) : content.WriteDictionaryBody(dict)) || content.GetError() != 0)
        return false;
    int32_t u = content.GetSize();
    int64_t bound = QZBlockFrameBound(u);
    if (bound > kQZMaxByteBufferSize || !out->Resize(int32_t(bound))) return Failed(out);
    int32_t size = QZFrameValueBlock(content.GetData(), u, setting, fileForm, out->GetData(), bound);
    if (size <= 0) return Failed(out);
    out->Resize(size);
    return true;
}

// The unpacked content of a packed block: exactly u bytes or false.
bool Unpack(uint8_t method, const QZByteBuffer& packed, uint32_t u, QZByteBuffer* content) {
    if (!PlausibleUnpackedSize(packed.GetSize(), u)) return false;
    if (method == kQZBlockDeflate && !content->Resize(int32_t(u)) && u > 0) return false;
    return QZDecompressBlock(method, packed, content) && content->GetSize() == int32_t(u);
}

}  // namespace

bool QZEncodeValueBlob(QZByteBuffer* out, const QZDictionary* dict, int32_t setting) {
    return EncodeBlock(out, dict, setting, true);
}

bool QZEncodeMessageBlock(QZByteBuffer* out, const QZDictionary* dict, int32_t setting) {
    return EncodeBlock(out, dict, setting, false);
}

namespace {
QZDictionary* ReadWholeDictionary(const void* data, int32_t size) {
    QZValueReader reader(data, size);
    QZDictionary* dict = reader.ReadDictionary();
    if (dict && reader.HasError()) {
        delete dict;
        return nullptr;
    }
    return dict;
}
}  // namespace

QZDictionary* QZDecodeValueBlob(const QZByteBuffer& block) {
    if (block.IsEmpty()) return nullptr;
    QZValueReader reader(block);
    uint8_t method = reader.ReadUInt8();
    if (method == kQZBlockStored)
        return ReadWholeDictionary(block.GetData() + reader.GetPosition(), reader.GetRemaining());
    if (method != kQZBlockDeflate && method != kQZBlockLz4) return nullptr;
    uint32_t p = reader.ReadVarInt();
    uint32_t u = reader.ReadVarInt();
    if (reader.HasError() || p < 1 || p > uint32_t(INT32_MAX)) return nullptr;
    const uint8_t* bytes = reader.TakeBytes(int32_t(p));
    if (!bytes) return nullptr;
    QZByteBuffer packed, content;
    if (!packed.SetData(bytes, int32_t(p)) || !Unpack(method, packed, u, &content)) return nullptr;
    return ReadWholeDictionary(content.GetData(), content.GetSize());
}

QZDictionary* QZReadValueBlock(QZStream* stream, int32_t maxContent) {
    uint8_t method;
    uint32_t length;
    if (!stream || !stream->ReadByte(&method) || !QZReadVarInt(stream, &length) || !stream->IsGood()) return nullptr;
    if (length > uint32_t(INT32_MAX) || maxContent < 0 || length > uint32_t(maxContent)) return nullptr;
    int64_t remaining = QZStreamRemaining(stream);
    if (remaining >= 0 ? length > remaining : length > uint32_t(kQZMaxStreamValueBytes)) return nullptr;
    if (method == kQZBlockStored) {
        // The body is taken whole, so the stream ends up right after the block whatever the body
        // parser makes of it.
        QZByteBuffer body;
        if (!QZReadStreamBytes(stream, int32_t(length), &body)) return nullptr;
        return QZParseValue(body);
    }
    if (method != kQZBlockDeflate && method != kQZBlockLz4) return nullptr;
    uint32_t u;
    if (length < 1 || !QZReadVarInt(stream, &u) || u > uint32_t(maxContent)) return nullptr;
    QZByteBuffer packed, content;
    if (!QZReadStreamBytes(stream, int32_t(length), &packed) || !Unpack(method, packed, u, &content)) return nullptr;
    packed.Free();
    return QZParseValue(content);
}
