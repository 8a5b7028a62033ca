#include "library/indexing/folder_scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <random>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "library/tests/asset_list_fixture.h"
#include "library/testing/relist_trial.h"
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

// A walk given a listing bound builds the same list in the same order, and keeps its listing
// whole only below the bound: reaching it, it drops the listing and says so.
TEST_F(FolderScanTest, AWalkPastItsListingBoundDropsItsListingAndListsTheSame) {
    std::string root = m_dir.Join("bounded");
    constexpr size_t kPhotos = 10;
    for (const char* name : {"r1.jpg", "r2.jpg", "a/1.jpg", "a/2.jpg", "a/deep/3.jpg", "a/deep/4.jpg", "a-b/5.jpg",
                             "a-b/6.jpg", "z/7.jpg", "z/8.jpg"})
        PutPhoto(root + "/" + name, int(std::string(name).size()) * 7 + name[0] + name[2]);
    PhotoListing whole;
    ASSERT_TRUE(ListPhotoTree(QZGetCanonicalFolder(TestWide(root)), &whole, nullptr, nullptr, nullptr));
    ASSERT_EQ(whole.size(), kPhotos);
    struct Case {
        const char* what;
        size_t keptBelow;  // 0: not set
        bool dropped;
    };
    const Case cases[] = {
        {"no bound", 0, false},
        {"a bound above the folder's photos", kPhotos + 1, false},
        {"a bound the last folder reaches", kPhotos, true},
        {"a bound the second folder passes", 3, true},
        {"a bound of one photo", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QZRefPtr<FileSourceWatcher> watcher(new FileSourceWatcher(m_file, QZGetCanonicalFolder(TestWide(root))));
        watcher->SetNotifyOnMainThread(false);
        if (c.keptBelow != 0) watcher->SetListingKeptBelow(c.keptBelow);
        ASSERT_TRUE(watcher->Start());
        ASSERT_TRUE(WaitFor([&] { return watcher->IsDone(); }));
        PhotoListing listing;
        bool dropped = !c.dropped;
        EXPECT_TRUE(watcher->TakeListing(&listing, &dropped));
        EXPECT_EQ(dropped, c.dropped);
        if (c.dropped)
            EXPECT_TRUE(listing.empty());
        else
            EXPECT_EQ(listing, whole);
        watcher->Stop();
        QZRefPtr<AssetList> list = Keep(watcher->TakeList());
        watcher->Close();
        ASSERT_EQ(size_t(list->GetAssetCount()), kPhotos);
        for (size_t i = 0; i < kPhotos; ++i)
            EXPECT_EQ(list->GetAssets()[int32_t(i)]->GetPath(), QZStringA::FromWide(whole[i].path)) << i;
    }
}

// The scan thread hands itself to the walk as the cancel's context: a stop asked of it ends the
// walk before anything is listed; with no thread nothing asks for a stop.
TEST_F(FolderScanTest, AStopAskedOfTheThreadEndsTheWalk) {
    std::string root = m_dir.Join("large");
    for (int i = 0; i < 40; ++i) PutPhoto(root + "/f" + std::to_string(i % 4) + "/p" + std::to_string(i) + ".jpg", i);
    QZRefPtr<AssetList> list = Keep(QZMakeRef<AssetList>(m_file));
    QZRefPtr<ScanContext> context(new ScanContext(list, TestWide(root)));
    struct Case {
        const char* what;
        bool thread, stop, walked;
        size_t photos;
        int64_t folders;
    };
    const Case cases[] = {
        {"no thread", false, false, true, 40, 5},
        {"a thread not asked to stop", true, false, true, 40, 5},
        {"a thread asked to stop", true, true, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QZRefPtr<FileScanThread> thread(new FileScanThread(context));
        if (c.stop) thread->RequestStop();
        PhotoListing listing;
        int64_t folders = 0;
        EXPECT_EQ(ListPhotoTree(TestWide(root), &listing, &QZThread::IsStopRequested, c.thread ? thread.Get() : nullptr,
                                &folders),
                  c.walked);
        EXPECT_EQ(listing.size(), c.photos);
        EXPECT_EQ(folders, c.folders);
    }
}

}  // namespace

namespace {

// A path as the walk holds the name's bytes.
QZString Native(const std::string& path) { return QZPathFromNative(path.data(), int32_t(path.size())); }

// The relative names of a listing's photos under root.
std::vector<std::string> Names(const PhotoListing& listing, const std::string& root) {
    std::vector<std::string> names;
    for (const ListedPhoto& photo : listing) {
        std::string path(QZNativeFromPath(photo.path).GetText());
        names.push_back(path.substr(root.size() + 1));
    }
    return names;
}

// A folder walked again over an earlier listing gives what a walk of the whole tree gives, its
// photos at their place in the walk's order, and walks nothing but that folder: a change made
// elsewhere meanwhile is not seen.
TEST(RelistFolders, ReplacesAFoldersRunInTheWalksOrderAndWalksNothingElse) {
    struct Row {
        const char* what;
        std::vector<std::string> before;       // photos at the first walk
        std::vector<std::string> mkdirs;       // folders made before it too
        std::vector<std::string> add, remove;  // photos changed in the relisted folders
        std::vector<std::string> relist;
        bool changed;
        int foldersListed;
        const char* removeFolder = nullptr;  // after the photos
        bool walksAll = false;  // the root is relisted: a change anywhere is seen
    };
    // U+E000 follows the surrogates of U+1F600 in code units, though it comes first in bytes;
    // "\xFF" is a byte that is not UTF-8.
    const std::string privateUse = "\xEE\x80\x80", emoji = "\xF0\x9F\x98\x80", notUtf8 = "x\xFF";
    const Row rows[] = {
        {"photos come to an empty folder between others", {"a.jpg", "b/x.jpg", "d/y.jpg"}, {"c"}, {"c/z.jpg", "c/e/w.jpg"},
         {}, {"c"}, true, 2},
        {"a folder's photos go", {"a.jpg", "b/x.jpg", "b/f/v.jpg", "d/y.jpg"}, {}, {}, {"b/x.jpg", "b/f/v.jpg"}, {"b"},
         true, 2},
        {"names whose order is the code units'",
         {"IMG_1.jpg", "same/IMG_1.jpg.d/x.jpg", "a b/p.jpg", "ab/q.jpg", privateUse + "/r.jpg", notUtf8 + "/s.jpg"},
         {"a", "same/IMG_1", emoji},
         {"a/t.jpg", "same/IMG_1/u.jpg", emoji + "/v.jpg"},
         {},
         {"a", "same/IMG_1", emoji},
         true,
         3},
        // "a b" sorts before "a/x" as a path, after it in the walk.
        {"two empty folders filled at one place", {"0.jpg", "z/y.jpg"}, {"a/x", "a b"}, {"a/x/p.jpg", "a b/q.jpg"}, {},
         {"a b", "a/x"}, true, 2},
        {"a folder inside another is walked with it", {"d/y.jpg", "d/e/x.jpg"}, {}, {"d/e/n.jpg"}, {}, {"d/e", "d"}, true,
         2},
        {"nothing changed", {"a.jpg", "b/x.jpg"}, {}, {}, {}, {"b"}, false, 1},
        {"a folder that is gone leaves nothing", {"a.jpg", "b/x.jpg", "c/y.jpg"}, {}, {}, {"b/x.jpg"}, {"b"}, true, 0, "b"},
        // Disks on a, a/c and a-b gone: "a-b" sorts between "a" and "a/c" as a string, never in
        // the walk, so a/c is walked with a and no run is taken twice or backwards.
        {"a sibling sorts between a folder and its sub-folder", {"b.jpg", "a/p.jpg", "a/c/q.jpg", "a-b/r.jpg"}, {}, {},
         {"a/p.jpg", "a/c/q.jpg", "a-b/r.jpg"}, {"a", "a/c", "a-b"}, true, 2, "a/c"},
        {"... and a photo comes to the sub-folder", {"a/p.jpg", "a-b/r.jpg"}, {"a/c"}, {"a/c/q.jpg"}, {},
         {"a-b", "a/c", "a"}, true, 3},
        {"names outside the root, repeats and trailing separators", {"a.jpg", "b/x.jpg"}, {"b c"}, {"b/y.jpg"}, {},
         {"b/", "b", "b//", "../tree x", "../tree-x/", "/", "b c/../b", "b/../../tree b"}, true, 1},
        {"the root among others walks it whole", {"a.jpg", "b/x.jpg"}, {}, {"b/y.jpg", "c/z.jpg"}, {},
         {"b", "", "c/"}, true, 3, nullptr, true},
    };
    int seed = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        KelvoTempDir dir;
        std::string root = dir.Join("tree");
        for (const std::string& name : row.before) PutPhoto(root + "/" + name, seed++);
        for (const std::string& name : row.mkdirs) ASSERT_TRUE(QZCreateDirectories(Native(root + "/" + name)));
        QZString wideRoot = QZGetCanonicalFolder(Native(root));
        PhotoListing listing;
        ASSERT_TRUE(ListPhotoTree(wideRoot, &listing, nullptr, nullptr, nullptr));
        ASSERT_EQ(Names(listing, root).size(), row.before.size());

        for (const std::string& name : row.add) PutPhoto(root + "/" + name, seed++);
        for (const std::string& name : row.remove) ASSERT_EQ(::unlink((root + "/" + name).c_str()), 0);
        if (row.removeFolder) {
            ASSERT_EQ(::rmdir((root + "/" + row.removeFolder).c_str()), 0);
        }
        PhotoListing whole;
        ASSERT_TRUE(ListPhotoTree(wideRoot, &whole, nullptr, nullptr, nullptr));
        // Outside the relisted folders: not walked, so not seen.
        if (!row.walksAll) PutPhoto(root + "/elsewhere/late.jpg", seed++);

        std::vector<QZString> folders;
        for (const std::string& name : row.relist) folders.push_back(Native(name[0] == '/' ? name : root + "/" + name));
        bool changed = false;
        int64_t listed = 0;
        PhotoListing relisted;
        bool relistedAll = false;
        // A range taken backwards throws from the vector: a failure of this row, not of the table.
        try {
            relistedAll = RelistFolders(listing, wideRoot, folders, &relisted, &changed, nullptr, nullptr, &listed);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "threw " << e.what();
            continue;
        }
        ASSERT_TRUE(relistedAll);
        EXPECT_EQ(changed, row.changed);
        // Unchanged, the listing stands and is not copied.
        if (!changed) {
            EXPECT_TRUE(relisted.empty());
        }
        const PhotoListing& now = changed ? relisted : listing;
        EXPECT_EQ(Names(now, root), Names(whole, root));
        EXPECT_TRUE(now == whole) << "sizes and times as a whole walk finds them";
        EXPECT_EQ(listed, row.foldersListed);
    }
}

// The walk never enters a folder through a link, relisted or not.
TEST(RelistFolders, AFolderThatBecameALinkLeavesNothing) {
    KelvoTempDir dir, outside;
    std::string root = dir.Join("tree");
    PutPhoto(root + "/a.jpg", 1);
    PutPhoto(root + "/b/x.jpg", 2);
    PutPhoto(outside.Join("o.jpg"), 3);
    QZString wideRoot = QZGetCanonicalFolder(TestWide(root));
    PhotoListing listing;
    ASSERT_TRUE(ListPhotoTree(wideRoot, &listing, nullptr, nullptr, nullptr));
    ASSERT_EQ(::unlink((root + "/b/x.jpg").c_str()), 0);
    ASSERT_EQ(::rmdir((root + "/b").c_str()), 0);
    ASSERT_EQ(::symlink(outside.Path().c_str(), (root + "/b").c_str()), 0);
    bool changed = false;
    PhotoListing relisted;
    ASSERT_TRUE(RelistFolders(listing, wideRoot, {TestWide(root + "/b")}, &relisted, &changed, nullptr, nullptr, nullptr));
    EXPECT_EQ(Names(relisted, root), std::vector<std::string>{"a.jpg"});
    EXPECT_TRUE(changed);
}

// A chooser for the shared trial: a seeded engine, so a failing trial is made again from its seed.
struct SeededChooser {
    std::mt19937 engine;
    uint32_t operator()(uint32_t bound) { return uint32_t(engine() % bound); }
};

// A relist of any set of folders, after changes inside them alone, equals a whole walk of the tree
// as it is now, on random trees whose names sort every way around '/', with sets that hold a
// folder and its sub-folders, the siblings that sort between them as strings, folders gone or
// become links or files, the root, names outside it, repeats and trailing separators.
TEST(RelistFolders, EqualsAWholeWalkOnRandomTrees) {
    constexpr uint32_t kTrees = 80, kSetsPerTree = 5, kMaxReported = 5;
    KelvoTempDir dir;
    uint32_t failed = 0;
    for (uint32_t tree = 0; tree < kTrees && failed < kMaxReported; ++tree) {
        for (uint32_t set = 0; set < kSetsPerTree && failed < kMaxReported; ++set) {
            // The same tree again for each set.
            uint32_t changeSeed = tree * kSetsPerTree + set;
            SeededChooser build{std::mt19937(tree)}, change{std::mt19937(0x5EED0000u + changeSeed)};
            std::string differed;
            // A range taken backwards throws from the vector: reported with its seeds like any other.
            try {
                differed = RunRelistTrial(dir.Path(), build, change);
            } catch (const std::exception& e) {
                differed = std::string("threw ") + e.what();
            }
            if (!differed.empty()) ++failed;
            EXPECT_EQ(differed, "") << "tree seed " << tree << ", change seed " << 0x5EED0000u + changeSeed;
        }
    }
}

}  // namespace
