// AssetOwner: an asset list as its assets and folders see it: the source they belong to and the
// list's stores that an asset reads and writes. AssetList is the one implementation; through this
// face the assets and folders, which the list holds, need not know the list.
//
// Counted: an asset or folder keeps its owner alive, so an asset handed to another thread (a photo
// worker, the video server) may still reach the list's stores after the list was let go.
// AssetList::Discard breaks that cycle of references when a list is thrown away; a detached asset
// or folder has no owner.
#pragma once

#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/spin_lock.h"

class Asset;
class DynDataStore;
class HdrStore;
class PhotoSource;
class QZByteBuffer;

class AssetOwner : public QZMTRefClass {
public:
    // The source of the list; null once the list was discarded (and for a list of no source).
    virtual PhotoSource* GetSource() const = 0;
    // The "hdr" store, made and opened on first use; null when it cannot be opened or the source
    // has no data folder.
    virtual HdrStore* GetHdrStore() = 0;
    // The dynamic-data store; null while the list is inactive (and for a source without a data
    // folder).
    virtual QZRefPtr<DynDataStore> GetDynDataStore() = 0;
    // For Asset::SetThumbnail, under the list's lock: while inactive, queues the thumbnail
    // (*queued says whether that worked) and gives null; while active, gives the dynamic-data
    // store in which the caller stores it.
    virtual QZRefPtr<DynDataStore> RouteThumbnail(Asset* asset, const QZByteBuffer& bytes, int32_t width,
                                                  int32_t height, uint32_t orientation, bool* queued) = 0;
    // Guards the MDB ids of the list's assets.
    virtual QZSpinLock& GetMdbIdLock() = 0;

protected:
    AssetOwner() = default;
};
