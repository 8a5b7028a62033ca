// The TCP transport against plain sockets in the same run, over loopback only:
// - a 64-byte echo round trip served by a QZTcpListener connection (socket input stream and
//   direct output stream) against a plain accept-and-echo thread;
// - bulk transfer through QZSocketOutputStream (queued blocks, sender thread, flush at the end
//   of each batch) against plain send of the same block sizes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundation/memory.h"
#include "net/socket_streams.h"
#include "net/tcp_listener.h"
#include "net/testing/loopback.h"

namespace {

constexpr int32_t kMessageSize = 64;
// A batch is 4 MiB: 4,096 writes of 1 KiB, 256 of 16 KiB or 16 of 256 KiB.
constexpr int64_t kBatchBytes = 4 << 20;

QZSocket Connect(uint16_t port) { return ConnectLoopback(AF_INET, port); }

// Each iteration sends 64 bytes and waits for all 64 to come back, so one iteration is one full
// round trip; the first failure ends the loop.
void RoundTrips(benchmark::State& state, QZSocket client) {
    uint8_t message[kMessageSize];
    std::memset(message, 'm', sizeof(message));
    uint8_t back[kMessageSize];
    for (auto _ : state) {
        if (!SendAll(client, message, kMessageSize) || ReceiveAll(client, back, kMessageSize) != kMessageSize) {
            state.SkipWithError("echo failed");
            break;
        }
    }
}

// --- echo ---

class EchoConnection : public QZTcpConnection {
protected:
    // The loop runs until a read yields fewer than 64 bytes or a write fails, which is how the
    // connection ends once the client closes.
    void Handle() override {
        QZRefPtr<QZSocketInputStream> input = new QZSocketInputStream(GetSocket());
        QZRefPtr<QZSocketDirectOutputStream> output = new QZSocketDirectOutputStream(GetSocket());
        uint8_t message[kMessageSize];
        while (input->Read(message, kMessageSize) == kMessageSize && output->Write(message, kMessageSize)) {
        }
    }
};

class EchoListener : public QZTcpListener {
public:
    // The listener gets a new EchoConnection for each accepted connection.
    QZTcpConnection* CreateConnection() override { return new EchoConnection(); }
};

void BM_Echo_QZTcpListener(benchmark::State& state) {
    QZRefPtr<EchoListener> listener = new EchoListener();
    listener->Start(0);
    while (listener->GetListenState() == QZTcpListenState::kStarting) std::this_thread::yield();
    // The port is asked for only after the listener has left kStarting, so that it has been bound.
    QZSocket client = Connect(listener->GetListeningPort());
    if (client == kQZNoSocket) state.SkipWithError("no listener");
    else RoundTrips(state, client);
    QZCloseSocket(client);
    // The client is closed first, so the echo loop sees its read come up short and ends before the
    // listener stops accepting and then stops its connections.
    listener->StopAccepting();
    listener->StopConnections();
}
// The echo runs on other threads, so only wall-clock time counts the whole round trip.
BENCHMARK(BM_Echo_QZTcpListener)->UseRealTime();

void BM_Echo_RawSockets(benchmark::State& state) {
    QZSocket listener = ListenLoopback(AF_INET, 0, 4);
    uint16_t port = BoundPort(listener);
    std::thread server([listener] {
        // A single accept is enough because the benchmark opens exactly one client connection.
        QZSocket s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        uint8_t message[kMessageSize];
        while (ReceiveAll(s, message, kMessageSize) == kMessageSize && SendAll(s, message, kMessageSize)) {
        }
        QZCloseSocket(s);
    });
    QZSocket client = Connect(port);
    if (client == kQZNoSocket) state.SkipWithError("no listener");
    else RoundTrips(state, client);
    QZCloseSocket(client);
    // Closing the client makes ReceiveAll come up short, which ends the server loop, so this join
    // returns.
    server.join();
    QZCloseSocket(listener);
}
BENCHMARK(BM_Echo_RawSockets)->UseRealTime();

// --- bulk ---

// Reads and drops everything until the sender closes.
std::thread StartSink(QZSocket socket) {
    // The sink keeps draining in 1 MiB reads until a receive returns 0 (the sender's shutdown) or
    // an error.
    return std::thread([socket] {
        std::vector<uint8_t> scratch(1 << 20);
        while (QZSocketReceive(socket, scratch.data(), static_cast<int32_t>(scratch.size()), 0) > 0) {
        }
    });
}

void BM_Bulk_QZSocketOutputStream(benchmark::State& state) {
    const int32_t blockSize = static_cast<int32_t>(state.range(0));
    std::vector<uint8_t> block(static_cast<size_t>(blockSize), 'b');
    LoopbackPair pair;
    std::thread sink = StartSink(pair.peer);
    QZRefPtr<QZSocketOutputStream> output = new QZSocketOutputStream(pair.local);
    output->StartSender();
    for (auto _ : state) {
        for (int64_t sent = 0; sent < kBatchBytes; sent += blockSize) output->Write(block.data(), blockSize);
        // Waiting for the flush inside the timed loop makes each iteration include handing the
        // whole 4 MiB batch to the socket, not just queuing it.
        output->FlushAndWait();
    }
    // The stream's error is checked once, after every batch.
    if (output->GetError() != 0) state.SkipWithError("send failed");
    state.SetBytesProcessed(state.iterations() * kBatchBytes);
    output->Close(false);
    ::shutdown(pair.local, SHUT_WR);
    sink.join();
}
BENCHMARK(BM_Bulk_QZSocketOutputStream)->Arg(1024)->Arg(16384)->Arg(262144)->UseRealTime();

void BM_Bulk_RawSend(benchmark::State& state) {
    const int32_t blockSize = static_cast<int32_t>(state.range(0));
    std::vector<uint8_t> block(static_cast<size_t>(blockSize), 'b');
    LoopbackPair pair;
    std::thread sink = StartSink(pair.peer);
    bool ok = true;
    for (auto _ : state) {
        // Failures build up with &= and do not stop the loop, so one failed send in any batch
        // marks the whole run.
        for (int64_t sent = 0; sent < kBatchBytes; sent += blockSize) ok &= SendAll(pair.local, block.data(), blockSize);
    }
    if (!ok) state.SkipWithError("send failed");
    state.SetBytesProcessed(state.iterations() * kBatchBytes);
    ::shutdown(pair.local, SHUT_WR);
    sink.join();
}
BENCHMARK(BM_Bulk_RawSend)->Arg(1024)->Arg(16384)->Arg(262144)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The streams' blocks come from the library's arena, as in the program.
    QZSetCustomAllocator();
    // UseRealTime adds "/real_time" to every name; the bulk names also carry the block size Arg
    // before it.
    KelvoRatioReporter::Pairs pairs = {{"BM_Echo_QZTcpListener/real_time", "BM_Echo_RawSockets/real_time"}};
    for (const char* size : {"1024", "16384", "262144"}) {
        std::string suffix = std::string("/") + size + "/real_time";
        pairs.emplace_back("BM_Bulk_QZSocketOutputStream" + suffix, "BM_Bulk_RawSend" + suffix);
    }
    int rc = KelvoRunBenchmarksWithRatios(argc, argv, std::move(pairs));
    // The allocator is cleared only after the run, when the benchmarks' streams have been
    // released.
    QZClearCustomAllocator();
    return rc;
}
