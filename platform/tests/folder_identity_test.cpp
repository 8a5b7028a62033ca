#include "platform/folder_identity.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "foundation/testing/file_modes_enforced.h"
#include "foundation/testing/private_mounts.h"
#include "foundation/testing/temp_dir.h"

namespace {

const char* StateName(QZFolderIdentity::State state) {
    switch (state) {
        case QZFolderIdentity::kSame: return "same";
        case QZFolderIdentity::kGone: return "gone";
        case QZFolderIdentity::kUnknown: return "unknown";
    }
    return "?";
}

// What the path names after a change: the folder taken, or not. A path that cannot be looked at
// tells nothing, so a folder is never taken for gone by a look that failed.
TEST(FolderIdentityTest, APathNamesTheFolderTakenUntilAnotherOrNothingStandsThere) {
    const struct {
        const char* name;
        std::function<void(const KelvoTempDir&, const std::string&)> change;
        QZFolderIdentity::State state;
    } cases[] = {
        {"nothing changed", [](const KelvoTempDir&, const std::string&) {}, QZFolderIdentity::kSame},
        {"a file made inside", [](const KelvoTempDir& d, const std::string&) { d.WriteFile("data/inside", "x"); },
         QZFolderIdentity::kSame},
        {"removed", [](const KelvoTempDir&, const std::string& f) { ASSERT_EQ(::rmdir(f.c_str()), 0); },
         QZFolderIdentity::kGone},
        {"another folder put in its place", [](const KelvoTempDir& d, const std::string& f) {
             ASSERT_EQ(::mkdir(d.Join("other").c_str(), 0700), 0);
             ASSERT_EQ(::rename(d.Join("other").c_str(), f.c_str()), 0);
         }, QZFolderIdentity::kGone},
        {"a file in its place", [](const KelvoTempDir& d, const std::string& f) {
             ASSERT_EQ(::rmdir(f.c_str()), 0);
             d.WriteFile("data", "x");
         }, QZFolderIdentity::kGone},
        {"moved away and back", [](const KelvoTempDir& d, const std::string& f) {
             ASSERT_EQ(::rename(f.c_str(), d.Join("away").c_str()), 0);
             ASSERT_EQ(::rename(d.Join("away").c_str(), f.c_str()), 0);
         }, QZFolderIdentity::kSame},
        // Its parent closed to this user: the path cannot be looked at.
        {"its parent closed", [](const KelvoTempDir& d, const std::string&) { ASSERT_EQ(::chmod(d.Path().c_str(), 0), 0); },
         QZFolderIdentity::kUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KelvoTempDir dir;
        std::string folder = dir.Join("data");
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        QZFolderIdentity identity;
        ASSERT_TRUE(identity.Take(folder));
        EXPECT_EQ(identity.GetPath(), folder);
        c.change(dir, folder);
        {
            KelvoFileModesEnforced modes;
            EXPECT_STREQ(StateName(identity.Check()), StateName(c.state));
        }
        ::chmod(dir.Path().c_str(), 0700);
    }
}

TEST(FolderIdentityTest, NothingIsTakenWhereThereIsNoFolder) {
    KelvoTempDir dir;
    QZFolderIdentity identity;
    EXPECT_FALSE(identity.Take(dir.Join("missing")));
    EXPECT_FALSE(identity.Take(dir.WriteFile("file", "x")));
    EXPECT_FALSE(identity.IsTaken());
    EXPECT_EQ(identity.Check(), QZFolderIdentity::kUnknown);
}

// A folder on a disk of its own: unmounted from under the program (umount -l leaves the empty
// mount point at the path) it is gone; so is a folder bound over it, the same folder included
// (another mount: what the path shows may go any moment); a mount inside it changes nothing.
TEST(FolderIdentityTest, AFolderWhoseMountWentOrWasCoveredIsGone) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    const struct {
        const char* name;
        std::function<int(const std::string& folder, const std::string& beside)> change;
        QZFolderIdentity::State state;
    } cases[] = {
        {"its disk unmounted", [](const std::string& f, const std::string&) { return ::umount2(f.c_str(), MNT_DETACH); },
         QZFolderIdentity::kGone},
        {"a folder bound over it", [](const std::string& f, const std::string& b) {
             return ::mount(b.c_str(), f.c_str(), nullptr, MS_BIND, nullptr);
         }, QZFolderIdentity::kGone},
        {"itself bound over it", [](const std::string& f, const std::string&) {
             return ::mount(f.c_str(), f.c_str(), nullptr, MS_BIND, nullptr);
         }, QZFolderIdentity::kGone},
        {"a disk mounted inside it", [](const std::string& f, const std::string&) {
             std::string inside = f + "/inside";
             return ::mkdir(inside.c_str(), 0700) == 0 ? ::mount("kelvo-test-inside", inside.c_str(), "tmpfs", 0, "size=1m") : -1;
         }, QZFolderIdentity::kSame},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KelvoTempDir dir;
        std::string folder = dir.Join("disk"), beside = dir.Join("beside");
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(beside.c_str(), 0700), 0);
        if (::mount("kelvo-test-disk", folder.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
        QZFolderIdentity identity;
        ASSERT_TRUE(identity.Take(folder));
        EXPECT_EQ(identity.Check(), QZFolderIdentity::kSame);
        ASSERT_EQ(c.change(folder, beside), 0) << std::strerror(errno);
        EXPECT_STREQ(StateName(identity.Check()), StateName(c.state));
        // Everything mounted below the test's folder goes before the folder does.
        while (::umount2(folder.c_str(), MNT_DETACH) == 0) {
        }
    }
}

}  // namespace
