#include "foundation/folder_watcher.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/path_text.h"
#include "foundation/testing/private_mounts.h"
#include "foundation/testing/wait_for.h"

namespace {

QZString W(const std::string& utf8) { return KelvoWidePath(utf8); }

constexpr uint32_t kIdleMs = 150;
constexpr uint32_t kSettleMs = 400;
// Long enough for any event or time-out of the shortened waits to arrive.
constexpr int kReportTimeoutSeconds = 10;

struct Report {
    bool settled;
    QZUuid id;
    bool mounts = false;              // a mounts event (settled is false then)
    std::vector<std::string> points;  // its mount points
};

class Recorder {
public:
    void OnChanged(void*, void* arg) { Add(false, arg); }
    void OnSettled(void*, void* arg) { Add(true, arg); }
    void OnMounts(void*, void* arg) {
        auto* event = static_cast<QZFolderEventArg*>(arg);
        std::vector<std::string> points;
        for (int32_t i = 0; i < event->GetMountPoints().Count(); ++i)
            points.push_back(KelvoUtf8Path(event->GetMountPoints()[i]));
        std::lock_guard<std::mutex> hold(m_lock);
        m_reports.push_back({false, event->GetEntry()->GetId(), true, points});
        m_cond.notify_all();
    }
    // The mount points of id's mounts events, in order.
    std::vector<std::vector<std::string>> MountsOf(const QZUuid& id) {
        std::lock_guard<std::mutex> hold(m_lock);
        std::vector<std::vector<std::string>> out;
        for (const Report& r : m_reports)
            if (r.mounts && r.id == id) out.push_back(r.points);
        return out;
    }

    // Waits until the reports match pred (called under the lock with every report so far), until
    // a monotonic deadline: a wall clock set forward must not end the wait early.
    template <class Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_cond.wait_for(hold, std::chrono::seconds(kReportTimeoutSeconds), [&] { return pred(m_reports); });
    }
    int Count(bool settled, const QZUuid& id) {
        std::lock_guard<std::mutex> hold(m_lock);
        return CountIn(m_reports, settled, id);
    }
    static int CountIn(const std::vector<Report>& reports, bool settled, const QZUuid& id) {
        int n = 0;
        for (const Report& r : reports) n += !r.mounts && r.settled == settled && r.id == id;
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_reports.clear();
    }

private:
    void Add(bool settled, void* arg) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_reports.push_back({settled, static_cast<QZFolderEventArg*>(arg)->GetEntry()->GetId()});
        m_cond.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_cond;
    std::vector<Report> m_reports;
};

class FolderWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_watcher = new QZFolderWatcher();
        m_watcher->SetWaits(kIdleMs, kSettleMs);
        m_watcher->ChangedEvent() += QZMakeWeakDelegate<&Recorder::OnChanged>(&m_recorder).Get();
        m_watcher->SettledEvent() += QZMakeWeakDelegate<&Recorder::OnSettled>(&m_recorder).Get();
    }
    void TearDown() override { m_watcher->Close(); }

    // Waits until id has been reported settled n times in all.
    bool WaitSettled(const QZUuid& id, int n) {
        return m_recorder.WaitFor([&](const std::vector<Report>& r) { return Recorder::CountIn(r, true, id) >= n; });
    }
    // Waits until id has been reported changed more than `changed` times in all, and settled after
    // the last of those: the walks of the events reported are done then, and nothing is pending.
    bool WaitChangeSettled(const QZUuid& id, int changed) {
        return m_recorder.WaitFor([&](const std::vector<Report>& reports) {
            int seen = 0;
            bool settledSince = false;
            for (const Report& r : reports) {
                if (r.mounts || r.id != id) continue;
                if (!r.settled) ++seen;
                settledSince = r.settled;
            }
            return seen > changed && settledSince;
        });
    }
    // No report arrives for id during a few settle waits. Quiet is the absence of a report, which
    // no state of the watcher marks: a wrong report would come at once (changed) or one settle
    // wait later (settled), so three settle waits bound the look, with room for a slow machine.
    void ExpectQuiet(const QZUuid& id) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kSettleMs));
        EXPECT_EQ(m_recorder.Count(false, id) + m_recorder.Count(true, id), 0);
    }

    KelvoTempDir m_dir;
    Recorder m_recorder;
    QZRefPtr<QZFolderWatcher> m_watcher;
};

TEST_F(FolderWatcherTest, AddingFoldersGivesStableIds) {
    std::string a = m_dir.Join("a");
    QZUuid id = m_watcher->AddFolder(W(a));
    EXPECT_FALSE(id.IsNull());
    EXPECT_EQ(id.Bytes()[7] >> 4, 4);  // version 4
    EXPECT_EQ(id.Bytes()[8] >> 6, 2);  // RFC 4122 variant
    EXPECT_EQ(m_watcher->AddFolder(W(a + "/")), id);
    EXPECT_EQ(m_watcher->AddFolder(W(m_dir.Path() + "/./b/../a")), id);
    EXPECT_NE(m_watcher->AddFolder(W(m_dir.Join("A"))), id);  // names are case-sensitive
    EXPECT_TRUE(m_watcher->AddFolder(QZString()).IsNull());
    EXPECT_EQ(m_watcher->GetFolderCount(), 2);
}

TEST_F(FolderWatcherTest, StartsWithoutFoldersWithoutAThread) {
    EXPECT_TRUE(m_watcher->Start());
    EXPECT_TRUE(m_watcher->Stop());
}

// The nested root reports its change at once but leaves settling to the outer root.
TEST_F(FolderWatcherTest, NestedRootChangesAtOnceAndOnlyTheOuterSettles) {
    ASSERT_TRUE(QZCreateDirectories(W(m_dir.Join("photos/2014/deep"))));
    ASSERT_TRUE(QZCreateDirectories(W(m_dir.Join("photos2"))));
    QZUuid outer = m_watcher->AddFolder(W(m_dir.Join("photos")));
    QZUuid inner = m_watcher->AddFolder(W(m_dir.Join("photos/2014")));
    QZUuid sibling = m_watcher->AddFolder(W(m_dir.Join("photos2")));
    ASSERT_TRUE(m_watcher->Start());

    m_dir.WriteFile("photos/2014/deep/a.jpg", "x");
    ASSERT_TRUE(WaitSettled(outer, 1));
    EXPECT_EQ(m_recorder.Count(false, outer), 1);
    EXPECT_EQ(m_recorder.Count(false, inner), 1);
    EXPECT_EQ(m_recorder.Count(true, inner), 0);
    EXPECT_EQ(m_recorder.Count(false, sibling) + m_recorder.Count(true, sibling), 0);

    // Two writes closer together than the settle wait: one change, one settle after the last.
    m_recorder.Clear();
    m_dir.WriteFile("photos/b.jpg", "y");
    // The second write comes once the first was reported changed, which is at once.
    ASSERT_TRUE(
        m_recorder.WaitFor([&](const std::vector<Report>& r) { return Recorder::CountIn(r, false, outer) >= 1; }));
    m_dir.WriteFile("photos/c.jpg", "z");
    ASSERT_TRUE(WaitSettled(outer, 1));
    EXPECT_EQ(m_recorder.Count(false, outer), 1);
    ExpectQuiet(sibling);
    EXPECT_EQ(m_recorder.Count(true, outer), 1);
    // The nested root keeps its changed mark: it never reports again in this watch.
    EXPECT_EQ(m_recorder.Count(false, inner), 0);
    EXPECT_TRUE(m_watcher->Stop());
}

// Only a root that lies inside another is nested: not one whose name merely begins the same and
// sorts between a root and its sub-folders (' ', '-', '.' sort before '/'), nor one whose name is
// not UTF-8; and every root lies inside "/". Every root here is polled (one watch is allowed), so
// each is reported settled at every poll unless it is nested; the nested one is added first, so
// a poll that reports the others would have reported it first.
TEST_F(FolderWatcherTest, OnlyARootInsideAnotherIsNested) {
    struct Row {
        const char* what;
        std::vector<std::string> outers;  // reported; "/" as it is, the others under the test's folder
    };
    const Row rows[] = {
        {"names beside the root", {"p", "p b", "p-b", "p.b", "p\xFF"}},
        {"the root of everything", {"/"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        m_recorder.Clear();
        QZRefPtr<QZFolderWatcher> watcher(new QZFolderWatcher());
        watcher->SettledEvent() += QZMakeWeakDelegate<&Recorder::OnSettled>(&m_recorder).Get();
        watcher->SetWaits(kIdleMs, kSettleMs);
        watcher->SetMaxWatches(1);
        // The nested root takes the one watch and runs out at its sub-folder.
        ASSERT_TRUE(QZCreateDirectories(W(m_dir.Join("p/in/x"))));
        QZUuid inner = watcher->AddFolder(QZPathFromNative(m_dir.Join("p/in")));
        std::vector<QZUuid> outers;
        for (const std::string& name : row.outers) {
            std::string path = name == "/" ? name : m_dir.Join(name);
            if (name != "/") {
                ASSERT_TRUE(::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) << path;
            }
            outers.push_back(watcher->AddFolder(QZPathFromNative(path)));
            ASSERT_FALSE(outers.back().IsNull()) << path;
        }
        ASSERT_TRUE(watcher->Start());
        bool reported = m_recorder.WaitFor([&](const std::vector<Report>& r) {
            for (const QZUuid& id : outers)
                if (Recorder::CountIn(r, true, id) < 2) return false;
            return true;
        });
        watcher->Close();
        EXPECT_TRUE(reported);
        EXPECT_EQ(m_recorder.Count(true, inner), 0);
    }
}

TEST_F(FolderWatcherTest, SubFolderMadeAfterStartIsWatched) {
    ASSERT_TRUE(QZCreateDirectories(W(m_dir.Join("root"))));
    QZUuid root = m_watcher->AddFolder(W(m_dir.Join("root")));
    ASSERT_TRUE(m_watcher->Start());
    ASSERT_TRUE(QZCreateDirectories(W(m_dir.Join("root/new/newer"))));
    ASSERT_TRUE(WaitSettled(root, 1));

    m_recorder.Clear();
    m_dir.WriteFile("root/new/newer/a.jpg", "x");
    ASSERT_TRUE(WaitSettled(root, 1));
    EXPECT_EQ(m_recorder.Count(false, root), 1);
}

// A file whose mode, owner or times change may read otherwise now: each is a change.
TEST_F(FolderWatcherTest, ModeOwnerAndTimesOfAFileAreChanges) {
    struct Row {
        const char* name;
        std::function<int(const std::string&)> change;
    };
    const Row rows[] = {
        {"mode", [](const std::string& p) { return ::chmod(p.c_str(), 0644); }},
        {"owner", [](const std::string& p) { return ::chown(p.c_str(), ::geteuid(), ::getegid()); }},
        {"times", [](const std::string& p) { return ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0); }},
    };
    ASSERT_TRUE(QZCreateDirectories(W(m_dir.Join("root/sub"))));
    std::string file = m_dir.WriteFile("root/sub/a.jpg", "x");
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    QZUuid root = m_watcher->AddFolder(W(m_dir.Join("root")));
    ASSERT_TRUE(m_watcher->Start());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_recorder.Clear();
        ASSERT_EQ(row.change(file), 0);
        EXPECT_TRUE(WaitSettled(root, 1));
        EXPECT_EQ(m_recorder.Count(false, root), 1);
    }
}

// A folder that never stays quiet for the settle wait is still reported, once per bound, while
// the changes go on.
TEST_F(FolderWatcherTest, AFolderThatKeepsChangingIsReportedWithinTheBound) {
    constexpr uint32_t kBoundMs = 3 * kSettleMs;
    // Changes come well inside the settle wait; the writer gives up long after any report is due.
    constexpr auto kPace = std::chrono::milliseconds(kSettleMs / 4);
    constexpr auto kGiveUp = std::chrono::seconds(60);
    m_watcher->SetWaits(kIdleMs, kSettleMs, kBoundMs);
    ASSERT_TRUE(QZCreateDirectories(W(m_dir.Join("root"))));
    QZUuid root = m_watcher->AddFolder(W(m_dir.Join("root")));
    ASSERT_TRUE(m_watcher->Start());
    auto start = std::chrono::steady_clock::now();
    int written = 0;
    while (m_recorder.Count(true, root) < 2 && std::chrono::steady_clock::now() - start < kGiveUp) {
        m_dir.WriteFile("root/" + std::to_string(written++) + ".jpg", "x");
        // The writer's rhythm, not a wait for the watcher: the case is changes that keep coming
        // faster than the settle wait, and the loop ends on the reports it waits for.
        std::this_thread::sleep_for(kPace);
    }
    // Two reports while the writes went on, each begun by a changed event.
    EXPECT_GE(m_recorder.Count(true, root), 2);
    EXPECT_GE(m_recorder.Count(false, root), 2);
}

TEST_F(FolderWatcherTest, VanishedRootCountsAsChangedAndAgainWhenBack) {
    std::string root = m_dir.Join("root");
    std::string gone = m_dir.Join("gone");
    ASSERT_TRUE(QZCreateDirectories(W(root + "/sub")));
    QZUuid id = m_watcher->AddFolder(W(root));
    ASSERT_TRUE(m_watcher->Start());

    ASSERT_EQ(::rename(root.c_str(), gone.c_str()), 0);
    ASSERT_TRUE(WaitSettled(id, 1));
    // Changes in the moved tree no longer belong to the root.
    m_recorder.Clear();
    m_dir.WriteFile("gone/sub/late.jpg", "x");
    ExpectQuiet(id);

    // Back again: found at a time-out and reported settled without a changed event.
    ASSERT_EQ(::rename(gone.c_str(), root.c_str()), 0);
    ASSERT_TRUE(WaitSettled(id, 1));
    EXPECT_EQ(m_recorder.Count(false, id), 0);
    m_recorder.Clear();
    m_dir.WriteFile("root/sub/again.jpg", "x");
    ASSERT_TRUE(WaitSettled(id, 1));
    EXPECT_EQ(m_recorder.Count(false, id), 1);
}

TEST_F(FolderWatcherTest, SubFolderMovedOutOfTheTreeIsNoLongerWatched) {
    ASSERT_TRUE(QZCreateDirectories(W(m_dir.Join("root/out/deeper"))));
    ASSERT_TRUE(QZCreateDirectories(W(m_dir.Join("root/renamed/deeper"))));
    QZUuid id = m_watcher->AddFolder(W(m_dir.Join("root")));
    ASSERT_TRUE(m_watcher->Start());

    ASSERT_EQ(::rename(m_dir.Join("root/out").c_str(), m_dir.Join("away").c_str()), 0);
    ASSERT_EQ(::rename(m_dir.Join("root/renamed").c_str(), m_dir.Join("root/new-name").c_str()), 0);
    ASSERT_TRUE(WaitSettled(id, 1));
    m_recorder.Clear();
    m_dir.WriteFile("away/x.jpg", "x");
    m_dir.WriteFile("away/deeper/x.jpg", "x");
    ASSERT_TRUE(QZCreateDirectories(W(m_dir.Join("away/made-later"))));
    ExpectQuiet(id);

    // Renamed within the tree, it and what lies below it are still watched.
    m_dir.WriteFile("root/new-name/deeper/x.jpg", "x");
    ASSERT_TRUE(WaitSettled(id, 1));
    EXPECT_EQ(m_recorder.Count(false, id), 1);
}

TEST_F(FolderWatcherTest, RootPathNamingAnotherFolderIsWatchedAnew) {
    ASSERT_TRUE(QZCreateDirectories(W(m_dir.Join("one"))));
    ASSERT_TRUE(QZCreateDirectories(W(m_dir.Join("two"))));
    std::string root = m_dir.Join("root");
    ASSERT_EQ(::symlink(m_dir.Join("one").c_str(), root.c_str()), 0);
    QZUuid id = m_watcher->AddFolder(W(root));
    ASSERT_TRUE(m_watcher->Start());

    // The link now names another folder: that counts as a change, and the new folder is watched.
    ASSERT_EQ(::symlink(m_dir.Join("two").c_str(), (root + ".new").c_str()), 0);
    ASSERT_EQ(::rename((root + ".new").c_str(), root.c_str()), 0);
    ASSERT_TRUE(WaitSettled(id, 1));
    m_recorder.Clear();
    m_dir.WriteFile("two/x.jpg", "x");
    ASSERT_TRUE(WaitSettled(id, 1));
    EXPECT_EQ(m_recorder.Count(false, id), 1);
    m_recorder.Clear();
    m_dir.WriteFile("one/x.jpg", "x");
    ExpectQuiet(id);
}

// A disk mounted on a watched folder, and unmounted again, is seen at once: neither sends an
// inotify event there, and the idle wait here is far longer than the test waits.
TEST_F(FolderWatcherTest, AFileSystemMountedOrUnmountedOnARootIsReportedAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    std::string root = m_dir.Join("disk");
    ASSERT_TRUE(QZCreateDirectories(W(root)));
    struct Unmount {
        std::string path;
        bool mounted = false;
        ~Unmount() {
            if (mounted) ::umount2(path.c_str(), MNT_DETACH);
        }
    } disk{root};
    QZUuid id = m_watcher->AddFolder(W(root));
    m_watcher->SetWaits(1000 * 1000, kSettleMs);
    ASSERT_TRUE(m_watcher->Start());

    if (::mount("kelvo-test-disk", root.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    disk.mounted = true;
    ASSERT_TRUE(WaitSettled(id, 1));
    // The mounted file system is watched.
    m_dir.WriteFile("disk/x.jpg", "x");
    ASSERT_TRUE(WaitSettled(id, 2));

    ASSERT_EQ(::umount2(root.c_str(), MNT_DETACH), 0);
    disk.mounted = false;
    ASSERT_TRUE(WaitSettled(id, 3));
}

// A disk mounted on a folder inside a watched root, and unmounted again, is told at once by the
// mounts event with that folder, and by nothing else: the rest of the root did not change. Also
// where that folder is a nested root (which never settles itself). The folders the disk brings,
// and the one it leaves uncovered, are watched.
TEST_F(FolderWatcherTest, AFileSystemMountedOrUnmountedInsideARootIsToldAtOnceWithItsFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    for (bool nestedRoot : {false, true}) {
        SCOPED_TRACE(nestedRoot ? "the disk's folder is a nested root" : "the disk's folder is a sub-folder");
        m_recorder.Clear();
        std::string name = nestedRoot ? "nested" : "plain";
        std::string root = m_dir.Join(name), usb = root + "/deep/usb";
        ASSERT_TRUE(QZCreateDirectories(W(usb)));
        struct Unmount {
            std::string path;
            bool mounted = false;
            ~Unmount() {
                if (mounted) ::umount2(path.c_str(), MNT_DETACH);
            }
        } disk{usb};
        QZRefPtr<QZFolderWatcher> watcher(new QZFolderWatcher());
        watcher->ChangedEvent() += QZMakeWeakDelegate<&Recorder::OnChanged>(&m_recorder).Get();
        watcher->SettledEvent() += QZMakeWeakDelegate<&Recorder::OnSettled>(&m_recorder).Get();
        watcher->MountsEvent() += QZMakeWeakDelegate<&Recorder::OnMounts>(&m_recorder).Get();
        watcher->SetWaits(1000 * 1000, kSettleMs);
        QZUuid id = watcher->AddFolder(W(root));
        if (nestedRoot) watcher->AddFolder(W(usb));
        ASSERT_TRUE(watcher->Start());
        auto mountsTold = [&](size_t n) {
            return m_recorder.WaitFor([&](const std::vector<Report>& reports) {
                size_t told = 0;
                for (const Report& r : reports) told += r.mounts && r.id == id;
                return told >= n;
            });
        };
        const std::vector<std::string> point{usb};

        if (::mount("kelvo-test-disk", usb.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
        disk.mounted = true;
        ASSERT_TRUE(mountsTold(1)) << "the mount";
        m_dir.WriteFile(name + "/deep/usb/x.jpg", "x");
        EXPECT_TRUE(WaitSettled(id, 1)) << "a change on the disk is watched";

        ASSERT_EQ(::umount2(usb.c_str(), MNT_DETACH), 0);
        disk.mounted = false;
        ASSERT_TRUE(mountsTold(2)) << "the unmount";
        m_dir.WriteFile(name + "/deep/usb/y.jpg", "y");
        EXPECT_TRUE(WaitSettled(id, 2)) << "a change in the mount point left behind is watched";
        // Each settled report came from a file written: the mount and the unmount made none.
        EXPECT_EQ(m_recorder.Count(true, id), 2);
        EXPECT_EQ(m_recorder.MountsOf(id), (std::vector<std::vector<std::string>>{point, point}));
        watcher->Close();
    }
}

// Mounts that keep coming and going on a sub-folder are no change of the root: a file written
// beside them is reported settled one settle wait after it, while they go on, not only at the
// report bound (here far beyond the test's waits), as each mount woke the watch and its settle
// wait began again. Each disk stays for half the pacing, so that the watch sees it come and
// watches it, as it does a real disk: the events of a disk the watch has caught, its going
// included, must not count as a change either.
TEST_F(FolderWatcherTest, MountsComingAndGoingInsideARootDoNotPutOffItsSettledReport) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    std::string root = m_dir.Join("pics"), usb = root + "/usb";
    ASSERT_TRUE(QZCreateDirectories(W(usb)));
    if (::mount("kelvo-test-disk", usb.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    ASSERT_EQ(::umount2(usb.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    QZRefPtr<QZFolderWatcher> watcher(new QZFolderWatcher());
    watcher->ChangedEvent() += QZMakeWeakDelegate<&Recorder::OnChanged>(&m_recorder).Get();
    watcher->SettledEvent() += QZMakeWeakDelegate<&Recorder::OnSettled>(&m_recorder).Get();
    watcher->MountsEvent() += QZMakeWeakDelegate<&Recorder::OnMounts>(&m_recorder).Get();
    watcher->SetWaits(kIdleMs, kSettleMs, 3600 * 1000);
    QZUuid id = watcher->AddFolder(W(root));
    ASSERT_TRUE(watcher->Start());

    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            // Pacing well inside the settle wait, so that every wait is cut short.
            auto half = std::chrono::milliseconds(kSettleMs / 20);
            if (::mount("kelvo-test-disk", usb.c_str(), "tmpfs", 0, "size=64k") == 0) {
                std::this_thread::sleep_for(half);
                ::umount2(usb.c_str(), MNT_DETACH);
            }
            std::this_thread::sleep_for(half);
        }
    });
    bool churnSeen = m_recorder.WaitFor([&](const std::vector<Report>& reports) {
        for (const Report& r : reports)
            if (r.mounts && r.id == id) return true;
        return false;
    });
    // Only a report after the write is the write's.
    int before = m_recorder.Count(true, id);
    m_dir.WriteFile("pics/new.jpg", "x");
    bool settled = WaitSettled(id, before + 1);
    stop = true;
    churn.join();
    watcher->Close();
    EXPECT_TRUE(churnSeen);
    EXPECT_TRUE(settled) << "no settled report while the mounts went on";
}

TEST_F(FolderWatcherTest, RootMissingAtStartIsPickedUpLater) {
    QZUuid id = m_watcher->AddFolder(W(m_dir.Join("later")));
    ASSERT_TRUE(m_watcher->Start());
    ASSERT_TRUE(QZCreateDirectories(W(m_dir.Join("later"))));
    ASSERT_TRUE(WaitSettled(id, 1));
    m_recorder.Clear();
    m_dir.WriteFile("later/x.jpg", "x");
    ASSERT_TRUE(WaitSettled(id, 1));
    EXPECT_EQ(m_recorder.Count(false, id), 1);
}

TEST_F(FolderWatcherTest, RunningOutOfWatchesFallsBackToPolling) {
    for (const char* sub : {"root/a", "root/b", "root/c"}) ASSERT_TRUE(QZCreateDirectories(W(m_dir.Join(sub))));
    QZUuid id = m_watcher->AddFolder(W(m_dir.Join("root")));
    m_watcher->SetMaxWatches(2);
    ASSERT_TRUE(m_watcher->Start());
    // Nothing changes, yet every time-out reports the folder.
    ASSERT_TRUE(WaitSettled(id, 3));
    EXPECT_EQ(m_watcher->GetPollingCount(), 1);
}

// A poll that takes longer than the idle wait, or whose report brings a rescan that does, is not
// followed by the next at once: the wait after a poll counts from its end and is nine times what
// the poll and the rescan took, cut so that a change is still seen within the poll bound. The
// times are the watch thread's own, taken inside each poll.
TEST_F(FolderWatcherTest, PollsOutOfWatchesKeepToATenthOfTheirThread) {
    constexpr uint32_t kPollIdleMs = 50;
    constexpr uint32_t kSlowMs = 100;  // longer than the idle wait
    static_assert(kSlowMs > kPollIdleMs);
    struct Row {
        const char* what;
        uint32_t pollMs;       // the poll itself takes this long
        uint32_t rescanMs;     // what its report's rescan took, told back
        uint32_t pollBoundMs;  // the bound of a polled folder's report
        int64_t spacingMs;     // polls begin at least this far apart
        uint32_t waitMsAtMost;  // the wait set after a poll
    };
    const Row rows[] = {
        {"a slow poll", kSlowMs, 0, kQZFolderPollBoundMs, 10 * kSlowMs, kQZFolderPollBoundMs},
        {"a slow rescan", 0, kSlowMs, kQZFolderPollBoundMs, 9 * kSlowMs, kQZFolderPollBoundMs},
        {"a slow poll near the bound", kSlowMs, 0, 5 * kSlowMs, 5 * kSlowMs, 4 * kSlowMs},
    };
    struct Polls {
        uint32_t sleepMs = 0;
        std::mutex lock;
        std::vector<int64_t> starts;
        static void Hook(void* context, int64_t startMs) {
            auto* polls = static_cast<Polls*>(context);
            {
                // As the watch thread counts it: a clock read here may come a little later, and a
                // poll near the bound is due exactly the bound after the last one began.
                std::lock_guard<std::mutex> hold(polls->lock);
                polls->starts.push_back(startMs);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(polls->sleepMs));
        }
    };
    for (const char* sub : {"root/a", "root/b", "root/c"}) ASSERT_TRUE(QZCreateDirectories(W(m_dir.Join(sub))));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Polls polls;
        polls.sleepMs = row.pollMs;
        QZRefPtr<QZFolderWatcher> watcher(new QZFolderWatcher());
        watcher->SetWaits(kPollIdleMs, kSettleMs, kQZFolderReportBoundMs, row.pollBoundMs);
        watcher->SetMaxWatches(2);
        watcher->SetPollHookForTesting(&Polls::Hook, &polls);
        QZUuid id = watcher->AddFolder(W(m_dir.Join("root")));
        QZRefPtr<QZFolderEntry> folder = watcher->GetFolder(id);
        ASSERT_TRUE(folder);
        folder->NoteReportCost(row.rescanMs);
        ASSERT_TRUE(watcher->Start());
        ASSERT_TRUE(WaitFor([&] { return watcher->GetPollCount() >= 3; }, std::chrono::seconds(30)));
        EXPECT_EQ(watcher->GetPollingCount(), 1);
        EXPECT_LE(watcher->GetPollWaitMs(), row.waitMsAtMost);
        watcher->Close();
        std::lock_guard<std::mutex> hold(polls.lock);
        ASSERT_GE(polls.starts.size(), 3u);
        for (size_t k = 1; k < polls.starts.size(); ++k)
            EXPECT_GE(polls.starts[k] - polls.starts[k - 1], row.spacingMs) << "polls " << k - 1 << " and " << k;
    }
}

// A tree over the watch limit of three: the root and "a" (base/root/a) take two watches at the
// start, and the chain (base/chain/<chain>) moved in afterwards the last at its top, its sub-folders
// none, so that the tree is polled. Which folders hold a watch is laid out, not left to the order
// of a folder walk.
class PolledTreeTest : public FolderWatcherTest {
protected:
    void StartPolledTree(const std::string& name, const std::string& chain) {
        m_name = name;
        m_base = m_dir.Join(name);
        m_root = m_base + "/root";
        ASSERT_TRUE(QZCreateDirectories(W(m_root + "/a")));
        ASSERT_TRUE(QZCreateDirectories(W(m_base + "/chain/" + chain)));
        m_polled = new QZFolderWatcher();
        m_polled->ChangedEvent() += QZMakeWeakDelegate<&Recorder::OnChanged>(&m_recorder).Get();
        m_polled->SettledEvent() += QZMakeWeakDelegate<&Recorder::OnSettled>(&m_recorder).Get();
        // A polled folder's change is due within the test's wait for a report.
        m_polled->SetWaits(kIdleMs, kSettleMs, kQZFolderReportBoundMs, kReportTimeoutSeconds * 1000);
        m_polled->SetMaxWatches(3);
        m_id = m_polled->AddFolder(W(m_root));
        ASSERT_TRUE(m_polled->Start());
        EXPECT_EQ(m_polled->GetPollingCount(), 0) << "the root and \"a\" fit";
        int changed = m_recorder.Count(false, m_id);
        Move(m_base + "/chain", m_root + "/chain");
        ASSERT_TRUE(WaitChangeSettled(m_id, changed));
        ASSERT_EQ(m_polled->GetPollingCount(), 1) << "the chain's sub-folders hold no watch";
    }
    void TearDown() override {
        if (m_polled) m_polled->Close();
        FolderWatcherTest::TearDown();
    }
    static void Move(const std::string& from, const std::string& to) {
        ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << ": " << std::strerror(errno);
    }
    // The polling ended, and a photo put into the chain's folder <sub> is reported changed, as only
    // a folder that holds a watch is (a poll reports a folder settled, never changed). Called once
    // the last change was reported settled: one still pending would take the photo's report.
    void ExpectWatchedWhole(const std::string& sub) {
        EXPECT_TRUE(WaitFor([&] { return m_polled->GetPollingCount() == 0; })) << "the whole tree is watched";
        int changed = m_recorder.Count(false, m_id);
        m_dir.WriteFile(m_name + "/root/chain/" + sub + "/y.jpg", "y");
        EXPECT_TRUE(m_recorder.WaitFor(
            [&](const std::vector<Report>& r) { return Recorder::CountIn(r, false, m_id) > changed; }))
            << "the chain's folder " << sub << " holds a watch";
    }

    std::string m_name;  // of the base folder, in the test's folder
    std::string m_base;
    std::string m_root;
    QZRefPtr<QZFolderWatcher> m_polled;
    QZUuid m_id;
};

// A tree stays polled until every folder of it holds a watch. A folder of its watched part renamed
// (its watch given back and taken again under the new name), or one made once another's watch was
// freed, is watched by a walk of that folder alone, which knows nothing of the folders still
// without one: a photo put into one of them is reported by the next poll. Once the whole tree fits
// in the watches, a poll takes them and the polling ends.
TEST_F(PolledTreeTest, ATreeStaysPolledUntilEveryFolderOfItHoldsAWatch) {
    struct Row {
        const char* what;
        std::function<void()> act;  // gives the watch of "a" back, and takes one again
        const char* left;           // the folder it leaves beside the chain
    };
    auto make = [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; };
    const Row rows[] = {
        {"a folder of the watched part renamed", [&] { Move(m_root + "/a", m_root + "/a2"); }, "a2"},
        {"a folder made after one was moved out",
         [&] {
             Move(m_root + "/a", m_base + "/away");
             make(m_root + "/made");
         },
         "made"},
        {"a folder made after one was removed",
         [&] {
             ASSERT_EQ(::rmdir((m_root + "/a").c_str()), 0);
             make(m_root + "/made");
         },
         "made"},
    };
    for (size_t k = 0; k < std::size(rows); ++k) {
        const Row& row = rows[k];
        SCOPED_TRACE(row.what);
        ASSERT_NO_FATAL_FAILURE(StartPolledTree("tree" + std::to_string(k), "1/2"));

        int changed = m_recorder.Count(false, m_id);
        row.act();
        ASSERT_TRUE(WaitChangeSettled(m_id, changed));
        EXPECT_EQ(m_polled->GetPollingCount(), 1);
        int settled = m_recorder.Count(true, m_id);
        m_dir.WriteFile(m_name + "/root/chain/1/2/x.jpg", "x");
        EXPECT_TRUE(WaitSettled(m_id, settled + 1)) << "a photo put into a folder without a watch";

        // The root, the chain and its first sub-folder: three folders for three watches.
        ASSERT_EQ(::unlink((m_root + "/chain/1/2/x.jpg").c_str()), 0);
        ASSERT_EQ(::rmdir((m_root + "/chain/1/2").c_str()), 0);
        changed = m_recorder.Count(false, m_id);
        ASSERT_EQ(::rmdir((m_root + "/" + row.left).c_str()), 0);
        ASSERT_TRUE(WaitChangeSettled(m_id, changed));
        ExpectWatchedWhole("1");
        m_polled->Close();
    }
}

// The last folder without a watch may take one by a walk of its own (moved out and back in while a
// watch was free): the next poll finds the folder it was refused at watched, and the polling ends.
TEST_F(PolledTreeTest, ATreeWatchedWholeByAWalkOfItsLastFolderIsPolledNoMore) {
    ASSERT_NO_FATAL_FAILURE(StartPolledTree("tree", "1"));
    int changed = m_recorder.Count(false, m_id);
    Move(m_root + "/a", m_base + "/away");
    Move(m_root + "/chain/1", m_base + "/1");
    Move(m_base + "/1", m_root + "/chain/1");
    ASSERT_TRUE(WaitChangeSettled(m_id, changed));
    ExpectWatchedWhole("1");
}

TEST_F(FolderWatcherTest, LinkedFoldersAreNotFollowed) {
    KelvoTempDir outside;
    ASSERT_TRUE(QZCreateDirectories(W(m_dir.Join("root"))));
    ASSERT_EQ(::symlink(outside.Path().c_str(), m_dir.Join("root/link").c_str()), 0);
    QZUuid id = m_watcher->AddFolder(W(m_dir.Join("root")));
    ASSERT_TRUE(m_watcher->Start());
    outside.WriteFile("x.jpg", "x");
    ExpectQuiet(id);
}

TEST_F(FolderWatcherTest, StoppedWatcherDoesNotStartAgain) {
    ASSERT_TRUE(QZCreateDirectories(W(m_dir.Join("root"))));
    m_watcher->AddFolder(W(m_dir.Join("root")));
    ASSERT_TRUE(m_watcher->Start());
    EXPECT_FALSE(m_watcher->Start());
    EXPECT_TRUE(m_watcher->Stop());
    EXPECT_FALSE(m_watcher->Start());
    EXPECT_EQ(m_watcher->GetFolderCount(), 0);
}

}  // namespace
