#include "library/indexing/source_handler.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "foundation/files.h"
#include "foundation/log_text.h"
#include "foundation/memory.h"
#include "foundation/paths.h"
#include "library/assets/assets_db.h"
#include "library/indexing/create_source_watcher.h"
#include "library/indexing/file_system_top.h"
#include "library/indexing/folder_scan.h"
#include "library/indexing/scan_merge.h"
#include "library/library_host.h"

// ---- SourceHandler ----

SourceHandler::SourceHandler(LibraryHost* library)
    : m_library(library), m_progress(new (std::nothrow) IndexingProgress()) {}

SourceHandler::~SourceHandler() = default;

void SourceHandler::Close() {
    ReleaseList(m_current);
    ReleaseList(m_pending);
    QZRefPtr<HdrStore> hdr;
    {
        boost::lock_guard<boost::mutex> hold(m_hdrLock);
        hdr = std::move(m_hdr);
    }
    if (hdr) {
        hdr->Flush();
        hdr->Close();
    }
    m_source.Reset();
    m_library = nullptr;
    m_progress.Reset();
}

bool SourceHandler::Init(PhotoSource* source) {
    if (!source) return false;
    m_source = source;
    return true;
}

void SourceHandler::StartJobs() {
    if (m_current) m_current->Activate();
}

void SourceHandler::StopJobs() {
    if (m_current) StopListJobs(m_current);
}

bool SourceHandler::Open(bool loadStored) {
    if (m_open) return true;
    if (loadStored && m_source && m_library) {
        bool wanted;
        {
            PhotoLibraryUpdateLock hold(m_library);
            wanted = !m_current && !m_pending;
        }
        QZRefPtr<AssetList> stored = wanted ? LoadAssetList(m_source) : nullptr;
        if (stored) {
            ShareHdrStore(stored);
            PhotoLibraryIndexLock hold(m_library);
            m_current = stored;
            m_noListYet = false;
        }
    }
    if (!OpenCore()) return false;
    m_open = true;
    return true;
}

void SourceHandler::CloseCore() {
    if (!m_open) return;
    CloseCoreStep();
    m_open = false;
}

void SourceHandler::SetAvailable(bool available) {
    if (m_available.exchange(available) == available) return;
    PhotoLibraryUpdateLock hold(m_library);
    m_availabilityChanged = true;
}

bool SourceHandler::Poll() {
    bool availabilityChanged = std::exchange(m_availabilityChanged, false);
    if (!m_changed) return availabilityChanged;
    m_changed = false;
    if (!m_pending) {
        if (m_current) ReleaseList(m_current);
        return true;
    }
    if (!IsAvailable()) {
        ReleaseList(m_pending);
        return true;
    }
    if (m_current) ReleaseList(m_current);
    m_pending->Activate();
    m_pending->Commit(nullptr);
    m_current = std::move(m_pending);
    return true;
}

void SourceHandler::HandOver(AssetList* fresh) {
    if (m_pending) ReleaseList(m_pending);
    m_pending = fresh;
    m_changed = true;
    m_noListYet = false;
}

QZRefPtr<HdrStore> SourceHandler::GetSharedHdrStore() {
    boost::lock_guard<boost::mutex> hold(m_hdrLock);
    if (!m_hdr && !m_hdrTried && m_source) {
        m_hdrTried = true;
        QZString folder = m_source->GetFolderPath();
        QZRefPtr<HdrStore> made(folder.IsEmpty() ? nullptr : new (std::nothrow) HdrStore(folder));
        if (made && made->Open()) m_hdr = made;
    }
    return m_hdr;
}

void SourceHandler::ShareHdrStore(AssetList* list) {
    if (!list) return;
    // Without a shared store the list makes its own on first use.
    if (QZRefPtr<HdrStore> hdr = GetSharedHdrStore()) list->SetHdrStore(hdr);
}

void SourceHandler::ReleaseList(QZRefPtr<AssetList>& list) {
    QZRefPtr<AssetList> taken = std::move(list);
    if (!taken) return;
    bool shared;
    {
        boost::lock_guard<boost::mutex> hold(m_hdrLock);
        shared = m_hdr != nullptr;
    }
    if (shared) taken->SetHdrStore(nullptr);
    taken->Discard();
}

void SourceHandler::StopListJobs(AssetList* list) {
    QZRefPtr<HdrStore> hdr;
    {
        boost::lock_guard<boost::mutex> hold(m_hdrLock);
        hdr = m_hdr;
    }
    if (!hdr) {
        list->Deactivate();
        return;
    }
    list->SetHdrStore(nullptr);
    list->Deactivate();
    hdr->Flush();
    list->SetHdrStore(hdr);
}

// ---- StoredListLoader ----

uint32_t StoredListLoader::Run() {
    m_handler->GetSharedHdrStore();
    QZRefPtr<AssetList> list;
    {
        // The stored list lives only until the merge has copied what it needs, and then goes
        // whole: carved, it takes no arena lock beside the scan and leaves no holes in the arena.
        QZAllocRunScope carve;
        list = LoadAssetList(m_source);
    }
    bool dropped;
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        // Drop asks for the stop before it looks at the list: a list kept here past that
        // check would never be discarded.
        dropped = IsStopRequested();
        if (!dropped) m_list = list;
        m_done = true;
    }
    m_doneCond.notify_all();
    if (dropped && list) list->Discard();
    return 0;
}

QZRefPtr<AssetList> StoredListLoader::Take() {
    {
        // Unbounded: a read of one file always ends, and the merge cannot go on without it.
        boost::unique_lock<boost::mutex> hold(m_lock);
        m_doneCond.wait(hold, [this] { return m_done; });
    }
    Stop();  // reaps the thread, whose body has ended or is about to
    boost::lock_guard<boost::mutex> hold(m_lock);
    return std::move(m_list);
}

void StoredListLoader::Drop() {
    Stop();
    QZRefPtr<AssetList> list;
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        list = std::move(m_list);
    }
    if (list) list->Discard();
}

// ---- FileSourceHandler ----

namespace {

// Rounds of walking the mount points inside a folder again after a walk during which file
// systems came or went there. One round takes as long as the walk of what moved, a blink for a
// disk's empty mount point: mounts that still move after this many are taken as they were last
// walked, or a folder whose mounts never settle would never be listed.
constexpr int32_t kMaxMountRelists = 8;

}  // namespace

FileSourceHandler::FileSourceHandler(LibraryHost* library) : SourceHandler(library) {}

FileSourceHandler::~FileSourceHandler() = default;

void FileSourceHandler::Close() {
    QZRefPtr<SourceWatcher> watcher;
    {
        boost::lock_guard<boost::mutex> hold(m_watcherLock);
        watcher = std::move(m_watcher);
    }
    if (watcher) watcher->Close();
    DropLoader();
    m_scanFinished.Clear();
    SourceHandler::Close();
}

bool FileSourceHandler::Init(PhotoSource* source) {
    return source && source->GetType() == kSourceTypeFile && SourceHandler::Init(source);
}

QZString FileSourceHandler::GetFolder() const {
    PhotoSource* source = GetSource();
    return source && source->GetType() == kSourceTypeFile ? static_cast<FileSource*>(source)->GetFolder()
                                                          : QZString();
}

bool FileSourceHandler::StartScan(QZCancelFunction cancel, const void* cancelArg) {
    PhotoSource* source = GetSource();
    if (!source) return false;
    QZString folder = GetFolder();
    QZString root = QZGetCanonicalFolder(folder);
    SharedPhotoListing base;
    std::vector<QZString> points, inside;
    bool insideKnown = false;
    {
        boost::lock_guard<boost::mutex> hold(m_watcherLock);
        if (m_watcher) return true;
        if (m_listing && !m_wholeScanWanted && !root.IsEmpty()) {
            base = m_listing;
            points = std::exchange(m_mountChanges, std::vector<QZString>());
            inside = m_mountedInsideTold;
            insideKnown = m_mountedInsideKnown;
        } else {
            m_wholeScanWanted = false;
            m_mountChanges.clear();
        }
    }
    bool relist = base != nullptr;
    PhotoListing relisted;
    if (relist) {
        if (points.empty()) return false;  // nothing to walk
        // Walked here, on the caller's thread: most file systems mounted or unmounted inside a
        // folder bring or take no photo, and then need neither a scan thread nor a list.
        bool changed = false;
        int64_t folders = 0;
        bool walked = RelistFolders(*base, root, points, &relisted, &changed, cancel, cancelArg, &folders);
        m_foldersListed += folders;
        if (!walked) {
            NoteMountChanges(points);  // still to be walked, by a later start
            return false;
        }
        if (!changed) {
            // The list stands; what is mounted there now, as last told, still tells the
            // unavailable parts.
            NoteMountsInside(insideKnown ? inside : m_look.mountsInside(root));
            return false;
        }
    }
    boost::lock_guard<boost::mutex> hold(m_watcherLock);
    IndexingProgress* progress = GetProgress();
    // A relist reads only what a disk brought; its merge reports that.
    if (progress && !relist) {
        progress->Reset();  // a finished value never falls otherwise
        progress->Report(0, 0, 0);
    }
    QZRefPtr<SourceWatcher> watcher(CreateSourceWatcher(source));
    auto* files = dynamic_cast<FileSourceWatcher*>(watcher.Get());
    if (!files) {
        if (watcher) watcher->Close();
        if (progress && !relist) progress->SetFinished();
        return false;
    }
    m_scanTop = m_look.top(folder);
    m_scanMounts = m_look.mountsInside(root);
    m_scanIsRelist = relist;
    if (relist) {
        files->SetListing(std::move(relisted));
    } else if (!m_hadMountsInside && m_scanMounts.empty()) {
        // Such a walk keeps its listing only below the bound: past it, the listing goes while
        // the walk goes on, rather than lying whole beside the list and the stored one.
        files->SetListingKeptBelow(m_listingKeptBelow);
    }
    watcher->SetNotifyOnMainThread(false);
    watcher->FinishedEvent() += QZMakeDelegate<&FileSourceHandler::OnScanFinished>(this);
    m_scanState.store(kScanRunning);
    m_watcher = watcher;
    // Without a loader the stored list is read after the scan, as it would be anyway; a relist
    // reads it then.
    if (!relist) {
        QZRefPtr<StoredListLoader> loader(new (std::nothrow) StoredListLoader(this, source));
        if (loader && loader->Start()) m_loader = loader;
    }
    if (!watcher->Start()) {
        m_watcher.Reset();
        watcher->Close();
        if (m_loader) std::exchange(m_loader, nullptr)->Drop();
        if (progress && !relist) progress->SetFinished();
        m_scanState.store(kScanIdle);
        return false;
    }
    return true;
}

void FileSourceHandler::StopScan() {
    QZRefPtr<SourceWatcher> watcher;
    {
        boost::lock_guard<boost::mutex> hold(m_watcherLock);
        watcher = std::move(m_watcher);
    }
    if (watcher) watcher->Close();
    DropLoader();
    if (IndexingProgress* progress = GetProgress()) progress->SetFinished();
    m_scanState.store(kScanIdle);
}

void FileSourceHandler::WantWholeScan() {
    boost::lock_guard<boost::mutex> hold(m_watcherLock);
    m_wholeScanWanted = true;
}

void FileSourceHandler::NoteMountChanges(const std::vector<QZString>& points, const std::vector<QZString>* inside) {
    boost::lock_guard<boost::mutex> hold(m_watcherLock);
    if (inside) {
        m_mountedInsideTold = *inside;
        m_mountedInsideKnown = true;
        if (!inside->empty()) m_hadMountsInside = true;
    }
    if (!points.empty()) m_hadMountsInside = true;
    for (const QZString& point : points)
        if (std::find(m_mountChanges.begin(), m_mountChanges.end(), point) == m_mountChanges.end())
            m_mountChanges.push_back(point);
}

bool FileSourceHandler::KeepsListing() {
    boost::lock_guard<boost::mutex> hold(m_watcherLock);
    return m_listing != nullptr;
}

bool FileSourceHandler::HasMountChanges() {
    boost::lock_guard<boost::mutex> hold(m_watcherLock);
    return !m_mountChanges.empty();
}

std::vector<QZString> FileSourceHandler::TakeMountChanges() {
    boost::lock_guard<boost::mutex> hold(m_watcherLock);
    return std::exchange(m_mountChanges, std::vector<QZString>());
}

void FileSourceHandler::OnScanFinished(void* sender, void* arg) {
    auto* watcher = dynamic_cast<FileSourceWatcher*>(static_cast<SourceWatcher*>(sender));
    auto* thread = static_cast<QZThread*>(arg);  // the scan thread
    QZRefPtr<StoredListLoader> loader;
    QZString topAtStart;
    std::vector<QZString> mounts;
    bool relist = false;
    {
        boost::lock_guard<boost::mutex> hold(m_watcherLock);
        // Only this scan's: a watcher that was replaced meanwhile has a loader no more.
        if (watcher == m_watcher.Get()) {
            loader = std::move(m_loader);
            topAtStart = std::move(m_scanTop);
            mounts = std::move(m_scanMounts);
            relist = m_scanIsRelist;
        }
    }
    QZRefPtr<AssetList> fresh = watcher ? watcher->TakeList() : nullptr;
    PhotoListing listing;
    bool listingDropped = false;
    if (watcher) m_foldersListed += watcher->GetFoldersListed();
    bool settled =
        fresh && watcher->TakeListing(&listing, &listingDropped) && !(thread && thread->IsStopRequested());
    QZString top;
    bool relisted = false;
    bool mountedAtStart = !mounts.empty();
    int32_t found = settled ? SettleMountsInside(thread, topAtStart, &mounts, &top,
                                                 listingDropped ? nullptr : &listing, &relisted)
                            : kRelistStopped;
    if (found == kRelistStopped) {
        // A scan that made no list still ends, so that whoever waits for its end goes on.
        if (loader) loader->Drop();
        if (fresh) ReleaseList(fresh);
        {
            boost::lock_guard<boost::mutex> hold(m_watcherLock);
            m_listing.reset();
        }
        EndScan(thread);
        return;
    }
    int32_t reach = kFileSystemChanged;
    if (found == kFolderMissing)
        reach = kFolderMissing;
    else if (found != kFileSystemChanged && found != kMountsMovedUnlisted)
        reach = CheckFolder(top, mounts, listingDropped ? fresh->GetAssetCount() == 0 : listing.empty());
    if (reach != kFileSystemChanged) {
        m_reach.store(reach);
        SetAvailable(reach == kReachable);
    }
    bool keepListing;
    {
        boost::lock_guard<boost::mutex> hold(m_watcherLock);
        if (mountedAtStart || !mounts.empty()) m_hadMountsInside = true;
        keepListing = !listingDropped && (m_hadMountsInside || listing.size() < m_listingKeptBelow);
    }
    bool handedOver = false;
    bool listingStands = false;
    if (reach == kReachable) {
        if (relisted) {
            // The scan thread built its list before the mount points were walked again.
            ReleaseList(fresh);
            fresh = new (std::nothrow) AssetList(GetSource());
            if (fresh && !AddListedPhotos(fresh, listing)) ReleaseList(fresh);
        }
        // Not kept, it goes before the merge, which reads every new photo, and its memory (carved
        // by the walk) goes back to the system rather than waiting for blocks of its kind.
        if (!keepListing) {
            PhotoListing().swap(listing);
            QZGiveBackFreeRuns();
        }
        if (fresh) {
            ShareHdrStore(fresh);
            bool hadList;
            {
                PhotoLibraryUpdateLock hold(GetLibrary());
                hadList = GetCurrentList() != nullptr;
            }
            // The merge reads new files into the list's stores.
            if (!hadList) fresh->Activate();
            IndexingProgress* progress = GetProgress();
            if (relist && progress) {
                progress->Reset();
                progress->Report(0, 0, 0);
            }
            m_scanState.store(kScanMerging);
            handedOver = ScanAndHandOver(thread, fresh, loader, !hadList);
            listingStands = !(thread && thread->IsStopRequested());
        } else if (loader) {
            loader->Drop();
        }
    } else {
        if (reach == kFileSystemChanged && loader) OfferStoredList(loader);
        if (loader) loader->Drop();
    }
    SharedPhotoListing kept =
        listingStands && keepListing ? std::make_shared<const PhotoListing>(std::move(listing)) : nullptr;
    {
        boost::lock_guard<boost::mutex> hold(m_watcherLock);
        m_listing = std::move(kept);
    }
    EndScan(thread);
    if (fresh && !handedOver) ReleaseList(fresh);
}

void FileSourceHandler::EndScan(QZThread* thread) {
    if (thread && thread->IsStopRequested()) {
        if (IndexingProgress* progress = GetProgress()) progress->SetFinished();
    } else {
        m_scanState.store(kScanIdle);
        m_scanFinished.Fire(this, nullptr);
    }
}

int32_t FileSourceHandler::SettleMountsInside(QZThread* thread, const QZString& topAtStart,
                                              std::vector<QZString>* mounts, QZString* top, PhotoListing* listing,
                                              bool* changed) {
    QZString folder = GetFolder();
    QZString root = QZGetCanonicalFolder(folder);
    for (int32_t round = 0;; ++round) {
        if (!QZDirectoryExists(folder)) return kFolderMissing;
        *top = m_look.top(folder);
        if (top->IsEmpty()) return kFolderMissing;
        // Mounted or unmounted on the folder or above it: the whole listing may hold some of
        // either file system.
        if (!(*top == topAtStart)) return kFileSystemChanged;
        std::vector<QZString> now = m_look.mountsInside(root);
        std::vector<QZString> moved = GetMovedMounts(*mounts, now);
        std::vector<QZString> told = TakeMountChanges();
        moved.insert(moved.end(), told.begin(), told.end());
        *mounts = std::move(now);
        if (moved.empty()) return kMountsSettled;
        if (!listing) {
            // Nothing to relist over: the folder is walked whole again at once, and that walk,
            // the folder having had mounts inside now, keeps its listing.
            NoteMountChanges(moved);
            WantWholeScan();
            return kMountsMovedUnlisted;
        }
        bool last = round == kMaxMountRelists;
        if (last && !m_saidUnsettled) {
            m_saidUnsettled = true;
            std::fprintf(stderr,
                         "kelvo: file systems keep being mounted and unmounted inside photo folder %s; it is "
                         "indexed as it stands and again as they change\n",
                         QZLogPath(folder).c_str());
        }
        int64_t folders = 0;
        PhotoListing relisted;
        // This round's own flag: RelistFolders leaves relisted empty when nothing changed, and a
        // change of an earlier round must not take that empty listing for the folder's.
        bool roundChanged = false;
        bool walked = RelistFolders(*listing, root, moved, &relisted, &roundChanged, &QZThread::IsStopRequested,
                                    thread, &folders);
        m_foldersListed += folders;
        if (!walked) return kRelistStopped;
        if (roundChanged) {
            *listing = std::move(relisted);
            *changed = true;
        }
        // Taken as last walked, not looked at again: what moves from now on the folder watch
        // tells, and the next scan walks.
        if (last) return kMountsUnsettled;
    }
}

bool FileSourceHandler::OfferStoredList(StoredListLoader* loader) {
    {
        PhotoLibraryUpdateLock hold(GetLibrary());
        if (!IsWaitingForFirstList()) return false;
    }
    QZRefPtr<AssetList> stored = loader->Take();
    if (!stored || stored->GetAssetCount() == 0) {
        ReleaseList(stored);
        return false;
    }
    ShareHdrStore(stored);
    PhotoLibraryUpdateLock hold(GetLibrary());
    // A walk that ended meanwhile has handed over its own list.
    if (!IsWaitingForFirstList()) {
        ReleaseList(stored);
        return false;
    }
    HandOver(stored);
    return true;
}

int32_t FileSourceHandler::CheckFolder(const QZString& top, const std::vector<QZString>& mounts, bool listedNothing) {
    QZString listed;
    {
        boost::lock_guard<boost::mutex> hold(m_topLock);
        if (!m_listedTopRead) {
            m_listedTop = LoadListedFileSystemTop(GetSource());
            m_listedTopRead = true;
        }
        listed = m_listedTop;
    }
    // A folder that shows photos is taken as it is, whatever holds it now: a disk remounted
    // higher up keeps its folder listed.
    if (listedNothing && IsListedFileSystemGone(GetFolder(), listed, top)) return kFileSystemGone;
    KeepListedTop(top);
    NoteMountsInside(mounts);
    return kReachable;
}

void FileSourceHandler::KeepListedTop(const QZString& top) {
    {
        boost::lock_guard<boost::mutex> hold(m_topLock);
        if (m_listedTop == top && m_listedTopKept) return;
    }
    bool kept = SaveListedFileSystemTop(GetSource(), top);
    bool saidBefore;
    {
        boost::lock_guard<boost::mutex> hold(m_topLock);
        // Held for this run even unwritten: the guard then fails only across a restart.
        m_listedTop = top;
        saidBefore = !m_listedTopKept;
        m_listedTopKept = kept;
    }
    if (!kept && !saidBefore) {
        std::fprintf(stderr,
                     "kelvo: the file system of photo folder %s cannot be noted beside its index; started "
                     "again while its disk is unmounted, the folder would be emptied\n",
                     QZLogPath(GetFolder()).c_str());
    }
}

void FileSourceHandler::NoteMountsInside(const std::vector<QZString>& now) {
    std::vector<QZString> seen;
    {
        boost::lock_guard<boost::mutex> hold(m_topLock);
        seen = m_mountsSeen;
    }
    std::vector<QZString> gone;
    for (const QZString& point : seen) {
        // A mount point removed with its folder is no part of the folder any more.
        if (std::find(now.begin(), now.end(), point) == now.end() && QZDirectoryExists(point)) gone.push_back(point);
    }
    seen = gone;
    for (const QZString& point : now)
        if (std::find(seen.begin(), seen.end(), point) == seen.end()) seen.push_back(point);
    boost::lock_guard<boost::mutex> hold(m_topLock);
    m_mountsSeen = std::move(seen);
    m_mountsGone = std::move(gone);
}

void FileSourceHandler::GetUnavailableFolders(QZArray<UnavailableFolder>* folders) const {
    int32_t reach = GetReach();
    if (reach != kReachable) {
        folders->Add(UnavailableFolder{GetFolder(), reach});
        return;
    }
    boost::lock_guard<boost::mutex> hold(m_topLock);
    for (const QZString& point : m_mountsGone) folders->Add(UnavailableFolder{point, kFileSystemGone});
}

void FileSourceHandler::DropLoader() {
    QZRefPtr<StoredListLoader> loader;
    {
        boost::lock_guard<boost::mutex> hold(m_watcherLock);
        loader = std::move(m_loader);
    }
    if (loader) loader->Drop();
}

bool FileSourceHandler::ScanAndHandOver(QZThread* thread, AssetList* fresh, StoredListLoader* loader,
                                        bool stopJobs) {
    QZRefPtr<AssetList> stored = loader ? loader->Take() : LoadAssetList(GetSource());
    if (thread && thread->IsStopRequested()) {
        ReleaseList(stored);
        return false;
    }
    LibraryHost* library = GetLibrary();
    QZRefPtr<HdrStore> hdr = GetSharedHdrStore();
    // A scan lists each file once, under a key of its own.
    bool changed = MergeScannedFolder(thread, stored, fresh, library ? library->GetRecentPhotoSlot() : nullptr,
                                      GetProgress(), true, hdr.Get());
    ReleaseList(stored);
    if (thread && thread->IsStopRequested()) return false;
    bool first;
    {
        PhotoLibraryUpdateLock hold(library);
        first = IsWaitingForFirstList();
    }
    if (!first && !changed) return false;
    if (changed) fresh->Save();
    // Before the hand-over: once handed over, the main thread may take the list into use.
    if (stopJobs) StopListJobs(fresh);
    PhotoLibraryUpdateLock hold(library);
    HandOver(fresh);
    return true;
}
