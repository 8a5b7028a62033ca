// The Network source's link thread against another server played on a loopback port: the
// connect step is the test's (a plain TCP connection, no DNS-SD), everything after it is the
// thread's own: the switch to RPC, the photo service, the published status, the pause and the
// next attempt.
#include "server/peers/network_link.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "library/sources/source_list.h"
#include "library/tests/fake_photo_service.h"
#include "library/tests/test_environment.h"
#include "server/peers/connect_worker.h"
#include "server/peers/link_client.h"
#include "server/peers/peer_connection.h"

namespace {

using namespace std::chrono_literals;

// The other server: accepts on a loopback port and serves each connection over RPC, with the
// photo service or (withService false) without any class.
class FakeServer {
public:
    explicit FakeServer(bool withService) : m_withService(withService) {
        m_listener = ListenLoopback(AF_INET, 0, 8);
        port = BoundPort(m_listener);
        m_thread = std::thread([this] { Accept(); });
    }
    ~FakeServer() {
        m_stopping = true;
        m_thread.join();
        QZCloseSocket(m_listener);
        DropAll();
    }
    // Every connection ends as when the server goes away.
    void DropAll() {
        std::vector<std::unique_ptr<RpcEndpoint>> ending;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            ending.swap(m_endpoints);
        }
        ending.clear();
    }

    FakePeer peer;  // its script is the service's
    uint16_t port = 0;
    std::atomic<int> accepted{0};

private:
    void Accept() {
        while (!m_stopping) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            QZSocket s = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (s == kQZNoSocket) continue;
            auto endpoint = std::make_unique<RpcEndpoint>(s);
            bool ok = endpoint->Open() &&
                      (!m_withService || endpoint->GetConnection()->RegisterClassFactory(
                                             new FakePhotoServiceFactory(peer.script.Get()))) &&
                      endpoint->Start();
            EXPECT_TRUE(ok);
            ++accepted;
            std::lock_guard<std::mutex> hold(m_lock);
            m_endpoints.push_back(std::move(endpoint));
        }
    }

    bool m_withService;
    QZSocket m_listener = kQZNoSocket;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::unique_ptr<RpcEndpoint>> m_endpoints;
};

// A link thread whose connect step opens a plain connection to the port (none: it fails as an
// unreachable server does), noting when each attempt began.
class ScriptedLinkThread : public NetworkLinkThread {
public:
    ScriptedLinkThread(NetworkLinkService* service, NetworkSource* source, uint16_t port)
        : NetworkLinkThread(service, source, source->GetRemoteServerId()), m_service(service), m_port(port) {}

    std::vector<int64_t> Attempts() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_attempts;
    }

protected:
    uint32_t Connect() override {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_attempts.push_back(QZMonotonicNowMs());
        }
        if (!m_port || !m_service->EnsurePeerLink()) return kConnectTcpFailed;
        QZRefPtr<QZPeerConnection> connection(new QZPeerConnection(m_service->GetLinkClient().Get()));
        if (!connection->Connect(LoopbackAddress(AF_INET, m_port), nullptr, nullptr, 2000)) return kConnectTcpFailed;
        SetConnection(connection.Get());
        return kConnectOk;
    }

private:
    QZRefPtr<NetworkLinkService> m_service;
    uint16_t m_port;
    std::mutex m_lock;
    std::vector<int64_t> m_attempts;
};

// Counts the source's link events and those that published a link.
class LinkEvents {
public:
    void OnLink(void* sender, void*) {
        ++events;
        if (static_cast<NetworkSource*>(sender)->HasLink()) ++published;
    }
    std::atomic<int> events{0};
    std::atomic<int> published{0};
};

class NetworkLinkTest : public testing::Test {
protected:
    void SetUp() override {
        m_env = MakeTestEnvironment(m_dir.Join("data"));
        ASSERT_TRUE(m_env);
        m_sources = QZMakeRef<SourceList>(m_env.Get());
        m_source = new NetworkSource(m_sources.Get(), QZUuid::NewRandomVersion4());
        ASSERT_TRUE(m_sources->Add(m_source));
        m_source->LinkEvent() += QZMakeDelegate<&LinkEvents::OnLink>(&m_events);
        m_service = new NetworkLinkService(m_env.Get());
    }
    void TearDown() override {
        if (m_thread) m_thread->Stop();
        m_thread.Reset();
        m_service->Close();
        m_source->LinkEvent().Clear();
        m_sources->Close();
    }
    void StartLink(uint16_t port, uint32_t retryMs) {
        m_thread = new ScriptedLinkThread(m_service.Get(), m_source.Get(), port);
        if (retryMs) m_thread->SetRetryDelay(retryMs);
        ASSERT_TRUE(m_thread->Start());
    }
    // How long a stop of the link thread took.
    int64_t TimedStop() {
        int64_t asked = QZMonotonicNowMs();
        EXPECT_TRUE(m_thread->Stop());
        return QZMonotonicNowMs() - asked;
    }

    KelvoTempDir m_dir;
    QZRefPtr<AppEnvironment> m_env;
    QZRefPtr<SourceList> m_sources;
    QZRefPtr<NetworkSource> m_source;
    QZRefPtr<NetworkLinkService> m_service;
    QZRefPtr<ScriptedLinkThread> m_thread;
    LinkEvents m_events;
};

TEST_F(NetworkLinkTest, ALinkPublishesTheServiceAndComesBackAfterTheConnectionDrops) {
    FakeServer server(true);
    StartLink(server.port, 300);
    ASSERT_TRUE(WaitFor([&] { return m_source->HasLink(); }, 10s));
    EXPECT_EQ("127.0.0.1", TestUtf8(m_source->GetRemoteAddress()));
    QZRefPtr<PhotoServiceProxy> proxy = m_source->GetProxy();
    ASSERT_TRUE(proxy);
    EXPECT_EQ(8123u, proxy->GetVideoPort());
    EXPECT_EQ(1, server.peer.script->hellos.load());
    proxy.Reset();
    // Once linked the thread sleeps: no further attempt while the connection holds.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(1u, m_thread->Attempts().size());

    // The other server goes away: the status clears, and after the pause the thread connects
    // again.
    server.DropAll();
    ASSERT_TRUE(WaitFor([&] { return !m_source->HasLink(); }, 10s));
    ASSERT_TRUE(WaitFor([&] { return m_source->HasLink(); }, 10s));
    std::vector<int64_t> attempts = m_thread->Attempts();
    ASSERT_EQ(2u, attempts.size());
    EXPECT_GE(attempts[1] - attempts[0], 300);
    EXPECT_EQ(2, server.peer.script->hellos.load());
    EXPECT_EQ(2, m_events.published.load());

    EXPECT_LT(TimedStop(), 1000);
    EXPECT_FALSE(m_source->HasLink());
}

TEST_F(NetworkLinkTest, AServiceThatDoesNotOpenIsTriedAgainAfterThePause) {
    FakeServer server(false);
    StartLink(server.port, 200);
    ASSERT_TRUE(WaitFor([&] { return m_thread->Attempts().size() >= 3; }, 10s));
    std::vector<int64_t> attempts = m_thread->Attempts();
    for (size_t i = 1; i < attempts.size(); ++i) EXPECT_GE(attempts[i] - attempts[i - 1], 200);
    EXPECT_TRUE(WaitFor([&] { return server.accepted.load() >= 3; }, 5s));
    EXPECT_FALSE(m_source->HasLink());
    EXPECT_EQ(0, m_events.published.load());
    EXPECT_LT(TimedStop(), 1000);
}

TEST_F(NetworkLinkTest, AStopEndsThePauseAndTheLinkedSleepAtOnce) {
    // With the real pause: an unreachable server, then a linked one.
    StartLink(0, 0);
    ASSERT_TRUE(WaitFor([&] { return m_thread->Attempts().size() == 1; }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(TimedStop(), 1000);
    EXPECT_EQ(1u, m_thread->Attempts().size());

    FakeServer server(true);
    StartLink(server.port, 0);
    ASSERT_TRUE(WaitFor([&] { return m_source->HasLink(); }, 10s));
    const int before = m_events.events.load();
    EXPECT_LT(TimedStop(), 1000);
    EXPECT_FALSE(m_source->HasLink());
    EXPECT_GT(m_events.events.load(), before);
}

TEST_F(NetworkLinkTest, ThePeerLinkIsMadeOnceWithAnOldServerFileMovedFirst) {
    const QZString name(u"known_servers.cfg");
    QZString old = QZCombinePath(m_env->GetDrivesFolder(), name);
    QZString moved = QZCombinePath(m_env->GetLibraryFolder(), name);
    ASSERT_TRUE(QZCreateDirectories(m_env->GetDrivesFolder()));
    ASSERT_TRUE(QZWriteFile(old, "old", 3));

    ASSERT_TRUE(m_service->EnsurePeerLink());
    QZRefPtr<QZLinkClient> client = m_service->GetLinkClient();
    ASSERT_TRUE(client);
    EXPECT_FALSE(QZFileExists(old));
    EXPECT_TRUE(QZFileExists(moved));
    EXPECT_TRUE(m_service->EnsurePeerLink());
    EXPECT_EQ(client.Get(), m_service->GetLinkClient().Get());

    // A file already at the new place is not replaced: both stay.
    QZRefPtr<NetworkLinkService> second(new NetworkLinkService(m_env.Get()));
    ASSERT_TRUE(QZWriteFile(old, "older", 5));
    ASSERT_TRUE(second->EnsurePeerLink());
    EXPECT_TRUE(QZFileExists(old));
    EXPECT_TRUE(QZFileExists(moved));
    second->Close();
    EXPECT_FALSE(second->GetLinkClient());

    QZRefPtr<NetworkLinkService> none(new NetworkLinkService(nullptr));
    EXPECT_FALSE(none->EnsurePeerLink());
}

}  // namespace
