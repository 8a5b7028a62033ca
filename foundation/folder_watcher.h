// QZFolderWatcher: watches a set of folders, each with all its sub-folders, on one thread, and
// reports in two steps: the changed event at once when a folder changes for the first time
// since its last report, and the settled event (once per changed folder) when no watched folder
// has changed for the settle wait, or at the latest the report bound after the first change
// since the last report, so that a folder that never stays quiet (an import, a sync) is still
// seen while it goes on. A folder inside another watched folder is watched too but never
// reported as settled: the outer folder speaks for it. Changes are names made, removed or
// renamed, files written, and changes of a file's mode, owner or times (a file that could not
// be read may be readable now).
//
// It stands on inotify: one watch per folder of every tree (a new sub-folder is watched as it
// appears; links to folders are never followed), a queue overflow counts as a change of every
// folder, and an eventfd wakes the thread to stop. Folders that vanish or come back, or whose
// path comes to name another folder (a link pointed elsewhere, a mount), are noticed at each
// time-out of the wait (the idle wait without any change, the settle wait while one is pending)
// and count as changed. A mount or an unmount sends no inotify event to the folder it covers or
// uncovers; the mount table's change notice (/proc/self/mountinfo) has the roots looked at
// at once. A file system comes and goes whole, so there is nothing to wait for: one mounted or
// unmounted on the root (or above it) has the root reported settled then; one mounted or
// unmounted on a folder inside a root is reported by the mounts event, at once, with the folders
// where file systems came or went, and only with them: nothing else in the root changed (their
// folders are then watched as they now are). When the system runs out of watches the folder is
// reported (IsPolling, GetPollingCount and one line on stderr), watched by polling until every
// folder of its tree holds a watch, and counts as changed at every poll; a sub-folder made or
// renamed meanwhile is watched if it can be, and leaves the rest polled. A poll tries one watch
// before it walks the tree to make the rest: while that one is refused there is nothing to gain
// from the walk, and only a walk of the whole tree that ran out of nothing ends the polling. The
// polls keep to a tenth of a core whatever the tree: the wait after one counts from its end and is
// kQZFolderPollWaitPerCost times what it cost with the work its report brought (a rescan, told
// back through NoteReportCost), cut so that a change is still seen within kQZFolderPollBoundMs.
//
// Subscribe to the events before Start and unsubscribe after Stop: all fire on the watch thread,
// so subscribers hand their work on to their own threads.
#pragma once

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <utility>

#include "foundation/array.h"
#include "foundation/event.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/thread.h"
#include "foundation/uuid.h"

constexpr uint32_t kQZFolderIdleWaitMs = 2000;
constexpr uint32_t kQZFolderSettleWaitMs = 3000;
// A camera import adds a photo a second for minutes: it is reported this long after its first
// change at the latest, a few settle waits, so a busy folder costs a rescan per bound at most.
constexpr uint32_t kQZFolderReportBoundMs = 10000;
// A folder watched by polling waits this many times the cost of a poll and of the rescan its
// report brought before the next poll: the fallback then takes a tenth of a core at most, on a
// tree of any size, where a fixed wait had the polls of a large tree run back to back.
constexpr uint32_t kQZFolderPollWaitPerCost = 9;
// A change in a folder watched by polling is reported within this long, poll, wait and rescan
// together: a photo that takes minutes to show looks lost. The wait gives way to it once a poll
// and its rescan take more than a tenth of it (and the share of a core grows), and past half of
// it to a wait as long as they take.
constexpr uint32_t kQZFolderPollBoundMs = 30000;

// Called on the watch thread as every poll begins, with the time it began (QZMonotonicNowMs), and
// counted in its cost: tests make polls slow with it, and see when each began as the watch thread
// does.
using QZFolderPollHook = void (*)(void* context, int64_t startMs);

class QZFolderEntry : public QZMTRefClass {
public:
    QZFolderEntry(const QZString& path, const QZString& canonical, const QZUuid& id)
        : m_path(path), m_canonical(canonical), m_id(id) {}

    const QZString& GetPath() const { return m_path; }
    const QZString& GetCanonicalPath() const { return m_canonical; }
    const QZUuid& GetId() const { return m_id; }
    // Lies inside another watched folder: never reported as settled.
    bool IsExcluded() const { return m_excluded != 0; }
    // Watched by polling because the system ran out of watches.
    bool IsPolling() const { return m_polling.load(std::memory_order_relaxed); }
    // What the work a report of this folder brought took (its rescan), told by the subscriber
    // once done, any thread. While the folder is watched by polling that work follows every poll,
    // so the wait before the next poll counts the last cost told.
    void NoteReportCost(uint32_t ms) { m_reportCostMs.store(ms, std::memory_order_relaxed); }

private:
    friend class QZFolderWatcher;
    friend class QZFolderWatchThread;

    QZString m_path;
    QZString m_canonical;
    uint8_t m_excluded = 0;
    uint8_t m_changed = 0;  // changed since its last settled report; the watch thread's
    QZUuid m_id;
    bool m_watched = false;  // its root has a watch; the watch thread's
    std::atomic<bool> m_polling{false};
    std::atomic<uint32_t> m_reportCostMs{0};
};

// The argument of the events.
class QZFolderEventArg : public QZMTRefClass {
public:
    explicit QZFolderEventArg(QZFolderEntry* entry) : m_entry(entry) {}
    QZFolderEventArg(QZFolderEntry* entry, QZArray<QZString> mountPoints, QZArray<QZString> mountedInside)
        : m_entry(entry), m_mountPoints(std::move(mountPoints)), m_mountedInside(std::move(mountedInside)) {}
    QZFolderEntry* GetEntry() const { return m_entry.Get(); }
    // The mounts event's: the folders inside the root (named through its canonical path) on
    // which file systems were mounted or unmounted, sorted; empty for the other events.
    const QZArray<QZString>& GetMountPoints() const { return m_mountPoints; }
    // The mounts event's: every mount point inside the root now, named the same way.
    const QZArray<QZString>& GetMountedInside() const { return m_mountedInside; }

private:
    QZRefPtr<QZFolderEntry> m_entry;
    QZArray<QZString> m_mountPoints;
    QZArray<QZString> m_mountedInside;
};

// Shared by the watcher and its thread.
class QZFolderWatchList : public QZMTRefClass {
public:
    ~QZFolderWatchList() override;

private:
    friend class QZFolderWatcher;
    friend class QZFolderWatchThread;

    boost::mutex m_lock;
    int m_stopFd = -1;  // eventfd, made by Start; set under m_lock to stop
    QZArray<QZRefPtr<QZFolderEntry>> m_entries;  // in the order added
    std::atomic<int32_t> m_pollingCount{0};
    std::atomic<int32_t> m_polls{0};
    std::atomic<uint32_t> m_pollWaitMs{0};
};

class QZFolderWatchThread;

class QZFolderWatcher : public QZMTRefClass {
public:
    QZFolderWatcher();
    ~QZFolderWatcher() override;

    // Before Start. The folder's id: a new random version-4 id, the id given before for the same
    // canonical path (compared case-sensitively, a trailing '/' ignored), or the zero id for a
    // path with no canonical form.
    QZUuid AddFolder(const QZString& path);
    int32_t GetFolderCount() const;
    // The folder added under id, for its subscriber to keep (NoteReportCost); null when there is
    // none.
    QZRefPtr<QZFolderEntry> GetFolder(const QZUuid& id) const;
    // Marks nested folders and starts the watch thread; true without a thread when there is
    // nothing to watch. A stopped watcher does not start again.
    bool Start();
    // Stops the thread within its bounded wait; true when it ended (or none ran).
    bool Stop();
    // Stop, then drops the folders and every subscription.
    void Close();

    // The idle and settle waits, the report bound and the bound of a polled folder's report,
    // before Start (tests shorten them).
    void SetWaits(uint32_t idleMs, uint32_t settleMs, uint32_t boundMs = kQZFolderReportBoundMs,
                  uint32_t pollBoundMs = kQZFolderPollBoundMs);
    // Fewer watches than the system allows, before Start (tests run out of them on purpose): past
    // them a new watch is refused as the system refuses one past its limit, and a folder that holds
    // one keeps it.
    void SetMaxWatches(int32_t count) { m_maxWatches = count; }
    void SetPollHookForTesting(QZFolderPollHook hook, void* context) {
        m_pollHook = hook;
        m_pollHookContext = context;
    }
    // Folders watched by polling now (0 once stopped).
    int32_t GetPollingCount() const;
    // The polls run so far, and the wait set after the last one (0 before the first; both 0 once
    // stopped).
    int32_t GetPollCount() const;
    uint32_t GetPollWaitMs() const;

    QZEvent& ChangedEvent() { return m_changedEvent; }
    QZEvent& SettledEvent() { return m_settledEvent; }
    // Fired for every root, nested ones too, inside which file systems came or went.
    QZEvent& MountsEvent() { return m_mountsEvent; }

private:
    friend class QZFolderWatchThread;

    QZRefPtr<QZFolderWatchThread> m_thread;
    QZRefPtr<QZFolderWatchList> m_list;
    QZEvent m_changedEvent;
    QZEvent m_settledEvent;
    QZEvent m_mountsEvent;
    uint32_t m_idleWaitMs = kQZFolderIdleWaitMs;
    uint32_t m_settleWaitMs = kQZFolderSettleWaitMs;
    uint32_t m_boundMs = kQZFolderReportBoundMs;
    uint32_t m_pollBoundMs = kQZFolderPollBoundMs;
    int32_t m_maxWatches = 0;
    QZFolderPollHook m_pollHook = nullptr;
    void* m_pollHookContext = nullptr;
    bool m_stopped = false;
};
