// Hand-over latency from a worker thread to the main thread: from QZTaskQueue::Post on the
// worker to the call running on the main thread, against two references in the same run: the
// message layer's PostMessage and GLib's own g_main_context_invoke. The posted-call queue runs on
// the 17 ms shared tick, so its latency is about half a tick by design; the references deliver
// at the next loop iteration.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/startup.h"
#include "foundation/task_queue.h"
#include "foundation/timer.h"
#include "platform/message_loop.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSamples = 300;
// Posts are spaced at random within this range, so they land at every phase of the tick.
constexpr int kMinGapMicros = 500;
constexpr int kMaxGapMicros = 3000;

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

struct Sample : QZMTRefClass {
    explicit Sample(int64_t postedNs) : postedNs(postedNs) {}
    int64_t postedNs;
};

// Latencies in microseconds, filled on the main thread.
std::vector<double> g_latencies;
std::map<std::string, double> g_medians;

void Record(int64_t postedNs) { g_latencies.push_back(double(NowNs() - postedNs) / 1000.0); }

// Runs `post` on a worker kSamples times and pumps the main loop until every call arrived.
template <class PostFn>
void Measure(benchmark::State& state, const char* name, PostFn post) {
    for (auto _ : state) {
        g_latencies.clear();
        g_latencies.reserve(kSamples);
        std::atomic<bool> done{false};
        std::thread worker([&] {
            std::mt19937 rng(12345);
            std::uniform_int_distribution<int> gap(kMinGapMicros, kMaxGapMicros);
            for (int i = 0; i < kSamples; ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(gap(rng)));
                post(NowNs());
            }
            done = true;
        });
        while (!(done && int(g_latencies.size()) >= kSamples)) PumpMessages(20);
        worker.join();
    }
    std::vector<double> sorted = g_latencies;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted[sorted.size() / 2];
    double p99 = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    g_medians[name] = median;
}

struct TaskHandler {
    void OnCall(void*, void* arg) { Record(static_cast<Sample*>(static_cast<QZMTRefClass*>(arg))->postedNs); }
} g_taskHandler;

void BM_Handover_TaskQueue(benchmark::State& state) {
    QZEvent event;
    event += QZMakeWeakDelegate<&TaskHandler::OnCall>(&g_taskHandler);
    QZRefPtr<QZDelegate> tick = QZMakeDelegate(&QZRunPostedCallsOnTick);
    QZTickEvent += tick;
    Measure(state, "TaskQueue", [&](int64_t ns) { QZTaskQueue::Post(event, QZRefPtr<Sample>(new Sample(ns))); });
    QZTickEvent -= tick;
}

LRESULT SampleProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER) Record(static_cast<int64_t>(lParam));
    return DefWindowProc(hwnd, message, wParam, lParam);
}

void BM_Handover_PostMessage(benchmark::State& state) {
    RegisterClass(WNDCLASS{0, &SampleProc, "task_queue_bench"});
    HWND hwnd = CreateMessageWindow("task_queue_bench", nullptr);
    Measure(state, "PostMessage", [&](int64_t ns) { PostMessage(hwnd, WM_USER, 0, static_cast<LPARAM>(ns)); });
    DestroyWindow(hwnd);
    UnregisterClass("task_queue_bench");
}

void BM_Handover_GLibInvoke(benchmark::State& state) {
    Measure(state, "GLibInvoke", [](int64_t ns) {
        g_main_context_invoke_full(
            g_main_context_default(), G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                Record(*static_cast<int64_t*>(p));
                return G_SOURCE_REMOVE;
            },
            new int64_t(ns), [](gpointer p) { delete static_cast<int64_t*>(p); });
    });
}

BENCHMARK(BM_Handover_GLibInvoke)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Handover_PostMessage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Handover_TaskQueue)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QZInitialize();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto reference = g_medians.find("GLibInvoke");
    if (reference != g_medians.end() && reference->second > 0) {
        for (const auto& [name, median] : g_medians)
            std::printf("%s median / GLibInvoke median: %.1f\n", name.c_str(), median / reference->second);
    }
    QZShutdown();
    return 0;
}
