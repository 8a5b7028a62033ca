// The import of the block the phone app writes into the JPEGs it exports. Two of its own APP1
// segments matter: number 5 holds the carrier JPEG's asset id (exactly 16 bytes); number 4 holds a
// packed batch: the link payload naming the sending device, member stamps and entries for the
// device's set, and the photos, each with its asset record and its JPEG bytes. This program reads
// the block and never writes it.
//
// Segment 4: packing (1 = LZ4), then the unpacked length as a varint and the LZ4 block. Unpacked
// (little-endian): block version (u32, 2), batch id (16), value (u16), link payload (varint length
// and bytes), stamp count (u32) and stamps (16-byte id, i32), entry count (u32) and entries
// (varint length, dictionary body), photo count (u32) and photos: 16-byte id, varint width,
// varint height, varint length and record bytes, varint length and JPEG bytes.
//
// Any JPEG in a watched folder may carry such a block, so every length and count is checked
// against the bytes that hold it, and the unpacked length against the packed size and an absolute
// cap, before anything is allocated for it.
//
// The import runs on the main thread during the library's refresh, under its locks.
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/refcount.h"
#include "foundation/uuid.h"
#include "foundation/value_codec.h"
#include "library/asset_id.h"
#include "library/link_text.h"
#include "library/sets/set_entries.h"
#include "library/sets/set_member_stamps.h"

class Asset;
class MetadataItem;
class SetStore;
class DeviceBatch;

// The own segments read.
constexpr uint16_t kOwnBlockSegment = 4;
constexpr uint16_t kOwnCarrierSegment = 5;
constexpr uint8_t kOwnBlockPackingNone = 0;
constexpr uint8_t kOwnBlockPackingLz4 = 1;
constexpr uint32_t kOwnBlockVersion = 2;
// The EXIF orientation tag.
constexpr uint16_t kOwnBlockOrientationTag = 274;

// Results of the import; 0 is success.
constexpr int32_t kOwnImportBadEntry = -1000;     // an entry dictionary that cannot be read
constexpr int32_t kOwnImportBadVersion = -1001;   // packing or block version (or an entry's format) too new
constexpr int32_t kOwnImportNoBlock = -1002;      // unreadable JPEG, segment 5 or 4 missing or wrong, block too old
constexpr int32_t kOwnImportCorrupt = -1003;      // no packing, does not unpack, bad link, count out of range, cut short
constexpr int32_t kOwnImportNoLocalSource = -1004;  // the library has no local source to take the photos
constexpr int32_t kOwnImportOwnBatch = -1100;     // a batch of this computer's own: nothing imported

// The local source (type 4) as the import fills it: its current asset list and the "local"
// store. The library implements it over its local handler.
class LocalImportTarget {
public:
    virtual ~LocalImportTarget() = default;
    // The list's asset of an equal id, or null.
    virtual Asset* FindAsset(const AssetId& id) = 0;
    // A new local asset of the list from its record bytes, with the given size and date added (no
    // orientation reset); null when the record does not read. Not yet in the list.
    virtual QZRefPtr<Asset> CreateAsset(const uint8_t* record, int32_t size, int32_t width, int32_t height,
                                        uint32_t dateAdded) = 0;
    // The asset's dynamic record drops its thumbnail, so that a new one is made.
    virtual void ForgetThumbnail(Asset* asset) = 0;
    // Replaces the asset's JPEG bytes in the "local" store.
    virtual bool PutPreview(Asset* asset, const uint8_t* bytes, int32_t size) = 0;
    // Appends a new asset to the list's asset array.
    virtual bool AppendAsset(Asset* asset) = 0;
    // Replaces the asset's "hdr" metadata item.
    virtual bool StoreMetadataItem(Asset* asset, MetadataItem* item) = 0;
    // Flushes the "local" store and saves the list and its dynamic data.
    virtual void Flush() = 0;
};

// One photo of the block; its byte runs point into the unpacked block.
struct OwnBlockPhoto {
    AssetId id;
    uint32_t width = 0;
    uint32_t height = 0;
    const uint8_t* record = nullptr;
    int32_t recordSize = 0;
    const uint8_t* jpeg = nullptr;
    int32_t jpegSize = 0;
};

// The block up to its photos, which are read one by one from the reader it leaves there.
class OwnBlock {
public:
    OwnBlock() = default;
    OwnBlock(const OwnBlock&) = delete;
    OwnBlock& operator=(const OwnBlock&) = delete;

    // Segments 5 and 4 of the JPEG, segment 4 unpacked: 0 or kOwnImportNoBlock,
    // kOwnImportBadVersion, kOwnImportCorrupt.
    int32_t ReadSegments(const uint8_t* jpeg, int32_t size);
    // Segment 4's data (packing byte, varint length, LZ4 block) unpacked: the same codes.
    int32_t Unpack(const uint8_t* segment, int32_t size);
    // The block version, batch id, value and link; with a device id equal to ownId
    // kOwnImportOwnBatch; then the stamps, the entries and the photo count.
    int32_t ReadHead(const QZUuid& ownId);
    // The next photo: 0, or kOwnImportCorrupt when it is cut short.
    int32_t ReadPhoto(OwnBlockPhoto* photo);

    const AssetId& GetCarrierId() const { return m_carrierId; }
    const QZUuid& GetBatchId() const { return m_batchId; }
    uint16_t GetValue() const { return m_value; }
    const LinkInfo* GetLink() const { return m_link.Get(); }
    const QZByteBuffer& GetLinkPayload() const { return m_linkPayload; }
    const MemberStampMap& GetStamps() const { return m_stamps; }
    const SetEntryMap& GetEntries() const { return m_entries; }
    uint32_t GetPhotoCount() const { return m_photoCount; }
    const QZByteBuffer& GetUnpacked() const { return m_unpacked; }

private:
    AssetId m_carrierId;
    QZByteBuffer m_unpacked;
    // Where the next photo starts in the unpacked block.
    int32_t m_position = 0;
    QZUuid m_batchId;
    uint16_t m_value = 0;
    QZByteBuffer m_linkPayload;
    QZRefPtr<LinkInfo> m_link;
    MemberStampMap m_stamps;
    SetEntryMap m_entries;
    uint32_t m_photoCount = 0;
};

// The import of one JPEG's block into the store's library.
class OwnJpegImportJob {
public:
    explicit OwnJpegImportJob(SetStore& store) : m_store(store) {}
    OwnJpegImportJob(const OwnJpegImportJob&) = delete;
    OwnJpegImportJob& operator=(const OwnJpegImportJob&) = delete;

    // Imports the block: its photos into the local source, a batch into the sender's device
    // set, the stamps and entries merged into that set. The batch (new or found) goes to *batch
    // when given. Nothing changes on a failure before the photos; a failure among them keeps the
    // photos already imported but adds no batch and merges nothing.
    int32_t Import(const uint8_t* jpeg, int32_t size, QZRefPtr<DeviceBatch>* batch);

private:
    SetStore& m_store;
};

// A whole file's block imported by a job of its own: true when the result is 0 or
// kOwnImportOwnBatch (a batch of this computer's own changes nothing and is no failure).
bool ImportOwnJpeg(SetStore& store, const uint8_t* jpeg, int32_t size);
