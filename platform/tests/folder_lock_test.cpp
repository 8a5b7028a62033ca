#include "platform/folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
