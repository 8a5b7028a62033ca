#include "net/rpc_connection.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/testing/wait_for.h"
#include "foundation/value_codec.h"
#include "net/remotable_object.h"
#include "net/rpc_message.h"
#include "net/testing/loopback.h"
#include "net/testing/rpc_test_objects.h"

namespace {

using namespace std::chrono_literals;

// Takes every request on the receive loop's thread and, for invokes, echoes key 5 back in a reply
// under the setting the request asked for (key 6 of its arguments' first value).
class EchoOwner : public QZRpcDirectOwner {
public:
    int32_t HandleMessage(QZRpcDirectDispatcher* dispatcher, QZMessage* message) override {
        {
            std::unique_lock<std::mutex> hold(m_lock);
            received.push_back(message);
        }
        if (message->GetKind() != kQZRpcInvoke || !echo) return 1;
        QZValueArray* args = message->GetArray(5);
        int32_t setting = args ? QZValue::GetInt32(args->GetAt(0)) : 1;
        QZRefPtr<QZMessage> reply = QZMessage::CreateReply(message->GetCallId(), args, setting);
        reply->WriteBlock(dispatcher->GetContext()->GetSender(), setting);
        return 1;
    }
    std::vector<QZRefPtr<QZMessage>> Received() {
        std::unique_lock<std::mutex> hold(m_lock);
        return received;
    }
    bool echo = true;

private:
    std::mutex m_lock;
    std::vector<QZRefPtr<QZMessage>> received;
};

// Forwards every send to the socket and notes the first byte (the method) of each.
struct WireTap {
    static int32_t Send(void* context, QZSocket socket, const void* data, int32_t length) {
        auto* tap = static_cast<WireTap*>(context);
        {
            std::unique_lock<std::mutex> hold(tap->lock);
            tap->sends.push_back({static_cast<const uint8_t*>(data)[0], length});
        }
        return QZSocketSend(socket, data, length, 0);
    }
    std::vector<std::pair<uint8_t, int32_t>> Sends() {
        std::unique_lock<std::mutex> hold(lock);
        return sends;
    }
    std::mutex lock;
    std::vector<std::pair<uint8_t, int32_t>> sends;
};

// One side of a connection with its own receive thread.
struct Endpoint {
    Endpoint(QZSocket socket, QZRpcDispatcher* d, WireTap* tap = nullptr)
        : input(new QZSocketInputStream(socket)), sender(new QZPacketSender(socket)), dispatcher(d),
          server(new QZRpcServer()), connection(new QZRpcConnection()) {
        if (tap) sender->SetSendHook(&WireTap::Send, tap);
        server->Open();
        EXPECT_TRUE(connection->Attach(input.Get(), sender.Get(), dispatcher.Get()));
        EXPECT_TRUE(dispatcher->Attach(server.Get(), sender.Get(), connection->GetProxyTable().Get(),
                                       connection->GetClassTable().Get()));
        EXPECT_TRUE(dispatcher->Start());
        EXPECT_TRUE(sender->Start());
    }
    ~Endpoint() { connection->Close(); }

    QZRefPtr<QZSocketInputStream> input;
    QZRefPtr<QZPacketSender> sender;
    QZRefPtr<QZRpcDispatcher> dispatcher;
    QZRefPtr<QZRpcServer> server;
    QZRefPtr<QZRpcConnection> connection;
};

// Everything the peer sent has been read on the other side. A send over loopback can return
// before its bytes reach the other socket's queue (a busy machine defers that work), so an empty
// queue alone can be one the bytes have not reached yet: the peer's unacknowledged count, which
// falls only once they are queued there, has to be empty too.
bool AllReadFrom(QZSocket peer, QZSocket reader) {
    int unacknowledged = -1;
    if (::ioctl(peer, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) return false;
    int unread = -1;
    return ::ioctl(reader, FIONREAD, &unread) == 0 && unread == 0;
}

std::atomic<int> g_closedFires{0};
void CountClosed(void*, void*, void*) { ++g_closedFires; }


std::vector<uint8_t> Repetitive(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t("journal of photos "[i % 18] + (i / 5000) % 3);
    return v;
}

QZRefPtr<QZRpcArguments> EchoArguments(int32_t setting, const std::vector<uint8_t>& payload) {
    QZRefPtr<QZRpcArguments> args(new QZRpcArguments(nullptr, setting));
    QZRefPtr<QZValue> s(QZValue::NewInt32(setting));
    QZRefPtr<QZBlob> blob(new QZBlob());
    blob->SetBytes(payload.data(), int32_t(payload.size()));
    args->Add(s.Get());
    args->Add(blob.Get());
    return args;
}

// Sends a ready block from a raw socket, as a misbehaving or hand-driven peer would.
void SendRaw(QZSocket socket, QZMessage* m, int32_t setting = 0) {
    QZByteBuffer block;
    ASSERT_TRUE(m->Encode(setting, &block));
    ASSERT_TRUE(SendAll(socket, block.GetData(), block.GetSize()));
}

// The fragments a sender would make of the encoded message.
std::vector<QZRefPtr<QZMessage>> Cut(const QZByteBuffer& encoded, uint32_t total) {
    std::vector<QZRefPtr<QZMessage>> out;
    for (int32_t at = 0; at < encoded.GetSize(); at += kQZRpcFragmentSize) {
        int32_t n = std::min(kQZRpcFragmentSize, encoded.GetSize() - at);
        out.push_back(QZMessage::CreateFragment(9, total, at == 0, encoded.GetData() + at, n));
    }
    return out;
}

class RpcConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.IsOpen());
        g_closedFires = 0;
    }
    LoopbackPair pair;
};

TEST_F(RpcConnectionTest, EndpointsExchangeMessagesUnderEverySetting) {
    WireTap clientTap, serverTap;
    QZRefPtr<EchoOwner> owner(new EchoOwner());
    Endpoint client(pair.local, new QZRpcWorkerDispatcher(), &clientTap);
    Endpoint server(pair.peer, new QZRpcDirectDispatcher(owner.Get()), &serverTap);
    ASSERT_TRUE(client.connection->Start());
    ASSERT_TRUE(server.connection->Start());

    std::vector<int32_t> settings = {0, 1};
    for (int32_t s = 11; s <= 19; ++s) settings.push_back(s);
    QZPendingCallTable* calls = client.connection->GetChannel()->GetCallTable();
    for (size_t size : {size_t(0), size_t(3000), size_t(120 * 1024)}) {
        for (int32_t setting : settings) {
            SCOPED_TRACE(testing::Message() << "size " << size << " setting " << setting);
            std::vector<uint8_t> payload = Repetitive(size);
            uint32_t callId;
            ASSERT_EQ(calls->NewCall(&callId), 0u);
            QZRefPtr<QZRpcArguments> args = EchoArguments(setting, payload);
            QZRefPtr<QZMessage> request = QZMessage::CreateInvokeRequest(callId, 1, 1, args.Get(), 0);
            size_t sentBefore = clientTap.Sends().size();
            ASSERT_EQ(client.connection->SendMessage(request.Get()), 0u);
            QZRefPtr<QZMessage> reply;
            ASSERT_EQ(calls->Wait(callId, nullptr, nullptr, &reply), 0u);
            ASSERT_TRUE(reply);
            EXPECT_TRUE(reply->IsReceivedReply());
            auto* echoed = static_cast<QZValueArray*>(reply->GetResult());
            ASSERT_TRUE(echoed && echoed->GetType() == QZType::kArray);
            auto* blob = static_cast<const QZBlob*>(echoed->GetAt(1));
            ASSERT_EQ(blob->GetSize(), int32_t(size));
            EXPECT_TRUE(size == 0 || std::memcmp(blob->GetData(), payload.data(), size) == 0);
            if (size == 3000) {
                // Small messages are packed, so only a lone send shows its method on the wire.
                uint8_t method = setting == 0 ? 0 : setting == 1 ? 2 : 1;
                std::vector<std::pair<uint8_t, int32_t>> sends = serverTap.Sends();
                EXPECT_EQ(sends.back().first, method);
            }
            if (size == 120 * 1024 && setting == 0) {
                // Stored, the request is over 51200 bytes: it crossed as three stored fragments.
                std::vector<std::pair<uint8_t, int32_t>> sends = clientTap.Sends();
                ASSERT_EQ(sends.size() - sentBefore, 3u);
                for (size_t i = sentBefore; i < sends.size(); ++i) EXPECT_EQ(sends[i].first, 0);
                EXPECT_GT(sends[sentBefore].second, kQZRpcFragmentSize);
                EXPECT_GT(sends[sentBefore + 1].second, kQZRpcFragmentSize);
                EXPECT_LT(sends[sentBefore + 2].second, kQZRpcFragmentSize);
            }
        }
    }
}


// ---- Keep-alives on an injected clock ----

std::atomic<int64_t> g_fakeNow{0};
// Reads by threads other than the test's: in these tests, the connection's receive loop.
std::atomic<int> g_loopReads{0};
std::thread::id g_testThread;
int64_t FakeClock() {
    // Counted before the time is taken, so a read counted after an Advance sees the new time.
    if (std::this_thread::get_id() != g_testThread) ++g_loopReads;
    return g_fakeNow.load();
}

class FakeClockScope {
public:
    FakeClockScope() {
        g_fakeNow = QZMonotonicNowMs();
        g_testThread = std::this_thread::get_id();
        m_old = QZSetClockSource(&FakeClock);
    }
    ~FakeClockScope() { QZSetClockSource(m_old); }
    void Advance(int64_t ms) { g_fakeNow += ms; }
    // Waits until the loop has read the clock n more times. Two reads after a change mean one
    // whole turn saw it: the loop reads the clock at the top of a turn and after each message.
    bool WaitForLoopReads(int n) {
        int target = g_loopReads.load() + n;
        return WaitFor([&] { return g_loopReads.load() >= target; });
    }

private:
    QZClockSource m_old;
};

// 1 when a byte waits on the socket within the time, else 0.
int Pending(QZSocket socket, int32_t ms) { return QZSocketWaitReadable(socket, ms); }

// Far above any loop turn: a wait that succeeds returns as soon as the byte is there.
constexpr int32_t kKeepAliveArrivalMs = 10000;

TEST_F(RpcConnectionTest, KeepAliveAfterMoreThan3000MsOfSilenceNeverAtExactly3000) {
    FakeClockScope clock;
    Endpoint side(pair.local, new QZRpcWorkerDispatcher());
    ASSERT_TRUE(side.connection->Start());
    ASSERT_TRUE(clock.WaitForLoopReads(1));  // the loop has taken its first activity time
    QZSocketInputStream peer(pair.peer);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        clock.Advance(2999);
        ASSERT_TRUE(clock.WaitForLoopReads(2));
        EXPECT_EQ(Pending(pair.peer, 0), 0);
        clock.Advance(1);  // exactly 3000: still nothing
        ASSERT_TRUE(clock.WaitForLoopReads(2));
        EXPECT_EQ(Pending(pair.peer, 0), 0);
        clock.Advance(1);
        ASSERT_EQ(Pending(pair.peer, kKeepAliveArrivalMs), 1);
        QZRefPtr<QZMessage> keepAlive = QZMessage::ReadBlock(&peer);
        ASSERT_TRUE(keepAlive);
        EXPECT_EQ(keepAlive->GetKind(), kQZRpcKeepAlive);
        EXPECT_EQ(keepAlive->GetCallId(), 0u);
        ASSERT_TRUE(clock.WaitForLoopReads(2));
        EXPECT_EQ(Pending(pair.peer, 0), 0);  // one per silence, not one per turn
    }
    // A received message counts as activity.
    clock.Advance(2000);
    QZRefPtr<QZMessage> ping = QZMessage::CreateKeepAlive();
    SendRaw(pair.peer, ping.Get());
    // Whichever point of its turn the loop was at, its second read from here on is at the
    // latest the one taken after the message.
    ASSERT_TRUE(clock.WaitForLoopReads(2));
    clock.Advance(1500);
    ASSERT_TRUE(clock.WaitForLoopReads(2));
    EXPECT_EQ(Pending(pair.peer, 0), 0);
}

// ---- Fragments from a hand-driven peer ----

class FragmentTest : public RpcConnectionTest {
protected:
    void SetUp() override {
        RpcConnectionTest::SetUp();
        owner = new EchoOwner();
        owner->echo = false;
        side.reset(new Endpoint(pair.local, new QZRpcDirectDispatcher(owner.Get())));
        ASSERT_TRUE(side->connection->Start());
        payload = Repetitive(120 * 1024);
        QZRefPtr<QZRpcArguments> args = EchoArguments(0, payload);
        QZRefPtr<QZMessage> big = QZMessage::CreateInvokeRequest(9, 1, 1, args.Get(), 0);
        ASSERT_TRUE(big->Encode(0, &encoded));
    }
    void TearDown() override { side.reset(); }
    // A small request that marks where the peer's sequence ended.
    void SendMarker() {
        QZRefPtr<QZMessage> marker = QZMessage::CreateInvokeRequest(++markerId, 1, 2, nullptr, 0);
        SendRaw(pair.peer, marker.Get());
    }
    // What arrived up to and including the last marker.
    std::vector<QZRefPtr<QZMessage>> ReceivedUpToMarker() {
        EXPECT_TRUE(WaitFor([&] {
            auto r = owner->Received();
            return !r.empty() && r.back()->GetCallId() == markerId;
        }));
        return owner->Received();
    }
    uint32_t markerId = 1000;

    QZRefPtr<EchoOwner> owner;
    std::unique_ptr<Endpoint> side;
    std::vector<uint8_t> payload;
    QZByteBuffer encoded;
};

TEST_F(FragmentTest, ThreePiecesMakeOneMessage) {
    auto pieces = Cut(encoded, uint32_t(encoded.GetSize()));
    ASSERT_EQ(pieces.size(), 3u);
    for (auto& p : pieces) SendRaw(pair.peer, p.Get());
    SendMarker();
    auto got = ReceivedUpToMarker();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->GetCallId(), 9u);
    auto* blob = static_cast<const QZBlob*>(got[0]->GetArray(5)->GetAt(1));
    ASSERT_EQ(blob->GetSize(), int32_t(payload.size()));
    EXPECT_EQ(std::memcmp(blob->GetData(), payload.data(), payload.size()), 0);
}

TEST_F(FragmentTest, BrokenSequencesCostOnlyTheirOwnMessage) {
    auto pieces = Cut(encoded, uint32_t(encoded.GetSize()));
    QZRefPtr<QZMessage> keepAlive = QZMessage::CreateKeepAlive();
    std::vector<uint8_t> piece(100, 1);
    struct Case {
        const char* name;
        std::vector<QZRefPtr<QZMessage>> sequence;
    };
    std::vector<Case> cases = {
        {"keep-alive between the second and third", {pieces[0], pieces[1], keepAlive, pieces[2]}},
        {"total smaller than the first piece", {QZMessage::CreateFragment(9, 99, true, piece.data(), 100)}},
        {"pieces past the total", {QZMessage::CreateFragment(9, 150, true, piece.data(), 100),
                                   QZMessage::CreateFragment(9, 0, false, piece.data(), 100)}},
        {"no first piece", {pieces[1], pieces[2]}},
        {"total below zero", {QZMessage::CreateFragment(9, 0x80000000u, true, piece.data(), 100)}},
        {"total over the cap", {QZMessage::CreateFragment(9, uint32_t(kQZMaxRpcMessageBytes) + 1, true,
                                                          piece.data(), 100)}},
        {"whole bytes that are no message", {QZMessage::CreateFragment(9, 100, true, piece.data(), 100)}},
    };
    size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& m : c.sequence) SendRaw(pair.peer, m.Get());
        SendMarker();
        auto got = ReceivedUpToMarker();
        EXPECT_EQ(got.size(), before + 1);  // only the marker
        before = got.size();
    }
    EXPECT_TRUE(side->connection->GetChannel());  // the connection went on
}

// ---- Ending ----

// A call waiting on its own thread. Its cancel check, which never cancels, counts the waiter's
// looks: a second look means it waited a whole poll without an answer.
struct WaitingCall : QZRpcCancelCheck {
    explicit WaitingCall(QZRpcConnection* connection) {
        QZRefPtr<QZRpcChannel> channel = connection->GetChannel();
        calls = channel->GetCallTable();
        EXPECT_EQ(calls->NewCall(&callId), 0u);
        thread = std::thread([this] {
            QZRefPtr<QZMessage> reply;
            code = calls->Wait(callId, this, nullptr, &reply);
            done = true;
        });
    }
    ~WaitingCall() override {
        if (thread.joinable()) thread.join();
    }
    bool IsCancelled() override {
        ++looks;
        return false;
    }
    bool WaitedAPoll() {
        return WaitFor([this] { return looks.load() >= 2 || done.load(); });
    }
    QZRefPtr<QZPendingCallTable> calls;
    uint32_t callId = 0;
    std::atomic<uint32_t> code{0};
    std::atomic<bool> done{false};
    std::atomic<int> looks{0};
    std::thread thread;
};

TEST_F(RpcConnectionTest, AKindOutsideOneToNineEndsTheConnection) {
    for (int kind : {0, 10}) {
        SCOPED_TRACE(kind);
        LoopbackPair link;
        g_closedFires = 0;
        Endpoint side(link.local, new QZRpcWorkerDispatcher());
        side.connection->AddClosedHandler(QZMakeDelegate(&CountClosed));
        ASSERT_TRUE(side.connection->Start());
        WaitingCall waiting(side.connection.Get());
        ASSERT_TRUE(waiting.WaitedAPoll());
        EXPECT_FALSE(waiting.done);
        QZRefPtr<QZMessage> bad = QZMessage::SetRpcHeader(uint8_t(kind), 5);
        SendRaw(link.peer, bad.Get());
        ASSERT_TRUE(WaitFor([&] { return waiting.done.load(); }));
        EXPECT_EQ(waiting.code, QZRPC_E_NO_REPLY);
        ASSERT_TRUE(WaitFor([&] { return g_closedFires == 1; }));
        // Ended: new calls are refused, sending reports the sender gone.
        uint32_t id;
        EXPECT_EQ(waiting.calls->NewCall(&id), QZRPC_E_DISCONNECTED);
    }
}

TEST_F(RpcConnectionTest, ClosedEventFiresWhenThePeerClosesButNotAfterAStop) {
    {
        Endpoint side(pair.local, new QZRpcWorkerDispatcher());
        side.connection->AddClosedHandler(QZMakeDelegate(&CountClosed));
        ASSERT_TRUE(side.connection->Start());
        WaitingCall waiting(side.connection.Get());
        ASSERT_TRUE(waiting.WaitedAPoll());
        EXPECT_FALSE(waiting.done);
        EXPECT_TRUE(side.connection->Stop());
        // The waiter leaves the table before it marks itself done.
        EXPECT_TRUE(WaitFor([&] { return waiting.done.load(); }));
        EXPECT_EQ(waiting.code, QZRPC_E_NO_REPLY);
        EXPECT_FALSE(side.connection->GetChannel());
        EXPECT_EQ(side.connection->SendErrorReply(1, QZRPC_E_NO_OBJECT), QZRPC_E_DISCONNECTED);
    }
    EXPECT_EQ(g_closedFires, 0);

    LoopbackPair link;
    Endpoint side(link.local, new QZRpcWorkerDispatcher());
    side.connection->AddClosedHandler(QZMakeDelegate(&CountClosed));
    ASSERT_TRUE(side.connection->Start());
    link.ClosePeer();
    ASSERT_TRUE(WaitFor([&] { return g_closedFires == 1; }));
}

TEST_F(RpcConnectionTest, ServerSideRunEndsWithThePeerAndLetsGoOfItsTables) {
    Endpoint side(pair.local, new QZRpcWorkerDispatcher());
    QZRefPtr<QZClassTable> classes = side.connection->GetClassTable();
    std::thread peerCloser([&] {
        EXPECT_TRUE(WaitFor([&] { return side.connection->IsRunning(); }));
        pair.ClosePeer();
    });
    side.connection->Run(nullptr);
    peerCloser.join();
    EXPECT_FALSE(side.connection->IsRunning());
    EXPECT_FALSE(side.connection->GetChannel());
    EXPECT_FALSE(side.connection->GetClassTable());
    EXPECT_TRUE(classes->IsClosed());
}

// Holds every invoke until it is opened, so that requests pile up behind the first.
struct InvokeGate : QZMTRefClass {
    void Pass() {
        std::unique_lock<std::mutex> hold(lock);
        while (!open) cond.wait(hold);
        ++invokes;
    }
    void Open() {
        std::unique_lock<std::mutex> hold(lock);
        open = true;
        cond.notify_all();
    }
    std::mutex lock;
    std::condition_variable cond;
    bool open = false;
    std::atomic<int> invokes{0};
};

class GatedObject : public QZRemotableObject {
public:
    explicit GatedObject(InvokeGate* gate) : m_gate(gate) {}
    uint32_t Invoke(uint32_t, uint32_t, QZRpcArguments*, QZRefPtr<QZValue>* result, int32_t*) override {
        m_gate->Pass();
        result->Reset();
        return 0;
    }

private:
    QZRefPtr<InvokeGate> m_gate;
};

class GatedFactory : public QZClassFactory {
public:
    explicit GatedFactory(InvokeGate* gate) : QZClassFactory(kTestObjectClass), m_gate(gate) {}
    QZRefPtr<QZRemotableObject> CreateInstance() override { return QZMakeRef<GatedObject>(m_gate.Get()); }

private:
    QZRefPtr<InvokeGate> m_gate;
};

// A worker dispatcher that shows what the receive loop asks of it: how often it found the
// backlog full (and held off reading), and whether the loop, at the end of the stream, is
// waiting for the answers.
class WatchedDispatcher : public QZRpcWorkerDispatcher {
public:
    bool IsBacklogged() override {
        bool backlogged = QZRpcWorkerDispatcher::IsBacklogged();
        if (backlogged) ++heldOff;
        return backlogged;
    }
    bool Finish() override {
        finishing = true;
        return QZRpcWorkerDispatcher::Finish();
    }
    std::atomic<int> heldOff{0};
    std::atomic<bool> finishing{false};
};

TEST_F(RpcConnectionTest, RequestsAPeerSendsFasterThanTheyAreAnsweredWaitInItsSocketNotInMemory) {
    QZRefPtr<InvokeGate> gate(new InvokeGate());
    QZRefPtr<WatchedDispatcher> worker(new WatchedDispatcher());
    Endpoint side(pair.local, worker.Get());
    ASSERT_TRUE(side.connection->RegisterClassFactory(new GatedFactory(gate.Get())));
    ASSERT_TRUE(side.connection->Start());
    QZRefPtr<QZMessage> create = QZMessage::CreateObjectRequest(1, kTestObjectClass, nullptr);
    SendRaw(pair.peer, create.Get());
    constexpr int kRequests = 4 * kQZRpcMaxQueuedRequests;
    for (int i = 0; i < kRequests; ++i) {
        QZRefPtr<QZMessage> invoke = QZMessage::CreateInvokeRequest(uint32_t(2 + i), 1, 1, nullptr, 0);
        SendRaw(pair.peer, invoke.Get());
    }
    // The worker sits in the first invoke; what is over the cap stays unread.
    ASSERT_TRUE(WaitFor([&] { return worker->GetQueuedCount() >= kQZRpcMaxQueuedRequests; }));
    // The loop found the backlog full twice, a readable wait apart, and read nothing between.
    ASSERT_TRUE(WaitFor([&] { return worker->heldOff.load() >= 2; }));
    EXPECT_EQ(worker->GetQueuedCount(), kQZRpcMaxQueuedRequests);
    // Nothing is lost on the way: every request is answered once the worker goes on.
    gate->Open();
    EXPECT_TRUE(WaitFor([&] { return gate->invokes.load() == kRequests; }));
}

// The call ids of count replies read from a raw socket; fewer when the stream ends first.
std::vector<uint32_t> ReadReplyIds(QZSocket socket, size_t count) {
    timeval timeout{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    QZRefPtr<QZSocketInputStream> input(new QZSocketInputStream(socket));
    std::vector<uint32_t> ids;
    while (ids.size() < count) {
        QZRefPtr<QZMessage> message = QZMessage::ReadBlock(input.Get());
        if (!message) break;
        if (message->GetKind() == kQZRpcReply) ids.push_back(message->GetCallId());
    }
    return ids;
}

TEST_F(RpcConnectionTest, RequestsSentBeforeAHalfCloseAreStillAnswered) {
    constexpr uint32_t kInvokes = 5;
    std::vector<uint32_t> expected;
    for (uint32_t id = 1; id <= kInvokes + 1; ++id) expected.push_back(id);

    // The worker is held in the first invoke until after the end of the stream has come.
    {
        LoopbackPair link;
        QZRefPtr<InvokeGate> gate(new InvokeGate());
        QZRefPtr<WatchedDispatcher> worker(new WatchedDispatcher());
        Endpoint side(link.local, worker.Get());
        ASSERT_TRUE(side.connection->RegisterClassFactory(new GatedFactory(gate.Get())));
        ASSERT_TRUE(side.connection->Start());
        QZRefPtr<QZMessage> create = QZMessage::CreateObjectRequest(1, kTestObjectClass, nullptr);
        SendRaw(link.peer, create.Get());
        for (uint32_t i = 0; i < kInvokes; ++i) {
            QZRefPtr<QZMessage> invoke = QZMessage::CreateInvokeRequest(2 + i, 1, 1, nullptr, 0);
            SendRaw(link.peer, invoke.Get());
        }
        ASSERT_EQ(::shutdown(link.peer, SHUT_WR), 0);
        ASSERT_TRUE(WaitFor([&] { return worker->finishing.load(); }));
        gate->Open();
        EXPECT_EQ(ReadReplyIds(link.peer, expected.size()), expected);
    }
    // A direct dispatcher answers at once; the reply must not be dropped with the sender.
    {
        LoopbackPair link;
        QZRefPtr<EchoOwner> owner(new EchoOwner());
        Endpoint side(link.local, new QZRpcDirectDispatcher(owner.Get()));
        ASSERT_TRUE(side.connection->Start());
        QZRefPtr<QZRpcArguments> args = EchoArguments(1, Repetitive(200000));
        QZRefPtr<QZMessage> invoke = QZMessage::CreateInvokeRequest(7, 1, 1, args.Get(), 0);
        SendRaw(link.peer, invoke.Get());
        ASSERT_EQ(::shutdown(link.peer, SHUT_WR), 0);
        EXPECT_EQ(ReadReplyIds(link.peer, 1), std::vector<uint32_t>{7});
    }
}

TEST_F(RpcConnectionTest, AMessageWhosePartsComeFarApartIsReadWholeAndTheSocketGetsItsTimeOutBack) {
    timeval own{7, 0};
    ASSERT_EQ(::setsockopt(pair.local, SOL_SOCKET, SO_RCVTIMEO, &own, sizeof(own)), 0);
    {
        Endpoint side(pair.local, new QZRpcWorkerDispatcher());
        side.connection->AddClosedHandler(QZMakeDelegate(&CountClosed));
        ASSERT_TRUE(side.connection->Start());
        // No factory for the class: the answer is an error reply under the request's id.
        QZRefPtr<QZMessage> create = QZMessage::CreateObjectRequest(3, kTestObjectClass, nullptr);
        QZByteBuffer block;
        ASSERT_TRUE(create->Encode(0, &block));
        const int32_t half = block.GetSize() / 2;
        ASSERT_TRUE(SendAll(pair.peer, block.GetData(), half));
        ASSERT_TRUE(WaitFor([&] { return AllReadFrom(pair.peer, pair.local); }));
        // The time apart is the case itself: the loop's readable wait passes a few times while
        // it holds half a message. No state shows those waits; this bounds the test's length.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kQZRpcReadableWaitMs));
        ASSERT_TRUE(SendAll(pair.peer, block.GetData() + half, block.GetSize() - half));
        EXPECT_EQ(ReadReplyIds(pair.peer, 1), std::vector<uint32_t>{3});
        EXPECT_EQ(g_closedFires, 0);
        EXPECT_TRUE(side.connection->Stop());
    }
    timeval now{};
    socklen_t length = sizeof(now);
    ASSERT_EQ(::getsockopt(pair.local, SOL_SOCKET, SO_RCVTIMEO, &now, &length), 0);
    EXPECT_EQ(now.tv_sec, 7);
    EXPECT_EQ(now.tv_usec, 0);
}

TEST_F(RpcConnectionTest, AReceiveThreadThatOutlivesItsStopStillHasItsInput) {
    Endpoint side(pair.local, new QZRpcWorkerDispatcher());
    ASSERT_TRUE(side.connection->Start());
    // All of a block but its last byte: the loop sits in its read until the rest comes, and a stop
    // cannot wake it. Sent in two parts: the loop's wait for bytes takes the first, and looks
    // for a stop once more before its read of the block; only that read takes the second.
    QZRefPtr<QZMessage> keepAlive = QZMessage::CreateKeepAlive();
    QZByteBuffer block;
    ASSERT_TRUE(keepAlive->Encode(0, &block));
    ASSERT_GT(block.GetSize(), 2);
    ASSERT_TRUE(SendAll(pair.peer, block.GetData(), 1));
    ASSERT_TRUE(WaitFor([&] { return AllReadFrom(pair.peer, pair.local); }));
    ASSERT_TRUE(SendAll(pair.peer, block.GetData() + 1, block.GetSize() - 2));
    ASSERT_TRUE(WaitFor([&] { return AllReadFrom(pair.peer, pair.local); }));
    EXPECT_FALSE(side.connection->Stop());
    // The stream's owner lets go, as it may once the connection is stopped; the rest arrives.
    EXPECT_GT(side.input->RefCount(), 1);
    side.input.Reset();
    // The thread's channel holds the sender too: it lets go of both once it has read the rest.
    const int32_t heldWithChannel = side.sender->RefCount();
    ASSERT_TRUE(SendAll(pair.peer, block.GetData() + block.GetSize() - 1, 1));
    EXPECT_TRUE(WaitFor([&] { return side.sender->RefCount() < heldWithChannel; }));
}

TEST(RpcConnectionContextTest, OneCountedObjectPerConnection) {
    QZRefPtr<QZRpcConnection> connection(new QZRpcConnection());
    EXPECT_FALSE(connection->GetContext());
    QZRefPtr<QZRpcServer> first(new QZRpcServer()), second(new QZRpcServer());
    connection->SetContext(first.Get());
    EXPECT_EQ(connection->GetContext().Get(), first.Get());
    EXPECT_EQ(first->RefCount(), 2);
    connection->SetContext(second.Get());
    EXPECT_EQ(first->RefCount(), 1);
    connection->SetContext(nullptr);
    EXPECT_EQ(second->RefCount(), 1);
}

}  // namespace
