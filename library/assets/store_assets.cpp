/*
 * Assets whose preview bytes live in the source list's preview stores instead of files.
 * FindPreviewStore picks the mobile store for Mdb sources and the local store for Local sources,
 * and StoredPictureAsset reads sizes and bytes from it by the asset's store key. MdbAsset adds an
 * id guarded by the list's spin lock, plus a kind code and phone screen size packed into its extra
 * record. LocalAsset carries its own store record id, and CreateFromRecord rebuilds one from a
 * stored record, rescaled to a new picture size.
 */
#include "library/assets/store_assets.h"

#include <new>

#include "library/assets/asset_list.h"
#include "library/store/preview_store.h"
#include "library/sources/source_list.h"

namespace {

// The largest side that fits the packed 16-bit form.
constexpr uint32_t kMax16 = 0xFFFF;

// v * to / from, rounded half up; from is above 0.
int32_t ScaleHalfUp(int32_t v, int32_t to, int32_t from) {
    // The sums are done in 64 bits so they cannot overflow. Example: v 3, to 10, from 4 gives
    // twice 64 and q 64/8 = 8, and 7.5 rounds to 8.
    int64_t twice = int64_t(v) * to * 2 + from;
    int64_t q = twice / (int64_t(from) * 2);
    // Division truncates toward zero, so negative results are stepped down to keep rounding half
    // up: v -3, to 1, from 4 gives twice -2, q 0, then -1.
    if (twice % (int64_t(from) * 2) < 0) --q;  // floor for negative origins
    return int32_t(q);
}

}  // namespace

SourcePreviewStore* FindPreviewStore(const Asset* asset) {
    PhotoSource* source = asset->GetSource();
    SourceList* sources = source ? source->GetSourceList() : nullptr;
    if (!sources) return nullptr;
    // Other source types have no preview store.
    switch (source->GetType()) {
        case kSourceTypeMdb: return sources->GetMobileStore();
        case kSourceTypeLocal: return sources->GetLocalStore();
        default: return nullptr;
    }
}

// ---- StoredPictureAsset ----

int64_t StoredPictureAsset::GetFileSize() {
    QZUuid key = GetStoreKey();
    SourcePreviewStore* store = FindPreviewStore(this);
    // Returns -1 without a store.
    return store ? store->GetPreviewSize(key) : -1;
}

QZRefPtr<QZStream> StoredPictureAsset::OpenStream(int64_t* size) {
    if (size) *size = -1;
    return nullptr;
}

bool StoredPictureAsset::ReadPreviewBytes(QZByteBuffer* out) {
    QZUuid key = GetStoreKey();
    SourcePreviewStore* store = FindPreviewStore(this);
    if (!store) return false;
    // An Mdb source kind reads the Mdb preview; any other kind reads the local preview.
    return GetSourceKind() == kSourceTypeMdb ? store->GetMdbPreview(key, out) : store->GetLocalPreview(key, out);
}

bool StoredPictureAsset::LoadPreviewSource(QZByteBuffer* bytes, uint32_t* format, int32_t* orientation,
                                           int32_t* width, int32_t* height, bool, int32_t, int32_t) {
    if (!ReadPreviewBytes(bytes)) return false;
    *format = GetPreviewFormat();
    *orientation = m_orientation;
    // A nonzero full width marks a cropped asset, which reports its full size instead of its shown
    // size.
    bool cropped = m_fullWidth != 0;
    *width = cropped ? m_fullWidth : m_width;
    *height = cropped ? m_fullHeight : m_height;
    return true;
}

// ---- MdbAsset ----

MdbAsset::MdbAsset(AssetList* list) : StoredPictureAsset(list) {}

bool MdbAsset::CopyFrom(const Asset& other) {
    // Base fields are always copied; the Mdb fields only when the other asset is also an MdbAsset.
    // Only the base's changed flag is returned.
    bool changed = Asset::CopyFrom(other);
    if (const auto* mdb = dynamic_cast<const MdbAsset*>(&other)) {
        SetMdbId(mdb->GetMdbId());
        m_kindCode = mdb->m_kindCode;
        m_phoneWidth = mdb->m_phoneWidth;
        m_phoneHeight = mdb->m_phoneHeight;
    }
    return changed;
}

QZUuid MdbAsset::GetMdbId() const {
    QZRefPtr<AssetOwner> list = m_list;
    // Without a list there is no lock to take; the reference keeps the list alive while its lock
    // is held.
    if (!list) return m_mdbId;
    QZSpinLockHolder hold(list->GetMdbIdLock());
    return m_mdbId;
}

void MdbAsset::SetMdbId(const QZUuid& id) {
    QZRefPtr<AssetOwner> list = m_list;
    if (!list) {
        m_mdbId = id;
        return;
    }
    QZSpinLockHolder hold(list->GetMdbIdLock());
    m_mdbId = id;
}

void MdbAsset::WriteExtra(QZValueWriter* writer) {
    writer->WriteUuid(GetMdbId());
    // Example: 1170×2532 fits the packed form and is written as one word, 1170 | 2532 << 16; a
    // side above 65535 sets the wide flag and writes two full words.
    bool wide = m_phoneWidth > kMax16 || m_phoneHeight > kMax16;
    writer->WriteUInt8(uint8_t((m_kindCode & kMdbKindCodeMask) | (wide ? kMdbExtraWideSize : 0)));
    if (wide) {
        writer->WriteUInt32(m_phoneWidth);
        writer->WriteUInt32(m_phoneHeight);
    } else {
        writer->WriteUInt32(m_phoneWidth | m_phoneHeight << 16);
    }
}

bool MdbAsset::ReadExtra(QZValueReader* reader) {
    SetMdbId(reader->ReadUuid());
    uint8_t code = reader->ReadUInt8();
    m_kindCode = code & kMdbKindCodeMask;
    // The wide flag in the code byte chooses which of the two layouts follows.
    if (code & kMdbExtraWideSize) {
        m_phoneWidth = reader->ReadUInt32();
        m_phoneHeight = reader->ReadUInt32();
    } else {
        uint32_t both = reader->ReadUInt32();
        m_phoneWidth = both & kMax16;
        m_phoneHeight = both >> 16;
    }
    // Read errors show only at the end, through HasError.
    return !reader->HasError();
}

void MdbAsset::GetScreenshotTestSize(int32_t* width, int32_t* height) const {
    // Sides beyond int32 are no screen; the test refuses negative sizes.
    int32_t w = m_phoneWidth > uint32_t(INT32_MAX) ? -1 : int32_t(m_phoneWidth);
    int32_t h = m_phoneHeight > uint32_t(INT32_MAX) ? -1 : int32_t(m_phoneHeight);
    // Orientations 5 and up swap the sides.
    bool turned = m_orientation >= 5;
    *width = turned ? h : w;
    *height = turned ? w : h;
}

// ---- LocalAsset ----

LocalAsset::LocalAsset(AssetList* list) : StoredPictureAsset(list), m_localId(NewStoreRecordId()) {}

QZRefPtr<LocalAsset> LocalAsset::CreateFromRecord(AssetList* list, QZValueReader* reader, int32_t newWidth,
                                                  int32_t newHeight, bool resetOrientation, uint32_t dateAdded) {
    QZRefPtr<LocalAsset> asset(new (std::nothrow) LocalAsset(list));
    if (!asset) return nullptr;
    // A record that fails to read is detached and no asset is returned.
    if (!asset->ReadRecord(reader) || reader->HasError()) {
        asset->Detach();
        return nullptr;
    }
    // Always a JPEG photo, whatever the record said.
    asset->m_mediaType = kAssetMediaPhoto;
    asset->m_fileFormat = kAssetFormatJpeg;
    // The crop is rescaled from the old full size to the new one. Example: full 4000×3000, crop
    // left 1000, width 2000, new size 2000×1500 gives crop left 500 and width 1000.
    if (asset->m_fullWidth != 0 && asset->m_fullHeight > 0 && asset->m_fullWidth > 0) {
        int32_t fw = asset->m_fullWidth, fh = asset->m_fullHeight;
        asset->m_cropLeft = ScaleHalfUp(asset->m_cropLeft, newWidth, fw);
        asset->m_width = ScaleHalfUp(asset->m_width, newWidth, fw);
        asset->m_cropBottom = ScaleHalfUp(asset->m_cropBottom, newHeight, fh);
        asset->m_height = ScaleHalfUp(asset->m_height, newHeight, fh);
        asset->m_fullWidth = newWidth;
        asset->m_fullHeight = newHeight;
    } else {
        // A record without a usable full size is shown whole at the new size.
        asset->m_fullWidth = asset->m_fullHeight = 0;
        asset->m_width = newWidth;
        asset->m_height = newHeight;
    }
    // Resetting sets both the file's and the shown orientation to 1.
    if (resetOrientation) asset->m_fileOrientation = asset->m_orientation = 1;
    asset->m_dateAdded = dateAdded;
    // A fresh id, so the new asset does not share the old record's preview.
    asset->m_localId = NewStoreRecordId();
    asset->m_filled |= kAssetFilled;
    return asset;
}

bool LocalAsset::CopyFrom(const Asset& other) {
    bool changed = Asset::CopyFrom(other);
    // The local id is copied only from another LocalAsset.
    if (const auto* local = dynamic_cast<const LocalAsset*>(&other)) m_localId = local->m_localId;
    return changed;
}

bool LocalAsset::WritePreviewBytes(const void* bytes, int32_t size) {
    SourcePreviewStore* store = FindPreviewStore(this);
    // Fails without a store.
    return store && store->PutLocalPreview(m_localId, bytes, size);
}

// The extra record is just the local id.
void LocalAsset::WriteExtra(QZValueWriter* writer) { writer->WriteUuid(m_localId); }

bool LocalAsset::ReadExtra(QZValueReader* reader) {
    m_localId = reader->ReadUuid();
    return !reader->HasError();
}
