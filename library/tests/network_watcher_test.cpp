/*
 * Tests NetworkSourceWatcher, the job that waits for the network source's link and asks the fake
 * peer for its list. It asks again while the peer reports indexing, then hands the list over.
 * Completions counts FinishedEvent calls; these arrive on the watcher's own thread after
 * SetNotifyOnMainThread(false), which is why the counter is atomic. Each test starts a job and
 * waits on its state, result or completion count. TakenCount takes the finished list and passes it
 * to Keep.
 */
#include "library/indexing/network_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "foundation/clock.h"
#include "foundation/testing/wait_for.h"
#include "library/assets/network_assets.h"
#include "library/tests/asset_list_fixture.h"
#include "library/tests/fake_photo_service.h"

namespace {

using namespace std::chrono_literals;

// Counts the watcher's completion calls, which arrive on its own thread here.
class Completions {
public:
    void Subscribe(SourceWatcher* watcher) {
        watcher->SetNotifyOnMainThread(false);
        watcher->FinishedEvent() += QZMakeDelegate<&Completions::OnFinished>(this);
    }
    // Runs on the watcher's thread, so the atomic counter is what makes the test thread see the
    // increments.
    void OnFinished(void*, void*) { ++count; }
    std::atomic<int> count{0};
};

class NetworkWatcherTest : public AssetListFixture {
protected:
    void SetUp() override {
        AssetListFixture::SetUp();
        m_network = new NetworkSource(m_sources, TestUuid(3000));
        ASSERT_TRUE(m_sources->Add(m_network));
        std::string list = RemoteListBlob(3);
        m_peer.script->SetList(list.data(), int32_t(list.size()));
        m_watcher = new NetworkSourceWatcher(m_network.Get());
        // Subscribes before any job starts, so no completion can be missed.
        m_completions.Subscribe(m_watcher.Get());
    }
    void TearDown() override {
        // Closes the watcher before unlinking and closing the peer.
        m_watcher->Close();
        m_network->SetLinkState(nullptr, QZString());
        m_peer.Close();
        AssetListFixture::TearDown();
    }
    void LinkUp() {
        QZRefPtr<PhotoServiceProxy> proxy = m_peer.Connect();
        ASSERT_TRUE(proxy);
        m_network->SetLinkState(proxy.Get(), QZString(u"127.0.0.1"));
    }
    int32_t TakenCount() {
        QZRefPtr<AssetList> list = m_watcher->TakeList();
        // Gives -1 when no list is ready, otherwise the list's asset count.
        int32_t n = list ? list->GetAssetCount() : -1;
        if (list) Keep(list);
        return n;
    }

    FakePeer m_peer;
    QZRefPtr<NetworkSource> m_network;
    QZRefPtr<NetworkSourceWatcher> m_watcher;
    Completions m_completions;
};

TEST_F(NetworkWatcherTest, ALinkedServerGivesItsListAtOnce) {
    LinkUp();
    ASSERT_TRUE(m_watcher->Start());
    EXPECT_FALSE(m_watcher->Start());  // one job at a time
    ASSERT_TRUE(WaitFor([&] { return m_watcher->IsDone(); }, 10s));
    EXPECT_EQ(kNetworkWatchFinished, m_watcher->GetState());
    // A result of 0 marks a job that ended with its list.
    EXPECT_EQ(0u, m_watcher->GetResult());
    ASSERT_TRUE(WaitFor([&] { return m_completions.count.load() == 1; }, 5s));
    EXPECT_EQ(1, m_peer.script->lists.load());
    EXPECT_EQ(3, TakenCount());
}

TEST_F(NetworkWatcherTest, AnIndexingServerIsAskedAgainEverySecond) {
    m_peer.script->indexingAnswers = 2;
    LinkUp();
    int64_t started = QZMonotonicNowMs();
    ASSERT_TRUE(m_watcher->Start());
    ASSERT_TRUE(WaitFor([&] { return m_watcher->GetState() == kNetworkWatchRemoteIndexing; }, 5s));
    EXPECT_FALSE(m_watcher->IsDone());
    ASSERT_TRUE(WaitFor([&] { return m_watcher->IsDone(); }, 10s));
    int64_t took = QZMonotonicNowMs() - started;
    // Two indexing answers and then the list make three requests about a second apart, so the job
    // takes at least 1900 ms and less than 6000.
    EXPECT_EQ(3, m_peer.script->lists.load());
    EXPECT_GE(took, 1900);
    EXPECT_LT(took, 6000);
    ASSERT_TRUE(WaitFor([&] { return m_completions.count.load() == 1; }, 5s));
    EXPECT_EQ(3, TakenCount());
}

TEST_F(NetworkWatcherTest, AStopEndsTheJobWithoutACompletion) {
    // Waiting for a link that never comes, and waiting between asks of an indexing server.
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked);
        m_peer.script->indexingAnswers = 1000;
        if (linked) LinkUp();
        ASSERT_TRUE(m_watcher->Start());
        // Without a link the job waits for one; with a link it waits between asks of the indexing
        // peer.
        int32_t waiting = linked ? kNetworkWatchRemoteIndexing : kNetworkWatchWaitingForLink;
        ASSERT_TRUE(WaitFor([&] { return m_watcher->GetState() == waiting; }, 5s));
        int64_t asked = QZMonotonicNowMs();
        // From either wait, Stop returns within a second, leaves the state Finished with a nonzero
        // result, and fires no completion.
        EXPECT_TRUE(m_watcher->Stop());
        EXPECT_LT(QZMonotonicNowMs() - asked, 1000);
        EXPECT_TRUE(m_watcher->IsDone());
        EXPECT_EQ(kNetworkWatchFinished, m_watcher->GetState());
        EXPECT_NE(0u, m_watcher->GetResult());
        EXPECT_EQ(0, m_completions.count.load());
    }
}

TEST_F(NetworkWatcherTest, AFailedListRequestEndsTheJob) {
    // A bad reply ends the job after a single request. Its code becomes the result, and a
    // completion still fires.
    m_peer.script->listError = kPeerBadReply;
    LinkUp();
    ASSERT_TRUE(m_watcher->Start());
    ASSERT_TRUE(WaitFor([&] { return m_completions.count.load() == 1; }, 10s));
    EXPECT_TRUE(m_watcher->IsDone());
    EXPECT_EQ(kPeerBadReply, m_watcher->GetResult());
    EXPECT_EQ(1, m_peer.script->lists.load());
}

}  // namespace
