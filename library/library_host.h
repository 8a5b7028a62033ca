// LibraryHost: the library object as its handlers, watcher, sets and assets see it. They post an
// update, take the update lock to hand a fresh list over and the index lock to read, fill the
// recent-photo slot, and read the handlers, the merged index and the library's stores; nothing
// more. PhotoLibrary is the one implementation; through this face none of them depends on the
// library object itself.
//
// The host owns the two locks; the library object takes them directly, everyone else through the
// scoped guards below. The order is the library's: the update lock before the index lock, never
// the other way round.
#pragma once

#include <boost/thread/mutex.hpp>

#include <cstdint>

#include "foundation/array.h"
#include "foundation/refcount.h"

class AppEnvironment;
class Asset;
class AssetId;
class RecentPhotoSlot;
class SourceHandler;
class SourcePreviewStore;

// The per-asset adjustments (orientation in effect), kept in adjustments.db by the adjustment
// store. The library loads it when it opens and saves it when its jobs stop.
class LibraryAdjustments : public QZMTRefClass {
public:
    // The orientation the asset shows instead of its file's; 0 for none.
    virtual int32_t GetOrientation(const Asset& asset) const = 0;
    virtual void ApplyTo(Asset* asset) = 0;
    virtual bool Save() = 0;
};

// The two locks of the library, in the order they are taken.
enum class LibraryLock { kUpdate, kIndex };

class LibraryHost : public QZMTRefClass {
public:
    // The coalescing entry point; any thread, never under the update lock.
    virtual void PostUpdate() = 0;
    // Where a merge leaves the newest photo it saw; null when the library keeps none.
    virtual RecentPhotoSlot* GetRecentPhotoSlot() const = 0;

    // The handlers in source-list order; main thread, or under the index lock.
    virtual const QZArray<QZRefPtr<SourceHandler>>& GetHandlers() const = 0;
    // The handler of the first source of that type, or null; lockIndex takes the index lock for
    // the look.
    virtual SourceHandler* FindHandlerByType(uint32_t type, bool lockIndex) = 0;

    // Under the index lock: the merged array (null before the first rebuild and after a stop)
    // and the merged index's asset of an id (null when none).
    virtual const QZArray<Asset*>* GetMergedAssets() const = 0;
    virtual Asset* FindIndexedAsset(const AssetId& id) const = 0;

    virtual AppEnvironment* GetEnvironment() const = 0;
    // The "local" store of the source list while one is open, else null.
    virtual SourcePreviewStore* GetLocalStore() const = 0;
    // The per-asset adjustments in effect; null when none were loaded.
    virtual LibraryAdjustments* GetAdjustments() const = 0;

protected:
    LibraryHost() = default;

    // Guards every hand-over of a fresh list (PhotoLibraryUpdateLock).
    boost::mutex m_updateLock;
    // Guards the merged index, the merged array and the handlers' current lists while they are
    // read (PhotoLibraryIndexLock).
    boost::mutex m_indexLock;

private:
    template <LibraryLock> friend class LibraryLockHold;
    boost::mutex& MutexOf(LibraryLock which) { return which == LibraryLock::kUpdate ? m_updateLock : m_indexLock; }
};

// Holds one of the library's locks for its scope (nothing for a null library), so that neither
// is ever left held.
template <LibraryLock kWhich>
class LibraryLockHold {
public:
    explicit LibraryLockHold(LibraryHost* library) : m_mutex(library ? &library->MutexOf(kWhich) : nullptr) {
        if (m_mutex) m_mutex->lock();
    }
    ~LibraryLockHold() {
        if (m_mutex) m_mutex->unlock();
    }
    LibraryLockHold(const LibraryLockHold&) = delete;
    LibraryLockHold& operator=(const LibraryLockHold&) = delete;

private:
    boost::mutex* m_mutex;
};

using PhotoLibraryUpdateLock = LibraryLockHold<LibraryLock::kUpdate>;
using PhotoLibraryIndexLock = LibraryLockHold<LibraryLock::kIndex>;
