// PhotoLibrary: the library object of the photo server. It owns one SourceHandler per configured
// source, the merged AssetIndex with the merged asset array, and the LibraryWatcher of the File
// sources' folders. Handlers produce fresh lists on background threads; the library turns their
// many change signals into at most one pending update call (and one first-update call), run on
// the main thread by the posted-call queue, where it fires one of its two events. The owner
// answers both by calling Refresh, which takes the fresh lists and rebuilds the merged index.
//
// Locks: the update lock guards the update bookkeeping and every hand-over of a fresh list; the
// index lock guards the merged index, the merged array and the handlers' current lists while
// they are read. The update lock is taken before the index lock, never the other way round, and
// neither is recursive.
//
// The sets switch is off in the running program: the set store (LibrarySets) is then not made.
// The "mobile" and "local" stores are opened with the library whenever the list has their source.
// The adjustment store is always loaded, through LibraryAdjustments.
#pragma once

#include <boost/thread/mutex.hpp>

#include <cstdint>

#include "foundation/array.h"
#include "foundation/event.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/task_queue.h"
#include "library/app_environment.h"
#include "library/assets/asset.h"
#include "library/asset_id.h"
#include "library/library_host.h"
#include "library/indexing/scan_merge.h"
#include "library/indexing/source_handler.h"
#include "library/indexing/library_watcher.h"
#include "library/sources/source_list.h"
#include "library/adjustment_store.h"

class LibrarySets;
class SourcePreviewStore;

// The merged index: asset id to asset (no reference held), hashed on the id's first word and
// matched with AssetId::Equals, so copies of one photo meet in one node.
class AssetIndex : public QZHashMap<AssetId, Asset*> {
public:
    static constexpr uint32_t kNodesPerBlock = 32;
    AssetIndex() : QZHashMap(kNodesPerBlock) {}

    // Adds a node and answers true when no node matches; on a match, replace sets the node's
    // asset (its key stays) and answers true, else the node's asset goes to *existing and the
    // answer is false.
    bool Insert(const AssetId& id, Asset* asset, bool replace, Asset** existing);
};

class PhotoLibrary : public LibraryHost {
public:
    explicit PhotoLibrary(AppEnvironment* environment);
    ~PhotoLibrary() override;
    PhotoLibrary(const PhotoLibrary&) = delete;
    PhotoLibrary& operator=(const PhotoLibrary&) = delete;

    // Drops every subscriber, stops, closes every handler, clears the index and lets the source
    // list and the environment go.
    virtual void Close();

    // Keeps the list and makes a handler per source in list order (sources without one are left
    // out); loads the adjustments. True.
    bool Open(SourceList* sources);
    // The handler for the source by its type, initialised; null for types without one.
    virtual QZRefPtr<SourceHandler> CreateHandler(PhotoSource* source);
    // Opens the handlers of the enabled sources (loading their stored lists when loadStored),
    // starts the watcher, and asks for an update when no handler opened.
    void Start(bool loadStored = false);
    bool StartWatcher();
    // Stops the watcher, closes the handlers' cores, drops the merged array and withdraws both
    // pending calls.
    void Stop();
    void StartJobs();
    void StopJobs();
    void RebuildHandlers();
    bool ReplaceSource(PhotoSource* source);
    SourceHandler* FindHandler(PhotoSource* source) const;
    SourceHandler* FindHandlerByType(uint32_t type, bool lockIndex) override;

    // Overall progress in hundredths of a percent: -1 nothing counted, 10100 all finished; the
    // last busy handler goes to *busy when given.
    int32_t GetIndexingProgress(SourceHandler** busy) const;

    // The coalescing entry point; any thread, never under the update lock.
    void PostUpdate() override;
    // Takes the handlers' fresh lists and rebuilds the index when one changed (or when forced,
    // or on the first refresh after a start). Main thread.
    void Refresh(bool force);

    QZEvent& FirstUpdateEvent() { return m_firstUpdateEvent; }
    QZEvent& UpdateEvent() { return m_updateEvent; }

    // Readers hold the index lock (PhotoLibraryIndexLock).
    const AssetIndex& GetIndex() const { return m_index; }
    // Null before the first rebuild and after Stop.
    const QZArray<Asset*>* GetMergedAssets() const override { return m_merged.Get(); }
    Asset* FindIndexedAsset(const AssetId& id) const override;
    const QZArray<QZRefPtr<SourceHandler>>& GetHandlers() const override { return m_handlers; }
    SourceList* GetSourceList() const { return m_sources.Get(); }
    AppEnvironment* GetEnvironment() const override { return m_environment.Get(); }
    RecentPhotoSlot* GetRecentPhotoSlot() const override { return m_recent.Get(); }
    LibraryWatcher* GetWatcher() const { return m_watcher.Get(); }
    // Before Start.
    void SetWatchSettings(const LibraryWatchSettings& settings) { m_watchSettings = settings; }
    uint32_t GetGeneration() const { return m_generation; }
    bool IsStarted() const { return m_started; }
    bool IsInFirstUpdateMode();
    // Pending calls, for tests and the user interface.
    bool HasPendingUpdate();
    bool HasPendingFirstUpdate();

    // The photos of the available, enabled sources left out of the index at its last rebuild
    // because their files could not be opened or read (Asset::IsUnreadable): how many, and the
    // paths of the first kUnreadablePathsKept of them, in list order, into *firstPaths when given.
    // Takes the index lock: never call it under that lock.
    int32_t GetUnreadablePhotos(QZArray<QZStringA>* firstPaths);
    // A few are enough to show the user where to look; the count says the rest.
    static constexpr int32_t kUnreadablePathsKept = 3;

    // The folders of the enabled sources whose photos are out of the index because they cannot
    // be reached now (a missing source folder, a file system unmounted from it or from a folder
    // inside it), each once, with why (a FileSourceHandler::Reach), in source order. Takes the
    // index lock: never call it under that lock.
    void GetUnavailableFolders(QZArray<UnavailableFolder>* folders);

    // Before Open; null loads none.
    void SetAdjustmentsLoader(LibraryAdjustmentsLoader loader) { m_adjustmentsLoader = loader; }
    LibraryAdjustments* GetAdjustments() const override { return m_adjustments.Get(); }

    // The sets switch, before Open; the running program leaves it off.
    void SetSetsEnabled(bool enabled) { m_setsEnabled = enabled; }
    // The sets while the switch is on; null otherwise.
    LibrarySets* GetSets() const { return m_sets.Get(); }
    // The "local" store the own-block import writes the photos of the local source into: the
    // source list's, opened with the handlers; null while none is open.
    SourcePreviewStore* GetLocalStore() const override;

private:
    void RunUpdate(void* sender, void* arg);
    void RunFirstUpdate(void* sender, void* arg);
    void RebuildIndex();
    void ClearIndex();
    void CloseHandlers();
    void CreateHandlers();
    void PostSetsChanged();

    QZRefPtr<AppEnvironment> m_environment;
    bool m_started = false;
    QZRefPtr<SourceList> m_sources;
    QZArray<QZRefPtr<SourceHandler>> m_handlers;
    uint32_t m_generation = 1;
    uint32_t m_seenGeneration = 0;
    QZRefPtr<QZArray<Asset*>> m_merged;
    AssetIndex m_index;
    // What the last rebuild found unreadable; under the index lock.
    int32_t m_unreadableCount = 0;
    QZArray<QZStringA> m_unreadablePaths;
    QZRefPtr<LibraryWatcher> m_watcher;
    LibraryWatchSettings m_watchSettings;
    bool m_firstUpdateMode = true;
    QZEvent m_firstUpdateEvent;
    QZEvent m_updateEvent;
    QZRefPtr<QZPostedCall> m_pendingFirstUpdate;
    QZRefPtr<QZPostedCall> m_pendingUpdate;
    QZRefPtr<RecentPhotoSlot> m_recent;
    LibraryAdjustmentsLoader m_adjustmentsLoader = &LoadStoredAdjustments;
    QZRefPtr<LibraryAdjustments> m_adjustments;
    bool m_setsEnabled = false;
    QZRefPtr<LibrarySets> m_sets;
};
