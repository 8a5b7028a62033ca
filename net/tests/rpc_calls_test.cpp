/*
 * Tests the client side of remote calls over a loopback socket pair: creating proxies with
 * CallSync, synchronous, one-way and posted calls through a proxy, cancellation, detaching, and
 * what a waiting call sees when the connection ends. RemoteCallTest links a client RpcEndpoint to
 * a server endpoint. The client's sends pass through a SendGate that a test can hold, and the
 * server builds test objects that count into one shared TestObjectLog. Tests read those counters
 * to learn what reached the server. Other tests drive QZPendingCallTable directly, and RawPeerTest
 * replaces the server with a bare socket that the test reads and writes message by message.
 */
#include "net/rpc_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "foundation/testing/wait_for.h"
#include "net/rpc_connection.h"
#include "net/session_peer_proxy.h"
#include "net/testing/loopback.h"
#include "net/testing/rpc_endpoint.h"
#include "net/testing/rpc_test_objects.h"
#include "net/testing/send_gate.h"

namespace {

using namespace std::chrono_literals;

// A cancel check that answers cancelled at every look, so a call or wait given it gives up at its
// first check.
struct Always : QZRpcCancelCheck {
    bool IsCancelled() override { return true; }
};

// A C++ client and a server with the test class over one loopback connection.
class RemoteCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.IsOpen());
        // std::exchange leaves kQZNoSocket in the pair, so each socket is held by its endpoint
        // alone. The send hook goes on before Start so that every client send passes the gate.
        server.reset(new RpcEndpoint(std::exchange(pair.peer, kQZNoSocket)));
        client.reset(new RpcEndpoint(std::exchange(pair.local, kQZNoSocket)));
        client->GetSender()->SetSendHook(&SendGate::Send, &gate);
        ASSERT_TRUE(server->Open());
        ASSERT_TRUE(server->GetConnection()->RegisterClassFactory(new TestRemotableFactory(log.Get())));
        ASSERT_TRUE(server->Start());
        ASSERT_TRUE(client->Open());
        ASSERT_TRUE(client->GetConnection()->RegisterProxyFactory(new TestProxyFactory(kTestObjectClass)));
        ASSERT_TRUE(client->Start());
    }
    void TearDown() override {
        // Opened first so that a test which left the gate armed does not keep the client's sender
        // held while it is torn down.
        gate.Open();
        client.reset();
        server.reset();
    }

    QZRefPtr<QZRemoteObject> CreateProxy() {
        QZRefPtr<QZRemoteObject> proxy;
        EXPECT_EQ(client->GetConnection()->CallSync(kTestObjectClass, nullptr, &proxy, nullptr), 0u);
        return proxy;
    }
    QZPendingCallTable* ClientCalls() { return client->GetConnection()->GetChannel()->GetCallTable(); }

    LoopbackPair pair;
    SendGate gate;
    QZRefPtr<TestObjectLog> log{new TestObjectLog()};
    std::unique_ptr<RpcEndpoint> server, client;
};

// Returns an empty vector for a null or non-array value, so a failed call compares unequal to any
// expected contents.
std::vector<int32_t> Ints(QZValue* value) {
    std::vector<int32_t> out;
    if (!value || value->GetType() != QZType::kArray) return out;
    auto* array = static_cast<QZValueArray*>(value);
    for (int32_t i = 0; i < array->Count(); ++i) out.push_back(QZValue::GetInt32(array->GetAt(i)));
    return out;
}

TEST_F(RemoteCallTest, SynchronousOneWayAndLateCalls) {
    QZRefPtr<QZRemoteObject> proxy = CreateProxy();
    ASSERT_TRUE(proxy);
    // Handles on this connection count up from 1 in order of creation: the temporary second proxy
    // gets 2.
    EXPECT_EQ(proxy->GetHandle(), 1u);
    EXPECT_EQ(CreateProxy()->GetHandle(), 2u);

    QZRefPtr<QZRpcArguments> args = TestArguments({5, 6});
    QZRefPtr<QZValue> result;
    ASSERT_EQ(proxy->Call(TestRemotable::kEcho, args.Get(), 0, &result, nullptr), 0u);
    EXPECT_EQ(Ints(result.Get()), (std::vector<int32_t>{5, 6}));
    // A method that throws on the server gives QZRPC_E_EXCEPTION and leaves the result empty; an
    // id the object lacks, such as 99, gives QZRPC_E_NOT_IMPLEMENTED.
    EXPECT_EQ(proxy->Call(TestRemotable::kThrow, nullptr, 0, &result, nullptr), QZRPC_E_EXCEPTION);
    EXPECT_FALSE(result);
    EXPECT_EQ(proxy->Call(99, nullptr, 0, &result, nullptr), QZRPC_E_NOT_IMPLEMENTED);

    // One-way: back at once without a result; the peer's reply finds nobody waiting.
    int32_t invokes = log->invokes.load();
    ASSERT_EQ(proxy->Call(TestRemotable::kEcho, args.Get(), kQZRpcFlagOneWay, &result, nullptr), 0u);
    EXPECT_FALSE(result);
    EXPECT_EQ(ClientCalls()->GetWaitingCount(), 0);
    // The server still runs the one-way call, exactly once.
    EXPECT_TRUE(WaitFor([&] { return log->invokes.load() == invokes + 1; }));

    // A late reply comes from another thread with its own call id; calls go on meanwhile.
    QZRefPtr<QZRpcArguments> delay = TestArguments({40});
    QZRefPtr<QZPendingCall> later;
    ASSERT_EQ(proxy->PostCall(TestRemotable::kLater, delay.Get(), 0, &later), 0u);
    // This echo completes while the kLater call is still outstanding, so a pending reply does not
    // block later calls.
    ASSERT_EQ(proxy->Call(TestRemotable::kEcho, args.Get(), 0, &result, nullptr), 0u);
    ASSERT_EQ(later->WaitResult(&result, nullptr), 0u);
    EXPECT_EQ(Ints(result.Get()), (std::vector<int32_t>{40}));
}

TEST_F(RemoteCallTest, CreateFailuresLeaveNoObjectBehind) {
    QZRefPtr<QZRemoteObject> proxy;
    QZRpcConnection* connection = client->GetConnection();
    // The server has no factory for the proxy-only class, so creation fails before any object
    // exists.
    EXPECT_EQ(connection->CallSync(kTestProxyOnlyClass, nullptr, &proxy, nullptr), QZRPC_E_NO_CLASS);
    QZRefPtr<QZRpcArguments> refuse = TestArguments({-1});
    // With the argument -1 the server's factory refuses, and the test expects
    // QZRPC_E_UNKNOWN_METHOD.
    EXPECT_EQ(connection->CallSync(kTestObjectClass, refuse.Get(), &proxy, nullptr), QZRPC_E_UNKNOWN_METHOD);
    Always cancel;
    EXPECT_EQ(connection->CallSync(kTestObjectClass, nullptr, &proxy, &cancel), QZRPC_E_CANCELLED);
    // None of the three failures left a proxy in the out pointer.
    EXPECT_FALSE(proxy);

    // The server made the object, but this side has no proxy class for it: it is released again.
    LoopbackPair second;
    RpcEndpoint otherServer(std::exchange(second.peer, kQZNoSocket));
    // This client registers no proxy factory, while its server does register a class factory.
    RpcEndpoint otherClient(std::exchange(second.local, kQZNoSocket));
    ASSERT_TRUE(otherServer.Open());
    ASSERT_TRUE(otherServer.GetConnection()->RegisterClassFactory(new TestRemotableFactory(log.Get())));
    ASSERT_TRUE(otherServer.Start());
    ASSERT_TRUE(otherClient.Open() && otherClient.Start());
    int32_t opened = log->opened.load();
    EXPECT_EQ(otherClient.GetConnection()->CallSync(kTestObjectClass, nullptr, &proxy, nullptr), QZRPC_E_NO_CLASS);
    // One object was opened on the server, and the later closing count of 1 shows the client
    // released its handle.
    EXPECT_EQ(log->opened.load(), opened + 1);
    EXPECT_TRUE(WaitFor([&] { return log->closing.load() == 1; }));
}

TEST_F(RemoteCallTest, DetachingReleasesThePeersObject) {
    QZRefPtr<QZRemoteObject> proxy = CreateProxy();
    proxy->Detach();
    EXPECT_TRUE(WaitFor([&] { return log->closing.load() == 1; }));
    QZRefPtr<QZValue> result;
    // A detached proxy refuses calls locally with QZRPC_E_NOT_OPEN.
    EXPECT_EQ(proxy->Call(TestRemotable::kEcho, nullptr, 0, &result, nullptr), QZRPC_E_NOT_OPEN);
}

TEST_F(RemoteCallTest, CancelledRequestNeverReachesTheWire) {
    QZRefPtr<QZRemoteObject> proxy = CreateProxy();
    QZRefPtr<QZValue> result;
    Always cancel;
    int32_t sends = gate.Sends();
    EXPECT_EQ(proxy->Call(TestRemotable::kEcho, nullptr, 0, &result, &cancel), QZRPC_E_CANCELLED);
    // The send count is unchanged: a call already cancelled at its first check never sends.
    EXPECT_EQ(gate.Sends(), sends);

    // Hold the sender on a one-way call so that the next request stays queued, then give up on it.
    gate.Arm();
    ASSERT_EQ(proxy->Call(TestRemotable::kEcho, nullptr, kQZRpcFlagOneWay, &result, nullptr), 0u);
    gate.WaitHeld();
    QZRefPtr<QZPendingCall> pending;
    ASSERT_EQ(proxy->PostCall(TestRemotable::kEcho, nullptr, 0, &pending), 0u);
    EXPECT_EQ(pending->WaitResult(&result, &cancel), QZRPC_E_CANCELLED);
    // Giving up freed the call's slot even though its request was still queued behind the held
    // send.
    EXPECT_EQ(ClientCalls()->GetWaitingCount(), 0);
    gate.Open();

    // Requests are answered in order: once this one is, the withdrawn one would have been.
    ASSERT_EQ(proxy->Call(TestRemotable::kEcho, nullptr, 0, &result, nullptr), 0u);
    // Two invokes, the one-way call and this echo, mean the withdrawn request never ran on the
    // server.
    EXPECT_EQ(log->invokes.load(), 2);
}

TEST_F(RemoteCallTest, WaitingCallGetsNoReplyWhenTheConnectionCloses) {
    QZRefPtr<QZRemoteObject> proxy = CreateProxy();
    std::atomic<uint32_t> code{0};
    std::atomic<int64_t> returnedAt{0};
    std::thread caller([&] {
        QZRefPtr<QZValue> result;
        code = proxy->Call(TestRemotable::kNever, nullptr, 0, &result, nullptr);
        returnedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    // The server has entered kNever, which never answers, so the caller is now blocked waiting for
    // a reply.
    ASSERT_TRUE(WaitFor([&] { return log->invokes.load() == 1; }));
    int64_t closedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    server->Close();
    caller.join();
    EXPECT_EQ(code.load(), QZRPC_E_NO_REPLY);
    // The delay from close to the caller's return is only recorded as a test property and is not
    // checked.
    RecordProperty("no_reply_after_close_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::duration(returnedAt - closedAt))
                                      .count()));
    // New calls find the connection gone; the proxies were detached with it.
    EXPECT_TRUE(WaitFor([&] { return !proxy->IsAttached(); }));
    QZRefPtr<QZRemoteObject> late;
    // Once the connection has ended, creation is refused with QZRPC_E_DISCONNECTED.
    EXPECT_EQ(client->GetConnection()->CallSync(kTestObjectClass, nullptr, &late, nullptr), QZRPC_E_DISCONNECTED);
    QZRefPtr<QZValue> result;
    EXPECT_EQ(proxy->Call(TestRemotable::kEcho, nullptr, 0, &result, nullptr), QZRPC_E_NOT_OPEN);
}

TEST_F(RemoteCallTest, PendingCallDroppedUnwaitedGivesItsSlotUpAtOnce) {
    QZRefPtr<QZRemoteObject> proxy = CreateProxy();
    QZRefPtr<QZPendingCall> pending;
    ASSERT_EQ(proxy->PostCall(TestRemotable::kNever, nullptr, 0, &pending), 0u);
    // A posted call holds one slot until its last reference goes.
    EXPECT_EQ(ClientCalls()->GetWaitingCount(), 1);
    pending.Reset();
    // Dropping the pending call frees its slot at once, without waiting for a reply.
    EXPECT_EQ(ClientCalls()->GetWaitingCount(), 0);
    // Nothing is left for the close to wait out: it drains.
    EXPECT_TRUE(ClientCalls()->Close(kQZCallTableDrainMs));
}

TEST(SessionPeerProxyTest, ClassIdReadsAsItsTextForm) {
    char text[QZUuid::kTextLength + 1];
    kSessionPeerProxyClassId.FormatHex(text, false);
    EXPECT_STREQ(text, "e02a49bd8ffe435c9241910d5bddddd0");
}

TEST(PendingCallTableTest, CallIdsWrapPastZero) {
    // Seeded just below the top of the range, so the next ids wrap: 0xFFFFFFFF, then 1, then 2,
    // with 0 never handed out.
    QZRefPtr<QZPendingCallTable> table(new QZPendingCallTable(0xFFFFFFFEu));
    uint32_t id = 0;
    EXPECT_EQ(table->NewCall(&id), 0u);
    EXPECT_EQ(id, 0xFFFFFFFFu);
    EXPECT_EQ(table->NewOneWayId(&id), 0u);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(table->NewCall(&id), 0u);
    EXPECT_EQ(id, 2u);
    // Both call slots exist and are forgotten; the one-way id took no slot.
    EXPECT_TRUE(table->Forget(0xFFFFFFFFu) && table->Forget(2));
    EXPECT_TRUE(table->Close(kQZCallTableDrainMs));
    // A closed table refuses new calls with QZRPC_E_DISCONNECTED.
    EXPECT_EQ(table->NewCall(&id), QZRPC_E_DISCONNECTED);
}

// Replies racing their calls' cancellation: a call gets its own reply or gives up, a reply that
// comes too late is dropped, and no slot is freed or reused under a reply being handed over.
TEST(PendingCallTableTest, RepliesRacingCancelledCallsReachOnlyTheirOwnCall) {
    QZRefPtr<QZPendingCallTable> table(new QZPendingCallTable());
    Always cancelled;
    int answered = 0;
    // Odd rounds wait with a check that is always cancelled and even rounds with none, so at least
    // the 200 even rounds must get their reply.
    for (int i = 0; i < 400; ++i) {
        uint32_t id = 0;
        ASSERT_EQ(table->NewCall(&id), 0u);
        QZRefPtr<QZMessage> reply = QZMessage::CreateErrorReply(id, QZRPC_E_NO_OBJECT);
        std::thread replier([&] { table->OnReply(reply.Get()); });
        QZRefPtr<QZMessage> got;
        // A code of 0 means the reply message was handed over; the error it carries,
        // QZRPC_E_NO_OBJECT, is not the wait's result.
        uint32_t code = table->Wait(id, i % 2 ? &cancelled : nullptr, nullptr, &got);
        replier.join();
        if (code == 0) {
            ++answered;
            // The handed-over reply is this round's and never a late one from an earlier call.
            ASSERT_EQ(got->GetCallId(), id);
        } else {
            ASSERT_EQ(code, QZRPC_E_CANCELLED);
        }
    }
    EXPECT_GE(answered, 200);
    EXPECT_EQ(table->GetWaitingCount(), 0);
    EXPECT_TRUE(table->Close(kQZCallTableDrainMs));
}

// A client endpoint whose peer is a bare socket that the test reads and writes itself.
class RawPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.IsOpen());
        client.reset(new RpcEndpoint(std::exchange(pair.local, kQZNoSocket)));
        ASSERT_TRUE(client->Open());
        ASSERT_TRUE(client->GetConnection()->RegisterProxyFactory(new TestProxyFactory(kTestObjectClass)));
        ASSERT_TRUE(client->Start());
        // No server endpoint here: the test reads the client's output through its own stream on
        // the peer socket.
        peerInput = new QZSocketInputStream(pair.peer);
        proxies = client->GetConnection()->GetProxyTable();
    }
    void TearDown() override { client.reset(); }

    // The next message from the client that is not a keep-alive.
    QZRefPtr<QZMessage> Next() {
        for (;;) {
            QZRefPtr<QZMessage> m = QZMessage::ReadBlock(peerInput.Get());
            // Keep-alives are skipped because the client may send them during silence; null means
            // the stream ended or a block could not be read.
            if (!m || m->GetKind() != kQZRpcKeepAlive) return m;
        }
    }
    void Send(QZMessage* m) {
        QZByteBuffer block;
        ASSERT_TRUE(m->Encode(1, &block));
        ASSERT_TRUE(SendAll(pair.peer, block.GetData(), block.GetSize()));
    }

    LoopbackPair pair;
    std::unique_ptr<RpcEndpoint> client;
    QZRefPtr<QZSocketInputStream> peerInput;
    QZRefPtr<QZProxyTable> proxies;
};

TEST_F(RawPeerTest, DetachReleasesCreatedHandlesOnlyAndEventsReachTheirProxy) {
    // A second proxy factory for the same class is refused.
    EXPECT_FALSE(client->GetConnection()->RegisterProxyFactory(new TestProxyFactory(kTestObjectClass)));
    QZRefPtr<QZRemoteObject> created, opened;
    // Proxies are made straight in the table, with no create call, on handles 5 and 0x80000001.
    ASSERT_EQ(proxies->CreateProxy(kTestObjectClass, 5, &created), 0u);
    ASSERT_EQ(proxies->CreateProxy(kTestObjectClass, 0x80000001u, &opened), 0u);
    QZRefPtr<QZRemoteObject> none;
    EXPECT_EQ(proxies->CreateProxy(kTestProxyOnlyClass, 6, &none), QZRPC_E_NO_CLASS);

    // A hand-built event with key 3 holding the event id, key 4 the handle and key 6 the value is
    // routed to the proxy on handle 5.
    QZRefPtr<QZMessage> event = QZMessage::SetRpcHeader(kQZRpcEvent, 0);
    QZRefPtr<QZValue> id(QZValue::NewUuid(kTestEventId)), handle(QZValue::NewUInt32(5)), value(QZValue::NewUInt8(9));
    event->GetDictionary()->SetValue(3, id.Get());
    event->GetDictionary()->SetValue(4, handle.Get());
    event->GetDictionary()->SetValue(6, value.Get());
    Send(event.Get());
    auto* proxy = static_cast<TestProxy*>(created.Get());
    EXPECT_TRUE(WaitFor([&] { return proxy->events.load() == 1; }));
    EXPECT_EQ(proxy->lastValue.load(), 9);

    opened->Detach();
    created->Detach();
    ASSERT_EQ(client->GetConnection()->SendRelease(77), 0u);
    QZRefPtr<QZMessage> first = Next(), second = Next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->GetKind(), kQZRpcRelease);
    EXPECT_EQ(first->GetUInt32(3), 5u);
    // The first two non-keep-alive messages are the release of handle 5 and then 77, so detaching
    // the proxy on 0x80000001 sent no release. Key 3 of a release holds the handle.
    EXPECT_EQ(second->GetUInt32(3), 77u);
}

TEST_F(RawPeerTest, CreateReplyWithoutHandleIsABadMessage) {
    std::atomic<uint32_t> code{0};
    std::thread caller([&] {
        QZRefPtr<QZRemoteObject> proxy;
        code = client->GetConnection()->CallSync(kTestObjectClass, nullptr, &proxy, nullptr);
    });
    QZRefPtr<QZMessage> request = Next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->GetKind(), kQZRpcCreate);
    // Key 3 of a create request holds the class id.
    EXPECT_EQ(request->GetId(3), kTestObjectClass);
    // The reply carries no result, so no handle, and the waiting create fails with
    // QZRPC_E_BAD_MESSAGE.
    QZRefPtr<QZMessage> reply = QZMessage::CreateReply(request->GetCallId(), nullptr, 1);
    Send(reply.Get());
    caller.join();
    EXPECT_EQ(code.load(), QZRPC_E_BAD_MESSAGE);
}

}  // namespace
