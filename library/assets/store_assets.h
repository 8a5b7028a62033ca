// The asset kinds whose pictures live in a record store of the source list rather than in a file
// on this computer: MdbAsset (an MDB source's photo, its preview in the "mobile" store under its
// 16-byte MDB id) and LocalAsset (a photo of the local source, its JPEG in the "local" store under
// its 16-byte local id). Neither has a stream; both answer for the source they belong to only.
//
// An MdbAsset's id is read and written under its list's MDB-id spin lock: the preview workers
// read it while the watcher may be moving the asset to a fresh list.
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/uuid.h"
#include "library/assets/asset.h"

class AssetList;
class SourcePreviewStore;

// The kind code of an MdbAsset made here; assets of a list stored without its MDB mark get
// kMdbKindCodeUnmarked (assets_db.h).
constexpr uint32_t kMdbKindCodeNew = 12;
// The kind code has 7 bits; bit 7 of its byte says the phone size takes two words.
constexpr uint8_t kMdbKindCodeMask = 0x7F;
constexpr uint8_t kMdbExtraWideSize = 0x80;

// What the two kinds share: their picture is one record of a store, found by a 16-byte key.
class StoredPictureAsset : public Asset {
public:
    // The key of the asset's record.
    virtual QZUuid GetStoreKey() const = 0;

    // The length of the record: 0 for a record without data, -1 without a record, a store or a
    // source of the kind's type.
    int64_t GetFileSize() override;
    QZRefPtr<QZStream> OpenStream(int64_t* size) override;
    // The record's bytes, unscrambled; false without a record, a store or a source of the kind's
    // type.
    bool ReadPreviewBytes(QZByteBuffer* out);
    // The record in the kind's preview format and the orientation in effect, with the whole
    // picture's size (the shown size when there is no crop).
    bool LoadPreviewSource(QZByteBuffer* bytes, uint32_t* format, int32_t* orientation, int32_t* width,
                           int32_t* height, bool thumbnailMode, int32_t boxWidth, int32_t boxHeight) override;

protected:
    explicit StoredPictureAsset(AssetOwner* list) : Asset(list) {}
    virtual uint32_t GetPreviewFormat() const = 0;
};

class MdbAsset : public StoredPictureAsset {
public:
    explicit MdbAsset(AssetList* list);

    // The base's copy, then the MDB id (and what the phone reported) of another MdbAsset.
    bool CopyFrom(const Asset& other) override;
    // The MDB id, the kind code byte and the phone's picture size (one word of two 16-bit halves,
    // or two words when either side is above 65535).
    void WriteExtra(QZValueWriter* writer) override;
    bool ReadExtra(QZValueReader* reader) override;
    QZUuid GetStoreKey() const override { return GetMdbId(); }

    QZUuid GetMdbId() const;
    void SetMdbId(const QZUuid& id);
    uint32_t GetKindCode() const { return m_kindCode; }
    void SetKindCode(uint32_t code) { m_kindCode = code & kMdbKindCodeMask; }
    uint32_t GetPhoneWidth() const { return m_phoneWidth; }
    uint32_t GetPhoneHeight() const { return m_phoneHeight; }
    void SetPhoneSize(uint32_t width, uint32_t height) {
        m_phoneWidth = width;
        m_phoneHeight = height;
    }

protected:
    // The "mobile" store keeps JPEGs.
    uint32_t GetPreviewFormat() const override { return kAssetFormatJpeg; }
    // The size the phone reported, turned for orientations 5 and above.
    void GetScreenshotTestSize(int32_t* width, int32_t* height) const override;

private:
    QZUuid m_mdbId;
    uint32_t m_kindCode = kMdbKindCodeNew;
    uint32_t m_phoneWidth = 0;
    uint32_t m_phoneHeight = 0;
};

class LocalAsset : public StoredPictureAsset {
public:
    // A new local asset has a fresh local id.
    explicit LocalAsset(AssetList* list);

    // A new photo of the list from a common record (as the phone sends it): a JPEG of the new
    // size, its crop scaled to that size, both orientations upright when resetOrientation, the
    // date added and a fresh local id; prepared. Null when the record does not read whole.
    static QZRefPtr<LocalAsset> CreateFromRecord(AssetList* list, QZValueReader* reader, int32_t newWidth,
                                                 int32_t newHeight, bool resetOrientation, uint32_t dateAdded);

    // The base's copy, then the local id of another LocalAsset.
    bool CopyFrom(const Asset& other) override;
    // The 16-byte local id.
    void WriteExtra(QZValueWriter* writer) override;
    bool ReadExtra(QZValueReader* reader) override;
    QZUuid GetStoreKey() const override { return m_localId; }

    // Replaces the JPEG bytes in the "local" store.
    bool WritePreviewBytes(const void* bytes, int32_t size);

    const QZUuid& GetLocalId() const { return m_localId; }
    void SetLocalId(const QZUuid& id) { m_localId = id; }

protected:
    uint32_t GetPreviewFormat() const override { return m_fileFormat; }

private:
    QZUuid m_localId;
};

// The "mobile" store of an MDB asset's source list, the "local" store of a local asset's; null
// for a detached asset, another kind of source or a list without that store.
SourcePreviewStore* FindPreviewStore(const Asset* asset);
