#include "library/indexing/folder_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "foundation/datetime.h"
#include "foundation/files.h"
#include "foundation/memory.h"
#include "foundation/paths.h"
#include "library/assets/file_asset.h"

namespace {

constexpr uint32_t kKeyMapNodesPerBlock = 32;

// Ordinal, case-sensitive: 16-bit code units compared as unsigned numbers, from offset on. The
// entries of one folder share its path, so the comparison starts past it.
struct PathLess {
    int32_t offset;
    bool operator()(const QZFileEntry* a, const QZFileEntry* b) const {
        const QZString& x = a->path;
        const QZString& y = b->path;
        int32_t n = std::min(x.GetLength(), y.GetLength());
        for (int32_t i = offset; i < n; ++i)
            if (x[i] != y[i]) return uint16_t(x[i]) < uint16_t(y[i]);
        return x.GetLength() < y.GetLength();
    }
};

// The length of the start every entry's path shares, at most the shortest path's length.
int32_t SharedStart(const std::vector<QZFileEntry*>& entries) {
    if (entries.empty()) return 0;
    const QZString& first = entries[0]->path;
    int32_t shared = first.GetLength();
    for (const QZFileEntry* entry : entries) {
        const QZString& path = entry->path;
        int32_t n = std::min(shared, path.GetLength());
        int32_t i = 0;
        while (i < n && path[i] == first[i]) ++i;
        shared = i;
    }
    return shared;
}

char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

bool EqualsLower(const char16_t* text, int32_t n, const char* lower) {
    for (int32_t i = 0; i < n; ++i)
        if (lower[i] == 0 || LowerAscii(text[i]) != char16_t(lower[i])) return false;
    return lower[n] == 0;
}

}  // namespace

uint32_t PhotoFormatOfName(const QZString& path) {
    int32_t length = path.GetLength();
    int32_t nameStart = 0;
    for (int32_t i = 0; i < length; ++i)
        if (path[i] == u'/') nameStart = i + 1;
    if (nameStart >= length || path[nameStart] == u'.') return 0;
    int32_t dot = -1;
    for (int32_t i = nameStart; i < length; ++i)
        if (path[i] == u'.') dot = i;
    if (dot < 0) return 0;
    const char16_t* ext = path.GetText() + dot;
    int32_t n = length - dot;
    if (EqualsLower(ext, n, ".jpg") || EqualsLower(ext, n, ".jpeg")) return kAssetFormatJpeg;
    if (EqualsLower(ext, n, ".png")) return kAssetFormatPng;
    if (EqualsLower(ext, n, ".gif")) return kAssetFormatGif;
    return 0;
}

bool ListPhotoTree(const QZString& top, PhotoListing* listing, QZCancelFunction cancel, const void* cancelArg,
                   int64_t* foldersListed) {
    return ListPhotoTree(top, listing, cancel, cancelArg, foldersListed, nullptr);
}

bool ListPhotoTree(const QZString& top, PhotoListing* listing, QZCancelFunction cancel, const void* cancelArg,
                   int64_t* foldersListed, const std::function<bool(PhotoListing*)>& onFolder) {
    // Depth first with sub-folders in sorted order: pushed in reverse, taken from the back.
    std::vector<QZString> stack{top};
    std::vector<QZString> subFolders;
    QZFileEntryArray found;
    std::vector<QZFileEntry*> entries;
    while (!stack.empty()) {
        QZString folder = std::move(stack.back());
        stack.pop_back();
        subFolders.clear();
        found.RemoveAll();
        bool read = QZFindFiles(found, folder, true, true, false, cancel, cancelArg);
        if (cancel && cancel(cancelArg)) return false;
        if (!read) continue;  // an unreadable folder does not end the walk
        if (foldersListed) ++*foldersListed;
        entries.resize(size_t(found.Count()));
        for (int32_t i = 0; i < found.Count(); ++i) entries[size_t(i)] = found[i].Get();
        std::sort(entries.begin(), entries.end(), PathLess{SharedStart(entries)});
        for (QZFileEntry* entry : entries) {
            if (entry->isDirectory) {
                if (!entry->isLink) subFolders.push_back(entry->path);
                continue;
            }
            uint32_t format = PhotoFormatOfName(entry->path);
            if (format == 0) continue;
            QZString path;
            {
                // The listing's paths carved, apart from the folder's entries: a listing is
                // dropped whole (most often right after its scan, where no mount inside needs it
                // kept), and its runs can then go back to the system at once.
                QZAllocRunScope carve;
                path = QZString(entry->path.GetText(), entry->path.GetLength());
            }
            listing->push_back({std::move(path), int64_t(entry->size), entry->lastWriteTime, format});
        }
        if (onFolder && !onFolder(listing)) return false;
        stack.insert(stack.end(), subFolders.rbegin(), subFolders.rend());
    }
    return true;
}

namespace {

// Where two paths under one root part: the first name in which they differ, past the last
// separator both share, which begins at start and ends at aEnd in a and at bEnd in b.
struct Parting {
    int32_t start, aEnd, bEnd;
};

Parting PartingOf(const QZString& a, const QZString& b) {
    int32_t n = std::min(a.GetLength(), b.GetLength());
    int32_t sharedSeparator = 0;
    for (int32_t i = 0; i < n && a[i] == b[i]; ++i)
        if (a[i] == kQZPathSeparator) sharedSeparator = i;
    Parting parting{sharedSeparator + 1, sharedSeparator + 1, sharedSeparator + 1};
    while (parting.aEnd < a.GetLength() && a[parting.aEnd] != kQZPathSeparator) ++parting.aEnd;
    while (parting.bEnd < b.GetLength() && b[parting.bEnd] != kQZPathSeparator) ++parting.bEnd;
    return parting;
}

// Whether a's name at the parting comes before b's as the walk sorts them: code units as unsigned
// numbers, a name before a longer one it begins.
bool NameBefore(const QZString& a, const QZString& b, const Parting& at) {
    for (int32_t k = 0; at.start + k < at.aEnd && at.start + k < at.bEnd; ++k)
        if (a[at.start + k] != b[at.start + k]) return uint16_t(a[at.start + k]) < uint16_t(b[at.start + k]);
    return at.aEnd < at.bEnd;
}

// Whether the listed file comes before everything under folder in the walk's order; the file
// does not lie under folder, and both lie under one root. Past the start they share, the file
// either lies in the folder they share (a folder's files come before its sub-folders) or in a
// sub-folder of it, whose name is weighed against the name folder has there.
bool ListedBefore(const QZString& file, const QZString& folder) {
    Parting at = PartingOf(file, folder);
    return at.aEnd == file.GetLength() || NameBefore(file, folder, at);
}

// Whether folder a's run begins before folder b's in the walk's order: a folder before the
// folders inside it, else by the names where they part. Not the order of the paths as strings:
// ' ', '-', '.' and every other unit below '/' sort "a b" between "a" and "a/c", where the walk
// takes "a/c" with "a", before "a b".
bool FolderBefore(const QZString& a, const QZString& b) {
    if (a == b || QZPathLiesInside(a, b)) return false;
    return QZPathLiesInside(b, a) || NameBefore(a, b, PartingOf(a, b));
}

// Whether the walk of root reaches folder, which lies inside it: every folder from root down to
// it is one, and none is a link.
bool WalkReaches(const QZString& root, const QZString& folder) {
    int32_t below = root.GetLength() == 1 ? 1 : root.GetLength() + 1;
    for (int32_t i = below; i <= folder.GetLength(); ++i) {
        if (i < folder.GetLength() && folder[i] != kQZPathSeparator) continue;
        // Not followed: the walk never enters a folder through a link.
        struct stat st;
        if (::lstat(QZNativeFromPath(folder.Left(i)).GetText(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

// The folders to walk again: each as the walk names it (canonical, no trailing separator), only
// root and what lies inside it, in the walk's order, none lying inside another (its walk takes
// those along). Root itself, when asked for, is all there is to walk.
std::vector<QZString> FoldersToWalk(const QZString& root, const std::vector<QZString>& folders) {
    std::vector<QZString> named;
    for (const QZString& folder : folders) {
        // A relative name names nothing here; resolving it against the working folder would.
        if (QZGetRootLength(folder) != 1) continue;
        QZString canonical = QZGetCanonicalFolder(folder);
        if (canonical == root) return {root};
        if (QZPathLiesInside(canonical, root)) named.push_back(std::move(canonical));
    }
    std::sort(named.begin(), named.end(), FolderBefore);
    std::vector<QZString> taken;
    for (QZString& folder : named)
        if (taken.empty() || !QZPathIsOrLiesInside(folder, taken.back())) taken.push_back(std::move(folder));
    return taken;
}

}  // namespace

bool RelistFolders(const PhotoListing& listing, const QZString& root, const std::vector<QZString>& folders,
                   PhotoListing* relisted, bool* changed, QZCancelFunction cancel, const void* cancelArg,
                   int64_t* foldersListed) {
    // What a folder's walk puts in place of the run [from, to) of the listing.
    struct Piece {
        size_t from, to;
        PhotoListing walked;
    };
    std::vector<Piece> pieces;
    bool differs = false;
    // Where the run of the folder before ends: each run is looked for past it, so that runs follow
    // one another and never overlap, whatever the listing holds.
    size_t after = 0;
    for (const QZString& folder : FoldersToWalk(root, folders)) {
        Piece piece{0, listing.size(), {}};
        bool whole = folder == root;
        // Root is walked as a whole walk walks it; a folder inside only as far as that walk goes.
        if ((whole || WalkReaches(root, folder)) &&
            !ListPhotoTree(folder, &piece.walked, cancel, cancelArg, foldersListed))
            return false;
        if (!whole) {
            auto from =
                std::partition_point(listing.begin() + ptrdiff_t(after), listing.end(),
                                     [&](const ListedPhoto& photo) { return ListedBefore(photo.path, folder); });
            auto to = std::find_if(from, listing.end(),
                                   [&](const ListedPhoto& photo) { return !QZPathLiesInside(photo.path, folder); });
            piece.from = size_t(from - listing.begin());
            piece.to = size_t(to - listing.begin());
        }
        after = piece.to;
        auto run = listing.begin() + ptrdiff_t(piece.from);
        if (!std::equal(run, run + ptrdiff_t(piece.to - piece.from), piece.walked.begin(), piece.walked.end()))
            differs = true;
        pieces.push_back(std::move(piece));
    }
    if (!differs) return true;
    PhotoListing out;
    size_t at = 0;
    for (Piece& piece : pieces) {
        out.insert(out.end(), listing.begin() + ptrdiff_t(at), listing.begin() + ptrdiff_t(piece.from));
        out.insert(out.end(), std::make_move_iterator(piece.walked.begin()), std::make_move_iterator(piece.walked.end()));
        at = piece.to;
    }
    out.insert(out.end(), listing.begin() + ptrdiff_t(at), listing.end());
    *relisted = std::move(out);
    *changed = true;
    return true;
}

ListedPhotoAdder::ListedPhotoAdder(AssetList* list) : m_list(list), m_keys(kKeyMapNodesPerBlock) {}

ListedPhotoAdder::~ListedPhotoAdder() = default;

bool ListedPhotoAdder::Add(const ListedPhoto* begin, const ListedPhoto* end) {
    for (const ListedPhoto* photo = begin; photo != end; ++photo) {
        QZRefPtr<FileAsset> asset(new (std::nothrow) FileAsset(m_list, kAssetMediaPhoto, photo->format, photo->path,
                                                               photo->size, QZDateTime::FromFileTime(photo->lastWriteTime)));
        if (!asset) return false;
        if (m_keys.Find(asset->GetKey())) {
            asset->Detach();
            continue;
        }
        if (!m_keys.Set(asset->GetKey(), asset.Get()) || !m_list->AddAsset(asset)) {
            asset->Detach();
            return false;
        }
    }
    return true;
}

bool AddListedPhotos(AssetList* list, const PhotoListing& listing) {
    ListedPhotoAdder adder(list);
    return adder.Add(listing.data(), listing.data() + listing.size());
}

namespace {

// Walks the context's folder into its list, folder by folder, with one key map for the whole
// walk, so the list is the one AddListedPhotos makes of the whole listing. The listing is kept
// while it stays below the context's bound; past it, it is dropped with its memory, and each
// folder's photos leave it once they are in the list.
bool WalkIntoList(ScanContext* context, QZThread* thread, int64_t* folders) {
    PhotoListing& listing = context->Listing();
    ListedPhotoAdder adder(context->GetList());
    size_t keptBelow = context->GetListingKeptBelow();
    size_t added = 0;  // the listing's photos already in the list
    bool addFailed = false;
    bool dropped = false;
    auto onFolder = [&](PhotoListing* photos) {
        if (!adder.Add(photos->data() + added, photos->data() + photos->size())) {
            addFailed = true;
            return false;
        }
        if (!dropped && photos->size() < keptBelow) {
            added = photos->size();
            return true;
        }
        if (!dropped) {
            dropped = true;
            // Its paths were carved: their runs go back to the system, as when the handler drops
            // a listing after the walk.
            PhotoListing().swap(*photos);
            QZGiveBackFreeRuns();
        } else {
            photos->clear();
        }
        added = 0;
        return true;
    };
    bool walked = ListPhotoTree(context->GetFolder(), &listing, &QZThread::IsStopRequested, thread, folders, onFolder);
    if (dropped) context->SetListingDropped();
    return walked && !addFailed;
}

}  // namespace

FileScanThread::FileScanThread(ScanContext* context) : m_context(context) {}

uint32_t FileScanThread::Run() {
    QZRefPtr<ScanContext> context = m_context;
    PhotoListing& listing = context->Listing();
    int64_t folders = 0;
    bool walked = context->IsWalked() ? AddListedPhotos(context->GetList(), listing)
                                      : WalkIntoList(context.Get(), this, &folders);
    if (!walked) listing.clear();
    context->FoldersListed() += folders;
    context->SetDone();
    QZRefPtr<QZMTRefClass> target = GetTarget();
    if (target) static_cast<SourceWatcher*>(target.Get())->NotifyFinished(static_cast<QZThread*>(this));
    m_context.Reset();
    return 0;
}

FileSourceWatcher::FileSourceWatcher(PhotoSource* source, const QZString& folder)
    : SourceWatcher(source), m_folder(folder) {}

FileSourceWatcher::~FileSourceWatcher() = default;

void FileSourceWatcher::SetListing(PhotoListing listing) {
    boost::lock_guard<boost::mutex> hold(m_threadLock);
    m_given = std::move(listing);
    m_isGiven = true;
}

void FileSourceWatcher::SetListingKeptBelow(size_t photos) {
    boost::lock_guard<boost::mutex> hold(m_threadLock);
    m_keptBelow = photos;
}

bool FileSourceWatcher::Start() {
    boost::lock_guard<boost::mutex> hold(m_threadLock);
    if (m_thread || !GetList()) return false;
    QZRefPtr<ScanContext> context(new (std::nothrow) ScanContext(GetList(), m_folder));
    if (!context) return false;
    if (m_isGiven) context->SetListing(std::move(m_given));
    context->SetListingKeptBelow(m_keptBelow);
    QZRefPtr<FileScanThread> thread(new (std::nothrow) FileScanThread(context));
    if (!thread || !thread->Start(this)) return false;
    m_context = context;
    m_thread = thread;
    return true;
}

bool FileSourceWatcher::Stop() {
    QZRefPtr<FileScanThread> thread;
    {
        boost::lock_guard<boost::mutex> hold(m_threadLock);
        thread = std::move(m_thread);
    }
    return thread ? thread->Stop() : true;
}

bool FileSourceWatcher::IsDone() {
    boost::lock_guard<boost::mutex> hold(m_threadLock);
    return m_context && m_context->IsDone();
}

bool FileSourceWatcher::TakeListing(PhotoListing* listing, bool* dropped) {
    QZRefPtr<ScanContext> context;
    {
        boost::lock_guard<boost::mutex> hold(m_threadLock);
        context = m_context;
    }
    // Read only once the thread is done with it: SetDone comes after its last write.
    if (!context || !context->IsDone()) return false;
    *listing = std::move(context->Listing());
    if (dropped) *dropped = context->IsListingDropped();
    return true;
}

int64_t FileSourceWatcher::GetFoldersListed() {
    boost::lock_guard<boost::mutex> hold(m_threadLock);
    return m_context ? m_context->FoldersListed().load() : 0;
}
