/*
 * Tests the plain socket helpers on loopback sockets: address storage, formatting and ports;
 * waiting for readability; shutdown waking a blocked thread; sending to a gone peer without a
 * signal; and connecting with a time-out, a cancel callback or both. StalledTarget fills a
 * listener's accept queue so that a further connect stays unanswered, which lets the time-out and
 * cancel paths run with no external host. QZTcpSocket is checked for connecting, keeping its peer
 * address, refusal, and shutdown from another thread.
 */
#include "net/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "net/testing/loopback.h"

namespace {

using namespace std::chrono_literals;

// Builds a QZString from UTF-8 so that formatted addresses can be compared with literal text.
QZString Wide(const char* text) {
    QZString s;
    s.AssignUtf8(text, static_cast<int32_t>(std::strlen(text)));
    return s;
}

// Connect-with-time-out must leave the socket blocking afterwards; this checks that O_NONBLOCK is
// clear.
bool IsBlocking(QZSocket s) { return (::fcntl(s, F_GETFL) & O_NONBLOCK) == 0; }

// A loopback listener whose accept queue is full, so that a further connect is never answered
// (the system drops its SYN) until the test ends.
class StalledTarget {
public:
    StalledTarget() {
        // A backlog of 0 keeps the accept queue as small as the system allows.
        m_listener = ListenLoopback(AF_INET, 0, 0);
        port = BoundPort(m_listener);
        QZSocketAddress address = LoopbackAddress(AF_INET, port);
        // Connections that complete fill the queue; one that stays pending shows it is full.
        for (int i = 0; i < kMaxFillers; ++i) {
            QZSocket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            m_fillers.push_back(s);
            ::connect(s, reinterpret_cast<const sockaddr*>(address.Data()), kQZSocketAddressLength4);
            std::this_thread::sleep_for(20ms);
            if (!IsConnected(s)) break;
        }
    }
    // Closing the fillers before the listener releases the queue slots they held.
    ~StalledTarget() {
        for (QZSocket s : m_fillers) QZCloseSocket(s);
        QZCloseSocket(m_listener);
    }
    QZSocketAddress Address() const { return LoopbackAddress(AF_INET, port); }

    uint16_t port = 0;

private:
    static constexpr int kMaxFillers = 16;
    // getpeername succeeds only on a socket whose connect has completed.
    static bool IsConnected(QZSocket s) {
        sockaddr_storage peer{};
        socklen_t size = sizeof(peer);
        return ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
    }
    QZSocket m_listener = kQZNoSocket;
    std::vector<QZSocket> m_fillers;
};

// Created without SOCK_NONBLOCK, so the socket starts out blocking.
QZSocket NewSocket(int family = AF_INET) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

TEST(SocketAddressTest, AssignCopiesTheFamilyLayoutAndMarksNullUnset) {
    QZSocketAddress unset;
    EXPECT_FALSE(unset.IsSet());
    // A default address is unset: its first byte is 255 and its family reads as 0.
    EXPECT_EQ(unset.bytes[0], 255);
    EXPECT_EQ(unset.GetFamily(), 0);

    sockaddr_storage garbage;
    // Filling with 0xAB shows exactly which bytes Assign copies and which it zeroes.
    std::memset(&garbage, 0xAB, sizeof(garbage));
    auto* v4 = reinterpret_cast<sockaddr_in*>(&garbage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(8788);
    QZSocketAddress a;
    a.Assign(&garbage);
    EXPECT_EQ(a.GetFamily(), AF_INET);
    EXPECT_EQ(a.GetPort(), 8788);
    // Exactly 16 bytes, the size of sockaddr_in, are copied; every byte after them is zero.
    EXPECT_EQ(0, std::memcmp(a.bytes, &garbage, 16));
    for (int i = 16; i < QZSocketAddress::kStorageSize; ++i) ASSERT_EQ(a.bytes[i], 0) << i;

    auto* v6 = reinterpret_cast<sockaddr_in6*>(&garbage);
    v6->sin6_family = AF_INET6;
    a.Assign(&garbage);
    // For IPv6 the copy is 28 bytes, the size of sockaddr_in6.
    EXPECT_EQ(0, std::memcmp(a.bytes, &garbage, 28));
    for (int i = 28; i < QZSocketAddress::kStorageSize; ++i) ASSERT_EQ(a.bytes[i], 0) << i;

    // Another family copies nothing.
    reinterpret_cast<sockaddr*>(&garbage)->sa_family = AF_UNIX;
    a.Assign(&garbage);
    for (int i = 0; i < QZSocketAddress::kStorageSize; ++i) ASSERT_EQ(a.bytes[i], 0) << i;

    // The address length depends only on the family: 16 for IPv4, 28 for IPv6, and 0 for any other
    // family.
    EXPECT_EQ(QZSocketAddressLength(AF_INET), 16);
    EXPECT_EQ(QZSocketAddressLength(AF_INET6), 28);
    EXPECT_EQ(QZSocketAddressLength(AF_UNIX), 0);
    EXPECT_EQ(QZSocketAddressLength(0), 0);
}

TEST(SocketAddressTest, FormatsBothFamiliesInFullWithoutThePort) {
    struct Case {
        int family;
        const char* address;
        const char* text;
    } cases[] = {
        {AF_INET, "192.168.1.20", "192.168.1.20"},
        {AF_INET, "0.0.0.0", "0.0.0.0"},
        {AF_INET, "255.255.255.255", "255.255.255.255"},
        {AF_INET6, "::1", "0000:0000:0000:0000:0000:0000:0000:0001"},
        {AF_INET6, "fe80::1:abcd", "FE80:0000:0000:0000:0000:0000:0001:ABCD"},
        {AF_INET6, "::ffff:127.0.0.1", "0000:0000:0000:0000:0000:FFFF:7F00:0001"},
    };
    for (const Case& c : cases) {
        sockaddr_storage storage{};
        storage.ss_family = static_cast<sa_family_t>(c.family);
        void* bytes = c.family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&storage)->sin_addr)
                                          : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr);
        ASSERT_EQ(::inet_pton(c.family, c.address, bytes), 1) << c.address;
        // The port field lies at the same offset in both families, so writing it through
        // sockaddr_in works for IPv6 too; the formatted text leaves it out.
        reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(1234);
        QZSocketAddress a;
        a.Assign(&storage);
        EXPECT_TRUE(QZFormatSocketAddress(a) == Wide(c.text)) << c.address;
    }
    // An unset address formats as empty text.
    EXPECT_TRUE(QZFormatSocketAddress(QZSocketAddress()).IsEmpty());
    QZSocketAddress other;
    other.Assign(nullptr);
    other.bytes[0] = 1;  // AF_UNIX
    // An address of any family other than IPv4 or IPv6 also formats as empty.
    EXPECT_TRUE(QZFormatSocketAddress(other).IsEmpty());
}

TEST(SocketAddressTest, SetPortStoresNetworkOrderAndLeavesUnsetAddressesAlone) {
    for (int family : {AF_INET, AF_INET6}) {
        QZSocketAddress a = LoopbackAddress(family, 0);
        // 0x1F94 is port 8084; it is stored in network order, so byte 2 holds 0x1F and byte 3
        // holds 0x94.
        QZSetSocketAddressPort(a, 0x1F94);
        EXPECT_EQ(a.GetPort(), 0x1F94);
        EXPECT_EQ(a.bytes[2], 0x1F);
        EXPECT_EQ(a.bytes[3], 0x94);
    }
    QZSocketAddress unset;
    QZSocketAddress before = unset;
    QZSetSocketAddressPort(unset, 8788);
    // Setting a port on an unset address changes none of its bytes.
    EXPECT_EQ(0, std::memcmp(unset.bytes, before.bytes, sizeof(before.bytes)));
}

TEST(SocketWaitTest, ReportsTimeOutDataCloseAndFailure) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.IsOpen());
    // A zero time-out only polls; with nothing to read, both calls return 0.
    EXPECT_EQ(QZSocketWaitReadable(pair.local, 0), 0);
    EXPECT_EQ(QZSocketWaitReadable(pair.local, 20), 0);
    ASSERT_TRUE(SendAll(pair.peer, "x", 1));
    // -1 waits with no limit and returns 1 because data is already waiting.
    EXPECT_EQ(QZSocketWaitReadable(pair.local, -1), 1);
    char c;
    EXPECT_EQ(QZSocketReceive(pair.local, &c, 1, 0), 1);
    pair.ClosePeer();
    // A close by the peer also makes the socket readable; the receive that follows returns 0.
    EXPECT_EQ(QZSocketWaitReadable(pair.local, 5000), 1);
    EXPECT_EQ(QZSocketReceive(pair.local, &c, 1, 0), 0);

    QZSocket closed = NewSocket();
    ::close(closed);
    // Waiting on a closed descriptor fails with a negative result.
    EXPECT_LT(QZSocketWaitReadable(closed, 10), 0);
}

TEST(SocketShutdownTest, WakesAThreadBlockedInReceiveOrWait) {
    // Covers a reader blocked directly in receive and one blocked first in the wait.
    for (bool waitFirst : {false, true}) {
        LoopbackPair pair;
        ASSERT_TRUE(pair.IsOpen());
        std::atomic<int> result{99};
        std::thread reader([&] {
            char buffer[16];
            if (waitFirst && QZSocketWaitReadable(pair.local, -1) != 1) return;
            result = QZSocketReceive(pair.local, buffer, sizeof(buffer), 0);
        });
        std::this_thread::sleep_for(50ms);
        // Still 99 shows the reader is blocked and not finished.
        EXPECT_EQ(result.load(), 99);
        QZSocketShutdownGracefully(pair.local);
        reader.join();
        // The woken receive returns 0 or an error, never data.
        EXPECT_LE(result.load(), 0);
        // The socket is still ours to close.
        EXPECT_NE(::fcntl(pair.local, F_GETFL), -1);
    }
    QZSocketShutdownGracefully(kQZNoSocket);  // nothing to do
}

TEST(SocketSendTest, SendingToAGonePeerFailsWithoutASignal) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.IsOpen());
    // The short sleep lets the reset arrive before the sends.
    pair.ResetPeer();
    std::this_thread::sleep_for(20ms);
    char block[1024] = {};
    int result = 0;
    // Early sends may still be accepted, so up to 100 are tried until one fails.
    for (int i = 0; i < 100 && result >= 0; ++i) result = QZSocketSend(pair.local, block, sizeof(block), 0);
    // Reaching this line at all shows no SIGPIPE ended the process.
    EXPECT_LT(result, 0);
    // The failure is reported through errno as either a broken pipe or a reset.
    EXPECT_TRUE(QZSocketLastError() == EPIPE || QZSocketLastError() == ECONNRESET) << QZSocketLastError();
}

TEST(ConnectWithTimeoutTest, ConnectsOrReportsARefusalAndLeavesTheSocketBlocking) {
    QZSocket listener = ListenLoopback(AF_INET, 0, 4);
    ASSERT_NE(listener, kQZNoSocket);
    QZSocketAddress open = LoopbackAddress(AF_INET, BoundPort(listener));
    HeldLoopbackPort held;  // nothing listens there, and nothing else can meanwhile
    ASSERT_NE(held.Port(), 0);
    QZSocketAddress refused = LoopbackAddress(AF_INET, held.Port());
    struct Mode {
        QZConnectCancelFn cancel;
        int32_t timeoutMs;
    } modes[] = {{nullptr, 0}, {nullptr, 3000}, {[](void*) { return false; }, 0}};
    for (const Mode& m : modes) {
        for (bool listening : {true, false}) {
            QZSocket s = NewSocket();
            int64_t start = QZGetElapsedMs();
            int result = QZConnectWithTimeout(s, listening ? open : refused, kQZSocketAddressLength4, m.cancel,
                                              nullptr, m.timeoutMs);
            if (listening) {
                EXPECT_EQ(result, 0);
            } else {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(QZSocketLastError(), ECONNREFUSED);
                // Noticed when the attempt ends, not when the time-out passes.
                EXPECT_LT(QZGetElapsedMs() - start, 2500);
            }
            // Every outcome, success or refusal, leaves the socket blocking.
            EXPECT_TRUE(IsBlocking(s));
            QZCloseSocket(s);
        }
    }
    QZCloseSocket(listener);
}

TEST(ConnectWithTimeoutTest, AnUnansweredConnectTimesOut) {
    StalledTarget target;
    QZSocket s = NewSocket();
    int64_t start = QZGetElapsedMs();
    EXPECT_EQ(QZConnectWithTimeout(s, target.Address(), kQZSocketAddressLength4, nullptr, nullptr, 300), -1);
    int64_t elapsed = QZGetElapsedMs() - start;
    // Returns only after at least the full 300 ms, since the connect is never answered.
    EXPECT_GE(elapsed, 300);
    EXPECT_EQ(QZSocketLastError(), ETIMEDOUT);
    EXPECT_TRUE(IsBlocking(s));
    QZCloseSocket(s);
}

TEST(ConnectWithTimeoutTest, ACancelCallbackEndsTheWait) {
    StalledTarget target;
    struct Counter {
        std::atomic<int> calls{0};
        int giveUpAt;
    };
    // The callback asks to cancel on its first call in one round and on its third in the other.
    for (int giveUpAt : {1, 3}) {
        Counter counter;
        counter.giveUpAt = giveUpAt;
        auto cancel = [](void* context) {
            auto* c = static_cast<Counter*>(context);
            return ++c->calls >= c->giveUpAt;
        };
        QZSocket s = NewSocket();
        int64_t start = QZGetElapsedMs();
        // No time-out of its own: only the callback ends it.
        EXPECT_EQ(QZConnectWithTimeout(s, target.Address(), kQZSocketAddressLength4, cancel, &counter, 0), -1);
        // Called exactly as many times as needed to give up, and never again afterwards.
        EXPECT_EQ(counter.calls.load(), giveUpAt);
        // One 50 ms step per call; far below any time-out.
        EXPECT_LT(QZGetElapsedMs() - start, 2000);
        EXPECT_TRUE(IsBlocking(s));
        QZCloseSocket(s);
    }
}

TEST(TcpSocketTest, ConnectsKeepsThePeerAndRefusesWhatItCannotReach) {
    // An IPv6 listener and target, so that the peer address kept is the 28-byte form.
    QZSocket listener = ListenLoopback(AF_INET6, 0, 4);
    ASSERT_NE(listener, kQZNoSocket);
    QZRefPtr<QZTcpSocket> client = new QZTcpSocket();
    QZSocketAddress target = LoopbackAddress(AF_INET6, BoundPort(listener));
    ASSERT_TRUE(client->Connect(target, nullptr, nullptr, 3000));
    EXPECT_NE(client->GetSocket(), kQZNoSocket);
    // The stored peer address matches the target byte for byte.
    EXPECT_EQ(0, std::memcmp(client->GetPeerAddress().bytes, target.bytes, sizeof(target.bytes)));
    client->Close();
    EXPECT_EQ(client->GetSocket(), kQZNoSocket);
    client->Close();  // twice is harmless
    QZCloseSocket(listener);

    // Refused: false, no peer; the failed socket stays until Close.
    HeldLoopbackPort held;
    ASSERT_NE(held.Port(), 0);
    // Reusing the same client for an IPv4 target refused by the held port.
    EXPECT_FALSE(client->Connect(LoopbackAddress(AF_INET, held.Port()), nullptr, nullptr, 3000));
    EXPECT_FALSE(client->GetPeerAddress().IsSet());
    EXPECT_NE(client->GetSocket(), kQZNoSocket);

    // Unset: no usable socket at all.
    EXPECT_FALSE(client->Connect(QZSocketAddress(), nullptr, nullptr, 3000));
    EXPECT_EQ(client->GetSocket(), kQZNoSocket);
    // QZWinsockStartup still reports success here.
    EXPECT_TRUE(QZWinsockStartup());
}

TEST(TcpSocketTest, ShutdownFromAnotherThreadWakesTheReader) {
    QZSocket listener = ListenLoopback(AF_INET, 0, 4);
    QZRefPtr<QZTcpSocket> client = new QZTcpSocket();
    // A time-out of 0 with no callback waits until the connect ends, so it succeeds on an open
    // listener.
    ASSERT_TRUE(client->Connect(LoopbackAddress(AF_INET, BoundPort(listener)), nullptr, nullptr, 0));
    std::atomic<int> result{99};
    std::thread reader([&] {
        char c;
        result = QZSocketReceive(client->GetSocket(), &c, 1, 0);
    });
    std::this_thread::sleep_for(30ms);
    // Called from the main thread while the reader is blocked in receive on the client's socket;
    // the receive then returns 0 or an error.
    client->ShutdownGracefully();
    reader.join();
    EXPECT_LE(result.load(), 0);
    QZCloseSocket(listener);
}

}  // namespace
