/*
 * Tests the NetworkSourceHandler inside a running PhotoLibrary. It checks which sources the
 * handler accepts, how the fake peer's list enters and leaves the merged assets as the link goes
 * up and down, and that failed list requests leave the library as it was. OpenLibrary builds a
 * library whose only source is a NetworkSource and routes its update events to OnUpdate, which
 * counts them and refreshes. Work arrives through the task queue, so the tests pump it with
 * TickUntil or Settle. They then read the merged list under the index lock, or read the handler's
 * progress.
 */
#include "library/indexing/network_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/task_queue.h"
#include "library/indexing/indexing_progress.h"
#include "library/photo_library.h"
#include "library/tests/asset_list_fixture.h"
#include "library/tests/fake_photo_service.h"

namespace {

class NetworkHandlerTest : public AssetListFixture {
protected:
    void SetUp() override {
        AssetListFixture::SetUp();
        // Drains tasks left over from the base fixture before the peer is given a four-record
        // list.
        QZTaskQueue::RunPending();
        std::string list = RemoteListBlob(4);
        m_peer.script->SetList(list.data(), int32_t(list.size()));
    }
    // Stops and closes the library before unlinking and closing the peer, then drains posted tasks
    // before the base teardown.
    void TearDown() override {
        if (m_library) {
            m_library->Stop();
            m_library->Close();
        }
        if (m_network) m_network->SetLinkState(nullptr, QZString());
        m_peer.Close();
        QZTaskQueue::RunPending();
        AssetListFixture::TearDown();
    }

    // A library whose only source is a Network source, answering its updates by refreshing.
    void OpenLibrary() {
        QZRefPtr<SourceList> sources = QZMakeRef<SourceList>(m_env.Get());
        m_network = new NetworkSource(sources, TestUuid(3000));
        ASSERT_TRUE(sources->Add(m_network));
        m_library = new PhotoLibrary(m_env);
        // Both the first update and the later ones go to OnUpdate, so m_updates counts every
        // update.
        m_library->FirstUpdateEvent() += QZMakeWeakDelegate<&NetworkHandlerTest::OnUpdate>(this);
        m_library->UpdateEvent() += QZMakeWeakDelegate<&NetworkHandlerTest::OnUpdate>(this);
        ASSERT_TRUE(m_library->Open(sources));
        m_handler = static_cast<NetworkSourceHandler*>(m_library->FindHandlerByType(kSourceTypeNetwork, true));
        ASSERT_TRUE(m_handler);
        m_library->Start(false);
    }
    void OnUpdate(void*, void*) {
        ++m_updates;
        m_library->Refresh(false);
    }
    void LinkUp() {
        QZRefPtr<PhotoServiceProxy> proxy = m_peer.Connect();
        ASSERT_TRUE(proxy);
        m_network->SetLinkState(proxy.Get(), QZString(u"127.0.0.1"));
    }
    // Runs the posted calls (the application's tick) until the condition holds; false after 10 s.
    template <class Pred>
    static bool TickUntil(Pred pred) {
        // 2000 rounds of about 5 ms each make up the 10 s limit.
        for (int i = 0; i < 2000; ++i) {
            QZTaskQueue::RunPending();
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Ticks for a while so that anything still on its way arrives.
    static void Settle() {
        // 40 rounds of about 5 ms each, roughly 200 ms in all.
        for (int i = 0; i < 40; ++i) {
            QZTaskQueue::RunPending();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    int32_t Listed() {
        // The merged list is read under the library's index lock, and a null list counts as 0.
        PhotoLibraryIndexLock hold(m_library.Get());
        const QZArray<Asset*>* merged = m_library->GetMergedAssets();
        return merged ? merged->Count() : 0;
    }
    bool Finished() {
        int32_t value = 0;
        // Only the returned state matters; the value written through the pointer is ignored.
        return m_handler->GetProgress()->Read(&value) == IndexingProgress::kFinished;
    }

    FakePeer m_peer;
    QZRefPtr<NetworkSource> m_network;
    QZRefPtr<PhotoLibrary> m_library;
    NetworkSourceHandler* m_handler = nullptr;
    int m_updates = 0;
};

TEST_F(NetworkHandlerTest, OnlyANetworkSourceGetsANetworkHandler) {
    QZRefPtr<MdbSource> mdb(new MdbSource(m_sources));
    QZRefPtr<NetworkSource> network(new NetworkSource(m_sources, TestUuid(3001)));
    QZRefPtr<NetworkSourceHandler> handler(new NetworkSourceHandler(nullptr));
    // Init refuses both the Mdb source and the fixture's file source, and accepts only the network
    // source.
    EXPECT_FALSE(handler->Init(mdb.Get()));
    EXPECT_FALSE(handler->Init(m_file.Get()));
    handler->Close();
    QZRefPtr<NetworkSourceHandler> fitting(new NetworkSourceHandler(nullptr));
    EXPECT_TRUE(fitting->Init(network.Get()));
    fitting->Close();
}

TEST_F(NetworkHandlerTest, TheOtherServersListComesInWhenTheLinkIsUpAndLeavesWhenItGoesDown) {
    OpenLibrary();
    Settle();
    EXPECT_EQ(0, Listed());
    const int before = m_updates;

    LinkUp();
    ASSERT_TRUE(TickUntil([&] { return Listed() == 4; }));
    EXPECT_TRUE(TickUntil([&] { return Finished(); }));
    // One link-up makes exactly one list request.
    EXPECT_EQ(1, m_peer.script->lists.load());

    // The link goes down: the source's assets leave the library.
    const int linked = m_updates;
    EXPECT_GT(linked, before);
    // Dropping the link removes all four assets and posts at least one more update, while the
    // progress stays finished.
    m_network->SetLinkState(nullptr, QZString());
    ASSERT_TRUE(TickUntil([&] { return Listed() == 0; }));
    EXPECT_GT(m_updates, linked);
    EXPECT_TRUE(Finished());

    // Back up with the very same list: the assets come back although nothing changed.
    LinkUp();
    ASSERT_TRUE(TickUntil([&] { return Listed() == 4; }));
    // The same list arriving again still makes a second request and restores the assets.
    EXPECT_EQ(2, m_peer.script->lists.load());

    // A list that grew while the link was up is merged in.
    std::string grown = RemoteListBlob(6);
    m_peer.script->SetList(grown.data(), int32_t(grown.size()));
    // OnLinkUp asks for the list again over the current link, and the two added records are merged
    // in.
    ASSERT_TRUE(m_handler->OnLinkUp());
    ASSERT_TRUE(TickUntil([&] { return Listed() == 6; }));
}

TEST_F(NetworkHandlerTest, AFailedListRequestLeavesTheLibraryAsItWas) {
    OpenLibrary();
    LinkUp();
    ASSERT_TRUE(TickUntil([&] { return Listed() == 4; }));
    const int updates = m_updates;

    // A reply that breaks off after two of its five records, then a request that fails outright.
    std::string cut = RemoteListBlob(5);
    std::string whole = RemoteListBlob(2);
    // The five-record blob is cut to the length of a two-record blob, so the reply ends right
    // after its second record.
    cut.resize(whole.size());
    m_peer.script->SetList(cut.data(), int32_t(cut.size()));
    ASSERT_TRUE(m_handler->OnLinkUp());
    ASSERT_TRUE(TickUntil([&] { return m_peer.script->lists.load() == 2 && Finished(); }));
    // After that, the request itself fails with a disconnect.
    m_peer.script->listError = QZRPC_E_DISCONNECTED;
    ASSERT_TRUE(m_handler->OnLinkUp());
    ASSERT_TRUE(TickUntil([&] { return m_peer.script->lists.load() == 3 && Finished(); }));
    Settle();
    EXPECT_EQ(4, Listed());
    // Neither failure changed the four listed assets or posted an update.
    EXPECT_EQ(updates, m_updates);
}

TEST_F(NetworkHandlerTest, ALinkThatGoesDownBeforeAnyListPostsNothing) {
    OpenLibrary();
    Settle();
    const int before = m_updates;
    // The link goes down before any list arrived: no update is posted, and with no link OnLinkUp
    // returns false.
    m_network->SetLinkState(nullptr, QZString());
    Settle();
    EXPECT_EQ(before, m_updates);
    EXPECT_EQ(0, Listed());
    EXPECT_FALSE(m_handler->OnLinkUp());  // no link to list from
}

TEST_F(NetworkHandlerTest, ANewLinkUpStopsTheWatcherStillWaiting) {
    // The peer answers that it is indexing a thousand times, so the first job keeps waiting.
    m_peer.script->indexingAnswers = 1000;
    OpenLibrary();
    LinkUp();
    ASSERT_TRUE(TickUntil([&] { return m_peer.script->lists.load() >= 1; }));
    EXPECT_FALSE(Finished());
    // A second link-up replaces the job; the stop of the old one is prompt.
    ASSERT_TRUE(m_handler->OnLinkUp());
    ASSERT_TRUE(TickUntil([&] { return m_peer.script->lists.load() >= 2; }));
    m_peer.script->indexingAnswers = 0;
    ASSERT_TRUE(TickUntil([&] { return Listed() == 4; }));
}

}  // namespace
