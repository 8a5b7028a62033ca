#include "library/indexing/file_system_top.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/testing/private_mounts.h"
#include "library/tests/asset_list_fixture.h"
#include "library/tests/test_disk.h"

namespace {

TEST(FileSystemTopTest, OnlyATopRisenAboveTheListedOneTellsOfAnUnmount) {
    struct Case {
        const char16_t* listed;
        const char16_t* now;
        bool gone;
    };
    const Case cases[] = {
        {u"/mnt/photos", u"/", true},             // the mount point left on the root file system
        {u"/mnt/photos", u"/mnt", true},          // ... on the file system mounted above it
        {u"/mnt/photos/2024", u"/mnt/photos", true},
        {u"/mnt/photos", u"/mnt/photos", false},  // the same file system (the folder emptied)
        {u"/", u"/", false},
        {u"/", u"/mnt/photos", false},            // a file system mounted onto the folder
        {u"/mnt/photos", u"/mnt/pho", false},     // a name that only begins the same
        {u"/mnt/photos", u"/media/usb", false},
        {u"", u"/", false},                       // nothing kept: as before anything was kept
        {u"/mnt/photos", u"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsFileSystemGone(QZString(c.listed), QZString(c.now)), c.gone)
            << QZToUtf8ByUnit(QZString(c.listed)) << " listed, now " << QZToUtf8ByUnit(QZString(c.now));
}

TEST(FileSystemTopTest, TheTopIsTheMountPointThatHoldsTheFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    KelvoTempDir dir;
    std::string disk = dir.Join("disk");
    TestDisk mount(dir.Join("stage"), disk);
    std::string failure = mount.MountAside();
    if (!failure.empty()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << failure;
    ASSERT_TRUE(mount.MoveIntoPlace());
    ASSERT_TRUE(QZCreateDirectories(TestWide(disk + "/sub/deeper")));
    ASSERT_TRUE(QZCreateDirectories(TestWide(dir.Join("beside"))));
    QZString outside = GetFileSystemTop(TestWide(dir.Path()));
    ASSERT_FALSE(outside.IsEmpty());
    struct Case {
        std::string path;
        QZString top;
    };
    const Case mounted[] = {
        {disk, TestWide(disk)},
        {disk + "/", TestWide(disk)},
        {disk + "/sub/deeper", TestWide(disk)},
        {disk + "/sub/../sub", TestWide(disk)},
        {dir.Join("beside"), outside},
        {disk + "/missing", QZString()},
    };
    for (const Case& c : mounted) EXPECT_EQ(GetFileSystemTop(TestWide(c.path)), c.top) << c.path;

    ASSERT_TRUE(mount.Unmount());
    EXPECT_EQ(GetFileSystemTop(TestWide(disk)), outside);
    EXPECT_TRUE(IsFileSystemGone(TestWide(disk), GetFileSystemTop(TestWide(disk))));
}

// A folder bound elsewhere (mount --bind) lies on the file system it shows, yet is a mount of its
// own: unbound, its mount point is left behind as an unmounted disk's is.
TEST(FileSystemTopTest, ABoundFolderIsATopOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    KelvoTempDir dir;
    std::string real = dir.Join("real"), bound = dir.Join("bound");
    ASSERT_TRUE(QZCreateDirectories(TestWide(real + "/sub")));
    ASSERT_TRUE(QZCreateDirectories(TestWide(bound)));
    QZString outside = GetFileSystemTop(TestWide(dir.Path()));
    ASSERT_FALSE(outside.IsEmpty());
    ASSERT_EQ(::mount(real.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(GetFileSystemTop(TestWide(bound)), TestWide(bound));
    EXPECT_EQ(GetFileSystemTop(TestWide(bound + "/sub")), TestWide(bound));
    EXPECT_EQ(GetFileSystemTop(TestWide(real + "/sub")), outside);

    ASSERT_EQ(::umount2(bound.c_str(), MNT_DETACH), 0);
    EXPECT_EQ(GetFileSystemTop(TestWide(bound)), outside);
    EXPECT_TRUE(IsFileSystemGone(TestWide(bound), GetFileSystemTop(TestWide(bound))));
}

// Where file systems came or went between two looks: each point whose count differs, once. A
// point mounted over twice is there twice, so one layer going is a change too.
TEST(FileSystemTopTest, MovedMountsAreThePointsWhoseLayersDiffer) {
    struct Case {
        const char* what;
        std::vector<const char16_t*> before, now, moved;
    };
    const Case cases[] = {
        {"none", {}, {}, {}},
        {"the same", {u"/p/a", u"/p/b"}, {u"/p/a", u"/p/b"}, {}},
        {"one mounted", {u"/p/a"}, {u"/p/a", u"/p/b"}, {u"/p/b"}},
        {"one unmounted", {u"/p/a", u"/p/b"}, {u"/p/b"}, {u"/p/a"}},
        {"a layer mounted over one", {u"/p/a"}, {u"/p/a", u"/p/a"}, {u"/p/a"}},
        {"the upper layer unmounted", {u"/p/a", u"/p/a", u"/p/b"}, {u"/p/a", u"/p/b"}, {u"/p/a"}},
        {"both layers unmounted", {u"/p/a", u"/p/a"}, {}, {u"/p/a"}},
        {"three layers to two, in any order", {u"/p/a", u"/p/b", u"/p/a", u"/p/a"}, {u"/p/a", u"/p/b", u"/p/a"},
         {u"/p/a"}},
    };
    auto list = [](const std::vector<const char16_t*>& points) {
        std::vector<QZString> out;
        for (const char16_t* point : points) out.push_back(QZString(point));
        return out;
    };
    for (const Case& c : cases) EXPECT_EQ(GetMovedMounts(list(c.before), list(c.now)), list(c.moved)) << c.what;
}

// A point inside a folder with two file systems stacked on it: the mount table names it twice,
// and the upper one unmounted is a moved mount, though the point still holds a mount.
TEST(FileSystemTopTest, OneLayerOfAStackedMountUnmountedIsAMovedMount) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    KelvoTempDir dir;
    std::string folder = dir.Join("pics"), point = folder + "/usb";
    ASSERT_TRUE(QZCreateDirectories(TestWide(point)));
    if (::mount("kelvo-test-disk", point.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    std::vector<QZString> one = GetMountPointsInside(TestWide(folder));
    ASSERT_EQ(one, std::vector<QZString>{TestWide(point)});
    ASSERT_EQ(::mount("kelvo-test-disk", point.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    std::vector<QZString> two = GetMountPointsInside(TestWide(folder));
    EXPECT_EQ(two, (std::vector<QZString>{TestWide(point), TestWide(point)}));
    EXPECT_EQ(GetMovedMounts(one, two), std::vector<QZString>{TestWide(point)}) << "the upper layer mounted";

    ASSERT_EQ(::umount2(point.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    std::vector<QZString> after = GetMountPointsInside(TestWide(folder));
    EXPECT_EQ(after, one);
    EXPECT_EQ(GetMovedMounts(two, after), std::vector<QZString>{TestWide(point)}) << "the upper layer unmounted";
    EXPECT_TRUE(GetMovedMounts(one, after).empty());
    ::umount2(point.c_str(), MNT_DETACH);
}

// On btrfs a subvolume is a device of its own inside its mount: the top is the mount's, and a top
// the device rule kept (a subvolume's top, the folder or one above it) is no file system gone,
// while a mount point left behind is, a folder of the device around it.
TEST(FileSystemTopTest, ATopKeptByItsDeviceOnBtrfsIsNoFileSystemGone) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    KelvoTempDir dir;
    std::string disk = dir.Join("disk");
    // Beneath the mount point, where the folder is left once the disk goes.
    ASSERT_TRUE(QZCreateDirectories(TestWide(disk + "/vol/photos")));
    TestBtrfsDisk btrfs(dir.Join("image"), disk);
    std::string failure = btrfs.Mount();
    if (!failure.empty()) GTEST_SKIP() << "a btrfs disk cannot be made here: " << failure;
    failure = btrfs.CreateSubvolume(disk + "/vol");
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_TRUE(QZCreateDirectories(TestWide(disk + "/vol/photos")) && QZCreateDirectories(TestWide(disk + "/plain")));
    ASSERT_EQ(GetFileSystemTop(TestWide(disk + "/vol/photos")), TestWide(disk));
    struct Case {
        const char* folder;  // below the disk's mount point; "vol" is a subvolume
        const char* listed;  // the kept top, below the disk's mount point ("" for the mount point)
        bool gone;
    };
    const Case mounted[] = {
        {"vol", "vol", false},                // the subvolume, kept by the device rule
        {"vol/photos", "vol", false},         // a folder inside it, the same
        {"vol/photos", "vol/photos", true},   // a mount point left inside the subvolume
        {"plain", "vol", true},               // a device's top, but not the folder's
    };
    auto below = [&](const char* name) { return TestWide(*name ? disk + "/" + name : disk); };
    for (const Case& c : mounted) {
        QZString folder = below(c.folder);
        EXPECT_EQ(IsListedFileSystemGone(folder, below(c.listed), GetFileSystemTop(folder)), c.gone)
            << c.folder << " listed from " << c.listed;
    }

    // The disk unmounted: the folder left beneath it is on the device around it, whatever rule
    // kept its top.
    ASSERT_TRUE(btrfs.Unmount());
    QZString left = TestWide(disk + "/vol/photos");
    for (const char* listed : {"vol", ""})
        EXPECT_TRUE(IsListedFileSystemGone(left, below(listed), GetFileSystemTop(left))) << "listed from " << listed;
}

class ListedTopTest : public AssetListFixture {};

// A folder in the record's place refuses every write over it: left there, it would keep the
// guard off for good.
TEST_F(ListedTopTest, AFolderInTheRecordsPlaceIsReplacedByTheRecord) {
    QZString kept = QZCombinePath(m_file->GetFolderPath(), QZString(kFileSystemTopName));
    ASSERT_TRUE(QZCreateDirectories(QZCombinePath(kept, QZString(u"inner"))));
    EXPECT_TRUE(LoadListedFileSystemTop(m_file).IsEmpty());
    ASSERT_TRUE(SaveListedFileSystemTop(m_file, QZString(u"/media/disk")));
    EXPECT_EQ(LoadListedFileSystemTop(m_file), QZString(u"/media/disk"));
}

TEST_F(ListedTopTest, TheTopIsKeptBesideTheIndexByItsBytes) {
    EXPECT_TRUE(LoadListedFileSystemTop(m_file).IsEmpty()) << "nothing kept yet";
    // A folder name that is not UTF-8 comes back as the same bytes.
    QZString odd = QZPathFromNative("/media/caf\xE9", 11);
    ASSERT_TRUE(SaveListedFileSystemTop(m_file, odd));
    EXPECT_EQ(LoadListedFileSystemTop(m_file), odd);
    QZString kept = QZCombinePath(m_file->GetFolderPath(), QZString(kFileSystemTopName));
    EXPECT_TRUE(QZFileExists(kept));

    // What is not an absolute path is no record.
    for (const std::string& damaged : {std::string("relative/path"), std::string(), std::string(20000, '/')}) {
        ASSERT_TRUE(QZWriteFile(kept, damaged.data(), int32_t(damaged.size())));
        EXPECT_TRUE(LoadListedFileSystemTop(m_file).IsEmpty()) << damaged.size();
    }
}

}  // namespace
