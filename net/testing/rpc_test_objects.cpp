/*
 * Carries out what the RPC tests drive: a remotable object whose methods echo, throw, or reply
 * late from threads of its own; a proxy that counts events; a published object that echoes; and a
 * builder of int32 argument lists. Late replies hold references to the object and its arguments.
 * Each replier thread is joined or detached when the object closes or is destroyed.
 */
#include "net/testing/rpc_test_objects.h"

#include <chrono>
#include <stdexcept>

#include "net/rpc_connection.h"

namespace {
const uint8_t kClassBytes[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kProxyOnlyBytes[16] = {0x11, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 1, 2, 3, 4, 5, 6, 7, 9};
const uint8_t kPublishedBytes[16] = {0x20, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kEventBytes[16] = {0x30, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 1, 2, 3, 4, 5, 6, 7, 8};

// Reads the first argument as an int32. Null arguments, null values or a first value of another
// type give the fallback, so kLater with no arguments waits 20 ms.
int32_t FirstArgument(QZRpcArguments* args, int32_t fallback) {
    QZValue* v = args && args->GetValues() ? args->GetValues()->GetAt(0) : nullptr;
    return v && v->GetType() == QZType::kInt32 ? QZValue::GetInt32(v) : fallback;
}
}  // namespace

const QZUuid kTestObjectClass = QZUuid::FromBytes(kClassBytes);
const QZUuid kTestProxyOnlyClass = QZUuid::FromBytes(kProxyOnlyBytes);
const QZUuid kTestPublishedId = QZUuid::FromBytes(kPublishedBytes);
const QZUuid kTestEventId = QZUuid::FromBytes(kEventBytes);

TestRemotable::TestRemotable(TestObjectLog* log) : m_log(log) { DeclareEvent(kTestEventId); }

TestRemotable::~TestRemotable() { JoinRepliers(); }

uint32_t TestRemotable::Open(QZRpcConnection* connection, QZRpcArguments* args) {
    int32_t first = FirstArgument(args, 0);
    if (first == -2) throw std::runtime_error("refused by throwing");
    // These checks come before the count, so a refused or throwing Open leaves opened unchanged.
    // An Open without a connection is still counted.
    if (first == -1) return QZRPC_E_UNKNOWN_METHOD;
    ++m_log->opened;
    return connection ? 0 : QZRPC_E_DISCONNECTED;
}

uint32_t TestRemotable::Invoke(uint32_t callId, uint32_t methodId, QZRpcArguments* args, QZRefPtr<QZValue>* result,
                               int32_t* compression) {
    ++m_log->invokes;
    QZValueArray* values = args ? args->GetValues() : nullptr;
    switch (methodId) {
    case kEcho:
        *result = values;
        return 0;
    case kStored:
        *result = values;
        *compression = 0;
        return 0;
    case kThrow:
        throw std::runtime_error("method failed");
    case kNever:
        return QZRPC_S_REPLY_LATER;
    case kLater: {
        int32_t delayMs = FirstArgument(args, 20);
        // These references keep the arguments and the object alive for the thread after Invoke
        // returns.
        QZRefPtr<QZRpcArguments> keep(args);
        QZRefPtr<TestRemotable> self(this);
        std::unique_lock<std::mutex> hold(m_threadsLock);
        m_repliers.emplace_back([self, keep, callId, delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            QZRefPtr<QZRpcConnection> connection = self->GetConnection();
            // Nothing is sent when the object has no connection by then. Only a reply that
            // SendReply accepts with 0 is counted.
            if (connection &&
                connection->SendReply(callId, keep ? keep->GetValues() : nullptr, kQZRpcDefaultCompression) == 0)
                ++self->m_log->lateRepliesSent;
        });
        return QZRPC_S_REPLY_LATER;
    }
    default:
        return QZRemotableObject::Invoke(callId, methodId, args, result, compression);
    }
}

void TestRemotable::OnClosing() {
    ++m_log->closing;
    JoinRepliers();
}

void TestRemotable::JoinRepliers() {
    std::vector<std::thread> repliers;
    {
        std::unique_lock<std::mutex> hold(m_threadsLock);
        // The threads are taken out under the lock and joined without it, so Invoke can still add
        // a replier while the joins wait.
        repliers.swap(m_repliers);
    }
    // A replier holding the last reference runs the destructor on its own thread. A thread cannot
    // join itself, so that one is detached.
    for (auto& t : repliers)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        else if (t.joinable()) t.detach();
}

void TestProxy::OnEvent(const QZUuid& eventId, QZRpcArguments* args, uint8_t value) {
    // Every event is counted, but only kTestEventId updates lastValue.
    if (eventId == kTestEventId) lastValue = value;
    ++events;
}

uint32_t TestPublished::Invoke(uint32_t callId, uint32_t methodId, QZRpcArguments* args, QZRefPtr<QZValue>* result,
                               int32_t* compression) {
    if (methodId != 1) return QZPublishedObject::Invoke(callId, methodId, args, result, compression);
    *result = args ? args->GetValues() : nullptr;
    return 0;
}

QZRefPtr<QZRpcArguments> TestArguments(std::initializer_list<int32_t> values) {
    QZRefPtr<QZRpcArguments> args(new QZRpcArguments());
    for (int32_t v : values) {
        QZRefPtr<QZValue> value(QZValue::NewInt32(v));
        args->Add(value.Get());
    }
    return args;
}
