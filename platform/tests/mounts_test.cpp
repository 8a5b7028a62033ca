/*
 * Tests the mount helpers in three ways. ParseMountPoints is given mountinfo-style text,
 * MountPointsInside is given a fixed list of points and a folder named directly, with trailing
 * slashes or through a symbolic link, and MountIdOf is run against the live system using a
 * temporary directory and /proc.
 */
#include "platform/mounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/testing/temp_dir.h"

namespace {

TEST(MountsTest, TheMountPointIsTheFifthFieldWithItsEscapesUndone) {
    // Each line follows the /proc/self/mountinfo layout: the fifth space-separated field is the
    // mount point, with three-digit octal escapes such as \040 for a space, \011 for a tab and
    // \134 for a backslash.
    const std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "35 22 0:31 / /mnt/my\\040disk rw shared:2 - tmpfs tmpfs rw\n"
        "36 22 8:1 /srv/photos /home/u/tab\\011and\\134back rw - ext4 /dev/sda1 rw\n"
        "37 35 0:32 / /mnt/my\\040disk rw - tmpfs tmpfs rw\n"  // mounted over the one before
        "38 22 0:33 / /odd\\04 rw - tmpfs tmpfs rw\n"              // a cut escape stays as it is
        "39 22 0:34\n";                                            // a line cut short holds none
    // Points come back in table order with duplicates kept. The line with only three fields gives
    // none, and the two-digit escape is kept as written.
    EXPECT_EQ(ParseMountPoints(table), (std::vector<std::string>{"/", "/mnt/my disk", "/home/u/tab\tand\\back",
                                                                 "/mnt/my disk", "/odd\\04"}));
    // Empty input gives an empty list.
    EXPECT_TRUE(ParseMountPoints("").empty());
}

TEST(MountsTest, PointsInsideAFolderAreNamedThroughIt) {
    KelvoTempDir dir;
    std::string real = dir.Join("real");
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((real + "/a").c_str(), 0755), 0);
    // link points at real, so a folder named through link must report its points under link's
    // name.
    ASSERT_EQ(::symlink(real.c_str(), dir.Join("link").c_str()), 0);
    // Names that sort between the folder and what lies inside it ('/' sorts after ' ', '-', '.'),
    // and a name that is not UTF-8, are beside it, not inside.
    const std::vector<std::string> points = {"/", real + "/usb", real + "/a/b", real + "/a/b", real, real + "x/y",
                                             dir.Path() + "/other", real + " b", real + "-b", real + ".b",
                                             real + "\xFF", real + "/\xFF"};
    struct Case {
        std::string folder;
        std::vector<std::string> inside;
    };
    // Each expected list is in byte order ("/a/b" before "/usb" before "/\xFF") and keeps the
    // duplicate. The folder itself never appears, whether it is written with one, two or no
    // trailing slashes.
    const Case cases[] = {
        {real, {real + "/a/b", real + "/a/b", real + "/usb", real + "/\xFF"}},
        {real + "/", {real + "/a/b", real + "/a/b", real + "/usb", real + "/\xFF"}},
        {real + "//", {real + "/a/b", real + "/a/b", real + "/usb", real + "/\xFF"}},
        {dir.Join("link"),
         {dir.Join("link") + "/a/b", dir.Join("link") + "/a/b", dir.Join("link") + "/usb", dir.Join("link") + "/\xFF"}},
        {real + "/a", {real + "/a/b", real + "/a/b"}},
        {dir.Join("missing"), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(MountPointsInside(c.folder, points), c.inside) << c.folder;
    std::vector<std::string> all = MountPointsInside("/", points);
    // The list holds 12 points, so the root must report 11.
    EXPECT_EQ(all.size(), points.size() - 1) << "every point but / itself";
}

TEST(MountsTest, AFolderAndItsParentShareAMountUnlessOneIsMountedThere) {
    KelvoTempDir dir;
    uint64_t folder = 0, parent = 0, proc = 0;
    ASSERT_TRUE(MountIdOf(dir.Path(), &folder));
    ASSERT_TRUE(MountIdOf(dir.Join(".."), &parent));
    ASSERT_TRUE(MountIdOf("/proc", &proc));
    // The temporary directory is expected to sit on the same mount as its parent, and /proc on a
    // mount of its own.
    EXPECT_EQ(folder, parent);
    EXPECT_NE(proc, folder);
    // MountIdOf returns false for a path that does not exist.
    EXPECT_FALSE(MountIdOf(dir.Join("missing"), &folder));
}

}  // namespace
