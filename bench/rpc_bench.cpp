// Round trips of a small synchronous RPC call between a C++ client (QZRemoteObject::Call) and a
// server (worker dispatcher, remotable object) over one loopback connection, against a plain
// socket ping-pong that moves the same request and reply sizes in the same run.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundation/startup.h"
#include "net/remotable_object.h"
#include "net/rpc_connection.h"
#include "net/testing/loopback.h"
#include "net/testing/rpc_endpoint.h"

namespace {

const uint8_t kEchoClassBytes[16] = {0xec, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
const QZUuid kEchoClass = QZUuid::FromBytes(kEchoClassBytes);
constexpr uint32_t kEchoMethod = 1;
constexpr uint32_t kCallId = 1000;  // a typical id; its varint size is what matters

class EchoObject : public QZRemotableObject {
public:
    uint32_t Invoke(uint32_t, uint32_t, QZRpcArguments* args, QZRefPtr<QZValue>* result, int32_t*) override {
        *result = args ? args->GetValues() : nullptr;
        return 0;
    }
};

class EchoFactory : public QZClassFactory {
public:
    EchoFactory() : QZClassFactory(kEchoClass) {}
    QZRefPtr<QZRemotableObject> CreateInstance() override { return QZMakeRef<EchoObject>(); }
};

class EchoProxy : public QZRemoteObject {};

class EchoProxyFactory : public QZProxyFactory {
public:
    EchoProxyFactory() : QZProxyFactory(kEchoClass) {}
    QZRefPtr<QZRemoteObject> CreateInstance() override { return QZMakeRef<EchoProxy>(); }
};

// The small call: one 32-bit argument, echoed back.
QZRefPtr<QZRpcArguments> SmallArguments() {
    QZRefPtr<QZRpcArguments> args(new QZRpcArguments());
    QZRefPtr<QZValue> value(QZValue::NewInt32(123456));
    args->Add(value.Get());
    return args;
}

// Bytes on the wire of the call's request and reply.
int32_t EncodedSize(QZMessage* message) {
    QZByteBuffer block;
    return message && message->Encode(message->GetSendSetting(), &block) ? block.GetSize() : 0;
}
int32_t RequestSize() {
    QZRefPtr<QZRpcArguments> args = SmallArguments();
    QZRefPtr<QZMessage> request = QZMessage::CreateInvokeRequest(kCallId, 1, kEchoMethod, args.Get(), 0);
    return EncodedSize(request.Get());
}
int32_t ReplySize() {
    QZRefPtr<QZRpcArguments> args = SmallArguments();
    QZRefPtr<QZMessage> reply = QZMessage::CreateReply(kCallId, args->GetValues(), kQZRpcDefaultCompression);
    return EncodedSize(reply.Get());
}

void BM_RoundTrip_QZRemoteObject(benchmark::State& state) {
    LoopbackPair pair;
    RpcEndpoint server(std::exchange(pair.peer, kQZNoSocket));
    RpcEndpoint client(std::exchange(pair.local, kQZNoSocket));
    QZRefPtr<QZRemoteObject> proxy;
    if (!server.Open() || !server.GetConnection()->RegisterClassFactory(new EchoFactory()) || !server.Start() ||
        !client.Open() || !client.GetConnection()->RegisterProxyFactory(new EchoProxyFactory()) || !client.Start() ||
        client.GetConnection()->CallSync(kEchoClass, nullptr, &proxy, nullptr) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    QZRefPtr<QZRpcArguments> args = SmallArguments();
    for (auto _ : state) {
        QZRefPtr<QZValue> result;
        if (proxy->Call(kEchoMethod, args.Get(), 0, &result, nullptr) != 0 || !result) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.counters["request_bytes"] = RequestSize();
    state.counters["reply_bytes"] = ReplySize();
    proxy->Detach();
}
BENCHMARK(BM_RoundTrip_QZRemoteObject)->UseRealTime();

void BM_RoundTrip_RawSockets(benchmark::State& state) {
    const int32_t requestSize = RequestSize(), replySize = ReplySize();
    LoopbackPair pair;
    std::thread server([&pair, requestSize, replySize] {
        std::vector<uint8_t> request(static_cast<size_t>(requestSize)), reply(static_cast<size_t>(replySize), 0x72);
        while (ReceiveAll(pair.peer, request.data(), requestSize) == requestSize &&
               SendAll(pair.peer, reply.data(), replySize)) {
        }
    });
    std::vector<uint8_t> request(static_cast<size_t>(requestSize), 0x71), reply(static_cast<size_t>(replySize));
    for (auto _ : state) {
        if (!SendAll(pair.local, request.data(), requestSize) ||
            ReceiveAll(pair.local, reply.data(), replySize) != replySize) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    state.counters["request_bytes"] = requestSize;
    state.counters["reply_bytes"] = replySize;
    ::shutdown(pair.local, SHUT_RDWR);
    server.join();
}
BENCHMARK(BM_RoundTrip_RawSockets)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Threads, messages and values as the program has them: the library started.
    QZInitialize();
    int rc = KelvoRunBenchmarksWithRatios(
        argc, argv, {{"BM_RoundTrip_QZRemoteObject/real_time", "BM_RoundTrip_RawSockets/real_time"}});
    QZShutdown();
    return rc;
}
