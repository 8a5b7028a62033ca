#include "library/indexing/scan_merge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "foundation/clock.h"
#include "foundation/files.h"
#include "foundation/testing/message_pump.h"
#include "foundation/timer.h"
#include "library/assets/assets_db.h"
#include "library/assets/file_asset.h"
#include "library/store/metadata_store.h"
#include "library/tests/asset_list_fixture.h"

namespace {

// A clock that moves a fixed step at every reading, so that every asset of a merge reports.
std::atomic<int64_t> g_now{0};
std::atomic<int64_t> g_step{0};
int64_t SteppingClock() { return g_now.fetch_add(g_step.load()) + g_step.load(); }

class ScopedClock {
public:
    explicit ScopedClock(int64_t step) {
        g_now = QZMonotonicNowMs();
        g_step = step;
        m_old = QZSetClockSource(&SteppingClock);
    }
    ~ScopedClock() { QZSetClockSource(m_old); }

private:
    QZClockSource m_old;
};

// Notes the job's report, subscribed to its finished event.
struct ReportSink : public QZMTRefClass {
    bool reported = false;
    void OnFinished(void*, void*) { reported = true; }
};

QZRefPtr<ReportSink> WatchJob(ScanMergeJob* job) {
    QZRefPtr<ReportSink> sink(new ReportSink());
    job->FinishedEvent() += QZMakeDelegate<&ReportSink::OnFinished>(sink);
    return sink;
}

// A thread that is only there to be asked to stop.
class IdleThread : public QZThread {
protected:
    uint32_t Run() override { return 0; }
};

class ScanMergeTest : public AssetListFixture {
protected:
    // The fresh list: assets with the given seeds, every field zero but the key.
    QZRefPtr<AssetList> Fresh(std::initializer_list<uint32_t> seeds) {
        QZRefPtr<AssetList> list = Keep(QZMakeRef<AssetList>(m_file.Get()));
        for (uint32_t s : seeds) {
            QZRefPtr<KindAsset> a(new KindAsset(list));
            a->m_key = TestUuid(s);
            a->m_mediaType = kAssetMediaPhoto;  // what a scan tells
            list->AddAsset(a);
        }
        return list;
    }
    static KindAsset* At(AssetList* list, int32_t i) { return static_cast<KindAsset*>(list->GetAssets()[i].Get()); }
};

// Paired one by one (unique keys in the stored order) or through the key map, an unchanged
// folder's assets take their own stored state.
TEST_F(ScanMergeTest, UnchangedKeysTakeTheStoredStateAndReadNothing) {
    struct Row {
        const char* name;
        std::vector<uint32_t> fresh;
        bool unique;
    };
    const Row rows[] = {
        {"stored order, unique keys", {0, 1, 2}, true},
        {"stored order", {0, 1, 2}, false},
        {"another order, unique keys", {2, 0, 1}, true},
        {"another order", {1, 2, 0}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QZRefPtr<AssetList> old = MakeList(m_file, 3, false);
        std::vector<std::string> before = Entries(old);
        std::vector<QZRefPtr<Asset>> oldAssets;
        for (int32_t i = 0; i < 3; ++i) oldAssets.push_back(old->GetAssets()[i]);
        QZRefPtr<AssetList> fresh = Keep(QZMakeRef<AssetList>(m_file.Get()));
        for (uint32_t s : row.fresh) {
            QZRefPtr<KindAsset> a(new KindAsset(fresh));
            a->m_key = TestUuid(s);
            a->m_mediaType = kAssetMediaPhoto;
            fresh->AddAsset(a);
        }
        EXPECT_FALSE(MergeScannedFolder(nullptr, old, fresh, nullptr, nullptr, row.unique));
        std::vector<std::string> expected;
        for (uint32_t s : row.fresh) expected.push_back(before[s]);
        EXPECT_EQ(Entries(fresh), expected);
        for (int32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(At(fresh, i)->scans, 0);
            EXPECT_EQ(At(fresh, i)->GetFilled() & kAssetFilled, kAssetFilled);
            EXPECT_FALSE(oldAssets[size_t(i)]->GetList());
        }
        EXPECT_EQ(old->GetAssetCount(), 0);
    }
}

// An unchanged file whose stored record is not whole is read again: a read that failed (the
// file may be readable now) and a metadata record the store no longer holds (a damaged store
// started anew). The rest of the record, the date added, stays.
TEST_F(ScanMergeTest, AStoredAssetWhoseRecordIsNotWholeIsReadAgain) {
    HdrStore hdr(TestWide(m_dir.Join("hdr")));
    ASSERT_TRUE(hdr.Open());
    const uint32_t held = hdr.AddRecord("item", 4);
    ASSERT_NE(held, 0u);
    struct Row {
        const char* name;
        bool failed;        // the stored read failed
        uint32_t record;    // the stored record id (0: none)
        bool readsNow;      // the read of the file succeeds now
        int reads;
        bool changed;
    };
    const Row rows[] = {
        {"whole", false, held, true, 0, false},
        {"no record, not a file asset", false, 0, true, 0, false},
        {"failed, readable now", true, 0, true, 1, true},
        {"failed, still unreadable", true, 0, false, 1, false},
        {"record gone from the store", false, held + 2, true, 1, true},
    };
    for (const Row& row : rows)
    for (bool unique : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + (unique ? ", unique keys" : ""));
        QZRefPtr<AssetList> old = MakeList(m_file, 2, false);
        KindAsset* stored = At(old, 1);
        stored->m_state = row.failed ? kAssetStateScanFailed : 0;
        stored->SetHdrRecordId(row.record);
        QZRefPtr<AssetList> fresh = Fresh({0, 1});
        At(fresh, 1)->scanResult = row.readsNow;
        EXPECT_EQ(MergeScannedFolder(nullptr, old, fresh, nullptr, nullptr, unique, &hdr), row.changed);
        EXPECT_EQ(At(fresh, 0)->scans, 0);
        EXPECT_EQ(At(fresh, 1)->scans, row.reads);
        EXPECT_EQ(At(fresh, 1)->GetDateAdded(), 600000001u);
        EXPECT_EQ((At(fresh, 1)->GetState() & kAssetStateScanFailed) != 0, row.failed && !row.readsNow);
    }
    hdr.Close();
}

// Lists that hold a key twice are not a scan's: even in the same order they are merged through
// the key map, where one stored asset answers the key and the second fresh one is new.
TEST_F(ScanMergeTest, AKeyHeldTwiceIsReadOnce) {
    QZRefPtr<AssetList> old = Keep(QZMakeRef<AssetList>(m_file.Get()));
    for (int i = 0; i < 2; ++i) old->AddAsset(MakeAsset(old, 0));
    QZRefPtr<AssetList> fresh = Fresh({0, 0});
    EXPECT_TRUE(MergeScannedFolder(nullptr, old, fresh, nullptr, nullptr));
    EXPECT_EQ(At(fresh, 0)->scans + At(fresh, 1)->scans, 1);
}

TEST_F(ScanMergeTest, OnlyNewAssetsAreReadAndGoneOnesLeave) {
    struct Row {
        const char* name;
        uint32_t oldCount;  // 0: no old list
        std::initializer_list<uint32_t> fresh;
        bool changed;
        int reads;
    };
    const Row rows[] = {
        {"one more", 3, {0, 1, 2, 3}, true, 1},
        {"one gone", 3, {0, 2}, true, 0},
        {"one gone, one new", 3, {0, 1, 9}, true, 1},
        {"empty over none", 0, {}, false, 0},
        {"empty over empty", 99, {}, false, 0},
        {"empty over three", 3, {}, true, 0},
        {"three over none", 0, {0, 1, 2}, true, 3},
    };
    for (const Row& row : rows)
    for (bool unique : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + (unique ? ", unique keys" : ""));
        QZRefPtr<AssetList> old = row.oldCount == 0 ? nullptr : MakeList(m_file, row.oldCount == 99 ? 0 : row.oldCount, false);
        std::vector<QZRefPtr<Asset>> oldAssets;
        if (old)
            for (int32_t i = 0; i < old->GetAssetCount(); ++i) oldAssets.push_back(old->GetAssets()[i]);
        QZRefPtr<AssetList> fresh = Fresh(row.fresh);
        uint32_t start = GetSecondsSince2000();
        EXPECT_EQ(MergeScannedFolder(nullptr, old, fresh, nullptr, nullptr, unique), row.changed);
        int reads = 0;
        int32_t i = 0;
        for (uint32_t seed : row.fresh) {
            KindAsset* a = At(fresh, i++);
            reads += a->scans;
            if (a->scans) {
                EXPECT_GE(a->GetDateAdded(), start);
                EXPECT_LE(a->GetDateAdded(), GetSecondsSince2000());
            } else {
                EXPECT_EQ(a->GetDateAdded(), 600000000 + seed);  // the stored asset's
            }
        }
        EXPECT_EQ(reads, row.reads);
        for (const auto& a : oldAssets) EXPECT_FALSE(a->GetList());
    }
}

TEST_F(ScanMergeTest, AStopRequestEndsTheMergeWithNoChange) {
    QZRefPtr<IdleThread> thread(new IdleThread());
    thread->RequestStop();
    QZRefPtr<AssetList> fresh = Fresh({0, 1, 2});
    EXPECT_FALSE(MergeScannedFolder(thread, nullptr, fresh, nullptr, nullptr));
    EXPECT_EQ(At(fresh, 0)->scans, 0);  // stopped at the first report, before any read
}

TEST_F(ScanMergeTest, ProgressMovesDuringTheMergeAndEndsAtTheTotal) {
    QZRefPtr<IndexingProgress> progress(new IndexingProgress());
    {
        ScopedClock clock(kMergeProgressIntervalMs + 1);
        QZRefPtr<AssetList> fresh = Fresh({0, 1, 2, 3, 4, 5, 6});
        EXPECT_TRUE(MergeScannedFolder(nullptr, nullptr, fresh, nullptr, progress));
    }
    int32_t value, index, total;
    progress->Get(&value, &index, &total);
    EXPECT_EQ(value, 10000);
    EXPECT_EQ(index, 7);
    EXPECT_EQ(total, 7);

    // A clock that stands still: only the first asset reports, and it already moves the value.
    QZRefPtr<IndexingProgress> first(new IndexingProgress());
    {
        ScopedClock clock(0);
        EXPECT_TRUE(MergeScannedFolder(nullptr, nullptr, Fresh({0, 1, 2, 3, 4, 5, 6}), nullptr, first));
    }
    first->Get(&value, &index, &total);
    EXPECT_EQ(value, 1429);  // 1 / 7 of 10000, rounded
    EXPECT_EQ(index, 1);

    // The value never falls.
    progress->Report(1, 7, 1429);
    progress->Get(&value, &index, &total);
    EXPECT_EQ(value, 10000);
}

TEST_F(ScanMergeTest, TheRecentPhotoSlotTakesNoPanoramaAndAtMostOnePhotoPer3Seconds) {
    auto photo = [&](AssetList* list, uint32_t seed, int32_t w, int32_t h) {
        QZRefPtr<KindAsset> a(new KindAsset(list));
        a->m_key = TestUuid(seed);
        a->m_fileFormat = kAssetFormatJpeg;
        a->m_width = w;
        a->m_height = h;
        a->file = "jpeg bytes " + std::to_string(seed);
        list->AddAsset(a);
        return a;
    };
    ScopedClock clock(1000);  // one second per clock reading
    QZRefPtr<RecentPhotoSlot> slot(new RecentPhotoSlot());
    QZRefPtr<AssetList> panoramas = Keep(QZMakeRef<AssetList>(m_file.Get()));
    photo(panoramas, 1, 4000, 1000);
    photo(panoramas, 2, 1000, 4000);
    EXPECT_TRUE(MergeScannedFolder(nullptr, nullptr, panoramas, slot, nullptr));
    EXPECT_EQ(slot->lastTimeMs, 0);
    EXPECT_FALSE(slot->bytes);

    QZRefPtr<AssetList> photos = Keep(QZMakeRef<AssetList>(m_file.Get()));
    for (uint32_t s = 10; s < 14; ++s) photo(photos, s, 3000, 2000);
    // Each asset reads the clock twice (progress and slot): 2 s apart, so the slot takes the
    // first, skips the second, takes the third...
    EXPECT_TRUE(MergeScannedFolder(nullptr, nullptr, photos, slot, nullptr));
    ASSERT_TRUE(slot->bytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot->bytes->Data()), size_t(slot->bytes->Size())),
              "jpeg bytes 12");
    EXPECT_EQ(slot->width, 3000);
    EXPECT_EQ(slot->height, 2000);
}

// The job over a File source: its stored list is assets.db, the photos are never opened for
// assets it already knows (the files do not even exist).
class ScanMergeJobTest : public ScanMergeTest {
protected:
    // The program's tick runs the posted calls; so does the tests'.
    void SetUp() override {
        ScanMergeTest::SetUp();
        m_tick = QZMakeDelegate(&QZRunPostedCallsOnTick);
        QZTickEvent += m_tick;
    }
    void TearDown() override {
        QZTickEvent -= m_tick;
        ScanMergeTest::TearDown();
    }
    QZRefPtr<AssetList> FileList(uint32_t n) {
        QZRefPtr<AssetList> list = Keep(QZMakeRef<AssetList>(m_file.Get()));
        for (uint32_t i = 0; i < n; ++i) {
            std::string path = m_dir.Join("photos/p" + std::to_string(i) + ".jpg");
            list->AddAsset(QZRefPtr<Asset>(new FileAsset(list, kAssetMediaPhoto, kAssetFormatJpeg, TestWide(path),
                                                          int64_t(1000 + i), QZDateTime::FromParts(2024, 5, 1, 12, 0, int(i % 60), QZDateTime::kUtc))));
        }
        return list;
    }
    // Runs the job to its report; whether the report came.
    bool RunJob(ScanMergeJob* job, AssetList* received) {
        QZRefPtr<ReportSink> sink = WatchJob(job);
        EXPECT_TRUE(job->Start(received));
        bool done = KelvoPumpUntil([&] { return sink->reported; });
        EXPECT_TRUE(job->IsDone());
        return done;
    }

    QZRefPtr<QZDelegate> m_tick;
};

TEST_F(ScanMergeJobTest, AStoredListWithTheSameKeysIsNeitherReadNorSaved) {
    QZRefPtr<AssetList> stored = FileList(5);
    for (int32_t i = 0; i < 5; ++i) stored->GetAssets()[i]->Prepare(nullptr, 7);  // marks them unreadable
    ASSERT_TRUE(stored->Save());
    std::string before = ReadPayload(m_file);

    QZRefPtr<ScanMergeJob> job(new ScanMergeJob(nullptr, nullptr));
    QZRefPtr<AssetList> received = FileList(5);
    ASSERT_TRUE(RunJob(job, received));
    EXPECT_FALSE(job->GetResult());
    EXPECT_EQ(ReadPayload(m_file), before);
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(received->GetAssets()[i]->GetDateAdded(), 7u);
    job->Close();
}

TEST_F(ScanMergeJobTest, OneNewFileIsTheOnlyOneReadAndTheListIsSaved) {
    QZRefPtr<AssetList> stored = FileList(3);
    ASSERT_TRUE(stored->Save());
    QZRefPtr<AssetList> received = FileList(4);
    QZRefPtr<IndexingProgress> progress(new IndexingProgress());
    QZRefPtr<ScanMergeJob> job(new ScanMergeJob(nullptr, progress));
    ASSERT_TRUE(RunJob(job, received));
    EXPECT_TRUE(job->GetResult());
    // The missing file of the new asset fails its read; the known ones were not read at all.
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(received->GetAssets()[i]->GetState() & kAssetStateScanFailed, 0u);
    EXPECT_EQ(received->GetAssets()[3]->GetState() & kAssetStateScanFailed, kAssetStateScanFailed);
    QZRefPtr<AssetList> saved = Keep(LoadAssetList(m_file));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->GetAssetCount(), 4);
    int32_t value, index, total;
    progress->Get(&value, &index, &total);
    EXPECT_EQ(total, 1);
    EXPECT_EQ(value, 10000);
    job->Close();
}

// An asset whose read waits for the merge thread's stop request.
class WaitingAsset : public KindAsset {
public:
    using KindAsset::KindAsset;
    static inline std::atomic<bool> started{false};
    bool Scan(void* context) override {
        started = true;
        auto* thread = static_cast<QZThread*>(context);
        for (int i = 0; i < 5000 && !thread->IsStopRequested(); ++i) usleep(1000);
        return false;
    }
};

TEST_F(ScanMergeJobTest, AStoppedJobSavesAndReportsNothing) {
    QZRefPtr<AssetList> received = Keep(QZMakeRef<AssetList>(m_file.Get()));
    QZRefPtr<WaitingAsset> waiting(new WaitingAsset(received));
    waiting->m_key = TestUuid(1);
    received->AddAsset(waiting);
    WaitingAsset::started = false;
    QZRefPtr<ScanMergeJob> job(new ScanMergeJob(nullptr, nullptr));
    QZRefPtr<ReportSink> sink = WatchJob(job);
    ASSERT_TRUE(job->Start(received));
    ASSERT_TRUE(KelvoPumpUntil([&] { return WaitingAsset::started.load(); }));
    EXPECT_TRUE(job->Stop());
    KelvoPumpUntil([] { return false; }, 200);
    EXPECT_FALSE(sink->reported);
    EXPECT_FALSE(job->GetResult());
    EXPECT_FALSE(QZFileExists(m_file->GetAssetsPath()));
    job->Close();
}

}  // namespace
