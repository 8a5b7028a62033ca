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

// Mounts under and around a folder. It is known by its device and inode: the same folder seen
// through another mount (its disk, itself or a folder above it bound onto itself, as sandboxes do
// to change a mount's propagation) is the same folder; its disk unmounted from under the program
// (umount -l leaves the empty mount point), another folder bound over it, another folder in its
// place or nothing there is gone. The folder is "disk/above/data" on a disk of its own mounted at
// "top/disk", or the disk's own top.
TEST(FolderIdentityTest, AnotherMountOfTheSameFolderIsTheSameFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    struct Places {
        std::string top, disk, above, folder, beside;
    };
    auto bind = [](const std::string& from, const std::string& to, unsigned long flags = 0) {
        return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | flags, nullptr);
    };
    const struct {
        const char* name;
        bool folderIsDisk;
        std::function<int(const Places&)> change;
        QZFolderIdentity::State state;
    } cases[] = {
        {"its disk bound onto itself", false, [&](const Places& p) { return bind(p.disk, p.disk); },
         QZFolderIdentity::kSame},
        {"its disk, its own top, bound onto itself", true, [&](const Places& p) { return bind(p.disk, p.disk); },
         QZFolderIdentity::kSame},
        {"itself bound onto itself", false, [&](const Places& p) { return bind(p.folder, p.folder); },
         QZFolderIdentity::kSame},
        {"a folder above it on its disk bound onto itself", false, [&](const Places& p) { return bind(p.above, p.above); },
         QZFolderIdentity::kSame},
        {"a folder above it on its disk bound onto itself (rbind)", false,
         [&](const Places& p) { return bind(p.above, p.above, MS_REC); }, QZFolderIdentity::kSame},
        {"a folder above its disk bound onto itself with the disk (rbind)", false,
         [&](const Places& p) { return bind(p.top, p.top, MS_REC); }, QZFolderIdentity::kSame},
        {"its disk bound elsewhere and back", false, [&](const Places& p) {
             return bind(p.disk, p.beside) == 0 && ::umount2(p.disk.c_str(), MNT_DETACH) == 0 ? bind(p.beside, p.disk) : -1;
         }, QZFolderIdentity::kSame},
        {"a disk mounted inside it", false, [](const Places& p) {
             std::string inside = p.folder + "/inside";
             return ::mkdir(inside.c_str(), 0700) == 0 ? ::mount("kelvo-test-inside", inside.c_str(), "tmpfs", 0, "size=1m") : -1;
         }, QZFolderIdentity::kSame},
        {"its disk unmounted (lazily)", false, [](const Places& p) { return ::umount2(p.disk.c_str(), MNT_DETACH); },
         QZFolderIdentity::kGone},
        {"its disk, its own top, unmounted (lazily)", true,
         [](const Places& p) { return ::umount2(p.disk.c_str(), MNT_DETACH); }, QZFolderIdentity::kGone},
        // A plain bind leaves the mounts below behind: the empty mount point shows at the path.
        {"a folder above its disk bound onto itself without the disk", true,
         [&](const Places& p) { return bind(p.top, p.top); }, QZFolderIdentity::kGone},
        {"another folder bound over it", false, [&](const Places& p) { return bind(p.beside, p.folder); },
         QZFolderIdentity::kGone},
        {"another folder bound over its disk", true, [&](const Places& p) { return bind(p.beside, p.disk); },
         QZFolderIdentity::kGone},
        {"renamed away and a new folder in its place", false, [](const Places& p) {
             std::string away = p.folder + "-away";
             return ::rename(p.folder.c_str(), away.c_str()) == 0 ? ::mkdir(p.folder.c_str(), 0700) : -1;
         }, QZFolderIdentity::kGone},
        {"removed", false, [](const Places& p) { return ::rmdir(p.folder.c_str()); }, QZFolderIdentity::kGone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KelvoTempDir dir;
        Places p{dir.Join("top"), dir.Join("top/disk"), dir.Join("top/disk/above"), "", dir.Join("beside")};
        p.folder = c.folderIsDisk ? p.disk : p.above + "/data";
        ASSERT_EQ(::mkdir(p.top.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(p.disk.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(p.beside.c_str(), 0700), 0);
        if (::mount("kelvo-test-disk", p.disk.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
        ASSERT_EQ(::mkdir(p.above.c_str(), 0700), 0);
        if (!c.folderIsDisk) ASSERT_EQ(::mkdir(p.folder.c_str(), 0700), 0);
        QZFolderIdentity identity;
        ASSERT_TRUE(identity.Take(p.folder));
        EXPECT_EQ(identity.Check(), QZFolderIdentity::kSame);
        ASSERT_EQ(c.change(p), 0) << std::strerror(errno);
        EXPECT_STREQ(StateName(identity.Check()), StateName(c.state));
        // Everything mounted below the test's folder goes before the folder does; a mount over
        // another shows the one below once it goes.
        for (bool unmounted = true; unmounted;) {
            unmounted = false;
            for (const std::string& m : {p.folder + "/inside", p.folder, p.above, p.disk, p.top, p.beside})
                while (::umount2(m.c_str(), MNT_DETACH) == 0) unmounted = true;
        }
    }
}

// A folder's path that names nothing because it, or a missing folder above it, is a symbolic
// link to a missing folder names the nearest such link and its text as it holds it; a path that
// names something, one that is missing without a link, or with a link to something there, names
// none.
TEST(DanglingLinkTest, TheNearestLinkToAMissingFolderIsNamedWithItsText) {
    KelvoTempDir dir;
    const std::string top = dir.Path();
    ASSERT_EQ(::mkdir((top + "/there").c_str(), 0700), 0);
    dir.WriteFile("file", "x");
    const struct {
        const char* link;    // made below the folder, "" for none
        const char* target;  // its text
        const char* path;    // looked at, below the folder
        bool found;
        const char* named;  // the link named, below the folder
    } rows[] = {
        {"data", "/nowhere/kelvo", "data", true, "data"},
        {"data", "gone", "data/", true, "data"},
        {"data", "../x/../gone", "data", true, "data"},
        {"data", "link2", "data", true, "data"},  // a link to a link to nothing
        {"share", "gone/share", "share/kelvo/deep", true, "share"},
        {"data", "there", "data", false, ""},
        {"data", "there", "data/kelvo", false, ""},  // missing below a link that leads somewhere
        {"", "", "missing/kelvo", false, ""},
        {"", "", "there", false, ""},
        {"", "", "file/kelvo", false, ""},
    };
    ASSERT_EQ(::symlink("gone", (top + "/link2").c_str()), 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.link) + " -> " + row.target + ", looking at " + row.path);
        const std::string link = top + "/" + row.link;
        if (*row.link) {
            ASSERT_EQ(::symlink(row.target, link.c_str()), 0) << std::strerror(errno);
        }
        QZDanglingLink found;
        EXPECT_EQ(FindDanglingLink(top + "/" + row.path, &found), row.found);
        if (row.found) {
            EXPECT_EQ(found.link, top + "/" + row.named);
            EXPECT_EQ(found.target, row.target);
        }
        if (*row.link) {
            ASSERT_EQ(::unlink(link.c_str()), 0);
        }
    }
}

}  // namespace
