/*
 * Holds the library's life cycle and update flow. Open makes one SourceHandler per source. Start
 * opens them and the watcher, and Stop and Close undo this. Handlers signal changes through
 * PostUpdate, which collapses them into at most one pending update or first-update call. When that
 * call runs, RunUpdate or RunFirstUpdate fires its event, and the owner answers with Refresh.
 * Refresh polls every handler and rebuilds the index and merged array from their lists under the
 * update lock and then the index lock.
 */
#include "library/photo_library.h"
#include "library/indexing/network_handler.h"
#include "library/indexing/store_handlers.h"

#include <algorithm>
#include <new>
#include <utility>

#include "library/sets/library_sets.h"

bool AssetIndex::Insert(const AssetId& id, Asset* asset, bool replace, Asset** existing) {
    // With replace the answer is Set's own, and *existing is left untouched.
    if (replace) return Set(id, asset, true);
    Asset* found = nullptr;
    if (Set(id, asset, false, &found)) return true;
    if (existing) *existing = found;
    return false;
}

PhotoLibrary::PhotoLibrary(AppEnvironment* environment)
    : m_environment(environment), m_recent(new (std::nothrow) RecentPhotoSlot()) {}

PhotoLibrary::~PhotoLibrary() = default;

void PhotoLibrary::Close() {
    // Subscribers are dropped first, so that nothing fires into an owner while the library is
    // taken apart below.
    m_firstUpdateEvent.Clear();
    m_updateEvent.Clear();
    Stop();
    m_adjustments.Reset();
    // The sets are closed before the handlers whose lists they read.
    if (m_sets) m_sets->Close();
    m_sets.Reset();
    CloseHandlers();
    m_merged.Reset();
    if (m_sources) m_sources->Close();
    m_sources.Reset();
    m_environment.Reset();
}

bool PhotoLibrary::Open(SourceList* sources) {
    m_sources = sources;
    CreateHandlers();
    // The loader defaults to LoadStoredAdjustments; SetAdjustmentsLoader(null) leaves
    // m_adjustments empty.
    if (m_adjustmentsLoader) m_adjustments = m_adjustmentsLoader(m_environment);
    if (m_setsEnabled) {
        m_sets = new (std::nothrow) LibrarySets(this);
        // A set store that fails to open is dropped, and the library runs without sets; Open still
        // answers true.
        if (m_sets && !m_sets->Open()) m_sets.Reset();
    }
    return true;
}

SourcePreviewStore* PhotoLibrary::GetLocalStore() const { return m_sources ? m_sources->GetLocalStore() : nullptr; }

Asset* PhotoLibrary::FindIndexedAsset(const AssetId& id) const {
    const auto* node = m_index.Find(id);
    return node ? node->value : nullptr;
}

void PhotoLibrary::CreateHandlers() {
    if (!m_sources) return;
    // The MDB and local sources' pictures, also for such a source added since: a store that
    // cannot be opened leaves its assets without previews, nothing more.
    m_sources->OpenPreviewStores();
    for (int32_t i = 0; i < m_sources->Count(); ++i) {
        QZRefPtr<SourceHandler> handler = CreateHandler(m_sources->GetAt(i));
        // A handler the array cannot take is closed and released here, since nothing else will
        // close it.
        if (handler && !m_handlers.Add(handler)) QZCloseAndRelease(handler);
    }
}

void PhotoLibrary::CloseHandlers() {
    // The index points at the assets of the handlers' lists: it goes first.
    ClearIndex();
    QZArray<QZRefPtr<SourceHandler>> handlers = m_handlers;
    m_handlers.RemoveAll();
    // Each handler is closed only after the array no longer names it, and the index was cleared
    // first.
    for (int32_t i = 0; i < handlers.Count(); ++i) handlers[i]->Close();
}

void PhotoLibrary::ClearIndex() {
    boost::lock_guard<boost::mutex> hold(m_indexLock);
    m_index.Clear();
    // The merged array holds the same asset pointers as the index, so it is emptied with it.
    if (m_merged) m_merged->RemoveAll();
}

QZRefPtr<SourceHandler> PhotoLibrary::CreateHandler(PhotoSource* source) {
    if (!source) return nullptr;
    QZRefPtr<SourceHandler> handler;
    switch (source->GetType()) {
    case kSourceTypeFile:
        handler = new (std::nothrow) FileSourceHandler(this);
        break;
    case kSourceTypeLocal:
        handler = new (std::nothrow) LocalSourceHandler(this);
        break;
    case kSourceTypeMdb:
        handler = new (std::nothrow) MdbSourceHandler(this);
        break;
    case kSourceTypeNetwork:
        handler = new (std::nothrow) NetworkSourceHandler(this);
        break;
    default:
        return nullptr;
    }
    if (!handler) return nullptr;
    // A handler whose Init fails is closed and released rather than kept half made.
    if (!handler->Init(source)) {
        QZCloseAndRelease(handler);
        return nullptr;
    }
    return handler;
}

void PhotoLibrary::Start(bool loadStored) {
    // A second Start without Stop does nothing.
    if (m_started) return;
    m_started = true;
    int32_t opened = 0;
    for (int32_t i = 0; i < m_handlers.Count(); ++i) {
        SourceHandler* handler = m_handlers[i];
        if (handler->IsEnabled() && handler->Open(loadStored)) ++opened;
    }
    StartWatcher();
    // With nothing opened, no handler will signal, so an update is asked for here. When no source
    // is available and enabled, PostUpdate finds counted = withList = 0 and still posts the first
    // update.
    if (opened == 0) PostUpdate();
}

bool PhotoLibrary::StartWatcher() {
    if (m_watcher) return true;
    QZRefPtr<LibraryWatcher> watcher(new (std::nothrow) LibraryWatcher(this));
    if (!watcher) return false;
    watcher->SetSettings(m_watchSettings);
    // A watcher that fails to start is closed and m_watcher stays null, so a later StartWatcher
    // tries again.
    if (!watcher->Start()) {
        watcher->Close();
        return false;
    }
    m_watcher = watcher;
    return true;
}

void PhotoLibrary::Stop() {
    if (!m_started) return;
    m_started = false;
    // Moved out first, so m_watcher is already null while the watcher closes.
    QZRefPtr<LibraryWatcher> watcher = std::move(m_watcher);
    if (watcher) watcher->Close();
    // Only the cores are closed: the handlers stay in m_handlers, and a later Start can open them
    // again.
    for (int32_t i = 0; i < m_handlers.Count(); ++i) m_handlers[i]->CloseCore();
    {
        boost::lock_guard<boost::mutex> hold(m_indexLock);
        // The array is emptied as well as released, because other holders of the same array would
        // otherwise keep pointers into handler lists.
        if (m_merged) m_merged->RemoveAll();
        m_merged.Reset();
    }
    QZRefPtr<QZPostedCall> first, update;
    {
        boost::lock_guard<boost::mutex> hold(m_updateLock);
        first = std::move(m_pendingFirstUpdate);
        update = std::move(m_pendingUpdate);
    }
    // Dropping them here withdraws calls that have not run (outside the lock: a withdrawal
    // waits for nothing, but the queue's own lock comes after ours nowhere else).
}

void PhotoLibrary::StartJobs() {
    boost::lock_guard<boost::mutex> hold(m_indexLock);
    if (m_sources) m_sources->OpenCacheStore();
    for (int32_t i = 0; i < m_handlers.Count(); ++i) m_handlers[i]->StartJobs();
}

void PhotoLibrary::StopJobs() {
    boost::lock_guard<boost::mutex> hold(m_indexLock);
    // The handlers' jobs stop before the adjustments and sets are saved and the cache store is
    // closed.
    for (int32_t i = 0; i < m_handlers.Count(); ++i) m_handlers[i]->StopJobs();
    if (m_adjustments) m_adjustments->Save();
    if (m_sets) m_sets->Save();
    if (m_sources) m_sources->CloseCacheStore();
}

void PhotoLibrary::RebuildHandlers() {
    CloseHandlers();
    CreateHandlers();
    // The generation bump makes the next PostUpdate post even when no handler reports a change.
    ++m_generation;
}

bool PhotoLibrary::ReplaceSource(PhotoSource* source) {
    int32_t slot = -1;
    for (int32_t i = 0; i < m_handlers.Count() && slot < 0; ++i)
        if (m_handlers[i]->GetSource() == source) slot = i;
    if (slot < 0) return false;
    // The index points into the old handler's lists, so it is cleared before that handler closes.
    ClearIndex();
    QZRefPtr<SourceHandler> old = m_handlers[slot];
    old->Close();
    QZRefPtr<SourceHandler> made = CreateHandler(source);
    if (!made) {
        // When no new handler can be made, the old one is removed and the source is left without a
        // handler.
        m_handlers.Remove(old);
        return false;
    }
    m_handlers.SetAt(slot, made);
    ++m_generation;
    return true;
}

SourceHandler* PhotoLibrary::FindHandler(PhotoSource* source) const {
    for (int32_t i = 0; i < m_handlers.Count(); ++i)
        if (m_handlers[i]->GetSource() == source) return m_handlers[i];
    return nullptr;
}

SourceHandler* PhotoLibrary::FindHandlerByType(uint32_t type, bool lockIndex) {
    // With lockIndex false this gets null instead of this, for callers already under the index
    // lock, which is not recursive.
    PhotoLibraryIndexLock hold(lockIndex ? this : nullptr);
    SourceHandler* found = nullptr;
    for (int32_t i = 0; i < m_handlers.Count() && !found; ++i) {
        PhotoSource* source = m_handlers[i]->GetSource();
        if (source && source->GetType() == type) found = m_handlers[i];
    }
    return found;
}

int32_t PhotoLibrary::GetIndexingProgress(SourceHandler** busy) const {
    if (busy) *busy = nullptr;
    if (m_handlers.Count() == 0) return kIndexingUnknown;
    int64_t sum = 0;
    int32_t finished = 0, running = 0;
    for (int32_t i = 0; i < m_handlers.Count(); ++i) {
        SourceHandler* handler = m_handlers[i];
        PhotoSource* source = handler->GetSource();
        IndexingProgress* progress = handler->GetProgress();
        if (!source || !progress) continue;
        // Local and MDB sources are left out of the average.
        if (source->GetType() == kSourceTypeLocal || source->GetType() == kSourceTypeMdb) continue;
        int32_t value = 0;
        switch (progress->Read(&value)) {
        case IndexingProgress::kFinished:
            ++finished;
            sum += kIndexingComplete;
            break;
        case IndexingProgress::kRunning:
            ++running;
            sum += value;
            if (busy) *busy = handler;
            break;
        default:
            break;
        }
    }
    if (finished + running == 0) return kIndexingUnknown;
    if (running == 0) return kIndexingFinished;
    // Each finished handler counts as kIndexingComplete, and each running one counts its own
    // value. One finished and one running at 4000 give (kIndexingComplete + 4000) / 2. A finished
    // or running handler is needed to reach here, so the divisor is never zero.
    return int32_t(sum / (finished + running));
}

void PhotoLibrary::PostUpdate() {
    boost::lock_guard<boost::mutex> hold(m_updateLock);
    uint32_t last = m_seenGeneration;
    // The seen generation advances even when this call then posts nothing.
    m_seenGeneration = m_generation;
    if (last == m_generation && !m_firstUpdateMode) {
        bool anyChanged = false;
        for (int32_t i = 0; i < m_handlers.Count() && !anyChanged; ++i) anyChanged = m_handlers[i]->HasChanged();
        // With an unchanged generation outside first-update mode, only a handler reporting a
        // change leads to a post.
        if (!anyChanged) return;
    }
    if (!m_firstUpdateMode) {
        // A call already pending will fire the event, so repeated signals share it.
        if (m_pendingUpdate) return;
        m_pendingUpdate = new (std::nothrow) QZPostedCall(QZMakeDelegate<&PhotoLibrary::RunUpdate>(this), nullptr);
        return;
    }
    int32_t counted = 0, withList = 0;
    for (int32_t i = 0; i < m_handlers.Count(); ++i) {
        SourceHandler* handler = m_handlers[i];
        if (!handler->IsAvailable() || !handler->IsEnabled()) continue;
        ++counted;
        if (handler->HasList()) ++withList;
    }
    // The first update waits until every available, enabled handler has a list. With 3 such
    // handlers and 2 lists nothing is posted yet. In this mode no ordinary update is posted
    // either.
    if (counted != withList || m_pendingFirstUpdate) return;
    m_pendingFirstUpdate = new (std::nothrow) QZPostedCall(QZMakeDelegate<&PhotoLibrary::RunFirstUpdate>(this), nullptr);
}

void PhotoLibrary::RunUpdate(void*, void*) {
    // Keeps the library alive while subscribers run. Declared before done, so done is released
    // first.
    QZRefPtr<PhotoLibrary> self(this);
    QZRefPtr<QZPostedCall> done;
    {
        boost::lock_guard<boost::mutex> hold(m_updateLock);
        // The slot is emptied before the event fires, so a PostUpdate made by a subscriber can
        // post the next call.
        done = std::move(m_pendingUpdate);
    }
    m_updateEvent.Fire(this, nullptr);
}

void PhotoLibrary::RunFirstUpdate(void*, void*) {
    QZRefPtr<PhotoLibrary> self(this);
    QZRefPtr<QZPostedCall> done;
    {
        boost::lock_guard<boost::mutex> hold(m_updateLock);
        // Cleared under the lock before the event fires, so later PostUpdate calls post ordinary
        // updates.
        m_firstUpdateMode = false;
        done = std::move(m_pendingFirstUpdate);
    }
    m_firstUpdateEvent.Fire(this, nullptr);
}

bool PhotoLibrary::IsInFirstUpdateMode() {
    boost::lock_guard<boost::mutex> hold(m_updateLock);
    return m_firstUpdateMode;
}

bool PhotoLibrary::HasPendingUpdate() {
    boost::lock_guard<boost::mutex> hold(m_updateLock);
    return m_pendingUpdate != nullptr;
}

bool PhotoLibrary::HasPendingFirstUpdate() {
    boost::lock_guard<boost::mutex> hold(m_updateLock);
    return m_pendingFirstUpdate != nullptr;
}

// ---- The refresh: the handlers' fresh lists are taken into use and the merged index is
// rebuilt from every available, enabled source, one node per photo however many copies exist.

void PhotoLibrary::Refresh(bool force) {
    bool setsChanged = false;
    {
        boost::lock_guard<boost::mutex> update(m_updateLock);
        // Update lock before index lock, the one order both are taken in.
        boost::lock_guard<boost::mutex> index(m_indexLock);
        bool rebuild = force || !m_merged;
        // Every handler is polled, also after one reported a change.
        for (int32_t i = 0; i < m_handlers.Count(); ++i)
            if (m_handlers[i]->Poll()) rebuild = true;
        if (rebuild) {
            RebuildIndex();
            if (m_sets) {
                // Imported photos joined the local source's list: they belong in the index too.
                if (m_sets->ApplyNewAssets()) RebuildIndex();
                m_sets->RebuildSets();
            }
        }
        setsChanged = m_sets && m_sets->TakeChangeNotice();
    }
    // The notice goes out as an update of its own: this refresh may be the update's own answer.
    if (setsChanged) PostSetsChanged();
}

void PhotoLibrary::PostSetsChanged() {
    boost::lock_guard<boost::mutex> hold(m_updateLock);
    // No sets notice is posted during first-update mode, and a pending update already carries it.
    if (m_firstUpdateMode || m_pendingUpdate) return;
    m_pendingUpdate = new (std::nothrow) QZPostedCall(QZMakeDelegate<&PhotoLibrary::RunUpdate>(this), nullptr);
}

int32_t PhotoLibrary::GetUnreadablePhotos(QZArray<QZStringA>* firstPaths) {
    boost::lock_guard<boost::mutex> hold(m_indexLock);
    if (firstPaths) {
        // Element by element: a copy of the array would share the block the next rebuild refills.
        firstPaths->RemoveAll();
        for (int32_t i = 0; i < m_unreadablePaths.Count(); ++i) firstPaths->Add(m_unreadablePaths[i]);
    }
    return m_unreadableCount;
}

void PhotoLibrary::GetUnavailableFolders(QZArray<UnavailableFolder>* folders) {
    // Any earlier contents of *folders are discarded.
    folders->RemoveAll();
    QZArray<UnavailableFolder> all;
    {
        boost::lock_guard<boost::mutex> hold(m_indexLock);
        for (int32_t i = 0; i < m_handlers.Count(); ++i)
            if (m_handlers[i]->IsEnabled()) m_handlers[i]->GetUnavailableFolders(&all);
    }
    // A source inside another names a disk mounted there as the outer source does.
    for (int32_t i = 0; i < all.Count(); ++i) {
        bool named = false;
        // The first entry for a path wins, and later ones with the same path are dropped. The
        // folders were collected under the lock and are filtered after it is released.
        for (int32_t j = 0; j < folders->Count() && !named; ++j) named = (*folders)[j].path == all[i].path;
        if (!named) folders->Add(all[i]);
    }
}

// The caller holds both locks, as Refresh does.
void PhotoLibrary::RebuildIndex() {
    QZArray<AssetList*> lists;
    int64_t total = 0;
    for (int32_t i = 0; i < m_handlers.Count(); ++i) {
        SourceHandler* handler = m_handlers[i];
        if (!handler->IsAvailable() || !handler->IsEnabled()) continue;
        // A pending list is preferred over the current one, so a rebuild takes a handler's fresh
        // list.
        AssetList* list = handler->GetPendingList() ? handler->GetPendingList() : handler->GetCurrentList();
        if (!list || !lists.Add(list)) continue;
        total += list->GetAssetCount();
    }
    m_index.Clear();
    // The bucket count is the asset total clamped to 3..2^30. An empty library gets 3 buckets.
    m_index.InitBuckets(uint32_t(std::min<int64_t>(std::max<int64_t>(total, 3), int64_t(1) << 30)));
    m_unreadableCount = 0;
    m_unreadablePaths.RemoveAll();
    for (int32_t l = 0; l < lists.Count(); ++l) {
        const auto& assets = lists[l]->GetAssets();
        for (int32_t i = 0; i < assets.Count(); ++i) {
            Asset* asset = assets[i];
            if (asset->GetState() & kAssetStateHiddenMask) {
                // Counted here, where every asset is passed anyway, so that asking costs nothing.
                if (asset->IsUnreadable() && ++m_unreadableCount <= kUnreadablePathsKept)
                    m_unreadablePaths.Add(asset->GetPath());
                continue;
            }
            Asset* existing = nullptr;
            // An insert that fails without naming a match is skipped, and that asset stays out of
            // the index.
            if (m_index.Insert(asset->GetId(), asset, false, &existing) || !existing) continue;
            // A copy of a photo already in the index: one of the two stays, with the fuller id.
            if (ChooseDuplicateKeeper(asset, existing) > 0) {
                // A positive choice puts the new asset in the node, and it then takes in the
                // displaced asset's id. Otherwise the kept asset absorbs the newcomer's id.
                m_index.Insert(asset->GetId(), asset, true, nullptr);
                asset->GetMutableId().Merge(existing->GetId());
            } else {
                existing->GetMutableId().Merge(asset->GetId());
            }
        }
    }
    QZRefPtr<QZArray<Asset*>> merged(new (std::nothrow) QZArray<Asset*>());
    // The old array is emptied before it is replaced, for any holder still reading it.
    if (m_merged) m_merged->RemoveAll();
    m_merged = merged;
    // When the new array cannot be allocated, GetMergedAssets answers null until the next rebuild.
    if (!merged) return;
    merged->Reserve(int32_t(m_index.Count()));
    m_index.ForEach([&merged](auto* node) { merged->Add(node->value); });
    if (m_adjustments) {
        // Adjustments are applied again to every merged asset after each rebuild.
        for (int32_t i = 0; i < merged->Count(); ++i) m_adjustments->ApplyTo((*merged)[i]);
    }
}
