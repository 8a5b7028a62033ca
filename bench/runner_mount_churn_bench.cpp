// The headless runner while file systems are mounted and unmounted inside its photo folder, each
// against a reference runner in the same run:
//
//   Cpu    a folder of kChurnPhotos photos with an empty sub-folder, indexed by that runner in a
//          run before; a new runner on it, once it is ready and idle, while a tmpfs is mounted on
//          the sub-folder and unmounted again kCyclesPerSecond times a second for kChurnSeconds.
//          The time column is the runner's CPU time, all its threads, per second of churn (so
//          29 ms is 2.9% of a core); cpu_percent says the same.
//   Ready  a folder of kSubFolders sub-folders holding kReadyPhotos photos, on a new data folder,
//          while an empty tmpfs is mounted on the next sub-folder every kNewMountMs and the one
//          mounted before is unmounted: new mount points keep appearing inside as the folder is
//          indexed. The time column is the time from the runner's start to its "library ready".
//   CpuOutside, ReadyOutside   the same with the file systems mounted and unmounted on folders
//          outside the photo folder (an empty folder beside it, a tree of kSubFolders beside it):
//          what every other mount of the machine costs.
//
// The runners: this tree's (ThisTree), the one KELVO_REFERENCE_RUNNER names (Reference), and,
// when KELVO_EARLIER_RUNNER names one, that one too (Earlier). Each round is a new runner process,
// a child of this program, on ports of its own choosing, announcing nothing. The run ends with
// each one's ratio to the reference (above 1: dearer). Root only: it mounts, in a mount namespace
// of its own (it runs itself again under unshare --mount --propagation private), so nothing it
// mounts reaches the machine's table and nothing is left mounted however it ends.
//
//   sudo KELVO_REFERENCE_RUNNER=/path/to/old/kelvo_runner taskset -c 6,7
//       build-release/bench/runner_mount_churn_bench --benchmark_repetitions=6
//       --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/child_process.h"
#include "bench/photo_server_bench_support.h"
#include "bench/ratio_reporter.h"
#include "bench/runner_rounds.h"
#include "foundation/startup.h"

namespace {

constexpr int kChurnPhotos = 5000;
constexpr int kCyclesPerSecond = 10;
constexpr int kChurnSeconds = 5;
constexpr int kSubFolders = 4000;
constexpr int kReadyPhotos = 400;
constexpr auto kNewMountMs = std::chrono::milliseconds(50);
// Photos as small as a scan reads them: the cost measured is the folder's, not the decoding's.
constexpr int32_t kPhotoWidth = 64;
constexpr int32_t kPhotoHeight = 48;
constexpr const char* kReady = "library ready";
// Set in the run of this program inside its own mount namespace.
constexpr char kInNamespace[] = "KELVO_MOUNT_CHURN_BENCH_NAMESPACE";

std::string g_work;        // where everything goes
std::string g_churnFolder;  // the Cpu photos
std::string g_readyFolder;  // the Ready tree
std::string g_outside;      // a tree of kSubFolders empty folders beside both

bool Mount(const std::string& where) { return ::mount("kelvo-bench", where.c_str(), "tmpfs", 0, "size=64k") == 0; }
void Unmount(const std::string& where) { ::umount2(where.c_str(), MNT_DETACH); }

// The data folder of each runner on the Cpu photos, indexed in a run of its own at first use.
std::map<std::string, std::string> g_indexed;

void Churn(benchmark::State& state, const std::string& program, const std::string& point) {
    std::string& data = g_indexed[program];
    if (data.empty()) {
        data = KelvoNewDataDir(g_work);
        KelvoChild runner(KelvoRunnerArgs(program, data, g_churnFolder));
        if (runner.WaitFor(kReady).empty() || !runner.WaitUntilIdle()) {
            data.clear();
            return state.SkipWithError("the runner did not index the photos");
        }
    }
    for (auto _ : state) {
        KelvoChild runner(KelvoRunnerArgs(program, data, g_churnFolder));
        if (runner.WaitFor(kReady).empty() || !runner.WaitUntilIdle())
            return state.SkipWithError("the runner did not get ready");
        int64_t cpuBefore = runner.CpuNanoseconds();
        auto start = std::chrono::steady_clock::now();
        auto half = std::chrono::milliseconds(500 / kCyclesPerSecond);
        for (int cycle = 0; cycle < kCyclesPerSecond * kChurnSeconds; ++cycle) {
            auto at = start + cycle * 2 * half;
            std::this_thread::sleep_until(at);
            if (!Mount(point)) return state.SkipWithError("a tmpfs cannot be mounted here");
            std::this_thread::sleep_until(at + half);
            Unmount(point);
        }
        std::this_thread::sleep_until(start + std::chrono::seconds(kChurnSeconds));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int64_t cpuAfter = runner.CpuNanoseconds();
        if (cpuBefore < 0 || cpuAfter < 0 || !runner.IsRunning()) return state.SkipWithError("the runner ended");
        double share = double(cpuAfter - cpuBefore) / 1e9 / seconds;
        state.SetIterationTime(share);
        state.counters["cpu_percent"] = benchmark::Counter(share * 100);
    }
}

void Cpu(benchmark::State& state, const std::string& program) { Churn(state, program, g_churnFolder + "/churn"); }
void CpuOutside(benchmark::State& state, const std::string& program) { Churn(state, program, g_outside + "/s0"); }

void MountsAppearing(benchmark::State& state, const std::string& program, const std::string& where) {
    for (auto _ : state) {
        std::string data = KelvoNewDataDir(g_work);
        std::atomic<bool> stop{false};
        std::atomic<bool> failed{false};
        std::thread churn([&] {
            std::string last;
            for (int i = 0; !stop; i = (i + 1) % kSubFolders) {
                std::string next = where + "/s" + std::to_string(i);
                if (!Mount(next)) {
                    failed = true;
                    break;
                }
                if (!last.empty()) Unmount(last);
                last = next;
                std::this_thread::sleep_for(kNewMountMs);
            }
            if (!last.empty()) Unmount(last);
        });
        auto start = std::chrono::steady_clock::now();
        std::string ready;
        {
            KelvoChild runner(KelvoRunnerArgs(program, data, g_readyFolder));
            ready = runner.WaitFor(kReady);
        }
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        stop = true;
        churn.join();
        std::error_code ignored;
        std::filesystem::remove_all(data, ignored);
        if (failed) return state.SkipWithError("a tmpfs cannot be mounted here");
        if (ready.empty()) return state.SkipWithError("no \"library ready\" within the wait");
        state.SetIterationTime(took);
    }
}

void Ready(benchmark::State& state, const std::string& program) { MountsAppearing(state, program, g_readyFolder); }
void ReadyOutside(benchmark::State& state, const std::string& program) { MountsAppearing(state, program, g_outside); }

// The Ready tree: kReadyPhotos photos spread over kSubFolders sub-folders; the outside tree.
bool MakeReadyTree() {
    std::string aside = g_work + "/ready";
    if (::mkdir(aside.c_str(), 0755) != 0 || !MakeBenchPhotos(aside, kReadyPhotos, kPhotoWidth, kPhotoHeight, 1))
        return false;
    for (const std::string& tree : {g_readyFolder, g_outside})
        for (int i = 0; i < kSubFolders; ++i)
            if (::mkdir((tree + "/s" + std::to_string(i)).c_str(), 0755) != 0) return false;
    for (int i = 0; i < kReadyPhotos; ++i) {
        std::string to = g_readyFolder + "/s" + std::to_string(i * kSubFolders / kReadyPhotos) + "/p.jpg";
        if (::rename(BenchPhotoPath(aside, i).c_str(), to.c_str()) != 0) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "runner_mount_churn_bench: mounting needs root\n");
        return 2;
    }
    // In a private mount namespace of its own.
    if (!std::getenv(kInNamespace))
        return KelvoRunAgainUnshared(argc, argv, "runner_mount_churn_bench", kInNamespace,
                                     {"--mount", "--propagation", "private"});
    KelvoBenchRunners runners = KelvoRunnersFromEnvironment("runner_mount_churn_bench", KELVO_RUNNER);
    if (runners.empty()) return 2;
    QZInitialize();

    char pattern[] = "/tmp/kelvo-mount-churn-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    g_work = pattern;
    g_churnFolder = g_work + "/photos";
    g_readyFolder = g_work + "/tree";
    g_outside = g_work + "/outside";
    if (!MakeBenchPhotos(g_work, kChurnPhotos, kPhotoWidth, kPhotoHeight, 1) ||
        ::mkdir((g_churnFolder + "/churn").c_str(), 0755) != 0 || ::mkdir(g_readyFolder.c_str(), 0755) != 0 ||
        ::mkdir(g_outside.c_str(), 0755) != 0 ||
        !MakeReadyTree()) {
        std::fprintf(stderr, "runner_mount_churn_bench: the photos could not be made\n");
        return 1;
    }
    KelvoRatioReporter::Pairs pairs;
    using Run = void (*)(benchmark::State&, const std::string&);
    const std::pair<const char*, Run> runs[] = {
        {"Cpu", Cpu}, {"Ready", Ready}, {"CpuOutside", CpuOutside}, {"ReadyOutside", ReadyOutside}};
    for (const auto& [what, run] : runs)
        KelvoRegisterRunnerRounds("MountChurn", what, run, runners, benchmark::kMillisecond, &pairs);
    int rc = KelvoRunBenchmarksWithRatios(argc, argv, pairs);
    std::error_code ignored;
    std::filesystem::remove_all(g_work, ignored);
    QZShutdown();
    return rc;
}
