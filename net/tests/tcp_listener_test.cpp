#include "net/tcp_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/testing/wait_for.h"
#include "net/socket_streams.h"
#include "net/testing/loopback.h"

namespace {

using namespace std::chrono_literals;


std::string Narrow(const QZString& text) { return QZStringA::FromWide(text).GetText(); }

// What the echo connections of one test report.
struct EchoLog {
    std::mutex lock;
    std::vector<uint32_t> started;  // serial numbers, in the order Handle began
    std::vector<uint32_t> stopped;  // serial numbers, in the order their stop hooks ran
    std::vector<std::string> peers;
    std::atomic<int> sawListener{0};
    std::atomic<bool> stubborn{false};
    std::atomic<bool> release{false};

    void Note(std::vector<uint32_t>& list, uint32_t serial) {
        std::lock_guard<std::mutex> hold(lock);
        list.push_back(serial);
    }
    size_t StartedCount() {
        std::lock_guard<std::mutex> hold(lock);
        return started.size();
    }
};

class EchoListener;

// Sends back whatever arrives; a stubborn one ignores its stop until released.
class EchoConnection : public QZTcpConnection {
public:
    EchoConnection(EchoLog* log, QZTcpListener* listener) : m_log(log), m_listener(listener) {}

protected:
    void Handle() override {
        if (GetListener().Get() == m_listener) ++m_log->sawListener;
        {
            std::lock_guard<std::mutex> hold(m_log->lock);
            m_log->peers.push_back(Narrow(QZFormatSocketAddress(GetPeerAddress())));
        }
        m_log->Note(m_log->started, GetSerial());
        if (m_log->stubborn) {
            while (!m_log->release) std::this_thread::sleep_for(2ms);
            return;
        }
        QZSocketInputStream input(GetSocket());
        input.fullReadMode = false;
        char buffer[4096];
        for (int32_t n; (n = input.Read(buffer, sizeof(buffer))) > 0;) {
            if (!SendAll(GetSocket(), buffer, n)) break;
        }
    }
    void OnStop() override {
        m_log->Note(m_log->stopped, GetSerial());
        QZTcpConnection::OnStop();
    }

private:
    EchoLog* m_log;
    QZTcpListener* m_listener;
};

class EchoListener : public QZTcpListener {
public:
    explicit EchoListener(EchoLog* log) : m_log(log) {}
    using QZTcpListener::SetConnectionLimit;
    using QZTcpListener::SetReadmitInterval;

    // Refuses peers from 127.0.0.refusedHost (0: none).
    bool AdmitPeer(const QZSocketAddress& peer) override {
        uint8_t host = refusedHost.load();
        if (host == 0) return true;
        QZSocketAddress refused = LoopbackAddress(AF_INET, 0);
        reinterpret_cast<sockaddr_in*>(refused.Data())->sin_addr.s_addr = htonl((INADDR_LOOPBACK & 0xFFFFFF00u) | host);
        return !QZSocketAddressSameHost(peer, refused);
    }
    std::atomic<uint8_t> refusedHost{0};

    QZTcpConnection* CreateConnection() override {
        auto* connection = new EchoConnection(m_log, this);
        if (stopTimeoutMs) connection->SetStopTimeout(stopTimeoutMs);
        return connection;
    }

    uint32_t stopTimeoutMs = 0;

private:
    EchoLog* m_log;
};

class TcpListenerTest : public ::testing::Test {
protected:
    void SetUp() override { listener = new EchoListener(&log); }
    void TearDown() override {
        log.release = true;
        listener->StopAccepting();
        listener->StopConnections();
        for (QZSocket s : clients) QZCloseSocket(s);
    }

    // Starts on a port of the system's choosing and waits until it listens; the port.
    uint16_t StartListening() {
        EXPECT_TRUE(listener->Start(0));
        EXPECT_TRUE(WaitFor([&] { return listener->GetListenState() == QZTcpListenState::kListening; }));
        return listener->GetListeningPort();
    }
    QZSocket Connect(int family, uint16_t port) {
        QZSocket s = ConnectLoopback(family, port);
        if (s != kQZNoSocket) clients.push_back(s);
        return s;
    }
    static bool Echoes(QZSocket s, const char* text) {
        int32_t n = static_cast<int32_t>(std::strlen(text));
        char back[256] = {};
        return SendAll(s, text, n) && ReceiveAll(s, back, n) == n && std::memcmp(back, text, n) == 0;
    }
    // True when the server closed the client's connection (end of stream or reset).
    static bool ClosedByServer(QZSocket s) {
        if (QZSocketWaitReadable(s, 5000) != 1) return false;
        char c;
        return QZSocketReceive(s, &c, 1, 0) <= 0;
    }
    int32_t LiveCount() { return listener->GetPool() ? listener->GetPool()->GetLiveCount() : -1; }

    EchoLog log;
    QZRefPtr<EchoListener> listener;
    std::vector<QZSocket> clients;
};

TEST_F(TcpListenerTest, OneSocketServesIPv4AndIPv6PeersNumberedFromOne) {
    uint16_t port = StartListening();
    ASSERT_NE(port, 0);
    EXPECT_EQ(listener->GetListenState(), QZTcpListenState::kListening);

    QZSocket v4 = Connect(AF_INET, port);
    ASSERT_NE(v4, kQZNoSocket);
    ASSERT_TRUE(Echoes(v4, "over IPv4"));
    QZSocket v6 = Connect(AF_INET6, port);
    ASSERT_NE(v6, kQZNoSocket);
    ASSERT_TRUE(Echoes(v6, "over IPv6"));

    EXPECT_EQ(log.started, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(log.sawListener.load(), 2);
    // An IPv4 peer of the dual-stack socket shows as a mapped address.
    EXPECT_EQ(log.peers, (std::vector<std::string>{"0000:0000:0000:0000:0000:FFFF:7F00:0001",
                                                   "0000:0000:0000:0000:0000:0000:0000:0001"}));
    QZRefPtr<QZTcpConnectionPool> pool = listener->GetPool();
    EXPECT_EQ(pool->GetLiveCount(), 2);
    // The accept thread enters a connection in the pool just after starting it.
    ASSERT_TRUE(WaitFor([&] { return pool->Find(2) != nullptr; }));
    EXPECT_EQ(pool->Find(2)->GetSerial(), 2u);
    EXPECT_FALSE(pool->Find(3));

    // A client that leaves takes its connection out of the pool.
    QZCloseSocket(v4);
    clients.erase(clients.begin());
    EXPECT_TRUE(WaitFor([&] { return pool->GetLiveCount() == 1; }));
    EXPECT_FALSE(pool->Find(1));

    EXPECT_TRUE(listener->StopAccepting());
    EXPECT_TRUE(listener->StopConnections());
    EXPECT_EQ(listener->GetListenState(), QZTcpListenState::kIdle);
    EXPECT_EQ(pool->GetLiveCount(), 0);
    EXPECT_EQ(pool->GetConnectionCount(), 0);
    EXPECT_TRUE(ClosedByServer(v6));

    // A new run numbers from 1 again.
    port = StartListening();
    ASSERT_TRUE(Echoes(Connect(AF_INET, port), "again"));
    EXPECT_EQ(log.started.back(), 1u);
}

TEST_F(TcpListenerTest, ASecondStartChangesNothing) {
    uint16_t port = StartListening();
    QZRefPtr<QZTcpConnectionPool> pool = listener->GetPool();
    EXPECT_TRUE(listener->Start(static_cast<uint16_t>(port == 65535 ? 1 : port + 1)));
    EXPECT_EQ(listener->GetPool().Get(), pool.Get());
    EXPECT_EQ(listener->GetListeningPort(), port);
    EXPECT_TRUE(Echoes(Connect(AF_INET, port), "still here"));
}

TEST_F(TcpListenerTest, AStartDelayStoppedEarlyNeverOpensThePort) {
    constexpr int32_t kDelayMs = 500;
    HeldLoopbackPort held;
    uint16_t port = held.Port();
    ASSERT_NE(port, 0);
    listener->SetStartDelay(kDelayMs);
    int64_t start = QZGetElapsedMs();
    ASSERT_TRUE(listener->Start(port));
    EXPECT_EQ(listener->GetListenState(), QZTcpListenState::kStarting);
    QZRefPtr<QZTcpConnectionPool> pool = listener->GetPool();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ConnectLoopback(AF_INET, port), kQZNoSocket);
    EXPECT_TRUE(listener->StopAccepting());
    // The run ended without trying the port (a try would have bound it, or failed).
    EXPECT_EQ(pool->GetState(), QZTcpListenState::kEnded);
    // The stop cut the delay short instead of waiting it out.
    EXPECT_LT(QZGetElapsedMs() - start, kDelayMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs));
    EXPECT_EQ(ConnectLoopback(AF_INET, port), kQZNoSocket);
    EXPECT_EQ(listener->GetListenState(), QZTcpListenState::kIdle);
}

TEST_F(TcpListenerTest, AConnectionLimitClosesTheExtraPeerAtOnce) {
    listener->SetConnectionLimit(2);
    uint16_t port = StartListening();
    QZSocket first = Connect(AF_INET, port);
    ASSERT_TRUE(Echoes(first, "one"));
    ASSERT_TRUE(Echoes(Connect(AF_INET, port), "two"));
    QZSocket third = Connect(AF_INET, port);
    ASSERT_NE(third, kQZNoSocket);
    EXPECT_TRUE(ClosedByServer(third));
    EXPECT_EQ(LiveCount(), 2);

    // Room again once a connection has left; a refused peer took no serial number.
    QZCloseSocket(first);
    clients.erase(clients.begin());
    ASSERT_TRUE(WaitFor([&] { return LiveCount() == 1; }));
    ASSERT_TRUE(Echoes(Connect(AF_INET, port), "three"));
    EXPECT_EQ(log.started, (std::vector<uint32_t>{1, 2, 3}));
}

// A peer the listener stops admitting (a phone whose link ended) loses its open connections within
// the interval, and they stop counting at once; other hosts keep theirs.
TEST_F(TcpListenerTest, APeerNoLongerAdmittedLosesItsConnections) {
    listener->SetReadmitInterval(20);
    listener->SetConnectionLimit(3);
    uint16_t port = StartListening();
    QZSocket five[2] = {ConnectLoopbackFrom(5, port), ConnectLoopbackFrom(5, port)};
    QZSocket six = ConnectLoopbackFrom(6, port);
    for (QZSocket s : {five[0], five[1], six}) {
        ASSERT_NE(s, kQZNoSocket);
        clients.push_back(s);
        ASSERT_TRUE(Echoes(s, "linked"));
    }
    EXPECT_EQ(LiveCount(), 3);
    listener->refusedHost = 5;
    for (QZSocket s : five) EXPECT_TRUE(ClosedByServer(s));
    EXPECT_TRUE(WaitFor([&] { return LiveCount() == 1; }));
    EXPECT_TRUE(Echoes(six, "still linked"));
    // The places are free for another host.
    QZSocket seven = Connect(AF_INET, port);
    ASSERT_NE(seven, kQZNoSocket);
    EXPECT_TRUE(Echoes(seven, "newcomer"));
}

TEST_F(TcpListenerTest, StopConnectionsStopsNewestFirstAndWakesBlockedReads) {
    uint16_t port = StartListening();
    for (int i = 0; i < 3; ++i) ASSERT_NE(Connect(AF_INET, port), kQZNoSocket);
    // Every handler is now blocked reading from a client that sends nothing.
    ASSERT_TRUE(WaitFor([&] { return log.StartedCount() == 3; }));
    EXPECT_TRUE(listener->StopAccepting());
    int64_t start = QZGetElapsedMs();
    EXPECT_TRUE(listener->StopConnections());
    // Woken by the shutdown, far sooner than the 5000 ms stop time-out.
    EXPECT_LT(QZGetElapsedMs() - start, 2500);
    EXPECT_EQ(log.stopped, (std::vector<uint32_t>{3, 2, 1}));
    EXPECT_EQ(LiveCount(), 0);
    for (QZSocket s : clients) EXPECT_TRUE(ClosedByServer(s));
}

TEST_F(TcpListenerTest, AHandlerThatNeverReturnsIsGivenUpOnAndLeavesThePool) {
    log.stubborn = true;
    listener->stopTimeoutMs = 200;
    uint16_t port = StartListening();
    ASSERT_NE(Connect(AF_INET, port), kQZNoSocket);
    ASSERT_TRUE(WaitFor([&] { return log.StartedCount() == 1; }));
    QZRefPtr<QZTcpConnectionPool> pool = listener->GetPool();
    // The accept thread lists a connection in the pool just after starting its handler.
    QZRefPtr<QZTcpConnection> connection;
    ASSERT_TRUE(WaitFor([&] { return (connection = pool->Find(1)) != nullptr; }));

    EXPECT_TRUE(listener->StopAccepting());
    EXPECT_FALSE(listener->StopConnections());
    EXPECT_EQ(pool->GetConnectionCount(), 0);
    EXPECT_EQ(pool->GetLiveCount(), 0);
    EXPECT_EQ(connection->GetSerial(), 0u);

    // When it finally ends it leaves nothing to count twice.
    log.release = true;
    ASSERT_TRUE(WaitFor([&] { return !connection->IsRunning(); }));
    EXPECT_EQ(pool->GetLiveCount(), 0);
    // Its abandoned thread lets go of it last thing; the object then dies here, not at exit.
    EXPECT_TRUE(WaitFor([&] { return connection->RefCount() == 1; }));
}

// For a program that must end at once: every peer loses its connection and nothing counts any
// more, while a handler that ignores its stop still runs: nothing waited for it.
TEST_F(TcpListenerTest, EndConnectionsClosesEveryPeerWithoutWaitingForAnyHandler) {
    uint16_t port = StartListening();
    for (int i = 0; i < 2; ++i) ASSERT_NE(Connect(AF_INET, port), kQZNoSocket);
    ASSERT_TRUE(WaitFor([&] { return log.StartedCount() == 2; }));
    log.stubborn = true;
    ASSERT_NE(Connect(AF_INET, port), kQZNoSocket);
    ASSERT_TRUE(WaitFor([&] { return log.StartedCount() == 3; }));
    QZRefPtr<QZTcpConnectionPool> pool = listener->GetPool();
    QZRefPtr<QZTcpConnection> stubborn;
    ASSERT_TRUE(WaitFor([&] { return (stubborn = pool->Find(3)) != nullptr; }));

    EXPECT_TRUE(listener->StopAccepting());
    listener->EndConnections();
    EXPECT_EQ(LiveCount(), 0);
    EXPECT_TRUE(stubborn->IsRunning());
    EXPECT_TRUE(stubborn->IsStopRequested());
    for (QZSocket s : clients) EXPECT_TRUE(ClosedByServer(s));
    EXPECT_EQ(ConnectLoopback(AF_INET, port), kQZNoSocket);

    log.release = true;
    EXPECT_TRUE(listener->StopConnections());
    EXPECT_EQ(pool->GetConnectionCount(), 0);
}

TEST_F(TcpListenerTest, APortThatCannotBeBoundIsReportedAndTriedAgain) {
    // Opened at once, and after a start delay as the session listener's.
    for (int32_t delayMs : {0, 200}) {
        listener->SetStartDelay(delayMs);
        // The port stays the test's between the blocker and the second start.
        HeldLoopbackPort held;
        uint16_t port = held.Port();
        ASSERT_NE(port, 0);
        QZSocket blocker = held.Listen(4);
        ASSERT_NE(blocker, kQZNoSocket);
        ASSERT_TRUE(listener->Start(port));
        EXPECT_TRUE(WaitFor([&] { return listener->GetListenState() == QZTcpListenState::kFailed; })) << delayMs;
        EXPECT_EQ(listener->GetListeningPort(), 0);
        // Which port, and why: what a user needs to be told.
        EXPECT_EQ(listener->GetFailedPort(), port) << delayMs;
        EXPECT_EQ(listener->GetListenError(), EADDRINUSE) << delayMs;
        QZCloseSocket(blocker);

        ASSERT_TRUE(listener->Start(port));
        EXPECT_TRUE(WaitFor([&] { return listener->GetListenState() == QZTcpListenState::kListening; }));
        EXPECT_EQ(listener->GetListeningPort(), port);
        EXPECT_EQ(listener->GetFailedPort(), 0);
        EXPECT_EQ(listener->GetListenError(), 0);
        EXPECT_TRUE(Echoes(Connect(AF_INET, port), "bound at last"));
        EXPECT_TRUE(listener->StopAccepting());
        EXPECT_TRUE(listener->StopConnections());
    }
}

TEST_F(TcpListenerTest, StoppingWhatNeverStartedSucceeds) {
    EXPECT_TRUE(listener->StopAccepting());
    EXPECT_TRUE(listener->StopConnections());
    EXPECT_EQ(listener->GetListenState(), QZTcpListenState::kIdle);
    EXPECT_EQ(listener->GetListeningPort(), 0);
}

}  // namespace
