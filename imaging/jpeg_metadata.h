// What a JPEG file says about itself, read from its segments up to the start of scan without
// decoding it: frame size, JFIF density, the EXIF tree and thumbnail, XMP packets and the
// metadata segments the phone app writes into the photos it exports. Also the copy of a JPEG
// with chosen APP1 segments left out.
//
// The phone app's own segments are APP1 segments of this payload (numbers little-endian):
//   "kelv", 0, version 1, segment number (u16), chunk index (u16), checksum (u32), data.
// One segment's data may span several chunks in file order whose indices count down to 0. The
// checksum is XXH32 of the chunk data, seeded with number ^ index ^ kQZOwnSegmentChecksumSeed,
// XORed with kQZOwnSegmentChecksumMask; the phone app uses the same two values.
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/byte_buffer.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/streams.h"
#include "foundation/strings.h"
#include "imaging/exif_tree.h"

class QZValueWriter;

inline constexpr uint32_t kQZOwnSegmentChecksumSeed = 0x6B656C76;
inline constexpr uint32_t kQZOwnSegmentChecksumMask = 0x9E3779B1;
inline constexpr uint8_t kQZOwnSegmentVersion = 1;
// In a strip request, this segment number stands for every own segment.
inline constexpr uint16_t kQZOwnSegmentAll = 0;

// Own segments by number: the caller sets the keys it wants; the reader stores each complete
// segment's data under its number.
using QZOwnSegmentMap = QZHashMap<uint16_t, QZRefPtr<QZBlock>>;

// The XXH32-based checksum of one own chunk.
uint32_t QZOwnChunkChecksum(uint16_t segment, uint16_t chunkIndex, const void* data, int32_t size);

struct QZJpegInfo {
    int32_t width = 0;
    int32_t height = 0;
    // Set when the frame has not 3 components (grey and CMYK frames).
    uint8_t notThreeComponents = 0;
    uint8_t jfif = 0;
    uint8_t densityUnit = 0;
    uint16_t xDensity = 0;
    uint16_t yDensity = 0;
    // The three counters add up to the bytes the file spends on application and comment
    // segments (APP0 to APP15 and COM), their markers, fill bytes and lengths included:
    // segmentBytes sums the lengths of the segments the walk went through, markerBytes the bytes
    // taken while looking for their markers, and otherBytes takes both back out for every
    // segment of another kind (tables, restart intervals...). The file size less the sum is
    // the size of the image itself, which stays the same when metadata is rewritten.
    int32_t segmentBytes = 0;
    int32_t markerBytes = 0;
    int32_t otherBytes = 0;
};

// The outputs of one walk, each null when not wanted. The owner keeps them alive.
class QZJpegMetadataRequest : public QZMTRefClass {
public:
    QZJpegMetadataRequest(QZJpegInfo* info, QZRefPtr<QZExifTree>* tree, QZByteBuffer* thumbnail,
                          QZArray<QZStringA>* xmp, QZOwnSegmentMap* ownSegments)
        : m_info(info), m_tree(tree), m_thumbnail(thumbnail), m_xmp(xmp), m_ownSegments(ownSegments) {}
    ~QZJpegMetadataRequest() override = default;

    QZJpegInfo* m_info;
    QZRefPtr<QZExifTree>* m_tree;
    QZByteBuffer* m_thumbnail;
    QZArray<QZStringA>* m_xmp;
    QZOwnSegmentMap* m_ownSegments;
};

// Walks the stream's markers from SOI and fills what the request asks for; true when the walk
// reached the start of scan. Outputs filled before a failure stay filled; own segments are
// stored only at the start of scan, and only whole, undamaged ones.
bool QZReadJpegMetadata(QZJpegMetadataRequest* request, QZStream* stream);

// Copies the JPEG up to and including its image data into out, leaving out the EXIF segment
// when asked and the own segments whose numbers are keys of the map (all of them when it holds
// kQZOwnSegmentAll). False when the marker structure is broken or the data ends before the
// start of scan.
bool QZStripJpegSegments(const uint8_t* data, int32_t size, bool stripExif, const QZOwnSegmentMap* ownSegments,
                         QZValueWriter* out);

// Whether the bytes are one whole JPEG as an encoder writes it: SOI first, marker segments whose
// lengths stay inside, entropy-coded data after each start of scan holding only stuffed bytes,
// restarts and fill, and EOI as the last two bytes. A check of structure without decoding: a
// kept record that was cut, grown or damaged in a marker fails it.
bool QZIsWholeJpeg(const uint8_t* data, int32_t size);
