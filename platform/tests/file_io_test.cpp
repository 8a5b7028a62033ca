#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/file_modes_enforced.h"
#include "foundation/testing/file_size_limit.h"
#include "foundation/testing/fill_disk.h"
#include "foundation/testing/private_mounts.h"
#include "foundation/testing/temp_dir.h"
#include "platform/descriptors.h"
#include "platform/spawn.h"

namespace {

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every entry of the folder, so a temporary left behind under any name shows.
std::vector<std::string> EntriesOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SafeWriteTest, AFailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
    struct Case {
        const char* what;
        // Makes the save fail; gives the target and what the folder holds afterwards.
        std::function<std::string(const KelvoTempDir&)> prepare;
        std::vector<std::string> names;
        const char* kept;     // a file of the folder that must stay whole
        const char* content;  // and its content
    };
    const std::string big(4096, 'n');
    const Case cases[] = {
        {"the disk refuses the bytes",
         [](const KelvoTempDir& dir) { return dir.WriteFile("kept.db", "old content"); },
         {"kept.db"}, "kept.db", "old content"},
        {"the rename is refused: a folder in the target's place",
         [](const KelvoTempDir& dir) {
             std::string folder = dir.Join("kept.db");
             EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
             dir.WriteFile("kept.db/inner", "x");
             return folder;
         },
         {"kept.db"}, "kept.db/inner", "x"},
        {"the folder is missing",
         [](const KelvoTempDir& dir) { return dir.Join("missing/kept.db"); },
         {}, "missing/kept.db", "<missing>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KelvoTempDir dir;
        std::string target = c.prepare(dir);
        {
            // Only the first case meets the limit: the others fail before a byte is written.
            KelvoFileSizeLimit limit(64);
            EXPECT_FALSE(SafeWriteFileBytes(target, big.data(), big.size()));
        }
        EXPECT_EQ(EntriesOf(dir.Path()), c.names);
        EXPECT_EQ(FileText(dir.Join(c.kept)), c.content);
    }
}

TEST(SafeWriteTest, ASavedFileIsNewOfItsOwnModeAndWhole) {
    KelvoTempDir dir;
    std::string target = dir.WriteFile("store.dat", "old");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    // A hard link to the old file: a save that wrote through the target would change it too.
    std::string twin = dir.Join("twin");
    ASSERT_EQ(::link(target.c_str(), twin.c_str()), 0);
    ASSERT_TRUE(SafeWriteFileBytes(target, "new content", 11));
    EXPECT_EQ(FileText(target), "new content");
    EXPECT_EQ(FileText(twin), "old");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, kSafeWriteFileMode);
    EXPECT_EQ(EntriesOf(dir.Path()), (std::vector<std::string>{"store.dat", "twin"}));
    EXPECT_FALSE(SafeWriteFileBytes("", "x", 1));
    EXPECT_FALSE(SafeWriteFileBytes(target, nullptr, 1));
    EXPECT_EQ(FileText(target), "new content");
}

TEST(ProgramSearchTest, TheFirstExecutableRegularFileWins) {
    KelvoTempDir dir;
    for (const char* folder : {"a", "b", "c", "d", "e"})
        ASSERT_EQ(::mkdir(dir.Join(folder).c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.Join("a/tool").c_str(), 0700), 0);  // a folder named like the tool
    dir.WriteFile("b/tool", "#!/bin/sh\n");                   // a file nobody may run
    ASSERT_EQ(::chmod(dir.Join("b/tool").c_str(), 0644), 0);
    for (const char* file : {"c/tool", "d/tool"}) {
        dir.WriteFile(file, "#!/bin/sh\n");
        ASSERT_EQ(::chmod(dir.Join(file).c_str(), 0755), 0);
    }
    const std::string a = dir.Join("a"), b = dir.Join("b"), c = dir.Join("c"), d = dir.Join("d"),
                      e = dir.Join("e");
    struct Case {
        const char* what;
        std::string name;
        std::string folders;
        std::string found;
    };
    const Case cases[] = {
        {"a folder and a file nobody may run are passed over", "tool", a + ":" + b + ":" + c + ":" + d, c + "/tool"},
        {"the first executable of two", "tool", d + ":" + c, d + "/tool"},
        {"empty and relative entries are skipped", "tool", "::.:c:" + e + ":" + d, d + "/tool"},
        {"nothing fits", "tool", a + ":" + b + ":" + e, ""},
        {"no folders", "tool", "", ""},
        {"a name with a slash is never searched", "c/tool", dir.Path(), ""},
        {"an empty name", "", c, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(FindProgramInFolders(k.name, k.folders), k.found);
    }
    EXPECT_TRUE(IsExecutableFile(c + "/tool"));
    EXPECT_FALSE(IsExecutableFile(a + "/tool"));
    EXPECT_FALSE(IsExecutableFile(b + "/tool"));
    EXPECT_FALSE(OwnExecutablePath().empty());
    EXPECT_TRUE(IsExecutableFile(OwnExecutablePath()));
}

TEST(PollTest, ASignalledDescriptorIsReadyAndAQuietOneTimesOut) {
    for (bool signalled : {false, true}) {
        SCOPED_TRACE(signalled ? "signalled" : "quiet");
        int fd = OpenWakeEventFd();
        ASSERT_GE(fd, 0);
        if (signalled) SignalEventFd(fd);
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(PollDescriptors(&p, 1, 0), signalled ? 1 : 0);
        CloseDescriptor(fd);
    }
}

// The guard's ask: a path outside the folder (beside it under a name the folder's begins, or
// the folder's parent) is never asked about; inside it, a look that cannot tell (the parent
// closed to this user) refuses nothing, and one that finds another folder refuses, marks the
// folder gone for its path only, and stays so after the look could tell "same" again; a guard
// let go of a folder that stands refuses nothing more, one of a folder gone stays.
TEST(WriteGuardTest, AChangeInsideIsRefusedOnceAnAskFindsTheFolderGone) {
    KelvoTempDir dir;
    const std::string folder = dir.Join("data");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    QZFolderIdentity identity;
    ASSERT_TRUE(identity.Take(folder + "/"));
    GuardWritesUnder(identity);
    for (const std::string& path : {folder, folder + "/a/b", dir.Join("data2/x"), dir.Path()})
        EXPECT_TRUE(MayChangeAt(path.c_str())) << path;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0), 0);
    {
        KelvoFileModesEnforced modes;
        errno = EPERM;
        EXPECT_TRUE(MayChangeAt((folder + "/x").c_str())) << "a look that cannot tell refuses nothing";
        EXPECT_EQ(errno, EPERM) << "errno is kept";
    }
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0700), 0);
    EXPECT_FALSE(IsGuardedFolderGone(folder));

    ASSERT_EQ(::rename(folder.c_str(), dir.Join("away").c_str()), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    EXPECT_TRUE(MayChangeAt(dir.Join("data2/x").c_str()));
    EXPECT_FALSE(IsGuardedFolderGone(folder)) << "nothing asked yet";
    errno = 0;
    EXPECT_FALSE(MayChangeAt((folder + "/x").c_str()));
    EXPECT_EQ(errno, ENODEV);
    EXPECT_TRUE(IsGuardedFolderGone(folder));
    EXPECT_TRUE(IsGuardedFolderGone(folder + "/"));
    EXPECT_FALSE(IsGuardedFolderGone(dir.Join("away")));
    // The folder back at its path: what went is not taken back, nor let go.
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    ASSERT_EQ(::rename(dir.Join("away").c_str(), folder.c_str()), 0);
    StopGuardingWrites(folder);
    EXPECT_FALSE(MayChangeAt(folder.c_str()));

    // Another folder guarded in its place; let go while it stands, it refuses nothing.
    const std::string other = dir.Join("other");
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    QZFolderIdentity second;
    ASSERT_TRUE(second.Take(other));
    GuardWritesUnder(second);
    EXPECT_TRUE(MayChangeAt(folder.c_str())) << "one folder at a time";
    StopGuardingWrites(other);
    ASSERT_EQ(::rename(other.c_str(), dir.Join("other-away").c_str()), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    EXPECT_TRUE(MayChangeAt((other + "/x").c_str()));
}

// The saves' spells of failure under the guarded folder, on a small tmpfs filled full and made
// room on, then bound read-only onto itself and let go: every kind of save that fails for the
// file system (a safe write, a file written, a folder made, bytes written or flushed through a
// descriptor) begins a spell or belongs to the one under way; only a save that put bytes into a
// file of its own ends it. Failures for other causes, and saves outside the folder, are no part
// of one; another folder guarded starts without any.
TEST(SaveFailureTest, FailuresOfTheFileSystemComeInSpellsThatASavedFileEnds) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    KelvoTempDir dir;
    const std::string disk = dir.Join("disk"), folder = disk + "/data", filler = disk + "/filler";
    ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
    if (::mount("kelvo-test-saves", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    QZFolderIdentity identity;
    ASSERT_TRUE(identity.Take(folder));
    GuardWritesUnder(identity);
    // A record store's data file, open before the disk fills.
    int open = ::open((folder + "/store.dbd").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(open, 0);
    const std::string bytes(8192, 'b');
    const iovec record[2] = {{const_cast<char*>("key"), 3}, {const_cast<char*>(bytes.data()), bytes.size()}};
    auto save = [&](const std::string& name, size_t size) {
        return SafeWriteFileBytes(folder + "/" + name, bytes.data(), size);
    };

    struct Step {
        const char* what;
        std::function<bool()> act;  // the save (or the change of the disk), and what it gives
        bool result;
        uint64_t spell;  // 0: none yet
        int error;
        const char* path;  // below the folder
        bool over;
    };
    const Step steps[] = {
        {"a save that fits", [&] { return save("a.db", 100); }, true, 0, 0, "", false},
        {"a file past the size limit (EFBIG)", [&] {
             KelvoFileSizeLimit limit(64);
             return save("a.db", 4096);
         }, false, 0, 0, "", false},
        {"the disk filled, beside the folder", [&] { return KelvoFillDisk(filler) == ENOSPC; }, true, 0, 0, "", false},
        {"a save beside the folder", [&] { return SafeWriteFileBytes(disk + "/beside.db", "x", 1); }, false, 0, 0, "",
         false},
        {"a safe write finds no room", [&] { return save("a.db", 100); }, false, 1, ENOSPC, "/a.db", false},
        {"a file written finds none either", [&] { return WriteFileBytes((folder + "/b").c_str(), "b", 1); }, false, 1,
         ENOSPC, "/a.db", false},
        {"nor a record written through its descriptor", [&] { return WriteAllBytesAt(open, 0, record, 2); }, false, 1,
         ENOSPC, "/a.db", false},
        {"an empty file needs no room", [&] { return save("mark", 0); }, true, 1, ENOSPC, "/a.db", false},
        {"room made", [&] { return ::unlink(filler.c_str()) == 0; }, true, 1, ENOSPC, "/a.db", false},
        {"a record written where the file had room",
         [&] { return WriteAllBytes(open, "k", 1) && SyncWrittenBytes(open); }, true, 1, ENOSPC, "/a.db", false},
        {"a file saved", [&] { return save("a.db", 100); }, true, 1, ENOSPC, "/a.db", true},
        {"the folder bound read-only onto itself", [&] {
             return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
         }, true, 1, ENOSPC, "/a.db", true},
        {"a folder made", [&] { return MakeFolder((folder + "/sub").c_str(), 0700); }, false, 2, EROFS, "/sub", false},
        {"a safe write", [&] { return save("a.db", 100); }, false, 2, EROFS, "/sub", false},
        {"the bind let go", [&] { return ::umount2(folder.c_str(), 0) == 0; }, true, 2, EROFS, "/sub", false},
        {"a file written", [&] { return WriteFileBytes((folder + "/b").c_str(), "b", 1); }, true, 2, EROFS, "/sub",
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.act(), step.result);
        QZSaveFailure failure;
        bool any = GetSaveFailure(&failure);
        EXPECT_EQ(any, step.spell != 0);
        if (!any) continue;
        EXPECT_EQ(failure.spell, step.spell);
        EXPECT_EQ(failure.error, step.error) << std::strerror(failure.error);
        EXPECT_EQ(failure.path, folder + step.path);
        EXPECT_EQ(failure.over, step.over);
    }
    ::close(open);

    QZFolderIdentity other;
    ASSERT_TRUE(other.Take(dir.Path()));
    GuardWritesUnder(other);
    QZSaveFailure failure;
    EXPECT_FALSE(GetSaveFailure(&failure)) << "another folder guarded has had no spell";
    StopGuardingWrites(dir.Path());
}

// A save that had written its file and was still flushing its folder when a spell began does not
// end that spell: only a save begun after it does. The flush is held at its open of the folder
// (a permission event of the folder's own: fanotify) while the disk fills and another save fails.
TEST(SaveFailureTest, ASpellIsOverOnlyOnceASaveBegunAfterItSucceeds) {
    // A save opens its folder within this, however loaded the machine.
    constexpr int kFolderOpenWaitMs = 30000;
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    KelvoTempDir dir;
    const std::string disk = dir.Join("disk"), folder = disk + "/data", filler = disk + "/filler";
    ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
    if (::mount("kelvo-test-saves", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    int events = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (events < 0) GTEST_SKIP() << "no permission events here: " << std::strerror(errno);
    // The folder alone, not its files: the steps below open files inside it freely.
    ASSERT_EQ(::fanotify_mark(events, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, folder.c_str()), 0);
    QZFolderIdentity identity;
    ASSERT_TRUE(identity.Take(folder));
    GuardWritesUnder(identity);

    const std::string target = folder + "/a.db";
    bool saved = false;
    std::thread saving([&] { saved = SafeWriteFileBytes(target, "new content", 11); });
    // Each open of the folder waits for its answer; the one made once the new content stands at
    // the target is the flush's.
    bool held = false;
    while (!held) {
        pollfd ready{events, POLLIN, 0};
        fanotify_event_metadata event;
        if (::poll(&ready, 1, kFolderOpenWaitMs) != 1 ||
            ::read(events, &event, sizeof event) != ssize_t(sizeof event)) {
            ADD_FAILURE() << "the save's flush never opened its folder";
            break;
        }
        if (FileText(target) == "new content") {
            held = true;
            EXPECT_EQ(KelvoFillDisk(filler), ENOSPC);
            EXPECT_FALSE(WriteFileBytes((folder + "/b").c_str(), "b", 1));
            QZSaveFailure failure;
            EXPECT_TRUE(GetSaveFailure(&failure) && failure.spell == 1 && !failure.over) << "the spell began";
        }
        fanotify_response answer{event.fd, FAN_ALLOW};
        EXPECT_EQ(::write(events, &answer, sizeof answer), ssize_t(sizeof answer));
        ::close(event.fd);
    }
    // An open still waiting is let through.
    ::close(events);
    saving.join();
    EXPECT_TRUE(saved);
    QZSaveFailure failure;
    ASSERT_TRUE(GetSaveFailure(&failure));
    EXPECT_EQ(failure.spell, 1u);
    EXPECT_EQ(failure.path, folder + "/b");
    EXPECT_FALSE(failure.over) << "a save begun before the spell ended it";

    // A save begun since ends it, once there is room.
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    EXPECT_TRUE(SafeWriteFileBytes(target, "newer", 5));
    ASSERT_TRUE(GetSaveFailure(&failure));
    EXPECT_EQ(failure.spell, 1u);
    EXPECT_TRUE(failure.over);
    StopGuardingWrites(folder);
}

}  // namespace
