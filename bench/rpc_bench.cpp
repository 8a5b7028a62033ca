// Round trips of a small synchronous RPC call between a C++ client (QZRemoteObject::Call) and a
// server (worker dispatcher, remotable object) over one loopback connection, against a plain
// socket ping-pong that moves the same request and reply sizes in the same run, each on one and
// on two CPUs; and eight callers sharing one connection on two and on four CPUs (more CPUs must
// not mean fewer calls). A benchmark's argument is its CPU count: it runs on the first CPUs of
// the program's placement (run the program with taskset on at least four), and every thread it
// starts stays there.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <string>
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

// Keeps the calling thread, and every thread it starts meanwhile, on the first CPUs of the
// program's placement, as many as the benchmark's argument says (the benchmark is skipped when
// there are fewer); the placement comes back at the end.
class CpuPinning {
public:
    explicit CpuPinning(benchmark::State& state) {
        const int n = int(state.range(0));
        CPU_ZERO(&m_saved);
        if (sched_getaffinity(0, sizeof(m_saved), &m_saved) != 0) {
            state.SkipWithError("no CPU placement");
            return;
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
            if (!CPU_ISSET(cpu, &m_saved)) continue;
            CPU_SET(cpu, &set);
            ++taken;
        }
        m_pinned = taken == n && sched_setaffinity(0, sizeof(set), &set) == 0;
        if (!m_pinned) state.SkipWithError("too few CPUs in the placement");
    }
    ~CpuPinning() {
        if (m_pinned) sched_setaffinity(0, sizeof(m_saved), &m_saved);
    }
    bool IsPinned() const { return m_pinned; }

private:
    cpu_set_t m_saved;
    bool m_pinned = false;
};

// A connected client and server with the echo class, and a proxy of one echo object.
struct EchoLink {
    EchoLink() : server(std::exchange(pair.peer, kQZNoSocket)), client(std::exchange(pair.local, kQZNoSocket)) {}
    bool Open() {
        return server.Open() && server.GetConnection()->RegisterClassFactory(new EchoFactory()) && server.Start() &&
               client.Open() && client.GetConnection()->RegisterProxyFactory(new EchoProxyFactory()) &&
               client.Start() && NewProxy(&proxy);
    }
    bool NewProxy(QZRefPtr<QZRemoteObject>* out) {
        return client.GetConnection()->CallSync(kEchoClass, nullptr, out, nullptr) == 0;
    }

    LoopbackPair pair;
    RpcEndpoint server;
    RpcEndpoint client;
    QZRefPtr<QZRemoteObject> proxy;
};

void BM_RoundTrip_QZRemoteObject(benchmark::State& state) {
    CpuPinning pinning(state);
    if (!pinning.IsPinned()) return;
    EchoLink link;
    if (!link.Open()) {
        state.SkipWithError("no connection");
        return;
    }
    QZRefPtr<QZRpcArguments> args = SmallArguments();
    for (auto _ : state) {
        QZRefPtr<QZValue> result;
        if (link.proxy->Call(kEchoMethod, args.Get(), 0, &result, nullptr) != 0 || !result) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.counters["request_bytes"] = RequestSize();
    state.counters["reply_bytes"] = ReplySize();
    link.proxy->Detach();
}
BENCHMARK(BM_RoundTrip_QZRemoteObject)->Arg(1)->Arg(2)->UseRealTime();

constexpr int kCallers = 8;
constexpr int kCallsPerCaller = 500;

// Eight threads call at once through one connection, each on an echo object of its own; the
// time is the wall time of all their calls, the items are calls.
void BM_Callers8_QZRemoteObject(benchmark::State& state) {
    CpuPinning pinning(state);
    if (!pinning.IsPinned()) return;
    EchoLink link;
    std::vector<QZRefPtr<QZRemoteObject>> proxies(kCallers);
    bool open = link.Open();
    for (auto& proxy : proxies) open = open && link.NewProxy(&proxy);
    if (!open) {
        state.SkipWithError("no connection");
        return;
    }
    QZRefPtr<QZRpcArguments> args = SmallArguments();
    std::atomic<int> failed{0};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                for (int call = 0; call < kCallsPerCaller; ++call) {
                    QZRefPtr<QZValue> result;
                    if (proxies[size_t(i)]->Call(kEchoMethod, args.Get(), 0, &result, nullptr) != 0 || !result) {
                        ++failed;
                        return;
                    }
                }
            });
        }
        for (auto& caller : callers) caller.join();
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (failed.load() != 0) {
            state.SkipWithError("call failed");
            break;
        }
        state.SetIterationTime(elapsed.count());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kCallers * kCallsPerCaller);
    for (auto& proxy : proxies) proxy->Detach();
    link.proxy->Detach();
}
BENCHMARK(BM_Callers8_QZRemoteObject)->Arg(2)->Arg(4)->UseManualTime();

void BM_RoundTrip_RawSockets(benchmark::State& state) {
    CpuPinning pinning(state);
    if (!pinning.IsPinned()) return;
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
BENCHMARK(BM_RoundTrip_RawSockets)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Threads, messages and values as the program has them: the library started.
    QZInitialize();
    KelvoRatioReporter::Pairs pairs;
    for (const char* cpus : {"/1", "/2"})
        pairs.emplace_back(std::string("BM_RoundTrip_QZRemoteObject") + cpus + "/real_time",
                           std::string("BM_RoundTrip_RawSockets") + cpus + "/real_time");
    // Time per call on four CPUs over that on two: above 1, more CPUs give fewer calls.
    pairs.emplace_back("BM_Callers8_QZRemoteObject/4/manual_time", "BM_Callers8_QZRemoteObject/2/manual_time");
    int rc = KelvoRunBenchmarksWithRatios(argc, argv, pairs);
    QZShutdown();
    return rc;
}
