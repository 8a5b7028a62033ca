/*
 * Reads the block the phone app embeds in its exported JPEGs and applies it to the library.
 * OwnBlock parses in a fixed order: ReadSegments collects the carrier id and the packed segment
 * and calls Unpack. ReadHead then walks the unpacked bytes up to the photos and records where they
 * start, and ReadPhoto reads one photo per call from there. OwnJpegImportJob::Import drives these
 * steps, writes each photo into the local import target, then records a batch and merges stamps
 * and entries into the sender's device set.
 */
#include "library/sets/own_block_import.h"

#include "foundation/streams.h"
#include "foundation/value_block.h"
#include "imaging/exif_tree.h"
#include "imaging/jpeg_metadata.h"
#include "library/assets/asset.h"
#include "library/limits.h"
#include "library/store/metadata_item.h"
#include "library/indexing/scan_merge.h"
#include "library/sets/set_device.h"
#include "library/sets/set_store.h"

namespace {

// A u32 count of records of at least recordBytes each that the rest of the reader can hold.
bool ReadBlockCount(QZValueReader& reader, int32_t recordBytes, uint32_t* count) {
    *count = reader.ReadUInt32();
    // Counts with the top bit set are rejected, and the product is taken in 64 bits so it cannot
    // overflow. For example, 3 records of at least 20 bytes need 60, so the count fails with 50
    // bytes left.
    return !reader.HasError() && int32_t(*count) >= 0 &&
           uint64_t(*count) * uint64_t(recordBytes) <= uint64_t(reader.GetRemaining());
}

// A varint length and that many bytes, pointing into the reader's data.
bool TakeRun(QZValueReader& reader, const uint8_t** bytes, int32_t* size) {
    uint32_t n = reader.ReadVarInt();
    if (reader.HasError() || n > uint32_t(reader.GetRemaining())) return false;
    *size = int32_t(n);
    *bytes = reader.TakeBytes(int32_t(n));
    return *bytes != nullptr || n == 0;
}

// The EXIF tree of a JPEG, or null.
QZRefPtr<QZExifTree> ReadExifTree(const uint8_t* jpeg, int32_t size) {
    QZRefPtr<QZExifTree> tree;
    QZRefPtr<QZJpegMetadataRequest> request(new QZJpegMetadataRequest(nullptr, &tree, nullptr, nullptr, nullptr));
    QZRefPtr<QZStream> stream(new QZMemoryStream(jpeg, size));
    QZReadJpegMetadata(request.Get(), stream.Get());
    return tree;
}

}  // namespace

int32_t OwnBlock::ReadSegments(const uint8_t* jpeg, int32_t size) {
    QZOwnSegmentMap segments;
    // Both keys are entered empty before the read and looked up after it, so a segment the JPEG
    // lacks leaves its entry null.
    segments.Set(kOwnBlockSegment, nullptr);
    segments.Set(kOwnCarrierSegment, nullptr);
    QZRefPtr<QZJpegMetadataRequest> request(new QZJpegMetadataRequest(nullptr, nullptr, nullptr, nullptr, &segments));
    QZRefPtr<QZStream> stream(new QZMemoryStream(jpeg, size));
    if (!jpeg || size <= 0 || !QZReadJpegMetadata(request.Get(), stream.Get())) return kOwnImportNoBlock;
    QZRefPtr<QZBlock> carrier = segments.Lookup(kOwnCarrierSegment);
    if (!carrier || carrier->Size() != int32_t(AssetId::kSize)) return kOwnImportNoBlock;
    m_carrierId = AssetId::FromBytes(carrier->Data());
    QZRefPtr<QZBlock> block = segments.Lookup(kOwnBlockSegment);
    if (!block || block->Size() < 2) return kOwnImportNoBlock;
    return Unpack(block->Data(), block->Size());
}

int32_t OwnBlock::Unpack(const uint8_t* segment, int32_t size) {
    // Freed first so that a failed unpack leaves no data from an earlier block.
    m_unpacked.Free();
    if (!segment || size < 2) return kOwnImportNoBlock;
    if (segment[0] == kOwnBlockPackingNone) return kOwnImportCorrupt;
    if (segment[0] > kOwnBlockPackingLz4) return kOwnImportBadVersion;
    // The announced length is checked before the buffer for it is had.
    const uint8_t* end = segment + size;
    uint32_t length = 0;
    const uint8_t* packed = QZDecodeVarUIntBounded(segment + 1, end, &length);
    if (!packed) return kOwnImportCorrupt;
    int64_t packedSize = end - packed;
    // Both limits are checked in 64 bits before any buffer is allocated. The announced length may
    // be at most kOwnBlockMaxPackRatio times the bytes after the varint, and never above
    // kOwnBlockMaxUnpackedBytes.
    if (int64_t(length) > packedSize * kOwnBlockMaxPackRatio || int64_t(length) > kOwnBlockMaxUnpackedBytes)
        return kOwnImportCorrupt;
    if (!QZLz4Decompress(segment + 1, size - 1, &m_unpacked)) return kOwnImportCorrupt;
    return 0;
}

int32_t OwnBlock::ReadHead(const QZUuid& ownId) {
    QZValueReader reader(m_unpacked);
    uint32_t version = reader.ReadUInt32();
    // A block version older than the current one is handled as if there were no block; a newer one
    // is a version error.
    if (reader.HasError() || version < kOwnBlockVersion) return kOwnImportNoBlock;
    if (version > kOwnBlockVersion) return kOwnImportBadVersion;
    m_batchId = reader.ReadUuid();
    m_value = reader.ReadUInt16();
    const uint8_t* link = nullptr;
    int32_t linkSize = 0;
    if (reader.HasError() || !TakeRun(reader, &link, &linkSize)) return kOwnImportCorrupt;
    m_link = ReadLinkInfo(link, linkSize);
    m_linkPayload.Free();
    // The payload is copied out of the unpacked buffer so that it can be attached to each photo's
    // metadata item.
    if (!m_link || (linkSize > 0 && !m_linkPayload.Append(link, linkSize))) return kOwnImportCorrupt;
    // A batch sent by this computer stops here, before any stamps, entries or photos are read.
    if (m_link->deviceId == ownId) return kOwnImportOwnBatch;

    uint32_t count = 0;
    if (!ReadBlockCount(reader, kOwnBlockStampBytes, &count)) return kOwnImportCorrupt;
    for (uint32_t i = 0; i < count; ++i) {
        MemberStamp s;
        s.id = ReadSetAssetId(reader);
        s.stamp = int32_t(reader.ReadUInt32());
        if (reader.HasError()) return kOwnImportCorrupt;
        // A later stamp of an id replaces an earlier one.
        m_stamps.Set(s.id, s);
    }
    if (!ReadBlockCount(reader, kOwnBlockMinEntryBytes, &count)) return kOwnImportCorrupt;
    for (uint32_t i = 0; i < count; ++i) {
        int32_t result = 0;
        QZRefPtr<SetEntry> entry = SetEntry::FromDictionary(reader, &result);
        // An entry of a newer format maps to kOwnImportBadVersion; any other unreadable entry maps
        // to kOwnImportBadEntry.
        if (!entry) return result == kSetBadVersion ? kOwnImportBadVersion : kOwnImportBadEntry;
        // Entries are keyed by id, so a later entry with the same id replaces an earlier one.
        m_entries.Set(entry->id, entry);
    }
    if (!ReadBlockCount(reader, kOwnBlockMinPhotoBytes, &m_photoCount)) return kOwnImportCorrupt;
    m_position = reader.GetPosition();
    return 0;
}

int32_t OwnBlock::ReadPhoto(OwnBlockPhoto* photo) {
    QZValueReader reader(m_unpacked.GetData() + m_position, m_unpacked.GetSize() - m_position);
    photo->id = ReadSetAssetId(reader);
    photo->width = reader.ReadVarInt();
    photo->height = reader.ReadVarInt();
    if (reader.HasError() || !TakeRun(reader, &photo->record, &photo->recordSize) ||
        !TakeRun(reader, &photo->jpeg, &photo->jpegSize))
        return kOwnImportCorrupt;
    // The reader counts from m_position, so its position is added. This happens only on success,
    // which leaves m_position at the start of a photo that failed to read.
    m_position += reader.GetPosition();
    return 0;
}

int32_t OwnJpegImportJob::Import(const uint8_t* jpeg, int32_t size, QZRefPtr<DeviceBatch>* batchOut) {
    OwnBlock block;
    int32_t result = block.ReadSegments(jpeg, size);
    if (result != 0) return result;
    SetLibrary* library = m_store.GetLibrary();
    if (!library) return kOwnImportNoLocalSource;
    result = block.ReadHead(library->GetOwnId());
    if (result != 0) return result;
    // Without a local source the photos have nowhere to go: stop before anything changes.
    LocalImportTarget* target = library->GetLocalImportTarget();
    if (!target) return kOwnImportNoLocalSource;

    uint32_t dateAdded = GetSecondsSince2000();
    QZTArray<AssetId> imported;
    for (uint32_t i = 0; i < block.GetPhotoCount(); ++i) {
        OwnBlockPhoto photo;
        if (block.ReadPhoto(&photo) != 0) return kOwnImportCorrupt;
        // For example, a stored 4000 by 3000 copy beats a 2000 by 1500 photo, which is skipped. A
        // stored 4000 by 1000 copy is replaced, because its height is not larger.
        Asset* existing = target->FindAsset(photo.id);
        // Only a stored copy larger in both directions is kept.
        if (existing && existing->GetWidth() > int32_t(photo.width) && existing->GetHeight() > int32_t(photo.height))
            continue;
        QZRefPtr<QZExifTree> tree = ReadExifTree(photo.jpeg, photo.jpegSize);
        uint32_t orientation = 0;
        QZExifEntry entry;
        // The orientation stays 0 when the tree or the tag is missing, and it is applied only to
        // newly created assets.
        if (tree && tree->FindTag(kOwnBlockOrientationTag, &entry)) entry.GetInteger(0, &orientation);
        // The EXIF segment goes (its tree travels in the metadata item); the own segments stay.
        QZValueWriter stripped;
        const uint8_t* bytes = photo.jpeg;
        int32_t byteCount = photo.jpegSize;
        // When stripping fails or the writer reports an error, the original JPEG bytes are stored.
        if (QZStripJpegSegments(photo.jpeg, photo.jpegSize, true, nullptr, &stripped) && stripped.GetError() == 0) {
            bytes = stripped.GetData();
            byteCount = stripped.GetSize();
        }
        QZRefPtr<Asset> asset(existing);
        if (existing) {
            // An existing asset keeps its record; only its thumbnail is dropped, so it is rebuilt
            // from the new preview.
            target->ForgetThumbnail(existing);
        } else {
            asset = target->CreateAsset(photo.record, photo.recordSize, int32_t(photo.width), int32_t(photo.height),
                                        dateAdded);
            if (!asset) continue;
            if (orientation != 0) asset->SetOrientation(int32_t(orientation));
        }
        // A photo whose preview cannot be stored is skipped and not counted; a new asset then
        // never reaches the list.
        if (!target->PutPreview(asset.Get(), bytes, byteCount)) continue;
        if (!existing && !target->AppendAsset(asset.Get())) continue;
        if (tree) {
            QZRefPtr<JpegMetadataItem> item(new JpegMetadataItem());
            item->SetTree(tree.Get());
            // The item carries the block's link payload, which LibrarySets::ReadLinkItem later
            // reads back from the asset.
            item->GetLinkPayload().Append(block.GetLinkPayload().GetData(), block.GetLinkPayload().GetSize());
            target->StoreMetadataItem(asset.Get(), item.Get());
        }
        imported.Add(photo.id);
    }

    DeviceSet* set = m_store.GetDeviceSet(*block.GetLink());
    if (!set) return kOwnImportCorrupt;
    QZRefPtr<DeviceBatch> batch(set->FindBatch(block.GetBatchId()));
    // A new batch lists the ids imported now, and the first of them becomes the set's last added.
    // For a batch already known, only the set's dates and change marks are touched.
    if (!batch) {
        const LinkInfo& link = *block.GetLink();
        batch = new DeviceBatch(set, block.GetBatchId(), block.GetCarrierId(), block.GetValue(),
                                link.time, link.batchName, imported.Data(),
                                imported.Count());
        set->AddBatch(batch.Get());
        if (imported.Count() > 0) {
            set->SetLastAdded(imported[0]);
            set->AddNewCount(uint32_t(imported.Count()));
        }
    } else {
        QZDateTime now = QZDateTime::GetUtcNow();
        set->SetDirty(true);
        set->SetDates(set->GetDate(), set->GetCreated(), now);
        set->MarkChanged();
    }
    set->GetStamps()->Merge(block.GetStamps(), false);
    set->GetEntries()->Merge(block.GetEntries(), false);
    if (batchOut) *batchOut = batch;
    return 0;
}

bool ImportOwnJpeg(SetStore& store, const uint8_t* jpeg, int32_t size) {
    if (!jpeg || size <= 0) return false;
    int32_t result = OwnJpegImportJob(store).Import(jpeg, size, nullptr);
    // A batch of this computer's own counts as success; every other nonzero code is a failure.
    return result == 0 || result == kOwnImportOwnBatch;
}
