/*
 * Packs an asset into record bytes and reads it back. A fixed head carries flags, media type, both
 * formats in one byte, orientation, state, camera hash, date added, key and id, little-endian. A
 * path string follows, then fields whose presence and width the flags choose, with the duration
 * only for videos. Read mirrors Write field for field and decides each optional field from the
 * same flag byte.
 */
#include "library/assets/asset_record.h"

#include <cstring>

#include "foundation/paths.h"
#include "library/assets/asset.h"

namespace {

constexpr int64_t kShortFileSizeLimit = int64_t(1) << 24;
constexpr uint32_t kShortSizeLimit = 0xFFFF;

// Little-endian: PutUInt32 of 0x12345678 puts the bytes 78 56 34 12.
void PutUInt16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void PutUInt32(uint8_t* p, uint32_t v) {
    PutUInt16(p, uint16_t(v));
    PutUInt16(p + 2, uint16_t(v >> 16));
}

uint16_t GetUInt16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

uint32_t GetUInt32(const uint8_t* p) { return uint32_t(GetUInt16(p)) | uint32_t(GetUInt16(p + 2)) << 16; }

}  // namespace

// Asset's record methods forward to AssetRecord, which works on the asset's fields directly.
void Asset::WriteRecord(QZValueWriter* writer, bool nameOnly, bool forPeer) const {
    AssetRecord::Write(*this, writer, nameOnly, forPeer);
}

bool Asset::ReadRecord(QZValueReader* reader) { return AssetRecord::Read(this, reader); }

void AssetRecord::Write(const Asset& a, QZValueWriter* writer, bool nameOnly, bool forPeer) {
    uint8_t flags = 0;
    // Sizes are compared as unsigned, so a width or height above 65535, or a negative one, takes
    // the 32-bit form.
    if (uint32_t(a.m_width) > kShortSizeLimit || uint32_t(a.m_height) > kShortSizeLimit) flags |= kAssetRecordWideSize;
    if (a.m_fullWidth != 0) flags |= kAssetRecordCrop;
    if (a.m_utcOffset != 0) flags |= kAssetRecordUtcOffset;
    if (a.m_longitude != 0 || a.m_latitude != 0) flags |= kAssetRecordGps;
    // A negative size writes no size bytes; sizes from 16 MiB up take 8 bytes; smaller ones take
    // 3, e.g. 5,000,000 (0x4C4B40) is written 40 4B 4C.
    if (a.m_fileSize < 0)
        flags |= kAssetRecordNoFileSize;
    else if (a.m_fileSize >= kShortFileSizeLimit)
        flags |= kAssetRecordLongFileSize;

    uint8_t head[kAssetRecordHeadSize];
    head[0] = flags;
    head[1] = uint8_t(a.m_mediaType);
    // The file format goes in the low nibble and the native format in the high one: a JPEG file
    // with a PNG native format gives 0x21; values above 15 keep only their low four bits.
    head[2] = uint8_t((a.m_fileFormat & 0xF) | (a.m_nativeFormat & 0xF) << 4);
    head[3] = uint8_t(a.m_fileOrientation);
    PutUInt16(head + 4, uint16_t(a.m_state));
    PutUInt16(head + 6, a.m_cameraHash);
    PutUInt32(head + 8, a.m_dateAdded);
    std::memcpy(head + 12, a.m_key.Bytes(), 16);
    std::memcpy(head + 28, a.m_id.Bytes(), 16);
    writer->WriteBytes(head, kAssetRecordHeadSize);

    // nameOnly keeps only the file name of the path; forPeer sends its display form in UTF-8.
    QZStringA path = nameOnly ? QZGetFileNameA(a.m_path.GetText()) : a.m_path;
    writer->WriteString(forPeer ? QZDisplayPathUtf8(path) : path);

    if (flags & kAssetRecordWideSize) {
        writer->WriteUInt32(uint32_t(a.m_width));
        writer->WriteUInt32(uint32_t(a.m_height));
    } else {
        writer->WriteUInt16(uint16_t(a.m_width));
        writer->WriteUInt16(uint16_t(a.m_height));
    }
    if (flags & kAssetRecordGps) {
        writer->WriteUInt32(uint32_t(a.m_longitude));
        writer->WriteUInt32(uint32_t(a.m_latitude));
    }
    if (flags & kAssetRecordLongFileSize) {
        writer->WriteUInt64(uint64_t(a.m_fileSize));
    } else if (!(flags & kAssetRecordNoFileSize)) {
        uint8_t low[3] = {uint8_t(a.m_fileSize), uint8_t(a.m_fileSize >> 8), uint8_t(a.m_fileSize >> 16)};
        writer->WriteBytes(low, 3);
    }
    if (flags & kAssetRecordCrop) {
        writer->WriteUInt32(uint32_t(a.m_fullWidth));
        writer->WriteUInt32(uint32_t(a.m_fullHeight));
        writer->WriteUInt32(uint32_t(a.m_cropLeft));
        writer->WriteUInt32(uint32_t(a.m_cropBottom));
    }
    if (a.m_mediaType == kAssetMediaVideo) writer->WriteUInt32(a.m_duration);
    writer->WriteUInt64(a.m_captureDate.GetRaw());
    // The offset is stored minus the bias and read back plus it; an offset of 0 writes nothing and
    // reads back as 0.
    if (flags & kAssetRecordUtcOffset) writer->WriteUInt16(uint16_t(int32_t(a.m_utcOffset) - kAssetUtcOffsetBias));
}

bool AssetRecord::Read(Asset* a, QZValueReader* reader) {
    int32_t left = reader->GetRemaining();
    if (left < kAssetRecordHeadSize) {
        // With nothing left this is a read past the end; a stub of a head is stepped over.
        if (left <= 0)
            reader->ReadUInt8();
        else
            reader->TakeBytes(left);
        return false;
    }
    const uint8_t* head = reader->TakeBytes(kAssetRecordHeadSize);
    const uint8_t flags = head[0];
    a->m_mediaType = head[1];
    a->m_fileFormat = head[2] & 0xF;
    a->m_nativeFormat = head[2] >> 4;
    a->m_state = GetUInt16(head + 4);
    a->m_cameraHash = GetUInt16(head + 6);
    a->m_key = QZUuid::FromBytes(head + 12);
    a->m_dateAdded = GetUInt32(head + 8);
    // Only the low nibble is kept, and the current orientation starts as the file's.
    a->m_fileOrientation = head[3] & 0xF;
    a->m_orientation = a->m_fileOrientation;
    a->m_id = AssetId::FromBytes(head + 28);

    a->m_path = reader->ReadString();

    if (flags & kAssetRecordWideSize) {
        a->m_width = int32_t(reader->ReadUInt32());
        a->m_height = int32_t(reader->ReadUInt32());
    } else {
        // The two 16-bit halves Write put out come back as one 32-bit value: the low half is the
        // width, the high half the height.
        uint32_t size = reader->ReadUInt32();
        a->m_width = int32_t(size & 0xFFFF);
        a->m_height = int32_t(size >> 16);
    }
    if (flags & kAssetRecordGps) {
        // Longitude is the low 32 bits and latitude the high 32, in the order Write put them.
        uint64_t gps = reader->ReadUInt64();
        a->m_longitude = int32_t(uint32_t(gps));
        a->m_latitude = int32_t(uint32_t(gps >> 32));
    }
    if (flags & kAssetRecordNoFileSize) {
        a->m_fileSize = -1;
    } else if (flags & kAssetRecordLongFileSize) {
        a->m_fileSize = int64_t(reader->ReadUInt64());
    } else {
        uint8_t low[3] = {};
        const uint8_t* p = reader->TakeBytes(3);
        // When TakeBytes gives null, the size reads as 0.
        if (p) std::memcpy(low, p, 3);
        a->m_fileSize = int64_t(low[0] | low[1] << 8 | low[2] << 16);
    }
    if (flags & kAssetRecordCrop) {
        a->m_fullWidth = int32_t(reader->ReadUInt32());
        a->m_fullHeight = int32_t(reader->ReadUInt32());
        a->m_cropLeft = int32_t(reader->ReadUInt32());
        a->m_cropBottom = int32_t(reader->ReadUInt32());
    }
    if (a->m_mediaType == kAssetMediaVideo) a->m_duration = reader->ReadUInt32();
    a->m_captureDate = QZDateTime(reader->ReadUInt64());
    a->m_utcOffset = (flags & kAssetRecordUtcOffset) ? uint16_t(int16_t(reader->ReadUInt16()) + kAssetUtcOffsetBias) : 0;
    return true;
}
