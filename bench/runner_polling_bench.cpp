// The headless runner on a photo folder of more folders than it may watch, so that its folder
// watch falls back to polling, against a reference runner in the same run:
//
//   Cpu30k    a tree of 30,000 folders holding kTreePhotos photos, with 20,000 inotify watches
//             allowed; Cpu120k the same with 120,000 folders and 100,000 watches. A new runner on
//             a data folder that runner indexed in a run before, for kWindow from its "library
//             ready": the time column is its CPU time, all its threads, per second (so 100 ms is
//             10% of a core); cpu_percent says the same. Then a photo is put into a folder the
//             runner holds no watch on (as its /proc/PID/fdinfo tells), and change_s is the time
//             until the runner lists it ("library changed" with one photo more). ready_s is the
//             time from the runner's start to its "library ready".
//   Renamed30k, Renamed120k   the same trees and runners, but once the runner is ready and holds
//             every watch it may, an empty folder it holds a watch on is renamed (its watch given
//             back and taken again under the new name), and kAfterRename later a photo is put into
//             a folder it holds no watch on. The time column, and change_s, is the time until the
//             runner lists it; a runner that did not within kRenamedChangeWait has listed 0 (1
//             otherwise) and that wait as its time.
//   Quiet1k   for comparison, the runner on a folder it watches whole: kQuietPhotos photos in
//             kQuietFolders folders, watches enough. Its CPU for kQuietWindow from its "library
//             ready", as Cpu30k's (so 10 ms is 1% of a core).
//
// The inotify watch limit is kept per user namespace on the kernels of today (6.x here:
// /proc/sys/user/max_inotify_watches): the program runs itself again under unshare --user
// --map-root-user --mount --net and sets the limit there before each round, reading it back; the
// machine's own limit is left alone. The watches still count against the limit of the user who
// made the namespace too, so up to 100,000 of them must be free there. A round whose runner holds
// another number of watches than the limit allows is skipped with an error.
//
// The runners: this tree's (ThisTree), the one KELVO_REFERENCE_RUNNER names (Reference), and,
// when KELVO_EARLIER_RUNNER names one, that one too (Earlier). Each round is a new runner process,
// a child of this program, on ports of its own choosing, announcing nothing. The run ends with the
// ratios to the reference (and of this tree's to the earlier one's), of the time column, change_s
// and ready_s, round by round (above 1: more). --benchmark_filter=Cpu (or Renamed, Quiet) runs one
// kind of round:
//
//   KELVO_REFERENCE_RUNNER=/path/to/old/kelvo_runner KELVO_EARLIER_RUNNER=/path/to/other/kelvo_runner
//       build-release/bench/runner_polling_bench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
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

struct TreeShape {
    const char* name;
    int folders;  // the photo folder's own included
    int watches;  // allowed
};
constexpr TreeShape kTrees[] = {{"30k", 30000, 20000}, {"120k", 120000, 100000}};
// Folders under each top folder: a tree two deep, as photos are kept by year and event.
constexpr int kLeafFolders = 199;
constexpr int kTreePhotos = 10;
// Photos as small as a scan reads them: the cost measured is the tree's, not the decoding's.
constexpr int32_t kPhotoWidth = 64;
constexpr int32_t kPhotoHeight = 48;
// Several waits after a poll of the largest tree, so that a round holds whole rounds of polls.
constexpr auto kWindow = std::chrono::seconds(60);
// Far past the bound in which a runner lists a change in a polled folder.
constexpr auto kChangeWait = std::chrono::seconds(180);
// Past the settle wait after the rename and the rescan it brings, so that the photo is put in
// once the runner has dealt with the rename, as a user's would be.
constexpr auto kAfterRename = std::chrono::seconds(10);
// Twice the bound in which a runner lists a change in a polled folder: one that has not by then
// has stopped polling.
constexpr auto kRenamedChangeWait = std::chrono::seconds(60);
// The wait for the runner to hold every watch it may, from its "library ready".
constexpr auto kWatchesWait = std::chrono::seconds(60);
// The first index of the largest tree takes tens of seconds on a busy machine.
constexpr auto kReadyWait = std::chrono::minutes(5);
// The quiet folder: photos by the month, as a camera's are kept.
constexpr int kQuietFolders = 50;
constexpr int kQuietPhotos = 1000;
constexpr int kQuietWatches = 8192;
constexpr auto kQuietWindow = std::chrono::seconds(45);
constexpr char kWatchLimit[] = "/proc/sys/user/max_inotify_watches";
// Set in the run of this program inside its own user namespace.
constexpr char kInNamespace[] = "KELVO_POLLING_BENCH_NAMESPACE";

std::string g_work;  // where everything goes

std::string TreeOf(const TreeShape& tree) { return g_work + "/tree" + tree.name; }
std::string QuietFolder() { return g_work + "/quiet"; }
// The photos made: each tree's, then the quiet folder's.
int TreesPhotos() { return int(std::size(kTrees)) * (kTreePhotos + 1); }
// The photo kept aside for tree t's change, put in and taken out again each round.
std::string ExtraPhotoOf(int t) { return BenchPhotoPath(g_work, t * (kTreePhotos + 1) + kTreePhotos); }
std::string LeafOf(const TreeShape& tree, int top, int leaf) {
    return TreeOf(tree) + "/t" + std::to_string(top) + "/l" + std::to_string(leaf);
}
int TopFolders(const TreeShape& tree) { return (tree.folders - 1) / (kLeafFolders + 1); }

std::vector<std::string> RunnerArgs(const std::string& program, const std::string& data, const TreeShape& tree) {
    return KelvoRunnerArgs(program, data, TreeOf(tree));
}

bool SetWatchLimit(int watches) {
    {
        std::ofstream limit(kWatchLimit);
        limit << watches << '\n';
        if (!limit.flush()) return false;
    }
    std::ifstream limit(kWatchLimit);
    int now = -1;
    return (limit >> now) && now == watches;
}

// The inodes of the folders a process holds inotify watches on, from /proc/PID/fdinfo.
std::set<uint64_t> WatchedInodes(pid_t pid) {
    std::set<uint64_t> inodes;
    std::string folder = "/proc/" + std::to_string(pid) + "/fdinfo";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return inodes;
    while (struct dirent* e = ::readdir(dir)) {
        std::ifstream info(folder + "/" + e->d_name);
        std::string line;
        while (std::getline(info, line)) {
            if (line.compare(0, 11, "inotify wd:") != 0) continue;
            size_t at = line.find(" ino:");
            if (at != std::string::npos) inodes.insert(std::strtoull(line.c_str() + at + 5, nullptr, 16));
        }
    }
    ::closedir(dir);
    return inodes;
}

// A leaf folder of the tree the runner holds no watch on; empty when there is none.
std::string UnwatchedLeaf(const TreeShape& tree, const std::set<uint64_t>& watched) {
    for (int top = TopFolders(tree) - 1; top >= 0; --top) {
        for (int leaf = 0; leaf < kLeafFolders; ++leaf) {
            std::string path = LeafOf(tree, top, leaf);
            struct stat st;
            if (::stat(path.c_str(), &st) == 0 && watched.count(uint64_t(st.st_ino)) == 0) return path;
        }
    }
    return std::string();
}

// An empty leaf folder of the tree the runner holds a watch on; empty when there is none.
std::string WatchedEmptyLeaf(const TreeShape& tree, const std::set<uint64_t>& watched) {
    for (int top = 0; top < TopFolders(tree); ++top) {
        for (int leaf = 0; leaf < kLeafFolders; ++leaf) {
            std::string path = LeafOf(tree, top, leaf);
            struct stat st;
            if (::stat(path.c_str(), &st) == 0 && watched.count(uint64_t(st.st_ino)) != 0 &&
                std::filesystem::is_empty(path))
                return path;
        }
    }
    return std::string();
}

// The number in the next line of the runner's that says "<what>: N assets", waiting until the
// deadline; -1 when none came.
int WaitForCount(KelvoChild& runner, const std::string& what, std::chrono::steady_clock::time_point deadline,
                 int wanted = -1) {
    while (std::chrono::steady_clock::now() < deadline) {
        std::string line = runner.WaitFor(what + ": ");
        if (line.empty()) {
            if (runner.OutputEnded()) return -1;
            continue;
        }
        int count = std::atoi(line.c_str() + line.find(what + ": ") + what.size() + 2);
        if (wanted < 0 || count == wanted) return count;
    }
    return -1;
}

// The data folder of each runner on each photo folder, indexed in a run of its own at first use;
// empty when it could not be.
std::map<std::pair<std::string, std::string>, std::string> g_indexed;

const std::string& IndexedData(const std::string& program, const std::string& photos) {
    std::string& data = g_indexed[{program, photos}];
    if (data.empty()) {
        data = KelvoNewDataDir(g_work);
        KelvoChild runner(KelvoRunnerArgs(program, data, photos));
        if (WaitForCount(runner, "library ready", std::chrono::steady_clock::now() + kReadyWait) < 0) data.clear();
    }
    return data;
}

// The runner's CPU time, all its threads, per second of window from now; -1 when it ended.
double CpuShare(KelvoChild& runner, std::chrono::seconds window) {
    auto start = std::chrono::steady_clock::now();
    int64_t cpuBefore = runner.CpuNanoseconds();
    std::this_thread::sleep_until(start + window);
    int64_t cpuAfter = runner.CpuNanoseconds();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (cpuBefore < 0 || cpuAfter < 0 || runner.OutputEnded()) return -1;
    return double(cpuAfter - cpuBefore) / 1e9 / seconds;
}

// The folders the runner holds watches on, once they are as many as the limit allows; empty when
// they never were within kWatchesWait.
std::set<uint64_t> AllWatches(KelvoChild& runner, const TreeShape& tree) {
    auto deadline = std::chrono::steady_clock::now() + kWatchesWait;
    for (;;) {
        std::set<uint64_t> watched = WatchedInodes(runner.Pid());
        if (watched.size() == size_t(tree.watches)) return watched;
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "%s: %zu watches held, %d allowed\n", tree.name, watched.size(), tree.watches);
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// A round on tree t: its CPU for kWindow, or a folder renamed first (renamed), then the time until
// a photo put into a folder without a watch is listed.
void Poll(benchmark::State& state, const std::string& program, int t, bool renamed) {
    const TreeShape& tree = kTrees[t];
    if (!SetWatchLimit(tree.watches)) return state.SkipWithError("the inotify watch limit cannot be set");
    const std::string& data = IndexedData(program, TreeOf(tree));
    if (data.empty()) return state.SkipWithError("the runner did not index the tree");
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        KelvoChild runner(RunnerArgs(program, data, tree));
        int photos = WaitForCount(runner, "library ready", start + kReadyWait);
        if (photos < 0) return state.SkipWithError("the runner did not get ready");
        auto ready = std::chrono::steady_clock::now();
        double share = renamed ? 0 : CpuShare(runner, kWindow);
        if (share < 0) return state.SkipWithError("the runner ended");

        std::set<uint64_t> watched = AllWatches(runner, tree);
        if (watched.empty()) return state.SkipWithError("the runner holds another number of watches than the limit allows");
        std::string leaf = UnwatchedLeaf(tree, watched);
        if (leaf.empty()) return state.SkipWithError("every folder is watched");
        std::string was, now;
        if (renamed) {
            was = WatchedEmptyLeaf(tree, watched);
            now = was + "-renamed";
            if (was.empty() || ::rename(was.c_str(), now.c_str()) != 0)
                return state.SkipWithError("no watched folder can be renamed");
            std::this_thread::sleep_for(kAfterRename);
        }
        std::string put = leaf + "/extra.jpg";
        if (::rename(ExtraPhotoOf(t).c_str(), put.c_str()) != 0) return state.SkipWithError("the photo cannot be put in");
        auto changed = std::chrono::steady_clock::now();
        bool listed = WaitForCount(runner, "library changed", changed + (renamed ? kRenamedChangeWait : kChangeWait),
                                   photos + 1) >= 0;
        double change = std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count();
        if (::rename(put.c_str(), ExtraPhotoOf(t).c_str()) != 0 || (renamed && ::rename(now.c_str(), was.c_str()) != 0))
            return state.SkipWithError("the photo cannot be taken out again, or the folder renamed back");
        if (!listed && !renamed) return state.SkipWithError("the photo put into an unwatched folder was never listed");

        state.SetIterationTime(renamed ? change : share);
        if (renamed) {
            state.counters["listed"] = benchmark::Counter(listed ? 1 : 0);
        } else {
            state.counters["cpu_percent"] = benchmark::Counter(share * 100);
        }
        state.counters["change_s"] = benchmark::Counter(change);
        state.counters["ready_s"] = benchmark::Counter(std::chrono::duration<double>(ready - start).count());
    }
}

// A round on the quiet folder: the runner's CPU for kQuietWindow from its "library ready".
void Quiet(benchmark::State& state, const std::string& program) {
    if (!SetWatchLimit(kQuietWatches)) return state.SkipWithError("the inotify watch limit cannot be set");
    const std::string& data = IndexedData(program, QuietFolder());
    if (data.empty()) return state.SkipWithError("the runner did not index the folder");
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        KelvoChild runner(KelvoRunnerArgs(program, data, QuietFolder()));
        if (WaitForCount(runner, "library ready", start + kReadyWait) < 0)
            return state.SkipWithError("the runner did not get ready");
        auto ready = std::chrono::steady_clock::now();
        double share = CpuShare(runner, kQuietWindow);
        if (share < 0) return state.SkipWithError("the runner ended");
        state.SetIterationTime(share);
        state.counters["cpu_percent"] = benchmark::Counter(share * 100);
        state.counters["ready_s"] = benchmark::Counter(std::chrono::duration<double>(ready - start).count());
    }
}

// Each tree: its top folders of kLeafFolders empty folders each, and kTreePhotos photos spread
// over them; one photo more kept aside for the rounds' change.
bool MakeTrees() {
    if (!MakeBenchPhotos(g_work, TreesPhotos() + kQuietPhotos, kPhotoWidth, kPhotoHeight, 1)) return false;
    if (::mkdir(QuietFolder().c_str(), 0755) != 0) return false;
    for (int f = 0; f < kQuietFolders; ++f)
        if (::mkdir((QuietFolder() + "/m" + std::to_string(f)).c_str(), 0755) != 0) return false;
    for (int k = 0; k < kQuietPhotos; ++k) {
        std::string to = QuietFolder() + "/m" + std::to_string(k % kQuietFolders) + "/p" + std::to_string(k) + ".jpg";
        if (::rename(BenchPhotoPath(g_work, TreesPhotos() + k).c_str(), to.c_str()) != 0) return false;
    }
    for (int t = 0; t < int(std::size(kTrees)); ++t) {
        const TreeShape& tree = kTrees[t];
        if (::mkdir(TreeOf(tree).c_str(), 0755) != 0) return false;
        int tops = TopFolders(tree);
        for (int top = 0; top < tops; ++top) {
            if (::mkdir((TreeOf(tree) + "/t" + std::to_string(top)).c_str(), 0755) != 0) return false;
            for (int leaf = 0; leaf < kLeafFolders; ++leaf)
                if (::mkdir(LeafOf(tree, top, leaf).c_str(), 0755) != 0) return false;
        }
        for (int k = 0; k < kTreePhotos; ++k) {
            std::string to = LeafOf(tree, k * tops / kTreePhotos, k * 7 % kLeafFolders) + "/p.jpg";
            if (::rename(BenchPhotoPath(g_work, t * (kTreePhotos + 1) + k).c_str(), to.c_str()) != 0) return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // In a user, mount and network namespace of its own.
    if (!std::getenv(kInNamespace))
        return KelvoRunAgainUnshared(argc, argv, "runner_polling_bench", kInNamespace,
                                     {"--user", "--map-root-user", "--mount", "--net"});
    KelvoBenchRunners runners = KelvoRunnersFromEnvironment("runner_polling_bench", KELVO_RUNNER);
    if (runners.empty()) return 2;
    if (!SetWatchLimit(kTrees[0].watches)) {
        std::fprintf(stderr, "runner_polling_bench: %s cannot be set here\n", kWatchLimit);
        return 1;
    }
    QZInitialize();

    char pattern[] = "/tmp/kelvo-polling-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    g_work = pattern;
    int rc = 1;
    if (MakeTrees()) {
        KelvoRatioReporter::Pairs pairs;
        auto pairEarlier = [&](const std::string& path) {
            if (runners.size() <= 2) return;
            std::string prefix = "BM_Polling_" + path + "_";
            pairs.emplace_back(prefix + "ThisTree/iterations:1/manual_time", prefix + "Earlier/iterations:1/manual_time");
        };
        for (bool renamed : {false, true}) {
            for (int t = 0; t < int(std::size(kTrees)); ++t) {
                auto run = [t, renamed](benchmark::State& state, const std::string& program) {
                    Poll(state, program, t, renamed);
                };
                std::string path = (renamed ? "Renamed" : "Cpu") + std::string(kTrees[t].name);
                KelvoRegisterRunnerRounds("Polling", path, run, runners,
                                          renamed ? benchmark::kSecond : benchmark::kMillisecond, &pairs);
                pairEarlier(path);
            }
        }
        KelvoRegisterRunnerRounds("Polling", "Quiet1k", Quiet, runners, benchmark::kMillisecond, &pairs);
        pairEarlier("Quiet1k");
        rc = KelvoRunBenchmarksWithRatios(argc, argv, pairs, {"change_s", "ready_s"});
    } else {
        std::fprintf(stderr, "runner_polling_bench: the trees could not be made\n");
    }
    std::error_code ignored;
    std::filesystem::remove_all(g_work, ignored);
    QZShutdown();
    return rc;
}
