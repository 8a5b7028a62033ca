/*
 * Tests of one connection's class table and the server's object registry, run on the test thread
 * in place of the worker. Each test gets a new connection, a class table bound to it, an open
 * server with its registry, and a log shared with a test factory already in the table. Tests
 * create objects through the table, call their methods directly to read reply codes, release
 * handles, and open published objects as links held per table. TearDown closes the table before
 * the server, and two tests close or release from extra threads to check that hooks and lock order
 * never block.
 */
#include "net/rpc_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/remotable_object.h"
#include "net/rpc_connection.h"
#include "net/testing/rpc_test_objects.h"

namespace {

// One connection's class table and a registry, driven directly as the worker thread would.
class ClassTableTest : public ::testing::Test {
protected:
    // The factory is added before any test body runs, so the test class is always creatable. Its
    // log counts objects opened and closing, and the tests compare those counts.
    void SetUp() override {
        connection = new QZRpcConnection();
        table = new QZClassTable(connection.Get());
        ASSERT_TRUE(server->Open());
        registry = server->GetRegistry();
        log = new TestObjectLog();
        ASSERT_TRUE(table->AddIfAbsent(new TestRemotableFactory(log.Get())));
    }
    // Closing the table closes the objects it still holds for the connection. Closing the server
    // afterwards unpublishes whatever the test registered.
    void TearDown() override {
        table->Close();
        server->Close();
    }

    // An expectCode of 0 means success and requires an object. Any other code requires that no
    // object was set, so a refused create returns a null reference.
    QZRefPtr<QZRpcObject> Create(uint32_t expectCode = 0, QZRpcArguments* args = nullptr) {
        QZRefPtr<QZRpcObject> object;
        EXPECT_EQ(table->CreateObject(kTestObjectClass, args, &object), expectCode);
        EXPECT_EQ(bool(object), expectCode == 0);
        return object;
    }

    // The code of an error reply, 0 for a result reply.
    static uint32_t Call(QZRpcObject* object, uint32_t method, QZRefPtr<QZMessage>* reply = nullptr) {
        QZRefPtr<QZMessage> local;
        QZRefPtr<QZMessage>* out = reply ? reply : &local;
        // The call id is always 7, so tests can check that each reply carries the caller's id
        // back.
        uint32_t code = object->CallMethod(7, method, nullptr, out);
        // A method that replies later sets no reply, so the reply check below would fail for it.
        if (code == QZRPC_S_REPLY_LATER) return code;
        EXPECT_TRUE(*out);
        // Falls back to the call's own return code only when no reply was set; the EXPECT above
        // has already flagged that case.
        return *out ? (*out)->GetResultCode() : code;
    }

    QZRefPtr<QZRpcConnection> connection;
    QZRefPtr<QZClassTable> table;
    QZRefPtr<QZRpcServer> server{new QZRpcServer()};
    QZRefPtr<QZObjectRegistry> registry;
    QZRefPtr<TestObjectLog> log;
};

// Argument -1 makes the factory refuse with "unknown method" and -2 makes it fail with an
// exception. Neither uses up a handle, so the first success still gets handle 1.
TEST_F(ClassTableTest, CreatedObjectsCountHandlesFromOneAndRefusalsDoNotMoveTheCounter) {
    QZRefPtr<QZRpcArguments> refuse = TestArguments({-1});
    QZRefPtr<QZRpcArguments> fail = TestArguments({-2});
    Create(QZRPC_E_UNKNOWN_METHOD, refuse.Get());
    Create(QZRPC_E_EXCEPTION, fail.Get());
    EXPECT_EQ(Create()->GetHandle(), 1u);
    EXPECT_EQ(Create()->GetHandle(), 2u);
    QZRefPtr<QZRpcObject> none;
    // This table has no factory for the proxy-only class.
    EXPECT_EQ(table->CreateObject(kTestProxyOnlyClass, nullptr, &none), QZRPC_E_NO_CLASS);
    EXPECT_EQ(log->opened.load(), 2);

    // A second factory for the class stays with the caller.
    QZRefPtr<QZClassFactory> second(new TestRemotableFactory(log.Get()));
    // A refused factory is not kept: its count stays 1, held only by the local reference.
    EXPECT_FALSE(table->AddIfAbsent(second.Get()));
    EXPECT_EQ(second->RefCount(), 1);
}

TEST_F(ClassTableTest, APeerCannotCreateObjectsWithoutEnd) {
    std::vector<QZRefPtr<QZRpcObject>> made;
    // Fills the table to its limit of live objects for one connection.
    for (int32_t i = 0; i < kQZMaxObjectsPerConnection; ++i) made.push_back(Create());
    int opened = log->opened.load();
    Create(QZRPC_E_EXCEPTION);
    EXPECT_EQ(log->opened.load(), opened);  // refused before anything was made
    // A released handle makes room again.
    table->ReleaseObject(made.front()->GetHandle());
    // Handles are not reused. With a limit of N, the next object gets N+1, not the released handle
    // 1.
    EXPECT_EQ(Create()->GetHandle(), uint32_t(kQZMaxObjectsPerConnection) + 1);
}

TEST_F(ClassTableTest, ReplyFollowsTheMethodsOutcome) {
    QZRefPtr<QZRpcObject> object = Create();
    struct Case {
        uint32_t method;
        uint32_t code;
        // Here, kStored is the only case that replies with setting 0.
        int32_t setting;  // the compression the reply is sent with
    } cases[] = {
        {TestRemotable::kEcho, 0, 1},
        {TestRemotable::kStored, 0, 0},
        {TestRemotable::kThrow, QZRPC_E_EXCEPTION, 1},
        {99, QZRPC_E_NOT_IMPLEMENTED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        QZRefPtr<QZMessage> reply;
        EXPECT_EQ(Call(object.Get(), c.method, &reply), c.code);
        EXPECT_EQ(reply->GetCallId(), 7u);
        EXPECT_EQ(reply->GetSendSetting(), c.setting);
        EXPECT_FALSE(reply->IsReceivedReply());
    }
    QZRefPtr<QZMessage> reply;
    // kNever defers its answer: the call reports REPLY_LATER and leaves the reply empty.
    EXPECT_EQ(object->CallMethod(7, TestRemotable::kNever, nullptr, &reply), QZRPC_S_REPLY_LATER);
    EXPECT_FALSE(reply);
}

TEST_F(ClassTableTest, ReleasedObjectIsClosedAndItsHandleIsGone) {
    QZRefPtr<QZRpcObject> object = Create();
    auto* remotable = static_cast<QZRemotableObject*>(object.Get());
    EXPECT_EQ(remotable->GetConnection().Get(), connection.Get());
    EXPECT_EQ(object->Subscribe(kTestEventId, true), 0u);
    EXPECT_TRUE(remotable->FindSubscription(kTestEventId)->IsEnabled());
    // The published id is not an event this object offers.
    EXPECT_EQ(object->Subscribe(kTestPublishedId, true), QZRPC_E_NO_SUBSCRIPTION);

    table->ReleaseObject(55);  // unknown: nothing happens
    EXPECT_EQ(log->closing.load(), 0);
    // Handle 1 is the object created above, the first success in this fresh table.
    table->ReleaseObject(1);
    EXPECT_EQ(log->closing.load(), 1);
    QZRefPtr<QZRpcObject> found;
    EXPECT_EQ(table->FindObject(1, &found), QZRPC_E_NO_OBJECT);
    // A holder of the object still reaches it, but it is no longer open.
    EXPECT_FALSE(remotable->GetConnection());
    // Release clears the handle to 0 as well as dropping the table entry.
    EXPECT_EQ(object->GetHandle(), 0u);
    EXPECT_EQ(Call(object.Get(), TestRemotable::kEcho), QZRPC_E_NOT_OPEN);
    EXPECT_EQ(object->Subscribe(kTestEventId, true), QZRPC_E_NOT_OPEN);
}

TEST_F(ClassTableTest, PublishedObjectsHaveProcessHandlesAndOneLinkPerConnection) {
    QZRefPtr<TestPublished> first(new TestPublished()), second(new TestPublished());
    ASSERT_TRUE(registry->RegisterIfAbsent(kTestPublishedId, first.Get()));
    EXPECT_FALSE(registry->RegisterIfAbsent(kTestPublishedId, second.Get()));
    ASSERT_TRUE(registry->RegisterIfAbsent(kTestObjectClass, second.Get()));
    // Published handles come from a separate counter with the high bit set, here 0x80000001 and
    // 0x80000002 in registration order.
    EXPECT_EQ(first->GetHandle(), 0x80000001u);
    EXPECT_EQ(second->GetHandle(), 0x80000002u);

    QZRefPtr<QZRpcObject> link, again, other, missing;
    ASSERT_EQ(table->OpenPublished(registry.Get(), kTestPublishedId, &link), 0u);
    ASSERT_EQ(table->OpenPublished(registry.Get(), kTestPublishedId, &again), 0u);
    EXPECT_EQ(link.Get(), again.Get());
    EXPECT_EQ(link->GetHandle(), 0x80000001u);
    // Nothing was published under the event id.
    EXPECT_EQ(table->OpenPublished(registry.Get(), kTestEventId, &missing), QZRPC_E_NO_OBJECT);

    QZRefPtr<QZClassTable> otherTable(new QZClassTable(connection.Get()));
    ASSERT_EQ(otherTable->OpenPublished(registry.Get(), kTestPublishedId, &other), 0u);
    EXPECT_NE(other.Get(), link.Get());
    // A second table gets its own link, but that link shows the same process-wide handle.
    EXPECT_EQ(other->GetHandle(), 0x80000001u);

    EXPECT_EQ(Call(link.Get(), 1), 0u);
    EXPECT_EQ(Call(link.Get(), 2), QZRPC_E_NOT_IMPLEMENTED);
    EXPECT_EQ(link->Subscribe(kTestEventId, true), 0u);
    EXPECT_EQ(link->Subscribe(kTestObjectClass, true), QZRPC_E_NO_SUBSCRIPTION);

    // Closing the server unpublishes: the links answer "no object" with a reply of their own.
    server->Close();
    EXPECT_EQ(first->closing.load(), 1);
    EXPECT_EQ(first->GetHandle(), 0u);
    QZRefPtr<QZMessage> reply;
    // The call itself succeeds with 0; the "no object" code travels in the reply, as for any other
    // error.
    EXPECT_EQ(link->CallMethod(7, 1, nullptr, &reply), 0u);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->GetResultCode(), QZRPC_E_NO_OBJECT);
    EXPECT_EQ(other->Subscribe(kTestEventId, true), QZRPC_E_NO_OBJECT);
    // An object no longer published answers "not open" to a direct call.
    EXPECT_EQ(first->CallMethod(7, 1, nullptr, &reply), QZRPC_E_NOT_OPEN);
    otherTable->Close();
}

TEST_F(ClassTableTest, ClosingHookMayWaitForThreadsThatReachTheTableAndConnection) {
    // The hook's thread needs the table's lock and the object's way to its connection; a hook
    // called under either lock would never see it finish.
    class Waiting : public QZRemotableObject {
    public:
        explicit Waiting(QZClassTable* table) : m_table(table) {}
        // Joining inside the hook means that a hook called with the table or connection lock held
        // would deadlock here.
        void OnClosing() override {
            std::thread t([this] {
                QZRefPtr<QZRpcObject> any;
                m_table->FindObject(1, &any);
                reached = bool(GetConnection());
            });
            t.join();
        }
        std::atomic<bool> reached{false};

    private:
        QZClassTable* m_table;
    };
    class WaitingFactory : public QZClassFactory {
    public:
        explicit WaitingFactory(QZClassTable* table) : QZClassFactory(kTestProxyOnlyClass), m_table(table) {}
        QZRefPtr<QZRemotableObject> CreateInstance() override { return QZMakeRef<Waiting>(m_table); }
        QZClassTable* m_table;
    };
    ASSERT_TRUE(table->AddIfAbsent(new WaitingFactory(table.Get())));
    QZRefPtr<QZRpcObject> released, closedWithTable;
    ASSERT_EQ(table->CreateObject(kTestProxyOnlyClass, nullptr, &released), 0u);
    ASSERT_EQ(table->CreateObject(kTestProxyOnlyClass, nullptr, &closedWithTable), 0u);
    table->ReleaseObject(released->GetHandle());
    // The hook on release ran after the table's lock was given up and while the object could still
    // reach its connection.
    EXPECT_TRUE(static_cast<Waiting*>(released.Get())->reached);
    table->Close();
    EXPECT_TRUE(static_cast<Waiting*>(closedWithTable.Get())->reached);
    // After Close, the table no longer holds the connection, so any new create answers
    // "disconnected".
    EXPECT_FALSE(table->GetConnection());
    QZRefPtr<QZRpcObject> late;
    // After Close, even the class whose factory the table held answers "disconnected".
    EXPECT_EQ(table->CreateObject(kTestObjectClass, nullptr, &late), QZRPC_E_DISCONNECTED);
}

TEST_F(ClassTableTest, ReleasingLinksWhileTheServerClosesKeepsOneLockOrder) {
    // Links closing on the worker and unpublishing on another thread take the published object's
    // lock before a link's; run both at once many times (a thread checker sees any inversion).
    for (int round = 0; round < 200; ++round) {
        // Each round uses a fresh server and published object, so every race starts from the same
        // state.
        QZRefPtr<QZRpcServer> roundServer(new QZRpcServer());
        roundServer->Open();
        QZRefPtr<QZObjectRegistry> roundRegistry = roundServer->GetRegistry();
        QZRefPtr<TestPublished> published(new TestPublished());
        ASSERT_TRUE(roundRegistry->RegisterIfAbsent(kTestPublishedId, published.Get()));
        QZRefPtr<QZClassTable> tables[4];
        for (auto& t : tables) {
            t = new QZClassTable(connection.Get());
            QZRefPtr<QZRpcObject> link;
            ASSERT_EQ(t->OpenPublished(roundRegistry.Get(), kTestPublishedId, &link), 0u);
            // The subscription makes each link hold state that both the release and the unpublish
            // must tear down.
            ASSERT_EQ(link->Subscribe(kTestEventId, true), 0u);
        }
        std::thread closer([&] { roundServer->Close(); });
        // 0x80000001 is the published handle, so this releases each table's link while the closer
        // unpublishes.
        for (auto& t : tables) t->ReleaseObject(0x80000001u);
        closer.join();
        EXPECT_FALSE(published->IsPublished());
        // Closes each table so nothing is left holding the connection between rounds.
        for (auto& t : tables) t->Close();
    }
}

}  // namespace
