/*
 * Walks a JPEG's marker segments from SOI to the start of scan. QZReadJpegMetadata runs a
 * MetadataWalk over a stream: each segment is either read into one 64 KiB buffer or skipped,
 * depending on what the request wants, and the frame, JFIF, EXIF, XMP and own-chunk readers take
 * their fields from that buffer. Own segments gather chunk by chunk in per-number records and
 * reach the caller's map only when the walk reaches SOS. QZStripJpegSegments walks a memory copy
 * the same way, rewriting kept segments and copying everything from SOS on unchanged.
 * QZIsWholeJpeg walks the bytes through the entropy-coded data to EOI.
 */
#include "imaging/jpeg_metadata.h"

#include <xxhash.h>

#include <cstring>

#include "foundation/value_codec.h"
#include "imaging/limits.h"

namespace {

constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kSoi = 0xD8;
constexpr uint8_t kEoi = 0xD9;
constexpr uint8_t kSos = 0xDA;
// Markers that stand alone, without a length: TEM and the restarts RST0 to RST7.
constexpr uint8_t kTem = 0x01;
constexpr uint8_t kRst0 = 0xD0;
constexpr uint8_t kRst7 = 0xD7;
constexpr uint8_t kSof0 = 0xC0;
constexpr uint8_t kSof15 = 0xCF;
// DHT, JPG and DAC share the SOF range but carry no frame header.
constexpr uint8_t kDht = 0xC4;
constexpr uint8_t kJpg = 0xC8;
constexpr uint8_t kDac = 0xCC;
constexpr uint8_t kApp0 = 0xE0;
constexpr uint8_t kApp1 = 0xE1;
constexpr uint8_t kApp15 = 0xEF;
constexpr uint8_t kCom = 0xFE;

// A marker search gives up after this many bytes and takes the last one as the code.
constexpr int32_t kMaxMarkerSearch = 100;
// A segment's length counts its own two bytes.
constexpr int32_t kLengthSize = 2;
constexpr int32_t kMinSegmentLength = 2;
// Room for the largest segment, length bytes included.
constexpr int32_t kSegmentBufferSize = 65536;

// A frame header's length bytes plus precision (1), height (2), width (2) and component count (1).
constexpr int32_t kMinFrameLength = 8;
constexpr int32_t kFrameComponentsOfColour = 3;
// The JFIF segment without a thumbnail is 16 bytes long; the fields read lie in its first 12
// payload bytes.
constexpr int32_t kMinJfifLength = 16;
// Length bytes, the 6-byte header and at least one TIFF byte.
constexpr int32_t kMinExifLength = 9;
constexpr int32_t kMinXmpLength = 8;
// Length bytes plus the 14 header bytes before a chunk's data.
constexpr int32_t kMinOwnLength = 16;

constexpr uint8_t kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
constexpr uint8_t kJfifHeader[] = {'J', 'F', 'I', 'F', 0};
constexpr char kXmpHeader[] = "http:";
constexpr int32_t kXmpHeaderSize = 5;
constexpr uint8_t kOwnTag[] = {'k', 'e', 'l', 'v', 0};
// Offsets inside an own segment's payload.
constexpr int32_t kOwnVersionAt = 5;
constexpr int32_t kOwnSegmentAt = 6;
constexpr int32_t kOwnIndexAt = 8;
constexpr int32_t kOwnChecksumAt = 10;
// Tag (5), version (1), number (2), index (2) and checksum (4) come first.
constexpr int32_t kOwnDataAt = 14;

uint16_t Big16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint16_t Little16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Little32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Application and comment segments: what the counters in QZJpegInfo add up.
bool IsMetadataSegment(uint8_t code) { return (code >= kApp0 && code <= kApp15) || code == kCom; }

bool IsFrameHeader(uint8_t code) { return code >= kSof0 && code <= kSof15 && code != kDht && code != kJpg && code != kDac; }

bool HasExifHeader(const uint8_t* payload, int32_t length) {
    return length >= kMinExifLength && std::memcmp(payload, kExifHeader, sizeof(kExifHeader)) == 0;
}
bool HasXmpHeader(const uint8_t* payload, int32_t length) {
    return length >= kMinXmpLength && std::memcmp(payload, kXmpHeader, kXmpHeaderSize) == 0;
}
bool HasOwnHeader(const uint8_t* payload, int32_t length) {
    return length >= kMinOwnLength && std::memcmp(payload, kOwnTag, sizeof(kOwnTag)) == 0 &&
           payload[kOwnVersionAt] == kQZOwnSegmentVersion;
}

// Counters wrap rather than overflow on absurdly long walks.
void AddTo(int32_t& counter, int64_t n) { counter = int32_t(uint32_t(counter) + uint32_t(n)); }

// Reads up to the next marker code; the bytes taken go to *taken. -1 when the stream ends.
int FindMarker(QZStream* stream, int32_t* taken) {
    uint8_t previous = 0, b = 0;
    for (int32_t i = 1; i <= kMaxMarkerSearch; ++i) {
        if (!stream->ReadByte(&b)) return -1;
        *taken = i;
        // Returns the first byte after a 0xFF that is not itself 0xFF, so fill bytes and any stray
        // bytes before the prefix are consumed; for example FF FF E1 gives 0xE1 with *taken 3.
        // After 100 bytes the last byte read is returned whatever it is.
        if ((previous == kMarkerPrefix && b != kMarkerPrefix) || i == kMaxMarkerSearch) return b;
        previous = b;
    }
    return -1;
}

// The same over memory from *at; *at ends after the code. -1 when the data ends.
int FindMarker(const uint8_t* data, int32_t size, int32_t* at) {
    uint8_t previous = 0;
    for (int32_t i = 1; i <= kMaxMarkerSearch; ++i) {
        if (*at >= size) return -1;
        // *at advances past every byte read, so on return it points just after the code.
        uint8_t b = data[(*at)++];
        if ((previous == kMarkerPrefix && b != kMarkerPrefix) || i == kMaxMarkerSearch) return b;
        previous = b;
    }
    return -1;
}

// One wanted own segment while its chunks arrive.
class OwnSegmentRecord : public QZMTRefClass {
public:
    int32_t lastIndex = -1;
    bool failed = false;
    QZByteBuffer gathered;
    QZRefPtr<QZBlock> block;

    // A failed record frees its data, and later chunks with its number are ignored, so
    // StoreOwnSegments never stores it.
    void Fail() {
        failed = true;
        gathered.Free();
        block.Reset();
    }
};

class MetadataWalk {
public:
    MetadataWalk(QZJpegMetadataRequest* request, QZStream* stream) : m_request(request), m_stream(stream) {}

    bool Run();

private:
    // Reads the length and payload into the segment buffer; L, or -1.
    int32_t ReadSegment();
    // Reads the length and skips the payload; L, or -1.
    int32_t SkipSegment();
    // Called for every segment except frame headers, so frames never enter the three counters.
    void Count(int32_t length, int32_t markerBytes) {
        if (!m_request->m_info) return;
        AddTo(m_request->m_info->segmentBytes, length);
        AddTo(m_request->m_info->markerBytes, markerBytes);
    }
    void ReadFrame(const uint8_t* payload);
    void ReadJfif(const uint8_t* payload, int32_t length);
    void TakeApp1(const uint8_t* payload, int32_t length);
    void TakeXmp(const uint8_t* payload, int32_t n);
    void TakeOwnChunk(const uint8_t* payload, int32_t length);
    void StoreOwnSegments();

    QZJpegMetadataRequest* m_request;
    QZStream* m_stream;
    QZByteBuffer m_segment;
    QZHashMap<uint16_t, QZRefPtr<OwnSegmentRecord>> m_records;
};

int32_t MetadataWalk::ReadSegment() {
    uint8_t* buffer = m_segment.GetData();
    // The buffer keeps the length bytes at its start and the payload after them. A length of at
    // most 65535 always fits, and a length of 2 means an empty payload.
    if (!m_stream->ReadExact(buffer, kLengthSize)) return -1;
    int32_t length = Big16(buffer);
    if (length < kMinSegmentLength) return -1;
    if (length > kLengthSize && !m_stream->ReadExact(buffer + kLengthSize, length - kLengthSize)) return -1;
    return length;
}

int32_t MetadataWalk::SkipSegment() {
    uint8_t bytes[kLengthSize];
    if (!m_stream->ReadExact(bytes, kLengthSize)) return -1;
    int32_t length = Big16(bytes);
    if (length < kMinSegmentLength) return -1;
    int32_t rest = length - kLengthSize;
    // A short skip means the stream ended inside the segment, which fails it.
    if (rest > 0 && m_stream->SkipBytes(rest) != rest) return -1;
    return length;
}

void MetadataWalk::ReadFrame(const uint8_t* payload) {
    QZJpegInfo* info = m_request->m_info;
    // payload[0] is the sample precision, so height, width and component count follow at 1, 3 and
    // 5.
    info->height = Big16(payload + 1);
    info->width = Big16(payload + 3);
    info->notThreeComponents = payload[5] != kFrameComponentsOfColour ? 1 : 0;
}

void MetadataWalk::ReadJfif(const uint8_t* payload, int32_t length) {
    if (length < kMinJfifLength || std::memcmp(payload, kJfifHeader, sizeof(kJfifHeader)) != 0) return;
    QZJpegInfo* info = m_request->m_info;
    info->jfif = 1;
    // After "JFIF\0" come the version (5–6), then the unit, X density and Y density; the length
    // check guarantees these 12 bytes.
    info->densityUnit = payload[7];
    info->xDensity = Big16(payload + 8);
    info->yDensity = Big16(payload + 10);
}

void MetadataWalk::TakeApp1(const uint8_t* payload, int32_t length) {
    QZJpegMetadataRequest* r = m_request;
    if ((r->m_tree || r->m_thumbnail) && HasExifHeader(payload, length)) {
        // The TIFF data starts after the 6-byte "Exif\0\0" header, so its size is the payload
        // (length − 2) less 6. HasExifHeader's minimum of 9 leaves at least one byte.
        QZRefPtr<QZTiffReader> reader(new QZTiffReader(payload + sizeof(kExifHeader), length - kLengthSize - int32_t(sizeof(kExifHeader))));
        QZRefPtr<QZExifTree> tree = reader->Parse();
        if (r->m_tree && tree) *r->m_tree = tree;
        // The thumbnail comes from the same reader after parsing, so the tree is parsed even when
        // only the thumbnail is wanted.
        if (r->m_thumbnail) reader->GetThumbnail(r->m_thumbnail);
    } else if (r->m_xmp && HasXmpHeader(payload, length)) {
        TakeXmp(payload, length - kLengthSize);
    } else if (r->m_ownSegments && HasOwnHeader(payload, length)) {
        TakeOwnChunk(payload, length);
    }
}

void MetadataWalk::TakeXmp(const uint8_t* payload, int32_t n) {
    // The namespace text and every piece after a zero byte are entries of their own.
    const char* text = reinterpret_cast<const char*>(payload);
    int32_t start = 0;
    // Each zero byte ends an entry: "ab\0cd" with n = 5 adds "ab" and "cd". Two zeros in a row add
    // an empty entry, and a trailing zero adds none.
    for (int32_t i = 0; i < n; ++i) {
        if (text[i] != 0) continue;
        m_request->m_xmp->Add(QZStringA::FromBytes(text + start, i - start));
        start = i + 1;
    }
    if (start < n) m_request->m_xmp->Add(QZStringA::FromBytes(text + start, n - start));
}

void MetadataWalk::TakeOwnChunk(const uint8_t* payload, int32_t length) {
    uint16_t number = Little16(payload + kOwnSegmentAt);
    // Only numbers the caller entered as keys are gathered; other own chunks are dropped.
    if (!m_request->m_ownSegments->Find(number)) return;
    QZRefPtr<OwnSegmentRecord> record;
    if (!m_records.Lookup(number, record)) {
        record = new OwnSegmentRecord();
        if (!m_records.Set(number, record)) return;
    }
    if (record->failed) return;
    int32_t index = Little16(payload + kOwnIndexAt);
    // After the first chunk, which may carry any index, each index must be one less than the last:
    // 2, 1, 0 is accepted, while 2, 0 fails. Since indices are unsigned, any chunk after index 0
    // fails the record too.
    if (record->lastIndex >= 0 && index != record->lastIndex - 1) {
        record->Fail();
        return;
    }
    record->lastIndex = index;
    const uint8_t* data = payload + kOwnDataAt;
    // Data starts at payload offset 14 and the payload is length − 2 bytes, which leaves length −
    // 16.
    int32_t size = length - kMinOwnLength;
    // The cap is checked in 64-bit before appending, so the gathered data grows only as chunks
    // arrive. A checksum mismatch fails the whole segment, not just this chunk.
    if (int64_t(record->gathered.GetSize()) + size > kQZMaxOwnSegmentBytes ||
        QZOwnChunkChecksum(number, uint16_t(index), data, size) != Little32(payload + kOwnChecksumAt) ||
        !record->gathered.Append(data, size)) {
        record->Fail();
        return;
    }
    // Index 0 is the last chunk; only then are the gathered bytes moved into a block of their
    // exact size.
    if (index != 0) return;
    record->block = QZBlock::Create(record->gathered.GetSize());
    if (!record->block) {
        record->Fail();
        return;
    }
    // Skips the copy when every chunk was empty.
    if (record->gathered.GetSize() > 0)
        std::memcpy(record->block->Data(), record->gathered.GetData(), size_t(record->gathered.GetSize()));
    record->gathered.Free();
}

void MetadataWalk::StoreOwnSegments() {
    QZOwnSegmentMap* out = m_request->m_ownSegments;
    if (!out) return;
    m_records.ForEach([out](auto* node) {
        const OwnSegmentRecord* record = node->value.Get();
        // Only records that reached index 0 without failing are stored; Set replaces whatever the
        // caller had under that key.
        if (!record->failed && record->block && record->lastIndex == 0) out->Set(node->key, record->block);
    });
}

bool MetadataWalk::Run() {
    if (!m_stream || !m_stream->IsGood()) return false;
    uint8_t soi[2];
    // SOI must be the first two bytes, with no fill before it.
    if (!m_stream->ReadExact(soi, 2) || soi[0] != kMarkerPrefix || soi[1] != kSoi) return false;
    if (!m_segment.SetSize(kSegmentBufferSize)) return false;
    // Stays valid for the whole walk because the buffer is never resized again.
    const uint8_t* payload = m_segment.GetData() + kLengthSize;
    QZJpegMetadataRequest* r = m_request;
    for (;;) {
        int32_t taken = 0;
        int code = FindMarker(m_stream, &taken);
        // Reaching EOI before any scan fails the walk, and own segments are then not stored.
        if (code < 0 || code == kEoi) return false;
        if (code == kSos) {
            StoreOwnSegments();
            return true;
        }
        // With info wanted, a frame header shorter than 8 fails the walk. When several frame
        // headers appear, the last one's values stay.
        if (IsFrameHeader(uint8_t(code))) {
            if (!r->m_info) {
                if (SkipSegment() < 0) return false;
            } else if (ReadSegment() >= kMinFrameLength) {
                ReadFrame(payload);
            } else {
                return false;
            }
            continue;
        }
        // Only the segments something is taken from are read; the rest are skipped.
        bool app1Wanted = code == kApp1 && (r->m_tree || r->m_thumbnail || r->m_xmp || r->m_ownSegments);
        // APP0 is read only for the JFIF fields and APP1 only when one of its four outputs is
        // wanted.
        bool read = (code == kApp0 && r->m_info) || app1Wanted;
        int32_t length = read ? ReadSegment() : SkipSegment();
        if (length < 0) return false;
        Count(length, taken);
        if (code == kApp0) {
            if (r->m_info) ReadJfif(payload, length);
        } else if (app1Wanted) {
            TakeApp1(payload, length);
        } else if (!IsMetadataSegment(uint8_t(code)) && r->m_info) {
            // Takes back what Count added, so non-metadata segments net zero: a table of length 67
            // found with 2 marker bytes adds 67 and 2 and subtracts 69.
            AddTo(r->m_info->otherBytes, -(int64_t(length) + taken));
        }
    }
}

}  // namespace

uint32_t QZOwnChunkChecksum(uint16_t segment, uint16_t chunkIndex, const void* data, int32_t size) {
    // Chunk 1 of segment 3 is seeded with 3 ^ 1 ^ seed, that is 2 ^ seed; a negative size hashes
    // zero bytes.
    uint32_t seed = uint32_t(segment) ^ uint32_t(chunkIndex) ^ kQZOwnSegmentChecksumSeed;
    return XXH32(data, size_t(size < 0 ? 0 : size), seed) ^ kQZOwnSegmentChecksumMask;
}

bool QZReadJpegMetadata(QZJpegMetadataRequest* request, QZStream* stream) {
    if (!request) return false;
    MetadataWalk walk(request, stream);
    return walk.Run();
}

bool QZStripJpegSegments(const uint8_t* data, int32_t size, bool stripExif, const QZOwnSegmentMap* ownSegments,
                         QZValueWriter* out) {
    // Key kQZOwnSegmentAll drops every own segment, whatever other keys the map holds.
    bool stripAllOwn = ownSegments && ownSegments->Find(kQZOwnSegmentAll);
    if (!data || size < 2 || data[0] != kMarkerPrefix || data[1] != kSoi) return false;
    out->WriteBytes(data, 2);
    int32_t at = 2;
    for (;;) {
        int code = FindMarker(data, size, &at);
        if (code < 0) return false;
        // Points at the prefix just before the code; fill bytes before a marker are not copied,
        // because kept markers are rewritten as two bytes.
        int32_t markerStart = at - 2;
        if (int64_t(at) + kLengthSize > size) return false;
        int32_t length = Big16(data + at);
        if (length < kMinSegmentLength) return false;
        // From SOS on, everything is copied unchanged: scan data, later markers, EOI and any
        // trailing bytes. Success also needs the writer to report no error.
        if (code == kSos) return out->WriteBytes(data + markerStart, size - markerStart) && out->GetError() == 0;
        // The length counts its own two bytes, so the next marker starts at at + length.
        int64_t end = int64_t(at) + length;
        if (end > size) return false;
        const uint8_t* payload = data + at + kLengthSize;
        bool leaveOut = false;
        // EXIF is tested before the own header, so a segment carrying the Exif header is never
        // treated as an own chunk.
        if (code == kApp1 && stripExif && HasExifHeader(payload, length)) {
            leaveOut = true;
        } else if (code == kApp1 && ownSegments && HasOwnHeader(payload, length)) {
            leaveOut = stripAllOwn || ownSegments->Find(Little16(payload + kOwnSegmentAt));
        }
        if (!leaveOut) {
            // A kept segment is rewritten as FF, its code, then its length bytes and payload.
            const uint8_t marker[2] = {kMarkerPrefix, uint8_t(code)};
            out->WriteBytes(marker, 2);
            out->WriteBytes(data + at, length);
        }
        at = int32_t(end);
    }
}

bool QZIsWholeJpeg(const uint8_t* data, int32_t size) {
    auto isRestart = [&](uint8_t m) { return m >= kRst0 && m <= kRst7; };
    // Four bytes is the least a file can be: SOI followed by EOI.
    if (!data || size < 4 || data[0] != kMarkerPrefix || data[1] != kSoi) return false;
    int32_t p = 2;
    for (;;) {
        // Every marker must start right where the last segment ended; a stray byte there fails the
        // check.
        if (p >= size || data[p] != kMarkerPrefix) return false;
        while (p < size && data[p] == kMarkerPrefix) ++p;  // fill bytes before a marker
        if (p >= size) return false;
        const uint8_t marker = data[p++];
        // Trailing bytes after EOI fail the check.
        if (marker == kEoi) return p == size;
        if (marker == kTem || isRestart(marker)) continue;
        // A zero code outside scan data and a second SOI both fail; every other marker needs two
        // length bytes left.
        if (marker == 0 || marker == kSoi || size - p < 2) return false;
        const int32_t length = Big16(data + p);
        if (length < kMinSegmentLength || length > size - p) return false;
        p += length;
        if (marker != kSos) continue;
        // Entropy-coded data runs to the next marker that is neither a stuffed byte nor a restart.
        for (;;) {
            if (p >= size) return false;
            if (data[p] != kMarkerPrefix) {
                ++p;
                continue;
            }
            if (p + 1 >= size) return false;
            const uint8_t next = data[p + 1];
            if (next == 0 || isRestart(next)) {
                p += 2;
            } else if (next == kMarkerPrefix) {
                ++p;
            } else {
                break;
            }
        }
    }
}
