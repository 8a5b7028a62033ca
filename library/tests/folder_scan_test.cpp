#include "library/folder_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
            std::string path(list->GetAssets()[i]->GetPath().GetText());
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
    for (const char* name : {"b.jpg", "A.jpg", "a.jpg", "skip.txt", ".hidden.jpg", "sub/z.png", "sub/deeper/y.gif",
                             ".thumbnails/t.jpg", "c.jpeg"})
        PutPhoto(root + "/" + name, int(std::string(name).size()) * 7 + name[0]);
    std::vector<std::string> expected = {"A.jpg", "a.jpg", "b.jpg", "c.jpeg", ".thumbnails/t.jpg",
                                         "sub/z.png", "sub/deeper/y.gif"};
    EXPECT_EQ(Scan(root), expected);
}

TEST_F(FolderScanTest, LinkLoopsAndBadNamesNeitherHangNorMangle) {
    std::string root = m_dir.Join("loop");
    PutPhoto(root + "/in/p.jpg", 1);
    ASSERT_EQ(::symlink(root.c_str(), (root + "/in/back").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/in").c_str(), (root + "/in2").c_str()), 0);
    PutPhoto(root + "/bad\xFF\xFEname.jpg", 2);
    PutPhoto(root + "/bad\xC3\x28" "dir/q.jpg", 3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Scan(root), std::vector<std::string>{"in/p.jpg"});
    // The file and the folder are counted, in one line for the scan.
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("kelvo: 2 names under"), std::string::npos) << log;
    EXPECT_EQ(log.find("kelvo:"), log.rfind("kelvo:")) << log;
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
