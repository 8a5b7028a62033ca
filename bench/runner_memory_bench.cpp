// The memory the headless runner holds for a large photo folder, against a reference runner in
// the same run:
//
//   FirstIndex  a new data folder; the runner walks the folder of kPhotos photos and indexes every
//               one (reads each file's header into its stores).
//   Restart     a data folder that runner indexed in a run before; a new runner on it, which
//               loads its stored list and walks the folder again, finding nothing changed.
//
// Each round is a new runner process (tools/kelvo_runner), a child of this program, on ports of
// its own choosing, announcing nothing. Once it has said the library is ready with every photo,
// and has been idle for kQuiet after that, its /proc/PID/status is read: rss_mib is VmRSS (what it holds now),
// peak_mib VmHWM (the most it held at once). The time column is the time from its start to then, the quiet included.
// The photos are JPEGs of kPhotoSide pixels a side, each of its own detail, kPhotos / kFolders to
// a folder: the walk and the index cost by the photo, whatever its size, and tiny ones keep the
// first index within a round's time.
//
// The runners: this tree's (ThisTree), the one KELVO_REFERENCE_RUNNER names (Reference), and,
// when KELVO_EARLIER_RUNNER names one, that one too (Earlier). The run ends with each one's ratios
// to the reference (above 1: more), of the time, rss_mib and peak_mib, round by round. Run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true, so that the runners take
// turns round by round:
//
//   KELVO_REFERENCE_RUNNER=/path/to/old/kelvo_runner build-release/bench/runner_memory_bench
//       --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_process.h"
#include "bench/ratio_reporter.h"
#include "bench/runner_rounds.h"
#include "foundation/startup.h"
#include "imaging/picture.h"
#include "imaging/testing/jpeg_file_builder.h"

namespace {

constexpr int kPhotos = 100000;
constexpr int kFolders = 100;
constexpr int32_t kPhotoSide = 8;
// The first index of kPhotos takes minutes on a busy machine; a runner that says nothing for this
// long has stopped.
constexpr auto kReadyWait = std::chrono::minutes(20);
// Longer than the folder watch's settle wait (3 s), after which a restarted runner walks its folder.
constexpr auto kQuiet = std::chrono::seconds(6);
constexpr auto kQuietWait = std::chrono::minutes(5);

std::string g_work;    // where everything goes
std::string g_photos;  // the photo folder

std::vector<std::string> RunnerArgs(const std::string& program, const std::string& data) {
    return KelvoRunnerArgs(program, data, g_photos);
}

// Waits until the runner has said its library is ready or changed with every photo in it; false
// when it ended or never did.
bool WaitUntilAllListed(KelvoChild& runner) {
    auto end = std::chrono::steady_clock::now() + kReadyWait;
    while (std::chrono::steady_clock::now() < end) {
        std::string line = runner.WaitFor("");
        if (line.empty()) {
            if (runner.OutputEnded()) return false;
            continue;
        }
        size_t at = line.find("library ready: ");
        if (at == std::string::npos) at = line.find("library changed: ");
        if (at != std::string::npos && std::atoi(line.c_str() + line.find(": ", at) + 2) == kPhotos) return true;
    }
    return false;
}

// Waits until the runner has been idle (kKelvoChildIdleCpuNs a kKelvoChildIdleWindow at most) for
// kQuiet on end: ready with its stored list, a runner walks its folder only after a pause, which a
// single idle window would take for its end. False when it never was within kQuietWait.
bool WaitUntilQuiet(const KelvoChild& runner) {
    auto end = std::chrono::steady_clock::now() + kQuietWait;
    auto quietSince = std::chrono::steady_clock::now();
    int64_t before = runner.CpuNanoseconds();
    while (before >= 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(kKelvoChildIdleWindow);
        int64_t now = runner.CpuNanoseconds();
        if (now < 0) return false;
        auto at = std::chrono::steady_clock::now();
        if (now - before >= kKelvoChildIdleCpuNs) quietSince = at;
        if (at - quietSince >= kQuiet) return true;
        before = now;
    }
    return false;
}

// A field of /proc/PID/status in MiB (given in kB there); -1 when it cannot be read.
double StatusMiB(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::strtod(line.c_str() + length + 1, nullptr) / 1024;
    return -1;
}

// Starts a runner on data and measures it once it is ready and idle; false (with the round
// skipped) when it never got there.
bool MeasureRound(benchmark::State& state, const std::string& program, const std::string& data) {
    auto start = std::chrono::steady_clock::now();
    KelvoChild runner(RunnerArgs(program, data));
    if (!WaitUntilAllListed(runner)) {
        state.SkipWithError("the runner never listed every photo");
        return false;
    }
    if (!WaitUntilQuiet(runner)) {
        state.SkipWithError("the runner never went idle");
        return false;
    }
    double rss = StatusMiB(runner.Pid(), "VmRSS");
    double peak = StatusMiB(runner.Pid(), "VmHWM");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rss < 0 || peak < 0) {
        state.SkipWithError("the runner's memory cannot be read");
        return false;
    }
    state.SetIterationTime(took);
    state.counters["rss_mib"] = benchmark::Counter(rss);
    state.counters["peak_mib"] = benchmark::Counter(peak);
    return true;
}

void FirstIndex(benchmark::State& state, const std::string& program) {
    for (auto _ : state) {
        std::string data = KelvoNewDataDir(g_work);
        bool measured = MeasureRound(state, program, data);
        std::error_code ignored;
        std::filesystem::remove_all(data, ignored);
        if (!measured) return;
    }
}

// The data folder of each runner with every photo indexed, made at its first use.
std::map<std::string, std::string> g_indexed;

void Restart(benchmark::State& state, const std::string& program) {
    std::string& data = g_indexed[program];
    if (data.empty()) {
        data = KelvoNewDataDir(g_work);
        KelvoChild runner(RunnerArgs(program, data));
        if (!WaitUntilAllListed(runner) || !WaitUntilQuiet(runner)) {
            data.clear();
            return state.SkipWithError("the runner did not index the photos");
        }
    }
    for (auto _ : state)
        if (!MeasureRound(state, program, data)) return;
}

// kPhotos JPEGs, each of pixels and a time of its own, in kFolders folders.
bool MakePhotos() {
    if (::mkdir(g_photos.c_str(), 0755) != 0) return false;
    for (int folder = 0; folder < kFolders; ++folder)
        if (::mkdir((g_photos + "/f" + std::to_string(folder)).c_str(), 0755) != 0) return false;
    for (int i = 0; i < kPhotos; ++i) {
        QZRefPtr<QZPicture> photo = QZCreatePicture(kQZFormatRGB, kPhotoSide, kPhotoSide);
        if (!photo) return false;
        uint32_t seed = 12345u + uint32_t(i) * 2654435761u;
        for (int32_t y = 0; y < kPhotoSide; ++y) {
            uint8_t* row = photo->GetRow(y);
            for (int32_t x = 0; x < kPhotoSide * 3; ++x) {
                seed = seed * 1664525u + 1013904223u;
                row[x] = uint8_t(seed >> 24);
            }
        }
        std::string jpeg = jpegtest::EncodeToString(photo.Get(), 90);
        std::string path = g_photos + "/f" + std::to_string(i % kFolders) + "/photo" + std::to_string(i) + ".jpg";
        FILE* f = std::fopen(path.c_str(), "wb");
        bool written = f && !jpeg.empty() && std::fwrite(jpeg.data(), 1, jpeg.size(), f) == jpeg.size();
        if (f) std::fclose(f);
        if (!written) return false;
        // A photo without an EXIF date takes its id from the file's time: equal times and sizes
        // would make one photo of many.
        struct timeval times[2] = {{1600000000 + i * 60, 0}, {1600000000 + i * 60, 0}};
        if (::utimes(path.c_str(), times) != 0) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QZInitialize();
    KelvoBenchRunners runners = KelvoRunnersFromEnvironment("runner_memory_bench", KELVO_RUNNER);
    if (runners.empty()) return 2;

    char pattern[] = "/tmp/kelvo-runner-memory-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    g_work = pattern;
    g_photos = g_work + "/photos";
    if (!MakePhotos()) {
        std::fprintf(stderr, "runner_memory_bench: the photos could not be made\n");
        return 1;
    }
    KelvoRatioReporter::Pairs pairs;
    KelvoRegisterRunnerRounds("Memory", "FirstIndex", FirstIndex, runners, benchmark::kSecond, &pairs);
    KelvoRegisterRunnerRounds("Memory", "Restart", Restart, runners, benchmark::kSecond, &pairs);
    int rc = KelvoRunBenchmarksWithRatios(argc, argv, pairs, {"rss_mib", "peak_mib"});
    std::error_code ignored;
    std::filesystem::remove_all(g_work, ignored);
    QZShutdown();
    return rc;
}
