// The objects the RPC tests create, call and publish, with a record of what happened to them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "net/remotable_object.h"
#include "net/rpc_calls.h"
#include "net/rpc_server.h"

// Class ids the tests use.
extern const QZUuid kTestObjectClass;
extern const QZUuid kTestProxyOnlyClass;  // a proxy factory but no class factory
extern const QZUuid kTestPublishedId;
extern const QZUuid kTestEventId;

// What the objects of one test went through.
struct TestObjectLog : QZMTRefClass {
    std::atomic<int32_t> opened{0};
    std::atomic<int32_t> closing{0};
    std::atomic<int32_t> invokes{0};
    std::atomic<int32_t> lateRepliesSent{0};
};

// Methods: 1 echoes its arguments; 2 answers later from a thread of its own (after the number of
// milliseconds its first argument gives, 20 without) with its arguments; 3 throws; 4 echoes its
// arguments stored (compression 0); 5 answers later and never replies; anything else is the
// base's. Open refuses with QZRPC_E_UNKNOWN_METHOD when the first argument is -1 and throws when
// it is -2. The event kTestEventId is declared.
class TestRemotable : public QZRemotableObject {
public:
    enum : uint32_t { kEcho = 1, kLater = 2, kThrow = 3, kStored = 4, kNever = 5 };

    explicit TestRemotable(TestObjectLog* log);
    ~TestRemotable() override;

    uint32_t Open(QZRpcConnection* connection, QZRpcArguments* args) override;
    uint32_t Invoke(uint32_t callId, uint32_t methodId, QZRpcArguments* args, QZRefPtr<QZValue>* result,
                    int32_t* compression) override;
    // Waits for the late replies still on their way.
    void OnClosing() override;

private:
    void JoinRepliers();

    QZRefPtr<TestObjectLog> m_log;
    std::mutex m_threadsLock;
    std::vector<std::thread> m_repliers;
};

class TestRemotableFactory : public QZClassFactory {
public:
    explicit TestRemotableFactory(TestObjectLog* log) : QZClassFactory(kTestObjectClass), m_log(log) {}
    QZRefPtr<QZRemotableObject> CreateInstance() override { return QZMakeRef<TestRemotable>(m_log.Get()); }

private:
    QZRefPtr<TestObjectLog> m_log;
};

// Keeps the events it is told about.
class TestProxy : public QZRemoteObject {
public:
    void OnEvent(const QZUuid& eventId, QZRpcArguments* args, uint8_t value) override;
    std::atomic<int32_t> events{0};
    std::atomic<uint8_t> lastValue{0};
};

class TestProxyFactory : public QZProxyFactory {
public:
    explicit TestProxyFactory(const QZUuid& classId) : QZProxyFactory(classId) {}
    QZRefPtr<QZRemoteObject> CreateInstance() override { return QZMakeRef<TestProxy>(); }
};

// Method 1 echoes its arguments; everything else is the base's. Counts its closing.
class TestPublished : public QZPublishedObject {
public:
    TestPublished() { DeclareEvent(kTestEventId); }
    uint32_t Invoke(uint32_t callId, uint32_t methodId, QZRpcArguments* args, QZRefPtr<QZValue>* result,
                    int32_t* compression) override;
    void OnClosing() override { ++closing; }
    std::atomic<int32_t> closing{0};
};

// An argument list of int32 values.
QZRefPtr<QZRpcArguments> TestArguments(std::initializer_list<int32_t> values);
