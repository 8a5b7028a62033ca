// LibraryWatcher: keeps the File sources of the library up to date. When the library starts it
// rescans every enabled File source once, one at a time; afterwards it watches their folders
// (QZFolderWatcher) and rescans a folder once its changes have settled, the whole folder, or at
// once and only the mount points where file systems inside it came or went. Each time the queue
// of rescans has drained it asks the library for a (coalesced) update, and what each rescan but a
// folder's first took is told back to the folder watch, which paces its polls by it.
//
// Everything that happens (a folder changed or settled, a rescan ended, a stop) becomes a message
// on one queue, which the watcher's own thread takes one at a time: only that thread touches the
// pending rescans, the queued marks and the current rescan.
//
// When folders cannot be watched (the watcher does not start, a folder has no canonical path
// yet) those sources are rescanned by polling instead, at a fixed interval, and the reason is
// logged once; running out of inotify watches or an overflowing event queue is handled inside
// the folder watcher, which then reports the folders as changed.
#pragma once

#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <deque>
#include <vector>

#include "foundation/array.h"
#include "foundation/blocking_queue.h"
#include "foundation/folder_watcher.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/thread.h"
#include "foundation/uuid.h"
#include "library/indexing/source_handler.h"

class LibraryHost;

// How often sources that cannot be watched are rescanned.
constexpr uint32_t kLibraryPollIntervalMs = 5 * 60 * 1000;

// The waits of the watch; tests set their own.
struct LibraryWatchSettings {
    uint32_t idleMs = kQZFolderIdleWaitMs;
    uint32_t settleMs = kQZFolderSettleWaitMs;
    uint32_t boundMs = kQZFolderReportBoundMs;
    uint32_t pollBoundMs = kQZFolderPollBoundMs;
    int32_t maxWatches = 0;  // 0: as many as the system allows
    uint32_t pollMs = kLibraryPollIntervalMs;
    // Starts the folder watch; tests put one that fails in its place (null: the watcher's own).
    bool (*startFolders)(QZFolderWatcher* folders) = nullptr;
};

class LibraryWatchMessage : public QZMTRefClass {
public:
    enum Kind : uint32_t { kStop = 1, kChanged = 2, kSettled = 3, kScanDone = 4, kMounts = 5 };

    LibraryWatchMessage(uint32_t kind, const QZUuid& id) : kind(kind), id(id) {}

    uint32_t kind;
    QZUuid id;  // the folder's watch id (kinds 2, 3 and 5)
    // Kind 5: the folders inside it where file systems came or went, and every mount point
    // inside it now, named through its canonical path.
    std::vector<QZString> mountPoints;
    std::vector<QZString> mountedInside;
    // Kind 4: the handler itself (two sources may share one folder, and with it one watch id)
    // and the rescan it ended.
    QZRefPtr<FileSourceHandler> handler;
    uint32_t scan = 0;
};

class LibraryWatchState : public QZMTRefClass {
public:
    explicit LibraryWatchState(LibraryHost* library);

    void Post(LibraryWatchMessage* message);
    // The library while the watcher runs (null once stopped).
    QZRefPtr<LibraryHost> GetLibrary();
    void DropLibrary();

    // Event relays: they only post.
    void OnFolderChanged(void* sender, void* arg);
    void OnFolderSettled(void* sender, void* arg);
    void OnFolderMounts(void* sender, void* arg);
    void OnScanFinished(void* sender, void* arg);

    QZBlockingQueue<LibraryWatchMessage> queue;

private:
    boost::mutex m_lock;
    QZRefPtr<LibraryHost> m_library;
};

class LibraryRescanThread : public QZThread {
public:
    LibraryRescanThread(LibraryWatchState* state, LibraryHost* library);

    const QZArray<QZRefPtr<FileSourceHandler>>& GetHandlers() const { return m_handlers; }
    // Before Start: the handler answers for that watch id, and its rescans' costs are told to
    // the folder (null: to none).
    bool MapId(const QZUuid& id, FileSourceHandler* handler, QZFolderEntry* folder);
    bool IsMapped(const QZUuid& id) const { return m_ids.Find(id) != nullptr; }
    // Before Start: the handler is rescanned every interval as well.
    void AddPolled(FileSourceHandler* handler);
    // Before Start: inner's folder lies inside outer's; inner is rescanned whenever outer is.
    void AddNested(FileSourceHandler* outer, FileSourceHandler* inner);
    void SetPollInterval(uint32_t ms) { m_pollMs = ms; }

protected:
    uint32_t Run() override;
    void OnStop() override;

private:
    bool Handle(LibraryWatchMessage* message);
    // A change or settle of the handler's folder, which also speaks for the folders inside it.
    void HandleFolder(uint32_t kind, FileSourceHandler* handler);
    // File systems came or went on these folders inside the handler's folder: they are walked
    // again, and a nested source's folder among them or inside them whole.
    void HandleMounts(FileSourceHandler* handler, const LibraryWatchMessage& message);
    // The handler waits for a rescan (again, when it is the one running).
    void Request(FileSourceHandler* handler);
    void Enqueue(FileSourceHandler* handler);
    void StartNext();
    void PollAll();
    // The rescan of the handler ended: what it took goes to its folder's watch, but for the
    // folder's first (it reads every photo, which no later rescan does again).
    void NoteRescanCost(FileSourceHandler* handler);

    QZRefPtr<LibraryWatchState> m_state;
    QZArray<QZRefPtr<FileSourceHandler>> m_handlers;
    QZHashMap<QZUuid, FileSourceHandler*> m_ids;
    QZHashMap<QZUuid, QZRefPtr<QZFolderEntry>> m_folders;
    std::vector<FileSourceHandler*> m_firstScans;  // handlers whose first rescan has not ended
    QZArray<QZRefPtr<FileSourceHandler>> m_polled;
    struct Nested {
        FileSourceHandler* outer;
        FileSourceHandler* inner;
    };
    QZArray<Nested> m_nested;
    uint32_t m_pollMs = kLibraryPollIntervalMs;
    std::deque<QZRefPtr<FileSourceHandler>> m_pending;
    QZRefPtr<FileSourceHandler> m_current;
    int64_t m_currentStartMs = 0;
    // The current handler waits in the pending list as well (a report came during its rescan).
    bool m_currentAgain = false;
    bool m_changesSeen = false;
};

class LibraryWatcher : public QZMTRefClass {
public:
    explicit LibraryWatcher(LibraryHost* library);
    ~LibraryWatcher() override;

    // Starts watching and the first rescan of every enabled File source; true also when there is
    // none (nothing runs then). False when the thread does not start.
    bool Start();
    void Post(LibraryWatchMessage* message);
    // Stops the folder watch, then the thread (a running rescan is cancelled), and lets the
    // library go. The thread's stop result.
    bool Stop();
    void Close();

    // Before Start.
    void SetSettings(const LibraryWatchSettings& settings) { m_settings = settings; }
    // Whether a folder watch runs (false: every source is polled).
    bool IsWatching() const { return m_folders != nullptr; }
    QZFolderWatcher* GetFolderWatcher() const { return m_folders.Get(); }
    bool IsRunning() const { return m_thread != nullptr; }

private:
    QZRefPtr<LibraryWatchState> m_state;
    QZRefPtr<QZFolderWatcher> m_folders;
    QZRefPtr<LibraryRescanThread> m_thread;
    LibraryWatchSettings m_settings;
};
