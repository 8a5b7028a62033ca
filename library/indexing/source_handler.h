// SourceHandler: the library's worker for one configured source. It holds the source's current
// AssetList, receives fresh lists from the source's background work and hands them to the
// library when the library refreshes. FileSourceHandler scans a folder on this computer.
//
// Hand-over protocol: a job puts a fresh list in the pending slot and sets the changed flag under
// the library's update lock (PhotoLibraryUpdateLock); Poll, under both library locks, takes the pending list
// into use. The changed flag, the pending list and the no-list-yet flag are written only under
// the update lock; the current list is replaced only by Poll.
//
// Every list of one source shares the handler's one "hdr" store: two open stores over one data
// file would overwrite each other's records. Lists are given it before use and lose it before
// they are discarded or their jobs stopped, so no list ever closes it; the handler does, when it
// closes.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "library/indexing/file_system_top.h"
#include "library/indexing/folder_scan.h"

#include "foundation/array.h"
#include "foundation/event.h"
#include "foundation/refcount.h"
#include "foundation/thread.h"
#include "foundation/uuid.h"
#include "library/assets/asset_list.h"
#include "library/indexing/indexing_progress.h"
#include "library/store/metadata_store.h"
#include "library/sources/source.h"

class LibraryHost;
class SourceWatcher;
class StoredListLoader;

// A folder of a source whose photos are out of the index because it cannot be reached now.
struct UnavailableFolder {
    QZString path;
    int32_t reason = 0;  // a FileSourceHandler::Reach
};

class SourceHandler : public QZMTRefClass {
public:
    explicit SourceHandler(LibraryHost* library);
    ~SourceHandler() override;
    SourceHandler(const SourceHandler&) = delete;
    SourceHandler& operator=(const SourceHandler&) = delete;

    // Closes and drops both lists, closes the shared "hdr" store, drops the source, the library
    // pointer and the progress record.
    virtual void Close();
    // Keeps the source; false for null (and, in the kinds, for a source of another type).
    virtual bool Init(PhotoSource* source);
    // Starts or stops the current list's jobs (and so its stores); nothing without a list.
    virtual void StartJobs();
    virtual void StopJobs();

    // Opens the core once. With loadStored and no list held yet, the source's assets.db is loaded
    // first and becomes the current list (the first hand-over has then happened).
    bool Open(bool loadStored = false);
    // Closes the core when open.
    void CloseCore();
    // Takes a pending list into use; true when the handler's list changed. Under both library
    // locks.
    bool Poll();

    // The shared "hdr" store, opened on first need; null when it cannot be opened.
    QZRefPtr<HdrStore> GetSharedHdrStore();

    // Adds the source's folders that cannot be reached now, with why; none by default.
    virtual void GetUnavailableFolders(QZArray<UnavailableFolder>* folders) const { (void)folders; }

    LibraryHost* GetLibrary() const { return m_library; }
    PhotoSource* GetSource() const { return m_source.Get(); }
    bool IsAvailable() const { return m_available.load(); }
    bool IsOpen() const { return m_open; }
    bool IsEnabled() const { return m_source && !m_source->IsDisabled(); }
    IndexingProgress* GetProgress() const { return m_progress.Get(); }
    // Under the update lock.
    bool HasChanged() const { return m_changed || m_availabilityChanged; }
    bool HasList() const { return m_current || m_pending; }
    AssetList* GetPendingList() const { return m_pending.Get(); }
    // Under the index lock (or the update lock for a look that only tests it).
    AssetList* GetCurrentList() const { return m_current.Get(); }

protected:
    virtual bool OpenCore() = 0;
    virtual void CloseCoreStep() = 0;

    // A change either way makes the next refresh rebuild, so a source whose folder went away
    // leaves the index (and comes back) although its list stays.
    void SetAvailable(bool available);
    // Under the update lock: the fresh list becomes the pending one (an older pending list is
    // closed), the changed flag is set and the first hand-over has happened.
    void HandOver(AssetList* fresh);
    bool IsWaitingForFirstList() const { return m_noListYet; }

    // Gives the list the source's shared "hdr" store (made on first need).
    void ShareHdrStore(AssetList* list);
    // Empties the reference and discards the list, keeping the shared store open.
    void ReleaseList(QZRefPtr<AssetList>& list);
    // Stops the list's jobs, keeping the shared store open (it is flushed instead).
    void StopListJobs(AssetList* list);

private:
    LibraryHost* m_library;
    std::atomic<bool> m_available{true};
    bool m_open = false;
    QZRefPtr<PhotoSource> m_source;
    QZRefPtr<AssetList> m_current;
    bool m_changed = false;
    bool m_availabilityChanged = false;
    QZRefPtr<AssetList> m_pending;
    bool m_noListYet = true;
    QZRefPtr<IndexingProgress> m_progress;
    boost::mutex m_hdrLock;
    QZRefPtr<HdrStore> m_hdr;
    bool m_hdrTried = false;
};

// A folder counts as unavailable, its list kept and left out of the index, while it is missing
// and while it is an emptied mount point: when the file system it was listed from is unmounted,
// the scan finds its top risen above the one kept for the list (file_system_top.h) and no photo
// in the folder. A folder whose own file system changed while it was scanned (its top) is neither:
// its list is not taken, and the change that the folder watch sees brings the next scan; a source
// still waiting for its first list is given its stored one meanwhile.
//
// A disk mounted on a sub-folder is part of the folder while it is there. A file system mounted
// or unmounted inside the folder costs a walk of its mount point alone (a relist), over the
// listing of the last walk: what lies elsewhere is kept. A walk during which file systems inside
// came or went keeps what it found outside them and walks their mount points again, until the
// mounts stand still for one such round; a folder whose mounts never do is taken as last walked
// (relisted again as the folder watch tells of each further change) and said once on stderr. Unmounted, a disk's
// photos leave the list, and its mount point, left behind, counts as an unavailable folder of the
// source until a file system is mounted there again or the folder goes; its photos are read anew
// when it is back. Only the mount points this handler saw while it ran are known.
//
// The listing a relist needs holds every photo of the folder, and almost no photo folder has a
// mount inside: it is kept for a folder that had mount points inside it in this run, and for one
// whose listing costs little (fewer than kListingKeptBelow photos, some 1.5 MiB). In any other,
// the first mount change inside costs a whole walk, and the ones after it relists. Such a walk
// drops its listing as soon as it reaches the bound, not at its end; a mount change during it
// then costs that whole walk at once.
class FileSourceHandler : public SourceHandler {
public:
    enum ScanState : int32_t { kScanIdle = 0, kScanRunning = 1, kScanMerging = 2 };
    // Why the folder is unavailable, as its last finished scan found.
    enum Reach : int32_t { kReachable = 0, kFolderMissing = 1, kFileSystemGone = 2 };
    static constexpr size_t kListingKeptBelow = 10000;

    explicit FileSourceHandler(LibraryHost* library);
    ~FileSourceHandler() override;

    // Stops a scan and lets its watcher and the scan-finished subscribers go first.
    void Close() override;
    // Only File sources.
    bool Init(PhotoSource* source) override;

    // The folder the source names.
    QZString GetFolder() const;
    // Starts a scan of the folder: the whole folder when one was asked for (WantWholeScan), when
    // no listing of the folder is kept, or the first time. Else the mount points told
    // (NoteMountChanges) are walked again here, on the caller's thread (cancel, with its
    // argument, may stop that walk), and a scan runs only to take in what they changed. True when
    // one runs (also one that ran already); false when nothing needed one or it cannot start.
    bool StartScan(QZCancelFunction cancel = nullptr, const void* cancelArg = nullptr);
    // Stops and drops a scan; the progress is then finished.
    void StopScan();

    int32_t GetScanState() const { return m_scanState.load(); }
    // kReachable while available, else why not; any thread.
    int32_t GetReach() const { return m_reach.load(); }
    // The folder while it is unavailable; else the mount points inside it whose file systems
    // went away (kFileSystemGone). Any thread.
    void GetUnavailableFolders(QZArray<UnavailableFolder>* folders) const override;
    // Fired on the scan thread with (handler, null) once a scan ran to its end.
    QZEvent& ScanFinishedEvent() { return m_scanFinished; }

    // The folder's content may have changed anywhere: the next scan walks it whole.
    void WantWholeScan();
    // File systems were mounted or unmounted on these folders inside the folder (named through
    // its canonical path), which holds the mount points inside now when given: the next scan, or
    // the running one at its end, walks them again. Only what is told is walked: the folder
    // watch tells of every change of the mounts inside.
    void NoteMountChanges(const std::vector<QZString>& points, const std::vector<QZString>* inside = nullptr);
    // Mount changes told and not yet walked.
    bool HasMountChanges();
    // The folders this handler's scans have listed since it was made, relists included.
    int64_t GetFoldersListed() const { return m_foldersListed.load(); }
    // Whether the listing of the last walk is kept, so that a mount change inside costs a relist.
    bool KeepsListing();
    // How the folder's file system is looked at: its top and the mount points inside it
    // (file_system_top.h). Tests put their own in place, before the library starts.
    struct FileSystemLook {
        QZString (*top)(const QZString& folder) = &GetFileSystemTop;
        std::vector<QZString> (*mountsInside)(const QZString& folder) = &GetMountPointsInside;
    };
    void SetFileSystemLook(const FileSystemLook& look) { m_look = look; }
    // The photos below which a folder without mounts inside keeps its listing (kListingKeptBelow).
    // Tests set their own, before the library starts.
    void SetListingKeptBelow(size_t photos) { m_listingKeptBelow = photos; }

    // The library watcher's marks: the id its folder watch gives the folder, whether a rescan
    // waits in its queue, and the number of the rescan (raised whenever one is cancelled, so the
    // end of a cancelled rescan is told from the end of the one that replaced it).
    const QZUuid& GetWatchId() const { return m_watchId; }
    void SetWatchId(const QZUuid& id) { m_watchId = id; }
    bool IsRescanQueued() const { return m_rescanQueued.load(); }
    void SetRescanQueued(bool queued) { m_rescanQueued.store(queued); }
    uint32_t GetScanNumber() const { return m_scanNumber.load(); }
    void NextScanNumber() { m_scanNumber.fetch_add(1); }

protected:
    bool OpenCore() override { return true; }
    void CloseCoreStep() override {}

private:
    void OnScanFinished(void* sender, void* arg);
    // The scan's end: told to those waiting for it (the scan finished event), or, when its thread
    // was asked to stop, only the progress marked finished.
    void EndScan(QZThread* thread);
    // Merges the fresh list over the stored one and hands it over when it is the first list or
    // something changed; true when handed over.
    bool ScanAndHandOver(QZThread* thread, AssetList* fresh, StoredListLoader* loader, bool stopJobs);
    // A source still without its first list whose walk is redone gets its stored list meanwhile,
    // so a phone sees the folder as it was; true when handed over.
    bool OfferStoredList(StoredListLoader* loader);
    // Walks again the mount points inside the folder that came or went since mounts (the ones
    // the listing was walked under) or were told meanwhile, until a round finds none; mounts is
    // left as they stand, *changed set when the listing changed. How it ended: kFolderMissing, kFileSystemChanged (top is no longer
    // topAtStart), kMountsSettled, kMountsUnsettled (still changing after kMaxMountRelists
    // rounds: what moved is walked once more and taken as it stands), kRelistStopped, or, with
    // no listing (null: the walk dropped it), kMountsMovedUnlisted: mounts moved, and what moved
    // is noted and a whole scan asked for, so the walk's list is not taken.
    int32_t SettleMountsInside(QZThread* thread, const QZString& topAtStart, std::vector<QZString>* mounts,
                               QZString* top, PhotoListing* listing, bool* changed);
    enum SettleResult : int32_t {
        kMountsSettled = 10,
        kMountsUnsettled = 11,
        kRelistStopped = 12,
        kMountsMovedUnlisted = 13
    };
    std::vector<QZString> TakeMountChanges();
    // Stops the stored list's loader; a list it read is discarded.
    void DropLoader();
    // Whether the folder the scan listed, whose top is top and which holds mounts, is the
    // source's content: a Reach. Keeps the top of a reachable folder for its list, and notes the
    // mounts inside it. On the scan thread.
    int32_t CheckFolder(const QZString& top, const std::vector<QZString>& mounts, bool listedNothing);
    static constexpr int32_t kFileSystemChanged = -1;
    // Keeps top as the one the list was listed from, in the record beside the index and for this
    // run; a record that cannot be written is said once, until it can be again.
    void KeepListedTop(const QZString& top);
    // The mounts inside a reachable folder now: the ones seen before and missing now whose mount
    // points are still there are its unavailable parts. Under nothing; takes m_topLock.
    void NoteMountsInside(const std::vector<QZString>& now);

    std::atomic<int32_t> m_scanState{kScanIdle};
    QZRefPtr<SourceWatcher> m_watcher;
    QZRefPtr<StoredListLoader> m_loader;  // the running scan's; under m_watcherLock
    QZString m_scanTop;  // the folder's file-system top when the running scan began; under m_watcherLock
    std::vector<QZString> m_scanMounts;  // the mounts inside it then; under m_watcherLock
    bool m_scanIsRelist = false;         // under m_watcherLock
    // The listing of the last walk taken, while it stands for the source's list and is worth its
    // memory (a relist needs it); null otherwise. Under m_watcherLock.
    SharedPhotoListing m_listing;
    // Mount points were inside the folder, or mount changes told there, in this run: the listing
    // is kept, however large. Under m_watcherLock.
    bool m_hadMountsInside = false;
    size_t m_listingKeptBelow = kListingKeptBelow;  // set before the library starts
    bool m_wholeScanWanted = false;            // under m_watcherLock
    std::vector<QZString> m_mountChanges;      // told, not yet walked; each once; under m_watcherLock
    std::vector<QZString> m_mountedInsideTold;  // the last told; under m_watcherLock
    bool m_mountedInsideKnown = false;          // under m_watcherLock
    std::atomic<int64_t> m_foldersListed{0};
    FileSystemLook m_look;
    bool m_saidUnsettled = false;  // the scan thread's
    mutable boost::mutex m_topLock;
    QZString m_listedTop;  // the top the source's list was listed from; under m_topLock
    bool m_listedTopRead = false;  // under m_topLock
    bool m_listedTopKept = true;  // its record was written (or read); under m_topLock
    std::vector<QZString> m_mountsSeen;  // mount points inside the folder while reachable; under m_topLock
    std::vector<QZString> m_mountsGone;  // those of them unmounted now; under m_topLock
    std::atomic<int32_t> m_reach{kReachable};
    boost::mutex m_watcherLock;
    QZEvent m_scanFinished;
    QZUuid m_watchId;
    std::atomic<bool> m_rescanQueued{false};
    std::atomic<uint32_t> m_scanNumber{0};
};

// Reads a File source's stored list, and opens the source's shared "hdr" store, on a thread of
// its own while the folder is scanned: the merge at the scan's end needs both, and reading them
// only then would add their time to every scan.
class StoredListLoader : public QZThread {
public:
    StoredListLoader(SourceHandler* handler, PhotoSource* source) : m_handler(handler), m_source(source) {}

    // Waits for the read to end and takes its list: null when there is none or it cannot be read.
    QZRefPtr<AssetList> Take();
    // Stops the loader; a list it read is discarded, now or as soon as the read ends.
    void Drop();

protected:
    uint32_t Run() override;

private:
    QZRefPtr<SourceHandler> m_handler;
    QZRefPtr<PhotoSource> m_source;
    boost::mutex m_lock;
    boost::condition_variable m_doneCond;
    bool m_done = false;         // under m_lock
    QZRefPtr<AssetList> m_list;  // under m_lock
};
