/*
 * Tests the MDB and local source handlers inside a full PhotoLibrary. The fixture writes an MDB
 * list of ten phone photos, seven of them with previews in the "mobile" store. Each test opens a
 * library on a source list of its own and pumps QZTaskQueue until the handler's watcher has ended
 * and nothing is pending. Every update refreshes the library and is counted in m_updates. The
 * cases cover what gets indexed and rendered, the list hand-over when started with true, a stop
 * before any hand-over, and which source types each handler accepts.
 */
#include "library/indexing/store_handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "foundation/task_queue.h"
#include "imaging/jpeg_codec.h"
#include "library/photo_library.h"
#include "library/render_request.h"
#include "library/tests/store_source_fixture.h"

namespace {

// The phone's 10 photos, of which these have previews in the "mobile" store.
const std::vector<uint32_t> kStored = {0, 1, 2, 4, 6, 7, 9};

class StoreHandlersTest : public StoreSourceFixture {
protected:
    void SetUp() override {
        StoreSourceFixture::SetUp();
        // Drains calls posted during the base setup before the data files are written.
        QZTaskQueue::RunPending();
        WriteMdbList(10);
        WriteMobileRecords(kStored);
    }
    void TearDown() override {
        // Tests that never call OpenLibrary leave m_library empty.
        if (m_library) {
            m_library->Stop();
            m_library->Close();
        }
        // Runs whatever Stop and Close posted before the base teardown.
        QZTaskQueue::RunPending();
        StoreSourceFixture::TearDown();
    }

    // A library on a source list of its own holding the MDB source (the same folder as the
    // fixture's), answering its updates by refreshing.
    void OpenLibrary() {
        QZRefPtr<SourceList> sources = QZMakeRef<SourceList>(m_env.Get());
        ASSERT_TRUE(sources->Add(QZRefPtr<PhotoSource>(new MdbSource(sources))));
        m_library = new PhotoLibrary(m_env);
        // The first update and every later one go to the same counter.
        m_library->FirstUpdateEvent() += QZMakeWeakDelegate<&StoreHandlersTest::OnUpdate>(this);
        m_library->UpdateEvent() += QZMakeWeakDelegate<&StoreHandlersTest::OnUpdate>(this);
        ASSERT_TRUE(m_library->Open(sources));
        // The cast holds because the MDB source type's handler is an MdbSourceHandler; the null
        // check catches a missing one.
        m_handler = static_cast<MdbSourceHandler*>(m_library->FindHandlerByType(kSourceTypeMdb, true));
        ASSERT_TRUE(m_handler);
    }
    void OnUpdate(void*, void*) {
        ++m_updates;
        m_library->Refresh(false);
    }
    // Runs the posted calls (the application's tick) until the watcher is gone and nothing is
    // pending.
    void RunUntilSettled() {
        // At most 1000 rounds of 5 ms, about five seconds.
        for (int i = 0; i < 1000; ++i) {
            QZTaskQueue::RunPending();
            // Both conditions are needed: a finished watcher may still have posted calls waiting.
            if (!m_handler->GetWatcher() && QZTaskQueue::GetPendingCount() == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FAIL() << "the watcher did not finish";
    }
    int32_t Progress() {
        int32_t value = 0;
        // A finished reading maps to kIndexingFinished; otherwise the value read is returned.
        return m_handler->GetProgress()->Read(&value) == IndexingProgress::kFinished ? kIndexingFinished : value;
    }

    QZRefPtr<PhotoLibrary> m_library;
    MdbSourceHandler* m_handler = nullptr;
    int m_updates = 0;
};

TEST_F(StoreHandlersTest, TheLibraryIndexesThePhonesPhotosThatHavePreviews) {
    OpenLibrary();
    m_library->Start(false);
    RunUntilSettled();
    // One indexing pass must bring exactly one update.
    EXPECT_EQ(m_updates, 1);
    EXPECT_EQ(Progress(), kIndexingFinished);

    QZRefPtr<Asset> first;
    {
        PhotoLibraryIndexLock hold(m_library);
        AssetList* list = m_handler->GetCurrentList();
        ASSERT_TRUE(list);
        // Only the seven records in kStored make it into the list, in that order.
        ASSERT_EQ(list->GetAssetCount(), int32_t(kStored.size()));
        std::set<uint32_t> inIndex;
        for (size_t i = 0; i < kStored.size(); ++i) {
            Asset* a = list->GetAssets()[int32_t(i)];
            EXPECT_EQ(static_cast<MdbAsset*>(a)->GetMdbId(), TestUuid(500 + kStored[i]));
            EXPECT_TRUE(m_library->GetIndex().Find(a->GetId()));
        }
        const QZArray<Asset*>* merged = m_library->GetMergedAssets();
        ASSERT_TRUE(merged);
        ASSERT_EQ(merged->Count(), int32_t(kStored.size()));
        int screenshots = 0;
        for (int32_t i = 0; i < merged->Count(); ++i) screenshots += (*merged)[i]->IsScreenshot() ? 1 : 0;
        EXPECT_EQ(screenshots, 3);  // 0, 6 and 9 are PNGs of a phone screen's size
        // Kept so the rendering below can run after the index lock is released.
        first = list->GetAssets()[0];
    }

    // A preview rendered from the "mobile" record, and the record itself for quality 0.
    QZRefPtr<RenderRequest> request(new RenderRequest());
    request->wantPicture = true;
    request->width = 200;
    request->height = 150;
    request->quality = 80;
    // The 400 x 300 record is scaled to the requested 200 x 150.
    ASSERT_TRUE(first->RenderPreview(request));
    QZRefPtr<QZPicture> picture =
        QZDecodeJpegFromMemory(request->pictureBytes.GetData(), request->pictureBytes.GetSize());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->Width(), 200);
    EXPECT_EQ(picture->Height(), 150);

    QZRefPtr<RenderRequest> whole(new RenderRequest());
    whole->wantPicture = true;
    ASSERT_TRUE(first->RenderPreview(whole));
    EXPECT_EQ(KelvoBytes(whole->pictureBytes), KelvoBytes(MakeJpeg(400, 300, 0)));
}

TEST_F(StoreHandlersTest, AListLoadedAtOpenStaysAndTheWatchersListIsLetGo) {
    OpenLibrary();
    // Started with true, the list stored in assets.db is taken at open.
    m_library->Start(true);
    int events = 0;
    struct Counter {
        int* n;
        void On(void*, void*) { ++*n; }
    } counter{&events};
    // The counter lives on the stack until the end of the test, past RunUntilSettled.
    m_handler->ListEvent() += QZMakeWeakDelegate<&Counter::On>(&counter);
    RunUntilSettled();
    EXPECT_EQ(events, 1);
    EXPECT_EQ(m_updates, 1);  // the first update still comes
    EXPECT_EQ(Progress(), kIndexingFinished);
    PhotoLibraryIndexLock hold(m_library);
    EXPECT_FALSE(m_handler->GetPendingList());
    ASSERT_TRUE(m_handler->GetCurrentList());
    // All ten assets of assets.db stay, not just the seven with previews.
    EXPECT_EQ(m_handler->GetCurrentList()->GetAssetCount(), 10);
}

TEST_F(StoreHandlersTest, AStoppedWatcherHandsNothingOver) {
    OpenLibrary();
    // Stopping at once must leave the watcher gone and progress finished before any hand-over.
    m_library->Start(false);
    m_library->Stop();
    EXPECT_FALSE(m_handler->GetWatcher());
    EXPECT_EQ(Progress(), kIndexingFinished);
    // About 100 ms of posted calls, so a late hand-over would have had time to show.
    for (int i = 0; i < 20; ++i) {
        QZTaskQueue::RunPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(m_handler->HasList());
    EXPECT_EQ(Progress(), kIndexingFinished);
    EXPECT_EQ(m_updates, 0);
}

TEST_F(StoreHandlersTest, EachHandlerTakesOnlyItsOwnSourceType) {
    QZRefPtr<NetworkSource> network(new NetworkSource(m_sources, TestUuid(3000)));
    struct Case {
        PhotoSource* source;
        bool mdb, local;
    };
    // The File source, a network source and null must be refused by both handlers.
    const Case cases[] = {{m_mdb, true, false}, {m_local, false, true}, {m_file, false, false},
                          {network, false, false}, {nullptr, false, false}};
    for (const Case& c : cases) {
        // New handlers for each case, so one Init's result cannot carry into the next.
        QZRefPtr<MdbSourceHandler> mdb(new MdbSourceHandler(nullptr));
        QZRefPtr<LocalSourceHandler> local(new LocalSourceHandler(nullptr));
        EXPECT_EQ(mdb->Init(c.source), c.mdb);
        EXPECT_EQ(local->Init(c.source), c.local);
        mdb->Close();
        local->Close();
    }
    network->Detach();
}

}  // namespace
