// AssetOwner: the part of an asset list that its assets and folders see: the source they belong
// to and the per-source stores that belong to the list while it is in use (the dynamic-data store
// with its "thumbs" store, and the "hdr" store of metadata items), with the thumbnails waiting for
// the list to become active. AssetList builds on it with the assets, the folders and the list's
// file; the assets and folders, which the list holds, reach their list only through this base.
//
// Counted: an asset or folder keeps its owner alive, so an asset handed to another thread (a photo
// worker, the video server) may still reach the stores after the list was let go.
// AssetList::Discard breaks that cycle of references when a list is thrown away; a detached asset
// or folder has no owner.
//
// Locking: the owner's lock guards the lazily made "hdr" store, the active flag, the dynamic-data
// store and the pending thumbnails (assets render thumbnails on other threads). The spin lock
// guards the MDB ids of the list's assets.
#pragma once

#include <boost/thread/mutex.hpp>

#include <cstdint>

#include "foundation/array.h"
#include "foundation/byte_buffer.h"
#include "foundation/refcount.h"
#include "foundation/spin_lock.h"

class Asset;
class DynDataStore;
class HdrStore;
class PhotoSource;

// A thumbnail an asset rendered while its list was not active; stored when the list becomes
// active.
class PendingThumbnail : public QZMTRefClass {
public:
    QZRefPtr<Asset> asset;
    QZByteBuffer bytes;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t orientation = 0;
};

class AssetOwner : public QZMTRefClass {
public:
    ~AssetOwner() override;
    AssetOwner(const AssetOwner&) = delete;
    AssetOwner& operator=(const AssetOwner&) = delete;

    // The source; null once the list was discarded (and for a list of no source).
    PhotoSource* GetSource() const { return m_source.Get(); }

    // The "hdr" store, made and opened on first use; null when it cannot be opened or the
    // source has no data folder.
    HdrStore* GetHdrStore();
    // Puts a store in place of the one the list would make (tests of the assets that use it).
    void SetHdrStore(HdrStore* store);
    // Null while inactive (and for a source without a data folder).
    QZRefPtr<DynDataStore> GetDynDataStore();
    bool IsActive();
    QZSpinLock& GetMdbIdLock() { return m_mdbIdLock; }

    // For Asset::SetThumbnail, under the owner's lock: while inactive, queues the thumbnail
    // (*queued says whether that worked) and gives null; while active, gives the dynamic-data
    // store in which the caller stores it (null for a source without a data folder).
    QZRefPtr<DynDataStore> RouteThumbnail(Asset* asset, const QZByteBuffer& bytes, int32_t width, int32_t height,
                                          uint32_t orientation, bool* queued);
    int32_t GetPendingThumbnailCount();

protected:
    explicit AssetOwner(PhotoSource* source);

    QZRefPtr<PhotoSource> m_source;
    bool m_active = false;
    QZRefPtr<HdrStore> m_hdrStore;
    QZRefPtr<DynDataStore> m_dynStore;
    QZArray<QZRefPtr<PendingThumbnail>> m_pending;
    QZSpinLock m_mdbIdLock;
    boost::mutex m_lock;
};
