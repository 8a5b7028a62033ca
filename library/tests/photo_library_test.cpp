/*
 * Tests PhotoLibrary's update cycle through a CountingLibrary over fake handlers. Open builds a
 * SourceList of MDB or File sources and opens the library. A test then gives a FakeHandler an
 * asset list with Give, calls PostUpdate, and runs the posted task with QZTaskQueue::RunPending.
 * The counters firsts and updates record how many first and later updates ran. Checks cover when
 * the first update fires, how posts merge, Stop withdrawing a queued update, progress averaging,
 * counting of unreadable photos, copies merging into one index node, and adjustments applied at
 * each rebuild.
 */
#include "library/photo_library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/data_file.h"
#include "foundation/files.h"
#include "foundation/task_queue.h"
#include "foundation/testing/file_modes_enforced.h"
#include "imaging/testing/jpeg_file_builder.h"
#include "library/assets/file_asset.h"
#include "library/tests/asset_list_fixture.h"
#include "library/tests/fake_handler.h"
#include "library/tests/set_test_support.h"

namespace {

class PhotoLibraryTest : public AssetListFixture {
protected:
    void SetUp() override {
        AssetListFixture::SetUp();
        QZTaskQueue::RunPending();  // nothing left over from another test
    }
    void TearDown() override {
        // m_library can be null when a test has already closed and reset it; Stop comes before
        // Close.
        if (m_library) {
            m_library->Stop();
            m_library->Close();
        }
        // Runs tasks posted by Stop or Close now, so they cannot reach the next test's library.
        QZTaskQueue::RunPending();
        AssetListFixture::TearDown();
    }

    // A library on sources of the given types (no File folder is scanned: the handlers are fakes).
    void Open(const std::vector<uint32_t>& types) {
        // A new list on every Open, so tests that loop over cases and reopen start without the
        // previous case's sources.
        m_sources2 = QZMakeRef<SourceList>(m_env.Get());
        for (size_t i = 0; i < types.size(); ++i) {
            QZRefPtr<PhotoSource> source;
            // Any type other than kSourceTypeMdb becomes a FileSource with uuid i + 1 on a folder
            // that is never created.
            if (types[i] == kSourceTypeMdb)
                source = new MdbSource(m_sources2);
            else
                source = new FileSource(m_sources2, TestUuid(uint32_t(i) + 1), TestWide(m_dir.Join("none")));
            m_sources2->Add(source);
        }
        m_library = new CountingLibrary(m_env);
        // Subscribe comes before Open.
        m_library->Subscribe();
        ASSERT_TRUE(m_library->Open(m_sources2));
    }
    // Assumes the handlers are FakeHandlers in source order, one for each source.
    FakeHandler* Handler(int32_t i) { return static_cast<FakeHandler*>(m_library->GetHandlers()[i].Get()); }

    // Ids are seed * 1000 + i with file size 1000 + i. The same seed on two handlers gives copies
    // of one photo, and a new seed gives a different list.
    QZRefPtr<AssetList> ListOf(int32_t handler, int count, uint32_t seed) {
        QZRefPtr<AssetList> list(new AssetList(Handler(handler)->GetSource()));
        for (int i = 0; i < count; ++i) {
            QZRefPtr<TestAsset> asset(new TestAsset(list));
            AssetId id = AssetId::FromWords(seed * 1000 + uint32_t(i), 0, 0, 0);
            id.SetFileSize(1000 + i);
            asset->SetId(id);
            list->AddAsset(asset);
        }
        return list;
    }

    QZRefPtr<SourceList> m_sources2;
    QZRefPtr<CountingLibrary> m_library;
};

TEST_F(PhotoLibraryTest, NoSourcesFireTheFirstUpdateOnceAndReportNoProgress) {
    Open({});
    m_library->Start();
    EXPECT_TRUE(m_library->HasPendingFirstUpdate());
    // With a first update already pending, the post adds no second task.
    m_library->PostUpdate();  // absorbed by the pending call
    EXPECT_EQ(QZTaskQueue::GetPendingCount(), 1);
    QZTaskQueue::RunPending();
    EXPECT_EQ(m_library->firsts, 1);
    EXPECT_EQ(m_library->updates, 0);
    EXPECT_FALSE(m_library->IsInFirstUpdateMode());
    ASSERT_NE(m_library->GetMergedAssets(), nullptr);
    EXPECT_EQ(m_library->GetMergedAssets()->Count(), 0);
    // With no sources there is no progress to report, so -1.
    EXPECT_EQ(m_library->GetIndexingProgress(nullptr), -1);
    // A second run does not fire the first update again.
    QZTaskQueue::RunPending();
    EXPECT_EQ(m_library->firsts, 1);
}

TEST_F(PhotoLibraryTest, TheFirstUpdateWaitsForEveryAvailableEnabledSource) {
    Open({kSourceTypeFile, kSourceTypeFile, kSourceTypeFile, kSourceTypeFile});
    // Source 2 is disabled and handler 3 is unavailable, so only handlers 0 and 1 must give lists
    // before the first update is posted.
    m_sources2->GetAt(2)->SetDisabled(true);
    m_library->Start();
    Handler(3)->SetAvailable(false);  // its folder is missing: not waited for
    Handler(0)->Give(ListOf(0, 2, 1));
    m_library->PostUpdate();
    // After one of the two awaited handlers, nothing is posted yet.
    EXPECT_FALSE(m_library->HasPendingFirstUpdate());
    Handler(1)->Give(ListOf(1, 3, 2));
    m_library->PostUpdate();
    EXPECT_TRUE(m_library->HasPendingFirstUpdate());
    QZTaskQueue::RunPending();
    EXPECT_EQ(m_library->firsts, 1);
    // The merged assets are read under the index lock; 5 is handler 0's 2 plus handler 1's 3.
    PhotoLibraryIndexLock hold(m_library);
    EXPECT_EQ(m_library->GetMergedAssets()->Count(), 5);
}

TEST_F(PhotoLibraryTest, TenSignalsWithinOneTickPostOneUpdate) {
    Open({kSourceTypeFile});
    m_library->Start();
    Handler(0)->Give(ListOf(0, 1, 1));
    m_library->PostUpdate();
    QZTaskQueue::RunPending();
    ASSERT_EQ(m_library->firsts, 1);
    for (int i = 0; i < 10; ++i) {
        // The last of the ten lists is ListOf(0, 10, 11), whose 10 assets replace the earlier
        // lists.
        Handler(0)->Give(ListOf(0, 1 + i, 2 + uint32_t(i)));
        m_library->PostUpdate();
    }
    EXPECT_EQ(QZTaskQueue::GetPendingCount(), 1);
    QZTaskQueue::RunPending();
    EXPECT_EQ(m_library->updates, 1);
    PhotoLibraryIndexLock hold(m_library);
    EXPECT_EQ(m_library->GetMergedAssets()->Count(), 10);  // only the newest list
}

TEST_F(PhotoLibraryTest, StopWithdrawsAQueuedUpdate) {
    Open({kSourceTypeFile});
    m_library->Start();
    Handler(0)->Give(ListOf(0, 1, 1));
    m_library->PostUpdate();
    QZTaskQueue::RunPending();
    Handler(0)->Give(ListOf(0, 2, 2));
    m_library->PostUpdate();
    ASSERT_TRUE(m_library->HasPendingUpdate());
    m_library->Stop();
    // Stop removes the posted task; the next run performs no update, and the merged assets are
    // released.
    EXPECT_FALSE(m_library->HasPendingUpdate());
    QZTaskQueue::RunPending();
    EXPECT_EQ(m_library->updates, 0);
    EXPECT_EQ(m_library->GetMergedAssets(), nullptr);
}

TEST_F(PhotoLibraryTest, AnUnchangedLibraryPostsNothingAndDoesNotRebuild) {
    Open({kSourceTypeFile});
    m_library->Start();
    Handler(0)->Give(ListOf(0, 1, 1));
    m_library->PostUpdate();
    QZTaskQueue::RunPending();
    const QZArray<Asset*>* merged = m_library->GetMergedAssets();
    // No handler has given a new list, so nothing is posted.
    m_library->PostUpdate();
    EXPECT_FALSE(m_library->HasPendingUpdate());
    m_library->Refresh(false);
    // Refresh(false) on an unchanged library keeps the same merged array pointer, showing no
    // rebuild ran.
    EXPECT_EQ(m_library->GetMergedAssets(), merged);
}

TEST_F(PhotoLibraryTest, ProgressAveragesTheCountedSources) {
    struct Case {
        const char* name;
        std::vector<uint32_t> types;
        // -1 leaves the source unreported.
        std::vector<int32_t> values;  // -2: finished
        int32_t expected;
        int busy;  // the handler reported busy, -1 none
    };
    // The expectations fit a finished source counting as 10000 while others are still busy ((10000
    // + 5000) / 2 = 7500) and unreported ones being left out. When every counted source is
    // finished the result is 10100, and MDB sources are never counted.
    const Case cases[] = {
        {"one finished, one half, one unknown", {1, 1, 1}, {-2, 5000, -1}, 7500, 1},
        {"all finished", {1, 1}, {-2, -2}, 10100, -1},
        {"nothing known", {1}, {-1}, -1, -1},
        {"MDB sources never count", {5, 1}, {3000, -2}, 10100, -1},
        {"the last busy one is reported", {1, 1}, {2000, 4000}, 3000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new library for each case; Close and Reset below keep TearDown from stopping a library
        // that was already closed.
        Open(c.types);
        for (size_t i = 0; i < c.values.size(); ++i) {
            IndexingProgress* progress = Handler(int32_t(i))->GetProgress();
            if (c.values[i] == -2)
                progress->SetFinished();
            else if (c.values[i] >= 0)
                progress->Report(0, 0, c.values[i]);
        }
        SourceHandler* busy = nullptr;
        EXPECT_EQ(m_library->GetIndexingProgress(&busy), c.expected);
        // The busy handler reported is the last counted one still in progress: handler 1 in both
        // cases that have one.
        EXPECT_EQ(busy, c.busy < 0 ? nullptr : Handler(c.busy));
        m_library->Close();
        m_library.Reset();
    }
}

// Photos whose files cannot be opened are counted at each rebuild, the first few named; photos
// that are not pictures, and files gone since they were listed, are left out without being
// counted; once the files can be read the count falls to 0.
TEST_F(PhotoLibraryTest, UnreadablePhotosAreCountedAndTheFirstNamedAtEachRebuild) {
    // Eight rows: two readable, one not a picture, four shut, one gone. The first rebuild keeps a
    // and h, counts the four shut files but names only b, d and f. After the modes open up, six
    // are kept, because the junk file and the gone file are still left out.
    enum Kind { kReadable, kNotAPicture, kShut, kGone };
    struct Row {
        const char* name;
        Kind kind;
    };
    const Row rows[] = {
        {"a-open.jpg", kReadable},  {"b-shut.jpg", kShut}, {"c-junk.jpg", kNotAPicture}, {"d-shut.jpg", kShut},
        {"e-gone.jpg", kGone},      {"f-shut.jpg", kShut}, {"g-shut.jpg", kShut},        {"h-open.jpg", kReadable},
    };
    Open({kSourceTypeFile});
    m_library->Start();
    // Each file is stat'ed while present, so the asset records its size. A gone file is unlinked
    // only afterwards, so it disappears between listing and rebuild.
    auto scanned = [&](uint32_t seed) {
        QZRefPtr<AssetList> list(new AssetList(Handler(0)->GetSource()));
        // Root opens a file of mode 000 anyway unless this thread gives that power up.
        KelvoFileModesEnforced modes;
        for (const Row& row : rows) {
            std::string path = m_dir.Join(row.name);
            struct stat st {};
            EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
            QZRefPtr<FileAsset> asset(new FileAsset(list, kAssetMediaPhoto, kAssetFormatJpeg, TestWide(path),
                                                    int64_t(st.st_size),
                                                    QZDateTime::FromTicks(QZDateTime::kUnixEpochTicks + seed,
                                                                          QZDateTime::kUtc)));
            if (row.kind == kGone) ::unlink(path.c_str());
            asset->Prepare(nullptr, 0);
            list->AddAsset(asset);
        }
        return list;
    };
    auto unreadable = [&](std::vector<std::string>* paths) {
        QZArray<QZStringA> first;
        int32_t count = m_library->GetUnreadablePhotos(&first);
        paths->clear();
        for (int32_t i = 0; i < first.Count(); ++i) paths->push_back(first[i].GetText());
        return count;
    };
    // Shut rows get shutMode and every other row 0644. Widths run 336, 352, … 448, so no two
    // pictures are equal files.
    auto writeAll = [&](mode_t shutMode) {
        int32_t width = 320;
        for (const Row& row : rows) {
            // Pictures of their own sizes: equal files would be one photo.
            width += 16;
            std::string path =
                m_dir.WriteFile(row.name, row.kind == kNotAPicture ? "not a picture" : jpegtest::EncodedImage(width, 240));
            ASSERT_EQ(::chmod(path.c_str(), row.kind == kShut ? shutMode : 0644), 0);
        }
    };

    // Mode 0 leaves the four shut files unopenable.
    writeAll(0);
    Handler(0)->Give(scanned(1));
    m_library->PostUpdate();
    QZTaskQueue::RunPending();
    std::vector<std::string> paths;
    // Four are counted although only three are named.
    EXPECT_EQ(unreadable(&paths), 4);
    EXPECT_EQ(paths, (std::vector<std::string>{m_dir.Join("b-shut.jpg"), m_dir.Join("d-shut.jpg"),
                                               m_dir.Join("f-shut.jpg")}));
    {
        PhotoLibraryIndexLock hold(m_library);
        EXPECT_EQ(m_library->GetMergedAssets()->Count(), 2);
    }

    writeAll(0644);
    Handler(0)->Give(scanned(2));
    m_library->PostUpdate();
    QZTaskQueue::RunPending();
    EXPECT_EQ(unreadable(&paths), 0);
    EXPECT_TRUE(paths.empty());
    PhotoLibraryIndexLock hold(m_library);
    EXPECT_EQ(m_library->GetMergedAssets()->Count(), 6);
}

TEST_F(PhotoLibraryTest, CopiesMeetInOneNodeAndClosingHandlersClearsTheIndex) {
    Open({kSourceTypeFile, kSourceTypeFile});
    m_library->Start();
    QZRefPtr<AssetList> a = ListOf(0, 3, 1);
    // Same seed as a, so b's two assets are copies of a's ids 1000 and 1001; the index holds 3
    // nodes, not 5.
    QZRefPtr<AssetList> b = ListOf(1, 2, 1);  // copies of a's first two
    // The second copy also knows a name hash; the kept node's id gains it.
    AssetId named = b->GetAssets()[0]->GetId();
    named.SetNameHash("x.jpg", 5);
    b->GetAssets()[0]->SetId(named);
    Handler(0)->Give(a);
    Handler(1)->Give(b);
    m_library->PostUpdate();
    QZTaskQueue::RunPending();
    {
        PhotoLibraryIndexLock hold(m_library);
        EXPECT_EQ(m_library->GetIndex().Count(), 3u);
        // The node is found by the id that carries the name hash, and its kept asset carries that
        // hash too.
        auto* node = m_library->GetIndex().Find(named);
        ASSERT_NE(node, nullptr);
        EXPECT_TRUE(node->value->GetId().HasNameHash());
    }
    m_library->Stop();
    // Rebuilding handlers after Stop leaves the index empty.
    m_library->RebuildHandlers();
    EXPECT_EQ(m_library->GetIndex().Count(), 0u);
    EXPECT_EQ(m_library->GetGeneration(), 2u);
}

TEST_F(PhotoLibraryTest, AdjustmentsLoadAtOpenTurnEveryRebuildAndADamagedFileIsLeftAlone) {
    // ListOf(0, 2, 1) makes these two ids.
    AssetId turned = AssetId::FromWords(1000, 0, 0, 0), kept = AssetId::FromWords(1001, 0, 0, 0);
    turned.SetFileSize(1000);
    kept.SetFileSize(1001);
    SetBytes good;
    // An adjustments payload naming both ids; the test expects turned to take orientation 6 and
    // kept to keep its own orientation of 3.
    good.U8(1).U32(2).Id(turned).U32(7).U8(6).Id(kept).U32(7).U8(0);
    struct Case {
        const char* name;
        const SetBytes* payload;  // null: no file
        bool damaged;
        int32_t expected;
    };
    const Case cases[] = {
        {"no file", nullptr, false, 1},
        {"an entry of orientation 6", &good, false, 6},
        {"a file it cannot read", nullptr, true, 1},
    };
    QZString path = QZCombinePath(m_env->GetDocumentsFolder(), QZString(u"adjustments.db"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QZDeleteFile(path);
        if (c.payload) { ASSERT_TRUE(QZWriteDataFile(path, c.payload->Data(), c.payload->Size())); }
        if (c.damaged) { ASSERT_TRUE(QZWriteDataFile(path, reinterpret_cast<const uint8_t*>("\x09junk"), 5)); }
        QZByteBuffer before;
        // The file's bytes before opening, compared after StopJobs; with no file both reads are
        // empty.
        QZReadFile(path, &before);

        Open({kSourceTypeFile});
        ASSERT_NE(m_library->GetAdjustments(), nullptr);
        // Jobs start before the library and stop after it.
        m_library->StartJobs();
        m_library->Start();
        QZRefPtr<AssetList> list = ListOf(0, 2, 1);
        list->GetAssets()[0]->SetOrientation(1);
        list->GetAssets()[1]->SetOrientation(3);
        Handler(0)->Give(list);
        m_library->PostUpdate();
        QZTaskQueue::RunPending();
        EXPECT_EQ(list->GetAssets()[0]->GetOrientation(), c.expected);
        EXPECT_EQ(list->GetAssets()[1]->GetOrientation(), 3);

        // Nothing changed the entries: stopping the jobs leaves the file as it was.
        m_library->Stop();
        m_library->StopJobs();
        QZByteBuffer after;
        QZReadFile(path, &after);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.GetData()), size_t(after.GetSize())),
                  std::string(reinterpret_cast<const char*>(before.GetData()), size_t(before.GetSize())));
        m_library->Close();
        m_library.Reset();
    }
}

}  // namespace
