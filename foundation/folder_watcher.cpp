#include "foundation/folder_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/thread/lock_guard.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/clock.h"
#include "foundation/files.h"
#include "foundation/log_text.h"
#include "foundation/paths.h"
#include "platform/mounts.h"
#include "platform/path_inside.h"
#include "platform/retry.h"

namespace {

// File and folder names made, removed or renamed, files written, and modes, owners and times
// changed.
constexpr uint32_t kChangeMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                 IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kWatchMask = kChangeMask | IN_ONLYDIR;
// One read takes this many bytes of queued events.
constexpr size_t kEventBufferSize = 64 * 1024;

std::string Native(const QZString& path) { return QZNativeFromPath(path).GetText(); }

}  // namespace

class QZFolderWatchThread : public QZThread {
public:
    struct Settings {
        uint32_t idleMs;
        uint32_t settleMs;
        uint32_t boundMs;
        uint32_t pollBoundMs;
        int32_t maxWatches;  // 0: only the system's limit
        QZFolderPollHook pollHook;
        void* pollHookContext;
    };
    QZFolderWatchThread(QZFolderWatchList* list, const Settings& settings) : m_list(list), m_settings(settings) {}
    ~QZFolderWatchThread() override;

    // Makes the watches on the starting thread, so nothing that changes once Start has returned
    // goes unseen.
    void Prepare();

protected:
    uint32_t Run() override;
    void OnStop() override {
        boost::lock_guard<boost::mutex> hold(m_list->m_lock);
        uint64_t one = 1;
        if (m_list->m_stopFd >= 0) (void)!::write(m_list->m_stopFd, &one, sizeof one);
    }

private:
    struct WatchedFolder {
        std::string path;
        std::vector<int32_t> owners;  // entry indexes whose trees hold this folder
    };

    QZFolderEntry* Entry(int32_t i) const { return m_list->m_entries[i].Get(); }
    int32_t EntryCount() const { return m_list->m_entries.Count(); }

    // Which folder a root names, so that another one under the same path is noticed.
    struct FolderIdentity {
        dev_t device = 0;
        ino_t inode = 0;
    };

    // Watches the entry's whole tree; true when its root is watched.
    bool Watch(int32_t i);
    // The root's path names the folder that was watched (or cannot be looked at just now).
    bool NamesWatchedRoot(int32_t i) const;
    // A watch on the folder (not following a link below the root); -1 with errno as the system
    // left it, ENOSPC for a new one past the tests' limit too. A folder that holds a watch keeps it
    // at the limit, as with the system's, which counts folders watched, not calls.
    int AddWatch(const std::string& path, bool isRoot);
    // Watches the folder and every folder below it for entry i; false when watches ran out (the
    // folder refused is kept as the entry's probe, and the entry is polled). Only a walk of the
    // whole tree that ran out of nothing ends the polling: one of a sub-folder (made, renamed or
    // uncovered by an unmount) knows nothing of the folders outside it.
    bool WatchTree(int32_t i, const std::string& top);
    // Whether a walk of entry i's tree may make more watches now: its probe, the folder refused
    // last, is refused no longer (or is gone, or there is none).
    bool MayWatchMore(int32_t i);
    void Unwatch(int32_t i);
    // Drops entry i from the watches of the folder top and every folder below it.
    void UnwatchTree(int32_t i, const std::string& top);
    void ReadEvents();
    void HandleEvent(const struct inotify_event* event);
    void OnTimeout();
    // Looks at every folder watched by polling: tries its watches again and counts it as changed.
    void Poll();
    // The wait after a poll, from its end: kQZFolderPollWaitPerCost times its cost and the cost of
    // the work its reports brought, at least the idle wait, cut so that cost and wait fit in the
    // poll bound.
    int64_t PollWaitMs() const;
    // Entry i's root appeared, vanished or names another folder: it is watched anew and marked
    // changed; true when it was.
    bool CheckRoot(int32_t i);
    // A file system appears or goes whole: the roots it concerns are reported at once.
    void OnMountsChanged();
    // Entry i's mount points inside its root changed (one mounted or unmounted on a sub-folder):
    // the folders they cover or uncover are watched and the mounts event tells which they are.
    void CheckMountsInside(int32_t i, const std::vector<std::string>& table);
    // The settled event of every changed folder; nothing pending afterwards.
    void ReportSettled();
    // The wait for the next time-out: what is left of the idle wait since the last time-out ended
    // (or of the wait after the last poll, when a folder is polled and that ends first), or of the
    // settle wait since the last change, cut short by the report bound. Counted from those
    // instants, not from the wake-up's: a wake-up that is no change (a mount elsewhere in the
    // system or inside a root, an unmounted watch's notice) must not put the report off. From a
    // time-out's end, not its start: a time-out that takes longer than the idle wait must not run
    // again at once.
    int WaitMs() const;
    void SetPending() {
        int64_t now = QZMonotonicNowMs();
        if (!m_pending) m_firstChangeMs = now;
        m_lastChangeMs = now;
        m_pending = true;
    }
    // A change seen through an event: the changed event on the first one since the last report.
    void Signal(int32_t i);
    // A change found at a time-out: no changed event.
    void MarkChanged(int32_t i) {
        SetPending();
        Entry(i)->m_changed = 1;
    }
    void SetPolling(int32_t i, bool polling);
    void Fire(bool settled, int32_t i);
    void FireMounts(int32_t i, const std::vector<std::string>& points, const std::vector<std::string>& inside);

    QZRefPtr<QZFolderWatchList> m_list;
    Settings m_settings;
    int m_inotify = -1;
    int m_mounts = -1;  // the mount table, -1 where it cannot be had: then only time-outs see mounts
    bool m_pending = false;
    int64_t m_firstChangeMs = 0;  // when the first change since the last report was seen
    int64_t m_lastChangeMs = 0;   // when the last one was
    int64_t m_lastTimeoutMs = 0;  // when the last time-out ended (or the thread began)
    int64_t m_pollEndMs = 0;      // when the last poll ended (or the first watches were made)
    int64_t m_pollCostMs = 0;     // what it took
    std::vector<std::string> m_probes;  // per entry, the folder last refused a watch
    std::unordered_map<int, WatchedFolder> m_folders;
    std::vector<int> m_rootWatch;  // per entry, -1 when its root has no watch
    std::vector<FolderIdentity> m_rootIdentity;  // per entry, set when its root is watched
    std::vector<std::vector<std::string>> m_mountsInside;  // per entry, the mount points inside its root
};

void QZFolderWatchThread::Prepare() {
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m_mounts = ::open(kMountTablePath, O_RDONLY | O_CLOEXEC);
    m_rootWatch.assign(size_t(EntryCount()), -1);
    m_rootIdentity.assign(size_t(EntryCount()), FolderIdentity());
    m_mountsInside.assign(size_t(EntryCount()), std::vector<std::string>());
    m_probes.assign(size_t(EntryCount()), std::string());
    std::vector<std::string> table;
    bool haveTable = m_mounts >= 0 && ReadMountPoints(&table);
    int64_t start = QZMonotonicNowMs();
    for (int32_t i = 0; i < EntryCount(); ++i) {
        if (QZDirectoryExists(Entry(i)->m_canonical)) Watch(i);
        if (haveTable) m_mountsInside[size_t(i)] = MountPointsInside(Native(Entry(i)->m_canonical), table);
    }
    // A tree that ran out of watches here had its first poll: the walk costs what a poll's does.
    m_pollEndMs = QZMonotonicNowMs();
    m_pollCostMs = m_pollEndMs - start;
}

uint32_t QZFolderWatchThread::Run() {
    int stopFd;
    {
        boost::lock_guard<boost::mutex> hold(m_list->m_lock);
        stopFd = m_list->m_stopFd;
    }
    m_lastTimeoutMs = QZMonotonicNowMs();
    while (!IsStopRequested()) {
        // The mount table's file is always readable; only its change notice is asked for.
        struct pollfd fds[3] = {{stopFd, POLLIN, 0}, {m_inotify, POLLIN, 0}, {m_mounts, POLLPRI, 0}};
        int r = RetryOnInterrupt([&] { return ::poll(fds, m_mounts >= 0 ? 3 : 2, WaitMs()); });
        if (r < 0 || fds[0].revents) break;
        if (r == 0) {
            // The cost of a poll's rescan, told meanwhile, may have put the next poll later.
            if (WaitMs() == 0) OnTimeout();
            continue;
        }
        bool events = fds[1].revents & POLLIN;
        bool mounts = m_mounts >= 0 && (fds[2].revents & (POLLPRI | POLLERR));
        if (!events && !mounts) break;
        if (events) ReadEvents();
        if (mounts) OnMountsChanged();
        // Events or mounts that keep coming never let the poll time out: what is due runs here.
        if (WaitMs() == 0) OnTimeout();
    }
    return 0;
}

QZFolderWatchThread::~QZFolderWatchThread() {
    if (m_inotify >= 0) ::close(m_inotify);
    if (m_mounts >= 0) ::close(m_mounts);
}

bool QZFolderWatchThread::Watch(int32_t i) {
    std::string root = Native(Entry(i)->m_canonical);
    struct stat st;
    if (::stat(root.c_str(), &st) == 0) m_rootIdentity[size_t(i)] = {st.st_dev, st.st_ino};
    WatchTree(i, root);
    Entry(i)->m_watched = m_rootWatch[size_t(i)] >= 0;
    return Entry(i)->m_watched;
}

bool QZFolderWatchThread::NamesWatchedRoot(int32_t i) const {
    struct stat st;
    if (::stat(Native(Entry(i)->m_canonical).c_str(), &st) != 0) return true;
    const FolderIdentity& id = m_rootIdentity[size_t(i)];
    return st.st_dev == id.device && st.st_ino == id.inode;
}

int QZFolderWatchThread::AddWatch(const std::string& path, bool isRoot) {
    int wd = ::inotify_add_watch(m_inotify, path.c_str(), kWatchMask | (isRoot ? 0 : IN_DONT_FOLLOW));
    if (wd < 0 || m_settings.maxWatches <= 0 || m_folders.size() < size_t(m_settings.maxWatches) ||
        m_folders.find(wd) != m_folders.end())
        return wd;
    ::inotify_rm_watch(m_inotify, wd);
    errno = ENOSPC;
    return -1;
}

bool QZFolderWatchThread::WatchTree(int32_t i, const std::string& top) {
    if (m_inotify < 0) {
        SetPolling(i, true);
        return false;
    }
    std::string root = Native(Entry(i)->m_canonical);
    std::vector<std::string> stack{top};
    while (!stack.empty()) {
        std::string path = std::move(stack.back());
        stack.pop_back();
        // The root may itself be a link the user chose; below it links are never followed.
        bool isRoot = path == root;
        int wd = AddWatch(path, isRoot);
        if (wd < 0) {
            if (errno == ENOSPC) {
                m_probes[size_t(i)] = path;
                SetPolling(i, true);
                return false;
            }
            continue;  // gone meanwhile, or not readable
        }
        WatchedFolder& folder = m_folders[wd];
        folder.path = path;
        if (std::find(folder.owners.begin(), folder.owners.end(), i) == folder.owners.end()) folder.owners.push_back(i);
        if (isRoot) m_rootWatch[size_t(i)] = wd;
        DIR* dir = ::opendir(path.c_str());
        if (!dir) continue;
        while (struct dirent* e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            std::string child = path == "/" ? "/" + std::string(e->d_name) : path + "/" + e->d_name;
            bool isDir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                isDir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (isDir) stack.push_back(std::move(child));
        }
        ::closedir(dir);
    }
    // A folder renamed in the watched part of a polled tree gives its watch back and takes it
    // again: the walk of it succeeds, and the rest of the tree is as unwatched as before.
    if (top == root) {
        SetPolling(i, false);
        m_probes[size_t(i)].clear();
    }
    return true;
}

bool QZFolderWatchThread::MayWatchMore(int32_t i) {
    const std::string& probe = m_probes[size_t(i)];
    if (probe.empty() || m_inotify < 0) return true;
    int wd = AddWatch(probe, probe == Native(Entry(i)->m_canonical));
    if (wd < 0) return errno != ENOSPC;
    // The walk makes it again, in its place among the tree's watches.
    if (m_folders.find(wd) == m_folders.end()) ::inotify_rm_watch(m_inotify, wd);
    return true;
}

void QZFolderWatchThread::Unwatch(int32_t i) {
    for (auto it = m_folders.begin(); it != m_folders.end();) {
        std::vector<int32_t>& owners = it->second.owners;
        owners.erase(std::remove(owners.begin(), owners.end(), i), owners.end());
        if (owners.empty()) {
            ::inotify_rm_watch(m_inotify, it->first);
            it = m_folders.erase(it);
        } else {
            ++it;
        }
    }
    m_rootWatch[size_t(i)] = -1;
    Entry(i)->m_watched = false;
}

void QZFolderWatchThread::UnwatchTree(int32_t i, const std::string& top) {
    for (auto it = m_folders.begin(); it != m_folders.end();) {
        std::vector<int32_t>& owners = it->second.owners;
        if (PathIsOrLiesInside(it->second.path, top) && m_rootWatch[size_t(i)] != it->first) {
            owners.erase(std::remove(owners.begin(), owners.end(), i), owners.end());
            if (owners.empty()) {
                ::inotify_rm_watch(m_inotify, it->first);
                it = m_folders.erase(it);
                continue;
            }
        }
        ++it;
    }
}

void QZFolderWatchThread::ReadEvents() {
    alignas(struct inotify_event) char buffer[kEventBufferSize];
    while (!IsStopRequested()) {
        ssize_t n = RetryOnInterrupt([&] { return ::read(m_inotify, buffer, sizeof buffer); });
        if (n <= 0) return;
        for (ssize_t at = 0; at + ssize_t(sizeof(struct inotify_event)) <= n;) {
            auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            HandleEvent(event);
            at += ssize_t(sizeof(struct inotify_event) + event->len);
        }
    }
}

void QZFolderWatchThread::HandleEvent(const struct inotify_event* event) {
    if (event->mask & IN_Q_OVERFLOW) {
        // Events were lost: every folder changed, and new sub-folders may have gone unseen.
        for (int32_t i = 0; i < EntryCount(); ++i) {
            if (!Entry(i)->m_watched) continue;
            Signal(i);
            WatchTree(i, Native(Entry(i)->m_canonical));
        }
        return;
    }
    auto it = m_folders.find(event->wd);
    if (it == m_folders.end()) return;
    if (event->mask & IN_IGNORED) {
        for (size_t i = 0; i < m_rootWatch.size(); ++i)
            if (m_rootWatch[i] == event->wd) m_rootWatch[i] = -1;
        m_folders.erase(it);
        return;
    }
    std::vector<int32_t> owners = it->second.owners;
    if ((event->mask & IN_ISDIR) && event->len > 0) {
        std::string sub = it->second.path + "/" + event->name;
        // A folder moved away keeps its watches wherever it went: they no longer belong to
        // this tree. Moved within the tree, it is watched again under its new name below.
        if (event->mask & IN_MOVED_FROM)
            for (int32_t i : owners) UnwatchTree(i, sub);
        if (event->mask & (IN_CREATE | IN_MOVED_TO))
            for (int32_t i : owners) WatchTree(i, sub);
    }
    if (!(event->mask & kChangeMask)) return;
    for (int32_t i : owners) {
        Signal(i);
        // A root that was removed or moved away loses its watches; a time-out finds the folder
        // under its path again and watches it anew.
        if (m_rootWatch[size_t(i)] == event->wd && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF))) Unwatch(i);
    }
}

int QZFolderWatchThread::WaitMs() const {
    int64_t now = QZMonotonicNowMs();
    if (!m_pending) {
        int64_t due = m_lastTimeoutMs + int64_t(m_settings.idleMs);
        if (m_list->m_pollingCount.load(std::memory_order_relaxed) > 0) due = std::min(due, m_pollEndMs + PollWaitMs());
        return int(std::clamp<int64_t>(due - now, 0, int64_t(m_settings.idleMs)));
    }
    int64_t due = std::min(m_lastChangeMs + int64_t(m_settings.settleMs), m_firstChangeMs + int64_t(m_settings.boundMs));
    return int(std::clamp<int64_t>(due - now, 0, int64_t(m_settings.settleMs)));
}

int64_t QZFolderWatchThread::PollWaitMs() const {
    int64_t cost = m_pollCostMs;
    for (int32_t i = 0; i < EntryCount(); ++i)
        if (Entry(i)->IsPolling()) cost += Entry(i)->m_reportCostMs.load(std::memory_order_relaxed);
    // Past half the bound the bound cannot be kept: the wait is the cost itself, so that the polls
    // still leave their thread half its time, and a change is seen within twice the cost.
    int64_t room = std::max(int64_t(m_settings.pollBoundMs) - cost, cost);
    return std::max(int64_t(m_settings.idleMs), std::min(cost * kQZFolderPollWaitPerCost, room));
}

void QZFolderWatchThread::Signal(int32_t i) {
    SetPending();
    QZFolderEntry* entry = Entry(i);
    if (entry->m_changed) return;
    Fire(false, i);
    entry->m_changed = 1;
}

bool QZFolderWatchThread::CheckRoot(int32_t i) {
    QZFolderEntry* entry = Entry(i);
    bool exists = QZDirectoryExists(entry->m_canonical);
    if (!entry->m_watched && exists) {
        if (!Watch(i)) return false;
    } else if (entry->m_watched && !exists) {
        Unwatch(i);
    } else if (entry->m_watched && !NamesWatchedRoot(i)) {
        // Another folder under the same path (a link pointed elsewhere, a file system mounted or
        // unmounted there) sends no event to the old watches.
        Unwatch(i);
        Watch(i);
    } else {
        return false;
    }
    MarkChanged(i);
    return true;
}

void QZFolderWatchThread::OnTimeout() {
    for (int32_t i = 0; i < EntryCount(); ++i) CheckRoot(i);
    // A settle wait ends before the poll's wait does: the polled folders wait on.
    if (m_list->m_pollingCount.load(std::memory_order_relaxed) > 0 && QZMonotonicNowMs() >= m_pollEndMs + PollWaitMs())
        Poll();
    ReportSettled();
    m_lastTimeoutMs = QZMonotonicNowMs();
}

void QZFolderWatchThread::Poll() {
    int64_t start = QZMonotonicNowMs();
    if (m_settings.pollHook) m_settings.pollHook(m_settings.pollHookContext, start);
    for (int32_t i = 0; i < EntryCount(); ++i) {
        QZFolderEntry* entry = Entry(i);
        if (!entry->IsPolling()) continue;
        // Out of watches: try again, and count the folder as changed either way, since changes
        // may have gone unseen.
        if (QZDirectoryExists(entry->m_canonical) && MayWatchMore(i)) Watch(i);
        MarkChanged(i);
    }
    m_pollEndMs = QZMonotonicNowMs();
    m_pollCostMs = m_pollEndMs - start;
    m_list->m_pollWaitMs = uint32_t(PollWaitMs());
    ++m_list->m_polls;
}

void QZFolderWatchThread::OnMountsChanged() {
    std::vector<std::string> table;
    bool haveTable = ReadMountPoints(&table);
    bool changed = false;
    for (int32_t i = 0; i < EntryCount(); ++i) {
        changed = CheckRoot(i) || changed;
        if (haveTable) CheckMountsInside(i, table);
    }
    if (changed) ReportSettled();
}

void QZFolderWatchThread::CheckMountsInside(int32_t i, const std::vector<std::string>& table) {
    std::vector<std::string> now = MountPointsInside(Native(Entry(i)->m_canonical), table);
    std::vector<std::string>& before = m_mountsInside[size_t(i)];
    if (now == before) return;
    std::vector<std::string> moved;
    std::set_symmetric_difference(before.begin(), before.end(), now.begin(), now.end(), std::back_inserter(moved));
    before = std::move(now);
    if (!Entry(i)->m_watched) return;
    // The watches of an unmounted file system go with it (IN_IGNORED) and leave its mount point,
    // now uncovered, unwatched; a mounted one covers its mount point's watched folder.
    for (const std::string& point : moved) WatchTree(i, point);
    FireMounts(i, moved, before);
}

void QZFolderWatchThread::ReportSettled() {
    if (!m_pending) return;
    for (int32_t i = 0; i < EntryCount(); ++i) {
        QZFolderEntry* entry = Entry(i);
        if (entry->m_excluded || !entry->m_changed) continue;
        Fire(true, i);
        entry->m_changed = 0;
    }
    m_pending = false;
}

void QZFolderWatchThread::SetPolling(int32_t i, bool polling) {
    QZFolderEntry* entry = Entry(i);
    if (entry->m_polling.exchange(polling) == polling) return;
    m_list->m_pollingCount += polling ? 1 : -1;
    if (polling) {
        std::fprintf(stderr, "folder watcher: out of inotify watches (fs.inotify.max_user_watches); polling %s\n",
                     QZLogPath(entry->m_canonical).c_str());
    }
}

void QZFolderWatchThread::Fire(bool settled, int32_t i) {
    QZRefPtr<QZMTRefClass> target = GetTarget();
    if (!target) return;  // the watcher is gone
    auto* watcher = static_cast<QZFolderWatcher*>(target.Get());
    QZRefPtr<QZFolderEventArg> arg(new QZFolderEventArg(Entry(i)));
    try {
        (settled ? watcher->m_settledEvent : watcher->m_changedEvent).Fire(watcher, arg.Get());
    } catch (...) {
        // A subscriber's failure must not end the watch.
    }
}

void QZFolderWatchThread::FireMounts(int32_t i, const std::vector<std::string>& points,
                                     const std::vector<std::string>& inside) {
    QZRefPtr<QZMTRefClass> target = GetTarget();
    if (!target) return;  // the watcher is gone
    auto* watcher = static_cast<QZFolderWatcher*>(target.Get());
    auto named = [](const std::vector<std::string>& native) {
        QZArray<QZString> paths;
        for (const std::string& point : native) paths.Add(QZPathFromNative(point));
        return paths;
    };
    QZRefPtr<QZFolderEventArg> arg(new QZFolderEventArg(Entry(i), named(points), named(inside)));
    try {
        watcher->m_mountsEvent.Fire(watcher, arg.Get());
    } catch (...) {
        // A subscriber's failure must not end the watch.
    }
}

// ---- QZFolderWatchList ----

QZFolderWatchList::~QZFolderWatchList() {
    if (m_stopFd >= 0) ::close(m_stopFd);
}

int32_t QZFolderWatcher::GetPollingCount() const {
    return m_list ? m_list->m_pollingCount.load(std::memory_order_relaxed) : 0;
}

int32_t QZFolderWatcher::GetPollCount() const { return m_list ? m_list->m_polls.load() : 0; }

uint32_t QZFolderWatcher::GetPollWaitMs() const { return m_list ? m_list->m_pollWaitMs.load() : 0; }

// ---- QZFolderWatcher ----

QZFolderWatcher::QZFolderWatcher() : m_list(new QZFolderWatchList()) {}

QZFolderWatcher::~QZFolderWatcher() = default;

QZUuid QZFolderWatcher::AddFolder(const QZString& path) {
    QZString canonical = QZGetCanonicalFolder(path);
    if (!m_list || m_thread || canonical.IsEmpty()) return QZUuid();
    const auto& entries = m_list->m_entries;
    for (int32_t i = 0; i < entries.Count(); ++i)
        if (entries[i]->m_canonical == canonical) return entries[i]->m_id;
    QZRefPtr<QZFolderEntry> entry(new QZFolderEntry(path, canonical, QZUuid::NewRandomVersion4()));
    if (!m_list->m_entries.Add(entry)) return QZUuid();
    return entry->m_id;
}

int32_t QZFolderWatcher::GetFolderCount() const { return m_list ? m_list->m_entries.Count() : 0; }

QZRefPtr<QZFolderEntry> QZFolderWatcher::GetFolder(const QZUuid& id) const {
    if (!m_list || id.IsNull()) return nullptr;
    const auto& entries = m_list->m_entries;
    for (int32_t i = 0; i < entries.Count(); ++i)
        if (entries[i]->m_id == id) return entries[i];
    return nullptr;
}

void QZFolderWatcher::SetWaits(uint32_t idleMs, uint32_t settleMs, uint32_t boundMs, uint32_t pollBoundMs) {
    m_idleWaitMs = idleMs;
    m_settleWaitMs = settleMs;
    m_boundMs = boundMs;
    m_pollBoundMs = pollBoundMs;
}

bool QZFolderWatcher::Start() {
    if (!m_list || m_stopped || m_thread) return false;
    const auto& entries = m_list->m_entries;
    if (entries.Count() == 0) return true;

    // A folder inside another one is marked.
    for (int32_t inner = 0; inner < entries.Count(); ++inner)
        for (int32_t outer = 0; outer < entries.Count() && !entries[inner]->m_excluded; ++outer)
            if (QZPathLiesInside(entries[inner]->m_canonical, entries[outer]->m_canonical)) entries[inner]->m_excluded = 1;

    {
        boost::lock_guard<boost::mutex> hold(m_list->m_lock);
        if (m_list->m_stopFd < 0) m_list->m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_list->m_stopFd < 0) return false;
    }
    QZRefPtr<QZFolderWatchThread> thread(new QZFolderWatchThread(
        m_list.Get(), {m_idleWaitMs, m_settleWaitMs, m_boundMs, m_pollBoundMs, m_maxWatches, m_pollHook, m_pollHookContext}));
    thread->Prepare();
    if (!thread->Start(this)) return false;
    m_thread = thread;
    return true;
}

bool QZFolderWatcher::Stop() {
    if (!m_thread) return true;
    bool stopped = m_thread->Stop();
    m_thread.Reset();
    m_list.Reset();
    m_stopped = true;
    return stopped;
}

void QZFolderWatcher::Close() {
    Stop();
    m_list.Reset();
    m_changedEvent.Clear();
    m_settledEvent.Clear();
    m_mountsEvent.Clear();
}
