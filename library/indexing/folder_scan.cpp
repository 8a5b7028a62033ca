#include "library/indexing/folder_scan.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "foundation/datetime.h"
#include "foundation/files.h"
#include "library/assets/file_asset.h"

namespace {

constexpr uint32_t kKeyMapNodesPerBlock = 32;
constexpr int32_t kStopCheckInterval = 32;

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

FileScanThread::FileScanThread(ScanContext* context) : m_context(context), m_keys(kKeyMapNodesPerBlock) {}

uint32_t FileScanThread::Run() {
    QZRefPtr<ScanContext> context = m_context;
    ScanFolderTree(context->GetFolder());
    context->SetDone();
    QZRefPtr<QZMTRefClass> target = GetTarget();
    if (target) static_cast<SourceWatcher*>(target.Get())->NotifyFinished(static_cast<QZThread*>(this));
    m_context.Reset();
    return 0;
}

bool FileScanThread::ScanFolderTree(const QZString& path) {
    // Depth first with sub-folders in sorted order: pushed in reverse, taken from the back.
    std::vector<QZString> stack{path};
    std::vector<QZString> subFolders;
    while (!stack.empty()) {
        QZString folder = std::move(stack.back());
        stack.pop_back();
        subFolders.clear();
        if (!ScanOneFolder(folder, subFolders)) return false;
        stack.insert(stack.end(), subFolders.rbegin(), subFolders.rend());
    }
    return true;
}

bool FileScanThread::ScanOneFolder(const QZString& path, std::vector<QZString>& folders) {
    QZFileEntryArray found;
    if (!QZFindFiles(found, path, true, true, false, &QZThread::IsStopRequested, this))
        return !IsStopRequested();  // an unreadable folder does not end the scan
    std::vector<QZFileEntry*> entries(size_t(found.Count()));
    for (int32_t i = 0; i < found.Count(); ++i) entries[size_t(i)] = found[i].Get();
    std::sort(entries.begin(), entries.end(), PathLess{SharedStart(entries)});
    AssetList* list = m_context->GetList();
    for (QZFileEntry* entry : entries) {
        if (entry->isDirectory) continue;
        if (list->GetAssetCount() % kStopCheckInterval == 0 && IsStopRequested()) return false;
        uint32_t format = PhotoFormatOfName(entry->path);
        if (format == 0) continue;
        QZRefPtr<FileAsset> asset(new (std::nothrow) FileAsset(list, kAssetMediaPhoto, format, entry->path,
                                                               int64_t(entry->size),
                                                               QZDateTime::FromFileTime(entry->lastWriteTime)));
        if (!asset) return false;
        if (m_keys.Find(asset->GetKey())) {
            asset->Detach();
            continue;
        }
        if (!m_keys.Set(asset->GetKey(), asset.Get()) || !list->AddAsset(asset)) {
            asset->Detach();
            return false;
        }
    }
    for (QZFileEntry* entry : entries)
        if (entry->isDirectory && !entry->isLink) folders.push_back(entry->path);
    return true;
}

FileSourceWatcher::FileSourceWatcher(PhotoSource* source, const QZString& folder)
    : SourceWatcher(source), m_folder(folder) {}

FileSourceWatcher::~FileSourceWatcher() = default;

bool FileSourceWatcher::Start() {
    boost::lock_guard<boost::mutex> hold(m_threadLock);
    if (m_thread || !GetList()) return false;
    QZRefPtr<ScanContext> context(new (std::nothrow) ScanContext(GetList(), m_folder));
    if (!context) return false;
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
