/*
 * Runs a source watcher over the preview stores and checks the asset list it hands back once it
 * finishes. Each test prepares stored lists and preview records through the fixture and opens the
 * preview stores. StartWatcher then starts the watcher, waits until it is done and stops it, and
 * TakeList gives the assets that survived. TearDown closes any watcher before draining the task
 * queue, so pending work runs before the fixture's own teardown.
 */
#include "library/indexing/mdb_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/task_queue.h"
#include "library/indexing/create_source_watcher.h"
#include "library/tests/store_source_fixture.h"

namespace {

class MdbWatcherTest : public StoreSourceFixture {
protected:
    void SetUp() override {
        StoreSourceFixture::SetUp();
        // Drains work queued while the fixture was set up, so each test starts with an empty
        // queue.
        QZTaskQueue::RunPending();
    }
    void TearDown() override {
        if (m_watcher) m_watcher->Close();
        QZTaskQueue::RunPending();
        StoreSourceFixture::TearDown();
    }

    // A watcher of the source that tells on its own thread and counts its reports.
    void StartWatcher(PhotoSource* source) {
        m_watcher = CreateSourceWatcher(source);
        ASSERT_TRUE(m_watcher);
        // With this off, the finished report fires on the watcher's own thread, which is why
        // m_reports is an atomic.
        m_watcher->SetNotifyOnMainThread(false);
        m_watcher->FinishedEvent() += QZMakeWeakDelegate<&MdbWatcherTest::OnDone>(this);
        ASSERT_TRUE(m_watcher->Start());
        // Polls at most 1000 times at 5 ms, about five seconds, before the IsDone assertion gives
        // up.
        for (int i = 0; i < 1000 && !m_watcher->IsDone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(m_watcher->IsDone());
        ASSERT_TRUE(m_watcher->Stop());  // the thread ends right after its report
    }
    void OnDone(void*, void*) { ++m_reports; }

    QZRefPtr<SourceWatcher> m_watcher;
    std::atomic<int> m_reports{0};
};

TEST_F(MdbWatcherTest, KeepsTheStoredAssetsWhosePreviewsAreInTheStoreInTheirOrder) {
    WriteMdbList(10);
    const std::vector<uint32_t> stored = {0, 1, 2, 4, 6, 7, 9};
    // Seven of the ten listed assets get a preview record, so the list should keep exactly these,
    // in list order, with ids TestUuid(500 + index).
    WriteMobileRecords(stored);
    ASSERT_TRUE(m_sources->OpenPreviewStores());
    StartWatcher(m_mdb);
    EXPECT_EQ(m_reports.load(), 1);
    QZRefPtr<AssetList> list = Keep(m_watcher->TakeList());
    ASSERT_TRUE(list);
    // The list can be taken only once; a second call gives null.
    EXPECT_FALSE(m_watcher->TakeList());
    ASSERT_EQ(list->GetAssetCount(), int32_t(stored.size()));
    for (size_t i = 0; i < stored.size(); ++i) {
        auto* a = dynamic_cast<MdbAsset*>(list->GetAssets()[int32_t(i)].Get());
        ASSERT_TRUE(a);
        EXPECT_EQ(a->GetMdbId(), TestUuid(500 + stored[i]));
        EXPECT_EQ(a->GetList(), list.Get());
    }
}

TEST_F(MdbWatcherTest, WithoutAStoredListOrAStoreTheListIsEmpty) {
    struct Case {
        bool writeList;
        bool openStores;
    };
    // One run without a stored list and one without open stores; each should still give a list,
    // only an empty one.
    for (Case c : {Case{false, true}, Case{true, false}}) {
        if (c.writeList) {
            WriteMdbList(3);
            WriteMobileRecords({0, 1, 2});
        }
        if (c.openStores) { ASSERT_TRUE(m_sources->OpenPreviewStores()); }
        StartWatcher(m_mdb);
        QZRefPtr<AssetList> list = Keep(m_watcher->TakeList());
        ASSERT_TRUE(list);
        EXPECT_EQ(list->GetAssetCount(), 0);
        // Closing the watcher and the stores here lets the second case start from nothing.
        m_watcher->Close();
        m_sources->ClosePreviewStores();
    }
    // One finished report for each of the two runs.
    EXPECT_EQ(m_reports.load(), 2);
}

TEST_F(MdbWatcherTest, TheLocalSourceIsWatchedOverItsOwnStore) {
    QZRefPtr<AssetList> list = Keep(QZMakeRef<AssetList>(m_local.Get()));
    QZRefPtr<LocalAsset> kept(new LocalAsset(list)), dropped(new LocalAsset(list));
    list->AddAsset(kept);
    list->AddAsset(dropped);
    ASSERT_TRUE(list->Save());
    // Only the kept asset gets a preview record, so the watcher's list should hold it alone.
    PutRecord(m_local, u"local", kept->GetLocalId(), MakeJpeg(8, 8, 1));
    ASSERT_TRUE(m_sources->OpenPreviewStores());
    StartWatcher(m_local);
    QZRefPtr<AssetList> fresh = Keep(m_watcher->TakeList());
    ASSERT_EQ(fresh->GetAssetCount(), 1);
    EXPECT_EQ(static_cast<LocalAsset*>(fresh->GetAssets()[0].Get())->GetLocalId(), kept->GetLocalId());
}

TEST_F(MdbWatcherTest, AWatcherNobodyListensToPostsNothing) {
    WriteMdbList(2);
    ASSERT_TRUE(m_sources->OpenPreviewStores());
    m_watcher = CreateSourceWatcher(m_mdb);
    ASSERT_TRUE(m_watcher->Start());
    for (int i = 0; i < 1000 && !m_watcher->IsDone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(m_watcher->IsDone());
    ASSERT_TRUE(m_watcher->Stop());
    // Without a handler and without SetNotifyOnMainThread(false), the watcher should leave nothing
    // on the task queue.
    EXPECT_EQ(QZTaskQueue::GetPendingCount(), 0);
    EXPECT_FALSE(m_watcher->IsRunning());
}

}  // namespace
