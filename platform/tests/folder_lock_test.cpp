#include "platform/folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/file_modes_enforced.h"
#include "foundation/testing/temp_dir.h"

namespace {

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Own() { return std::to_string(::getpid()); }

// A process id no process has: a child that has ended and been reaped.
pid_t GonePid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST(FolderLockTest, TwoHoldersInOneProcessExcludeEachOtherUntilTheFirstLetsGo) {
    KelvoTempDir dir;
    QZFolderLock first, second;
    ASSERT_EQ(first.Take(dir.Path()), QZFolderLock::kHeld);
    EXPECT_EQ(first.Take(dir.Path()), QZFolderLock::kHeld) << "taking it again keeps it";
    EXPECT_EQ(FileText(dir.Join(kQZFolderLockName)), Own() + "\n");
    EXPECT_EQ(second.Take(dir.Path()), QZFolderLock::kInUse);
    EXPECT_EQ(second.GetHolderPid(), ::getpid());
    EXPECT_EQ(second.GetHolderName(), QZProcessName(::getpid()));
    EXPECT_FALSE(second.GetHolderName().empty());
    EXPECT_FALSE(second.IsHeld());
    first.Release();
    EXPECT_EQ(second.Take(dir.Path()), QZFolderLock::kHeld);
}

// The record is whatever the file holds: only a plain id of a running process names a holder,
// and a second start reads it without writing anything.
TEST(FolderLockTest, ARecordNamesTheHolderOnlyWhenItIsTheIdOfARunningProcess) {
    const std::string gone = std::to_string(GonePid());
    const struct {
        std::string record;
        bool named;  // the record names this process
    } cases[] = {
        {Own() + "\n", true},
        {Own(), true},
        {"", false},
        {"\n", false},
        {"abc\n", false},
        {"-" + Own() + "\n", false},
        {"0\n", false},
        {Own() + " \n", false},
        {Own() + "\n" + Own() + "\n", false},
        {"00000000" + Own() + "\n", false},
        {"4194305\n", false},
        {"99999999999999999999\n", false},
        {gone + "\n", false},
        {std::string(200, '7'), false},
        {std::string("1\0", 2) + "\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("record \"" + c.record + "\"");
        KelvoTempDir dir;
        std::string path = dir.WriteFile(kQZFolderLockName, c.record);
        // A holder of its own that records nothing itself.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);

        QZFolderLock lock;
        EXPECT_EQ(lock.Take(dir.Path()), QZFolderLock::kInUse);
        EXPECT_EQ(lock.GetHolderPid(), c.named ? ::getpid() : 0);
        EXPECT_EQ(lock.DescribeHolder(), c.named ? QZProcessName(::getpid()) + " (process " + Own() + ")"
                                                 : std::string("another program"));
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(FileText(path), c.record);
        EXPECT_TRUE(after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec);
        ::close(fd);
    }
}

// A holder killed outright leaves its record and no lock: the next start takes the folder and
// records itself. While it lived, its name was told as printable text only.
TEST(FolderLockTest, AKilledHoldersLockIsFreeAndItsNameWasToldPrintably) {
    KelvoTempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_NAME, "odd\x1b[1mname", 0, 0, 0);
        QZFolderLock lock;
        char said = lock.Take(dir.Path()) == QZFolderLock::kHeld ? 'y' : 'n';
        if (::write(ready[1], &said, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char said = 0;
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(said, 'y');

    QZFolderLock lock;
    EXPECT_EQ(lock.Take(dir.Path()), QZFolderLock::kInUse);
    EXPECT_EQ(lock.DescribeHolder(), "odd?[1mname (process " + std::to_string(child) + ")");

    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(FileText(dir.Join(kQZFolderLockName)), std::to_string(child) + "\n") << "the stale record stays";
    EXPECT_EQ(lock.Take(dir.Path()), QZFolderLock::kHeld);
    EXPECT_EQ(FileText(dir.Join(kQZFolderLockName)), Own() + "\n");
}

// What stands in the lock file's place decides: a link is replaced by a file of the program's
// own (never written through), anything else that cannot be opened as a plain file is told with
// what to do, and only a folder that cannot be written, with no lock file in it, is run on
// without the lock. File modes bind the test as they bind a user who does not own the file.
TEST(FolderLockTest, WhatStandsInTheLockFilesPlaceIsReplacedToldOrRunWithoutOnlyWhenReadOnly) {
    const std::string removeIt = "; remove it, then start again";
    const struct {
        const char* name;
        std::function<void(const KelvoTempDir&)> place;
        bool readOnly;  // the folder is made read-only after the place is set
        QZFolderLock::Result first;
        std::string problem;
        QZFolderLock::Result second;  // a second holder while the first holds
        bool fileOfItsOwn;            // the lock path is then a plain file holding this process's id
    } cases[] = {
        {"dangling symlink", [](const KelvoTempDir& d) { ASSERT_EQ(::symlink(d.Join("nowhere").c_str(), d.Join(kQZFolderLockName).c_str()), 0); },
         false, QZFolderLock::kHeld, "", QZFolderLock::kInUse, true},
        {"symlink to a file", [](const KelvoTempDir& d) {
             d.WriteFile("target", "kept\n");
             ASSERT_EQ(::symlink(d.Join("target").c_str(), d.Join(kQZFolderLockName).c_str()), 0);
         }, false, QZFolderLock::kHeld, "", QZFolderLock::kInUse, true},
        {"folder", [](const KelvoTempDir& d) { ASSERT_EQ(::mkdir(d.Join(kQZFolderLockName).c_str(), 0700), 0); },
         false, QZFolderLock::kUnusable, "is a folder" + removeIt, QZFolderLock::kUnusable, false},
        {"FIFO", [](const KelvoTempDir& d) { ASSERT_EQ(::mkfifo(d.Join(kQZFolderLockName).c_str(), 0600), 0); },
         false, QZFolderLock::kUnusable, "is not a plain file" + removeIt, QZFolderLock::kUnusable, false},
        {"mode 000", [](const KelvoTempDir& d) { ::chmod(d.WriteFile(kQZFolderLockName, "1\n").c_str(), 0); },
         false, QZFolderLock::kUnusable, "cannot be opened by this user" + removeIt, QZFolderLock::kUnusable, false},
        {"mode 000 in a read-only folder", [](const KelvoTempDir& d) { ::chmod(d.WriteFile(kQZFolderLockName, "1\n").c_str(), 0); },
         true, QZFolderLock::kUnusable, "cannot be opened by this user" + removeIt, QZFolderLock::kUnusable, false},
        {"read-only folder", [](const KelvoTempDir&) {}, true, QZFolderLock::kUnavailable, "", QZFolderLock::kUnavailable, false},
        // A data folder that could not be made: nothing can be written there either.
        {"no folder", [](const KelvoTempDir& d) { ASSERT_EQ(::rmdir(d.Path().c_str()), 0); }, false,
         QZFolderLock::kUnavailable, "", QZFolderLock::kUnavailable, false},
        {"read-only folder with a lock file", [](const KelvoTempDir& d) { d.WriteFile(kQZFolderLockName, "1\n"); },
         true, QZFolderLock::kHeld, "", QZFolderLock::kInUse, false},
        {"read-only folder with a dangling symlink", [](const KelvoTempDir& d) { ASSERT_EQ(::symlink(d.Join("nowhere").c_str(), d.Join(kQZFolderLockName).c_str()), 0); },
         true, QZFolderLock::kUnavailable, "", QZFolderLock::kUnavailable, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KelvoTempDir dir;
        c.place(dir);
        if (c.readOnly) ASSERT_EQ(::chmod(dir.Path().c_str(), 0500), 0);
        struct stat placed {};
        bool wasThere = ::lstat(dir.Join(kQZFolderLockName).c_str(), &placed) == 0;
        {
            KelvoFileModesEnforced modes;
            QZFolderLock first, second;
            EXPECT_EQ(first.Take(dir.Path()), c.first);
            EXPECT_EQ(first.DescribeProblem(), c.problem);
            EXPECT_EQ(second.Take(dir.Path()), c.second);
            EXPECT_EQ(second.DescribeProblem(), c.problem);
        }
        struct stat after {};
        bool isThere = ::lstat(dir.Join(kQZFolderLockName).c_str(), &after) == 0;
        if (c.fileOfItsOwn) {
            EXPECT_TRUE(isThere && S_ISREG(after.st_mode));
            EXPECT_EQ(FileText(dir.Join(kQZFolderLockName)), Own() + "\n");
        } else {
            EXPECT_EQ(isThere, wasThere);
            EXPECT_TRUE(!isThere || (after.st_mode == placed.st_mode && after.st_ino == placed.st_ino)) << "left as it was";
        }
        // Never written through: what a link pointed at is as it was.
        struct stat nowhere {};
        EXPECT_NE(::lstat(dir.Join("nowhere").c_str(), &nowhere), 0);
        ::chmod(dir.Path().c_str(), 0700);
        if (::access(dir.Join("target").c_str(), F_OK) == 0) EXPECT_EQ(FileText(dir.Join("target")), "kept\n");
    }
}

// Starts that find the same link at once replace it once between them: exactly one holds the
// folder, through the one file left in the link's place.
TEST(FolderLockTest, StartsThatFindALinkTogetherStillLeaveOneHolder) {
    constexpr int kStarts = 8;
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        KelvoTempDir dir;
        ASSERT_EQ(::symlink(dir.Join("nowhere").c_str(), dir.Join(kQZFolderLockName).c_str()), 0);
        std::vector<QZFolderLock> locks(kStarts);
        std::vector<QZFolderLock::Result> results(kStarts, QZFolderLock::kUnavailable);
        std::atomic<int> waiting{kStarts};
        std::vector<std::thread> starts;
        for (int i = 0; i < kStarts; ++i)
            starts.emplace_back([&, i] {
                // All at once, as far as threads can be.
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                results[i] = locks[i].Take(dir.Path());
            });
        for (std::thread& t : starts) t.join();
        int held = 0, inUse = 0;
        for (QZFolderLock::Result r : results) {
            held += r == QZFolderLock::kHeld;
            inUse += r == QZFolderLock::kInUse;
        }
        EXPECT_EQ(held, 1);
        EXPECT_EQ(inUse, kStarts - 1);
        struct stat st {};
        ASSERT_EQ(::lstat(dir.Join(kQZFolderLockName).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        if (held != 1 || ::testing::Test::HasFailure()) break;
    }
}

}  // namespace
