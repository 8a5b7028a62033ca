// The scan of a File source's folder: on a thread of its own it walks the folder and every
// sub-folder into a listing of its photo files (path, size, last-write time; no file is opened)
// and builds from it, folder by folder as the walk goes, a fresh AssetList with one not-yet-read
// FileAsset per photo. The handler then merges that list with the stored one. A listing the
// handler will not keep is dropped once it grows past what it would keep, so the walk of a large
// tree never holds its whole listing beside the list.
//
// The walk keeps its own stack of folders, so a deep tree cannot overflow the thread's stack, and
// never enters a folder reached through a symbolic link, so a link loop cannot hang it. Names
// that are not valid UTF-8 are held losslessly (QZPathFromNative), so such a file is indexed and
// opened again like any other.
//
// A listing is in the walk's order: a folder's files in code-unit order of their names, then each
// sub-folder's own listing, the sub-folders in code-unit order too. So what lies under one folder
// is one run of the listing, and a file system mounted or unmounted on a folder inside costs a
// walk of that folder alone (RelistFolders), not of the whole tree; a listing is only copied when
// that walk found something else than the run it replaces.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "foundation/files.h"
#include "foundation/hash_map.h"
#include "foundation/spin_lock.h"
#include "foundation/strings.h"
#include "foundation/thread.h"
#include "library/indexing/source_watcher.h"

// One photo file as a walk found it.
struct ListedPhoto {
    QZString path;
    int64_t size = 0;
    uint64_t lastWriteTime = 0;  // FILETIME ticks
    uint32_t format = 0;         // PhotoFormatOfName

    bool operator==(const ListedPhoto& other) const {
        return size == other.size && lastWriteTime == other.lastWriteTime && format == other.format &&
               path == other.path;
    }
};
using PhotoListing = std::vector<ListedPhoto>;
// A listing kept and shared, never changed once made.
using SharedPhotoListing = std::shared_ptr<const PhotoListing>;

// Appends the photos of top and of every folder below it to listing, in the walk's order; a
// folder that cannot be read is passed over. Adds the folders it listed to *foldersListed (may
// be null). False when cancel answered true.
bool ListPhotoTree(const QZString& top, PhotoListing* listing, QZCancelFunction cancel, const void* cancelArg,
                   int64_t* foldersListed);
// The same, and once each listed folder's photos are appended, onFolder is given the listing: it
// may take them out of it. False also when onFolder answered false.
bool ListPhotoTree(const QZString& top, PhotoListing* listing, QZCancelFunction cancel, const void* cancelArg,
                   int64_t* foldersListed, const std::function<bool(PhotoListing*)>& onFolder);

// listing is a walk of root (QZGetCanonicalFolder's form) in the walk's order. Each of folders (named
// through root; in any order, with or without trailing separators) is walked again: those inside
// root, taken in the walk's order, so that one inside another is walked once, with it, whatever
// names sort between them; root itself among them walks the whole tree; a folder outside root,
// or not absolute, is passed over. When a walk found something else than what listing holds
// under its folder, *relisted is set to listing with each such run replaced by its walk, at its
// place in the walk's order, and *changed to true; else neither is touched. So once only the
// walked folders changed, the result is what a whole walk of root gives now. A folder the walk of
// root would not enter (gone, not a folder, reached through a link) holds nothing. Adds the folders
// it listed to *foldersListed (may be null). False, with nothing set, when cancel answered true.
bool RelistFolders(const PhotoListing& listing, const QZString& root, const std::vector<QZString>& folders,
                   PhotoListing* relisted, bool* changed, QZCancelFunction cancel, const void* cancelArg,
                   int64_t* foldersListed);

// Adds one not-yet-read FileAsset per listed photo to list, in order; a key met before is passed
// over, as the walk always did (the first one stays). False when memory runs out.
bool AddListedPhotos(AssetList* list, const PhotoListing& listing);

// AddListedPhotos in parts: the photos of each Add follow those of the one before, and a key met
// in any earlier part is passed over too, so the parts of a listing give the list its whole gives.
class ListedPhotoAdder {
public:
    explicit ListedPhotoAdder(AssetList* list);
    ~ListedPhotoAdder();
    ListedPhotoAdder(const ListedPhotoAdder&) = delete;
    ListedPhotoAdder& operator=(const ListedPhotoAdder&) = delete;

    // False when memory runs out.
    bool Add(const ListedPhoto* begin, const ListedPhoto* end);

private:
    AssetList* m_list;
    QZHashMap<QZUuid, Asset*> m_keys;  // one asset per key; the list holds the references
};

// What the scan thread and its watcher share.
class ScanContext : public QZMTRefClass {
public:
    ScanContext(AssetList* list, const QZString& folder) : m_list(list), m_folder(folder) {}

    AssetList* GetList() const { return m_list.Get(); }
    const QZString& GetFolder() const { return m_folder; }
    bool IsDone() {
        QZSpinLockHolder hold(m_lock);
        return m_done;
    }
    void SetDone() {
        QZSpinLockHolder hold(m_lock);
        m_done = true;
    }

    // A listing walked already, before the thread starts: the list is built from it and nothing
    // is walked.
    void SetListing(PhotoListing listing) {
        m_listing = std::move(listing);
        m_walked = true;
    }
    bool IsWalked() const { return m_walked; }
    // Before the thread starts: a walk whose listing reaches this many photos drops it, and lists
    // each folder only until its photos are in the list; by default the listing is kept whole.
    void SetListingKeptBelow(size_t photos) { m_keptBelow = photos; }
    size_t GetListingKeptBelow() const { return m_keptBelow; }
    // The scan thread's, read once done: the walk dropped its listing.
    void SetListingDropped() { m_listingDropped = true; }
    bool IsListingDropped() const { return m_listingDropped; }
    // The scan thread's: the listing it builds (or was given).
    PhotoListing& Listing() { return m_listing; }
    std::atomic<int64_t>& FoldersListed() { return m_foldersListed; }

private:
    QZRefPtr<AssetList> m_list;
    QZString m_folder;
    QZSpinLock m_lock;
    bool m_done = false;
    bool m_walked = false;
    size_t m_keptBelow = std::numeric_limits<size_t>::max();
    bool m_listingDropped = false;
    PhotoListing m_listing;
    std::atomic<int64_t> m_foldersListed{0};
};

class FileScanThread : public QZThread {
public:
    explicit FileScanThread(ScanContext* context);

protected:
    uint32_t Run() override;

private:
    QZRefPtr<ScanContext> m_context;
};

class FileSourceWatcher : public SourceWatcher {
public:
    FileSourceWatcher(PhotoSource* source, const QZString& folder);
    ~FileSourceWatcher() override;

    bool Start() override;
    bool Stop() override;
    bool IsDone() override;

    const QZString& GetFolder() const { return m_folder; }
    // Before Start: the list is built from this listing of the folder, walked already, and
    // nothing is walked.
    void SetListing(PhotoListing listing);
    // Before Start: a walk whose listing reaches this many photos does not keep it
    // (ScanContext::SetListingKeptBelow).
    void SetListingKeptBelow(size_t photos);
    // Once done: the listing the list was built from; false when there is none (the scan was
    // stopped, or never ran). *dropped (may be null) tells whether the walk dropped it: the list
    // then holds more than the listing, which is empty.
    bool TakeListing(PhotoListing* listing, bool* dropped = nullptr);
    // Once done: the folders the scan listed.
    int64_t GetFoldersListed();

private:
    QZString m_folder;
    PhotoListing m_given;
    bool m_isGiven = false;
    size_t m_keptBelow = std::numeric_limits<size_t>::max();
    QZRefPtr<FileScanThread> m_thread;
    QZRefPtr<ScanContext> m_context;
    boost::mutex m_threadLock;
};

// The photo format of a file name by its extension (1 JPEG, 2 PNG, 3 GIF), 0 for any other file,
// and for names that are empty or begin with '.'.
uint32_t PhotoFormatOfName(const QZString& path);
