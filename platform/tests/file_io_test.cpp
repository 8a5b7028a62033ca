#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/testing/file_modes_enforced.h"
#include "foundation/testing/file_size_limit.h"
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

}  // namespace
