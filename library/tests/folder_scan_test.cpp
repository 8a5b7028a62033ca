#include "library/indexing/folder_scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/paths.h"
#include "foundation/testing/wait_for.h"
#include "library/tests/asset_list_fixture.h"
#include "library/tests/photo_tree.h"

namespace {

class FolderScanTest : public AssetListFixture {
protected:
    // Scans the folder on a scan thread to its end; the names of the assets, relative to it.
    std::vector<std::string> Scan(const std::string& folder) {
        QZRefPtr<FileSourceWatcher> watcher(new FileSourceWatcher(m_file, TestWide(folder)));
        watcher->SetNotifyOnMainThread(false);
        EXPECT_TRUE(watcher->Start());
        EXPECT_TRUE(WaitFor([&] { return watcher->IsDone(); }));
        watcher->Stop();
        QZRefPtr<AssetList> list = Keep(watcher->TakeList());
        watcher->Close();
        std::vector<std::string> names;
        std::string root = folder + "/";
        for (int32_t i = 0; i < list->GetAssetCount(); ++i) {
            // The name's bytes on disk, as the stored path gives them back.
            QZString wide;
            wide.AssignUtf8(list->GetAssets()[i]->GetPath());
            std::string path(QZNativeFromPath(wide).GetText());
            names.push_back(path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path);
        }
        return names;
    }
};

TEST(PhotoFormatOfName, ExtensionsAndHiddenNames) {
    struct Case {
        const char16_t* name;
        uint32_t format;
    };
    const Case cases[] = {
        {u"/p/IMG_1.JPG", kAssetFormatJpeg}, {u"/p/a.Jpeg", kAssetFormatJpeg}, {u"/p/b.png", kAssetFormatPng},
        {u"/p/c.GIF", kAssetFormatGif},      {u"/p/d.tif", 0},                 {u"/p/e.mov", 0},
        {u"/p/f", 0},                        {u"/p/.hidden.jpg", 0},           {u"/p.jpg/g", 0},
        {u"/p/h.jpg.txt", 0},                {u"/p/", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(PhotoFormatOfName(QZString(c.name)), c.format) << TestUtf8(QZString(c.name));
}

TEST_F(FolderScanTest, TakesPhotosInCodeUnitOrderDepthFirst) {
    std::string root = m_dir.Join("tree");
    // "same" holds only names that begin alike, one of them the whole of another's start.
    for (const char* name : {"b.jpg", "A.jpg", "a.jpg", "skip.txt", ".hidden.jpg", "sub/z.png", "sub/deeper/y.gif",
                             ".thumbnails/t.jpg", "c.jpeg", "same/IMG_10.jpg", "same/IMG_2.jpg", "same/IMG_1.jpg",
                             "same/IMG_1.jpeg", "same/IMG_1.jpg.d/x.jpg"})
        PutPhoto(root + "/" + name, int(std::string(name).size()) * 7 + name[0]);
    std::vector<std::string> expected = {"A.jpg",           "a.jpg",          "b.jpg",          "c.jpeg",
                                         ".thumbnails/t.jpg", "same/IMG_1.jpeg", "same/IMG_1.jpg", "same/IMG_10.jpg",
                                         "same/IMG_2.jpg",  "same/IMG_1.jpg.d/x.jpg", "sub/z.png", "sub/deeper/y.gif"};
    EXPECT_EQ(Scan(root), expected);
}

TEST_F(FolderScanTest, LinkLoopsDoNotHangAndNamesThatAreNotUtf8KeepTheirBytes) {
    std::string root = m_dir.Join("loop");
    PutPhoto(root + "/in/p.jpg", 1);
    ASSERT_EQ(::symlink(root.c_str(), (root + "/in/back").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/in").c_str(), (root + "/in2").c_str()), 0);
    PutPhoto(root + "/bad\xFF\xFEname.jpg", 2);
    PutPhoto(root + "/bad\xC3\x28" "dir/q.jpg", 3);
    PutPhoto(root + "/caf\xE9 \xF0\x9F\x98\x80.jpg", 4);  // Latin-1 beside a character past 16 bits
    std::vector<std::string> expected = {"bad\xFF\xFEname.jpg", "caf\xE9 \xF0\x9F\x98\x80.jpg", "bad\xC3\x28" "dir/q.jpg",
                                         "in/p.jpg"};
    std::vector<std::string> found = Scan(root);
    EXPECT_EQ(found, expected);
    for (const std::string& name : found) EXPECT_EQ(::access((root + "/" + name).c_str(), R_OK), 0) << name;
}

TEST_F(FolderScanTest, MissingAndEmptyFoldersGiveEmptyLists) {
    EXPECT_TRUE(Scan(m_dir.Join("missing")).empty());
    ::mkdir(m_dir.Join("empty").c_str(), 0755);
    EXPECT_TRUE(Scan(m_dir.Join("empty")).empty());
}

TEST_F(FolderScanTest, AStopEndsALargeScanEarly) {
    std::string root = m_dir.Join("large");
    for (int i = 0; i < 400; ++i) PutPhoto(root + "/p" + std::to_string(i) + ".jpg", i);
    QZRefPtr<AssetList> list(new AssetList(m_file));
    Keep(list);
    QZRefPtr<ScanContext> context(new ScanContext(list, TestWide(root)));
    QZRefPtr<FileScanThread> thread(new FileScanThread(context));
    thread->RequestStop();
    EXPECT_FALSE(thread->ScanFolderTree(TestWide(root)));
    EXPECT_LE(list->GetAssetCount(), 32);
}

}  // namespace
