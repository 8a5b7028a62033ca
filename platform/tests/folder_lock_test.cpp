#include "platform/folder_lock.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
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

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;  // no filter written for this machine: the test is skipped
#endif

// From now on the system refuses this process every flock() that asks for an exclusive lock
// without waiting, as a file system without locks does (ENOLCK); other calls go through. False
// when the filter cannot be set. The flock operation is the low half of the second argument.
bool RefuseLocks() {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the operation is read as the argument's low half");
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, LOCK_EX | LOCK_NB, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOLCK),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return kAuditArch != 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// What a start in a process whose locks the system refuses makes of folder: its result and
// problem. The start runs in a child of its own, since the refusal cannot be lifted; false when
// the child could not refuse locks.
bool TakeWithLocksRefused(const std::string& folder, QZFolderLock::Result* result, std::string* problem) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        if (!RefuseLocks()) ::_exit(1);
        QZFolderLock lock;
        std::string said = std::to_string(int(lock.Take(folder))) + " " + lock.DescribeProblem();
        ::_exit(::write(pipe[1], said.data(), said.size()) == ssize_t(said.size()) ? 0 : 1);
    }
    ::close(pipe[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
    ::close(pipe[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    size_t space = said.find(' ');
    *result = QZFolderLock::Result(std::atoi(said.substr(0, space).c_str()));
    *problem = said.substr(space + 1);
    return true;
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

// What stands in the lock file's place decides: a symbolic link or a hard link is replaced by a
// file of the program's own (never written through), anything else that cannot be opened as a
// plain file is told with what to do, and only a folder that cannot be written, with no lock file
// in it, is run on without the lock. A link in a folder its owner may write but not read cannot
// be replaced safely (the folder cannot be locked meanwhile) and is told; a hard link can, since
// its own lock keeps other starts off it. File modes bind the test as they bind a user who does
// not own the file.
TEST(FolderLockTest, WhatStandsInTheLockFilesPlaceIsReplacedToldOrRunWithoutOnlyWhenReadOnly) {
    const std::string removeIt = "; remove it, then start again";
    const auto symlinkToTarget = [](const KelvoTempDir& d) {
        d.WriteFile("target", "kept\n");
        ASSERT_EQ(::symlink(d.Join("target").c_str(), d.Join(kQZFolderLockName).c_str()), 0);
    };
    const auto hardLinkToTarget = [](const KelvoTempDir& d) {
        d.WriteFile("target", "kept\n");
        ASSERT_EQ(::link(d.Join("target").c_str(), d.Join(kQZFolderLockName).c_str()), 0);
    };
    constexpr mode_t kReadOnly = 0500;
    constexpr mode_t kWriteOnly = 0300;  // its owner may write in it, not list it
    const struct {
        const char* name;
        std::function<void(const KelvoTempDir&)> place;
        mode_t mode;  // the folder's mode once the place is set (0: left at 0700)
        QZFolderLock::Result first;
        std::string problem;
        QZFolderLock::Result second;  // a second holder while the first holds
        bool fileOfItsOwn;            // the lock path is then a plain file holding this process's id
    } cases[] = {
        {"dangling symlink", [](const KelvoTempDir& d) { ASSERT_EQ(::symlink(d.Join("nowhere").c_str(), d.Join(kQZFolderLockName).c_str()), 0); },
         0, QZFolderLock::kHeld, "", QZFolderLock::kInUse, true},
        {"symlink to a file", symlinkToTarget, 0, QZFolderLock::kHeld, "", QZFolderLock::kInUse, true},
        {"hard link to a file", hardLinkToTarget, 0, QZFolderLock::kHeld, "", QZFolderLock::kInUse, true},
        {"hard link to a file in a folder that cannot be listed", hardLinkToTarget, kWriteOnly, QZFolderLock::kHeld, "",
         QZFolderLock::kInUse, true},
        {"symlink to a file in a folder that cannot be listed", symlinkToTarget, kWriteOnly, QZFolderLock::kUnusable,
         "is a symbolic link, and the folder cannot be read to replace it safely (" + std::string(std::strerror(EACCES)) +
             ")" + removeIt,
         QZFolderLock::kUnusable, false},
        {"folder", [](const KelvoTempDir& d) { ASSERT_EQ(::mkdir(d.Join(kQZFolderLockName).c_str(), 0700), 0); },
         0, QZFolderLock::kUnusable, "is a folder" + removeIt, QZFolderLock::kUnusable, false},
        {"FIFO", [](const KelvoTempDir& d) { ASSERT_EQ(::mkfifo(d.Join(kQZFolderLockName).c_str(), 0600), 0); },
         0, QZFolderLock::kUnusable, "is not a plain file" + removeIt, QZFolderLock::kUnusable, false},
        {"mode 000", [](const KelvoTempDir& d) { ::chmod(d.WriteFile(kQZFolderLockName, "1\n").c_str(), 0); },
         0, QZFolderLock::kUnusable, "cannot be opened by this user" + removeIt, QZFolderLock::kUnusable, false},
        {"mode 000 in a read-only folder", [](const KelvoTempDir& d) { ::chmod(d.WriteFile(kQZFolderLockName, "1\n").c_str(), 0); },
         kReadOnly, QZFolderLock::kUnusable, "cannot be opened by this user" + removeIt, QZFolderLock::kUnusable, false},
        {"read-only folder", [](const KelvoTempDir&) {}, kReadOnly, QZFolderLock::kUnavailable, "", QZFolderLock::kUnavailable, false},
        // A data folder that could not be made: nothing can be written there either.
        {"no folder", [](const KelvoTempDir& d) { ASSERT_EQ(::rmdir(d.Path().c_str()), 0); }, 0,
         QZFolderLock::kUnavailable, "", QZFolderLock::kUnavailable, false},
        {"read-only folder with a lock file", [](const KelvoTempDir& d) { d.WriteFile(kQZFolderLockName, "1\n"); },
         kReadOnly, QZFolderLock::kHeld, "", QZFolderLock::kInUse, false},
        {"read-only folder with a dangling symlink", [](const KelvoTempDir& d) { ASSERT_EQ(::symlink(d.Join("nowhere").c_str(), d.Join(kQZFolderLockName).c_str()), 0); },
         kReadOnly, QZFolderLock::kUnavailable, "", QZFolderLock::kUnavailable, false},
        // Held through the other file, which is never written.
        {"read-only folder with a hard link", hardLinkToTarget, kReadOnly, QZFolderLock::kHeld, "", QZFolderLock::kInUse, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KelvoTempDir dir;
        c.place(dir);
        struct stat placed {};
        bool wasThere = ::lstat(dir.Join(kQZFolderLockName).c_str(), &placed) == 0;
        if (c.mode != 0) {
            ASSERT_EQ(::chmod(dir.Path().c_str(), c.mode), 0);
        }
        {
            KelvoFileModesEnforced modes;
            QZFolderLock first, second;
            EXPECT_EQ(first.Take(dir.Path()), c.first);
            EXPECT_EQ(first.DescribeProblem(), c.problem);
            EXPECT_EQ(second.Take(dir.Path()), c.second);
            EXPECT_EQ(second.DescribeProblem(), c.problem);
        }
        ::chmod(dir.Path().c_str(), 0700);
        struct stat after {};
        bool isThere = ::lstat(dir.Join(kQZFolderLockName).c_str(), &after) == 0;
        if (c.fileOfItsOwn) {
            EXPECT_TRUE(isThere && S_ISREG(after.st_mode) && after.st_nlink == 1);
            EXPECT_EQ(FileText(dir.Join(kQZFolderLockName)), Own() + "\n");
        } else {
            EXPECT_EQ(isThere, wasThere);
            EXPECT_TRUE(!isThere || (after.st_mode == placed.st_mode && after.st_ino == placed.st_ino)) << "left as it was";
        }
        // Never written through: what a link pointed at, or the other name of a hard link, is as
        // it was.
        struct stat nowhere {};
        EXPECT_NE(::lstat(dir.Join("nowhere").c_str(), &nowhere), 0);
        if (::access(dir.Join("target").c_str(), F_OK) == 0) {
            EXPECT_EQ(FileText(dir.Join("target")), "kept\n");
        }
    }
}

// A lock the system refuses (ENOLCK, as on a share without locks) on a folder that can be written
// ends the start, naming the error and what to do: the program never runs there unlocked. Only
// where nothing can be written is it run on without the lock.
TEST(FolderLockTest, ALockTheSystemRefusesIsToldWhereTheFolderCanBeWritten) {
    if (kAuditArch == 0) GTEST_SKIP() << "no system call filter written for this machine";
    const std::string refused = "cannot be locked (" + std::string(std::strerror(ENOLCK)) +
                                "); put the folder on a file system that can lock files, then start again";
    const struct {
        const char* name;
        bool lockFile;  // a lock file an earlier holder left
        mode_t mode;
        QZFolderLock::Result result;
        std::string problem;
    } cases[] = {
        {"new folder", false, 0700, QZFolderLock::kUnusable, refused},
        {"folder with a lock file", true, 0700, QZFolderLock::kUnusable, refused},
        {"read-only folder with a lock file", true, 0500, QZFolderLock::kUnavailable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KelvoTempDir dir;
        if (c.lockFile) dir.WriteFile(kQZFolderLockName, "1\n");
        ASSERT_EQ(::chmod(dir.Path().c_str(), c.mode), 0);
        QZFolderLock::Result result = QZFolderLock::kHeld;
        std::string problem;
        {
            KelvoFileModesEnforced modes;
            ASSERT_TRUE(TakeWithLocksRefused(dir.Path(), &result, &problem)) << "locks cannot be refused here";
        }
        ::chmod(dir.Path().c_str(), 0700);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(problem, c.problem);
        if (c.lockFile) {
            EXPECT_EQ(FileText(dir.Join(kQZFolderLockName)), "1\n") << "the record is left as it was";
        }
    }
}

// Starts that find the same link at once replace it once between them: exactly one holds the
// folder, through the one file left in the link's place. So with a hard link, in a folder that
// cannot be listed too, where only the hard link's own lock keeps the starts apart.
TEST(FolderLockTest, StartsThatFindALinkTogetherStillLeaveOneHolder) {
    constexpr int kStarts = 8;
    constexpr int kRounds = 50;
    const struct {
        const char* name;
        bool hard;
        mode_t mode;
    } kinds[] = {
        {"symlink", false, 0700},
        {"hard link", true, 0700},
        {"hard link in a folder that cannot be listed", true, 0300},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            KelvoTempDir dir;
            std::string lock = dir.Join(kQZFolderLockName);
            if (kind.hard) {
                dir.WriteFile("target", "kept\n");
                ASSERT_EQ(::link(dir.Join("target").c_str(), lock.c_str()), 0);
            } else {
                ASSERT_EQ(::symlink(dir.Join("nowhere").c_str(), lock.c_str()), 0);
            }
            ASSERT_EQ(::chmod(dir.Path().c_str(), kind.mode), 0);
            std::vector<QZFolderLock> locks(kStarts);
            std::vector<QZFolderLock::Result> results(kStarts, QZFolderLock::kUnavailable);
            std::atomic<int> waiting{kStarts};
            std::vector<std::thread> starts;
            for (int i = 0; i < kStarts; ++i)
                starts.emplace_back([&, i] {
                    KelvoFileModesEnforced modes;
                    // All at once, as far as threads can be.
                    waiting.fetch_sub(1);
                    while (waiting.load() > 0) std::this_thread::yield();
                    results[i] = locks[i].Take(dir.Path());
                });
            for (std::thread& t : starts) t.join();
            ::chmod(dir.Path().c_str(), 0700);
            int held = 0, inUse = 0;
            for (QZFolderLock::Result r : results) {
                held += r == QZFolderLock::kHeld;
                inUse += r == QZFolderLock::kInUse;
            }
            EXPECT_EQ(held, 1);
            EXPECT_EQ(inUse, kStarts - 1);
            // The one holder holds the file the name gives.
            struct stat st {};
            ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1);
            QZFolderLock after;
            EXPECT_EQ(after.Take(dir.Path()), QZFolderLock::kInUse);
            if (kind.hard) {
                EXPECT_EQ(FileText(dir.Join("target")), "kept\n");
            }
            if (held != 1 || ::testing::Test::HasFailure()) break;
        }
    }
}

}  // namespace
