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

bool FileSourceHandler::StartScan() {
    PhotoSource* source = GetSource();
    if (!source) return false;
    boost::lock_guard<boost::mutex> hold(m_watcherLock);
    if (m_watcher) return true;
    IndexingProgress* progress = GetProgress();
    if (progress) {
        progress->Reset();  // a finished value never falls otherwise
        progress->Report(0, 0, 0);
    }
    QZRefPtr<SourceWatcher> watcher(CreateSourceWatcher(source));
    if (!watcher) {
        if (progress) progress->SetFinished();
        return false;
    }
    watcher->SetNotifyOnMainThread(false);
    watcher->FinishedEvent() += QZMakeDelegate<&FileSourceHandler::OnScanFinished>(this);
    m_scanState.store(kScanRunning);
    m_watcher = watcher;
    m_scanTop = GetFileSystemTop(GetFolder());
    m_scanMounts = GetMountPointsInside(GetFolder());
    // Without a loader the stored list is read after the scan, as it would be anyway.
    QZRefPtr<StoredListLoader> loader(new (std::nothrow) StoredListLoader(this, source));
    if (loader && loader->Start()) m_loader = loader;
    if (!watcher->Start()) {
        m_watcher.Reset();
        watcher->Close();
        if (m_loader) std::exchange(m_loader, nullptr)->Drop();
        if (progress) progress->SetFinished();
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

void FileSourceHandler::OnScanFinished(void* sender, void* arg) {
    auto* watcher = static_cast<SourceWatcher*>(sender);
    auto* thread = static_cast<QZThread*>(arg);  // the scan thread
    QZRefPtr<StoredListLoader> loader;
    QZString topAtStart;
    std::vector<QZString> mountsAtStart;
    {
        boost::lock_guard<boost::mutex> hold(m_watcherLock);
        // Only this scan's: a watcher that was replaced meanwhile has a loader no more.
        if (watcher == m_watcher.Get()) {
            loader = std::move(m_loader);
            topAtStart = std::move(m_scanTop);
            mountsAtStart = std::move(m_scanMounts);
        }
    }
    QZRefPtr<AssetList> fresh = watcher->TakeList();
    if (!fresh) {
        // A scan that made no list still ends, so that whoever waits for its end goes on.
        if (loader) loader->Drop();
        EndScan(thread);
        return;
    }
    ShareHdrStore(fresh);
    bool hadList;
    {
        PhotoLibraryUpdateLock hold(GetLibrary());
        hadList = GetCurrentList() != nullptr;
    }
    // The merge reads new files into the list's stores.
    if (!hadList) fresh->Activate();
    m_scanState.store(kScanMerging);
    int32_t reach = CheckFolder(topAtStart, mountsAtStart, fresh->GetAssetCount() == 0);
    if (reach != kFileSystemChanged) {
        m_reach.store(reach);
        SetAvailable(reach == kReachable);
    }
    bool handedOver = reach == kReachable && ScanAndHandOver(thread, fresh, loader, !hadList);
    if (loader && reach != kReachable) loader->Drop();
    EndScan(thread);
    if (!handedOver) ReleaseList(fresh);
}

void FileSourceHandler::EndScan(QZThread* thread) {
    if (thread && thread->IsStopRequested()) {
        if (IndexingProgress* progress = GetProgress()) progress->SetFinished();
    } else {
        m_scanState.store(kScanIdle);
        m_scanFinished.Fire(this, nullptr);
    }
}

int32_t FileSourceHandler::CheckFolder(const QZString& topAtStart, const std::vector<QZString>& mountsAtStart,
                                       bool listedNothing) {
    QZString folder = GetFolder();
    if (!QZDirectoryExists(folder)) return kFolderMissing;
    QZString top = GetFileSystemTop(folder);
    if (top.IsEmpty()) return kFolderMissing;
    std::vector<QZString> mounts = GetMountPointsInside(folder);
    // Mounted or unmounted during the scan, on the folder, above it or inside it: the list may
    // hold some of either file system.
    if (!(top == topAtStart) || mounts != mountsAtStart) return kFileSystemChanged;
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
    if (listedNothing && IsListedFileSystemGone(folder, listed, top)) return kFileSystemGone;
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
                     QZLogText(QZNativeFromPath(GetFolder()).GetText()).c_str());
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
