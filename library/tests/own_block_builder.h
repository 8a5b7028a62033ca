// Builds the phone app's own block and the JPEGs that carry it, byte by byte, for the import
// tests and the fuzz seeds.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/byte_buffer.h"
#include "foundation/value_block.h"
#include "foundation/value_codec.h"
#include "imaging/testing/jpeg_file_builder.h"
#include "library/assets/asset.h"
#include "library/link_text.h"
#include "library/sets/own_block_import.h"
#include "library/sets/set_entries.h"
#include "library/tests/test_asset.h"

namespace ownblock {

// A link payload of the phone app: device id 20..2f, name "Ann’s phone", batch "Trip".
inline std::string GoodLinkPayload() {
    QZByteBuffer out;
    ParseLinkText(QZStringA("kelvo:AVv087sdgMXJWpBplpmhLcfAuLWIazA45ju5y2vuSvgO69eQC8iYILSTpXYo5y+sQA=="), &out);
    return std::string(reinterpret_cast<const char*>(out.GetData()), size_t(out.GetSize()));
}

inline QZUuid LinkDeviceId() {
    uint8_t b[16];
    for (int i = 0; i < 16; ++i) b[i] = uint8_t(0x20 + i);
    return QZUuid::FromBytes(b);
}

inline std::string Varint(uint32_t v) {
    uint8_t b[5];
    int32_t n = QZWriteVarUInt(b, v);
    return std::string(reinterpret_cast<const char*>(b), size_t(n));
}
inline std::string U16(uint32_t v) { return jpegtest::Little16(v); }
inline std::string U32(uint32_t v) { return jpegtest::Little32(v); }
inline std::string Bytes16(const void* p) { return std::string(static_cast<const char*>(p), 16); }

struct Photo {
    AssetId id;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string record;
    std::string jpeg;
};

// The asset record of a photo with that id; keyed, it carries a key made from the id (with the
// lowest bit set, as record-store keys have it), as a local asset's record does.
inline std::string PhotoRecord(const AssetId& id, const char* name, bool keyed = false) {
    QZRefPtr<TestAsset> a(new TestAsset(nullptr));
    a->m_mediaType = kAssetMediaPhoto;
    a->m_fileFormat = kAssetFormatJpeg;
    a->m_nativeFormat = kAssetFormatJpeg;
    a->m_path = QZStringA(name);
    a->SetId(id);
    if (keyed) {
        uint8_t key[16];
        std::memcpy(key, id.Bytes(), 16);
        key[0] |= 1;
        a->m_key = QZUuid::FromBytes(key);
    }
    QZValueWriter writer;
    a->WriteRecord(&writer, true);
    return std::string(reinterpret_cast<const char*>(writer.GetData()), size_t(writer.GetSize()));
}

struct Block {
    uint32_t version = kOwnBlockVersion;
    QZUuid batchId;
    uint16_t value = 7;
    std::string link = GoodLinkPayload();
    std::vector<std::pair<AssetId, int32_t>> stamps;
    std::vector<QZRefPtr<SetEntry>> entries;
    std::vector<Photo> photos;
    // Counts written instead of the real ones when not negative.
    int64_t stampCount = -1;
    int64_t photoCount = -1;

    std::string Unpacked() const {
        std::string out = U32(version) + Bytes16(batchId.Bytes()) + U16(value) + Varint(uint32_t(link.size())) + link;
        out += U32(uint32_t(stampCount >= 0 ? stampCount : int64_t(stamps.size())));
        for (const auto& [id, stamp] : stamps) out += Bytes16(id.Bytes()) + U32(uint32_t(stamp));
        out += U32(uint32_t(entries.size()));
        for (const auto& e : entries) {
            QZValueWriter w;
            e->ToDictionary(w);
            out.append(reinterpret_cast<const char*>(w.GetData()), size_t(w.GetSize()));
        }
        out += U32(uint32_t(photoCount >= 0 ? photoCount : int64_t(photos.size())));
        for (const Photo& p : photos)
            out += Bytes16(p.id.Bytes()) + Varint(p.width) + Varint(p.height) + Varint(uint32_t(p.record.size())) +
                   p.record + Varint(uint32_t(p.jpeg.size())) + p.jpeg;
        return out;
    }
};

// Segment 4's data: the packing byte and the LZ4-packed block.
inline std::string Packed(const std::string& unpacked, uint8_t packing = kOwnBlockPackingLz4) {
    QZByteBuffer out;
    QZLz4Compress(unpacked.data(), int32_t(unpacked.size()), &out, 1);
    out.GetData()[0] = packing;
    return std::string(reinterpret_cast<const char*>(out.GetData()), size_t(out.GetSize()));
}

// A JPEG carrying segment 5 (the carrier id, or other bytes) and segment 4.
inline std::string Carrier(const std::string& carrierId, const std::string& segment4, bool with4 = true) {
    std::vector<std::string> segments;
    if (!carrierId.empty()) segments.push_back(jpegtest::OwnSegment(kOwnCarrierSegment, carrierId, 60000));
    if (with4) segments.push_back(jpegtest::OwnSegment(kOwnBlockSegment, segment4, 60000));
    return jpegtest::Jpeg(segments, jpegtest::EncodedImage(8, 8));
}

}  // namespace ownblock
