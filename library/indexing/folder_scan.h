// The scan of a File source's folder: on a thread of its own it walks the folder and every
// sub-folder and builds a fresh AssetList with one not-yet-read FileAsset per photo file, from
// the listing alone (path, size, last-write time); no file is opened. The handler then merges
// that list with the stored one.
//
// The walk keeps its own stack of folders, so a deep tree cannot overflow the thread's stack, and
// never enters a folder reached through a symbolic link, so a link loop cannot hang it. Names
// that are not valid UTF-8 are held losslessly (QZPathFromNative), so such a file is indexed and
// opened again like any other.
#pragma once

#include <atomic>
#include <vector>

#include "foundation/hash_map.h"
#include "foundation/spin_lock.h"
#include "foundation/strings.h"
#include "foundation/thread.h"
#include "library/indexing/source_watcher.h"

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

private:
    QZRefPtr<AssetList> m_list;
    QZString m_folder;
    QZSpinLock m_lock;
    bool m_done = false;
};

class FileScanThread : public QZThread {
public:
    explicit FileScanThread(ScanContext* context);

    // Walks the tree under path into the context's list; false when the thread was asked to stop.
    bool ScanFolderTree(const QZString& path);

protected:
    uint32_t Run() override;

private:
    bool ScanOneFolder(const QZString& path, std::vector<QZString>& folders);

    QZRefPtr<ScanContext> m_context;
    QZHashMap<QZUuid, Asset*> m_keys;  // one asset per key; the list holds the references
};

class FileSourceWatcher : public SourceWatcher {
public:
    FileSourceWatcher(PhotoSource* source, const QZString& folder);
    ~FileSourceWatcher() override;

    bool Start() override;
    bool Stop() override;
    bool IsDone() override;

    const QZString& GetFolder() const { return m_folder; }

private:
    QZString m_folder;
    QZRefPtr<FileScanThread> m_thread;
    QZRefPtr<ScanContext> m_context;
    boost::mutex m_threadLock;
};

// The photo format of a file name by its extension (1 JPEG, 2 PNG, 3 GIF), 0 for any other file,
// and for names that are empty or begin with '.'.
uint32_t PhotoFormatOfName(const QZString& path);
