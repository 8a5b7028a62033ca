// The runners a benchmark of the headless runner sets against each other, and their rounds: this
// tree's (ThisTree), the one KELVO_REFERENCE_RUNNER names (Reference), and, when
// KELVO_EARLIER_RUNNER names one, that one too (Earlier). Each path of a program is one benchmark
// a runner, BM_<group>_<path>_<label>, one round per repetition, so that with
// --benchmark_enable_random_interleaving=true the runners take turns round by round; the ratios
// of each to the reference's, round by round, follow the report (ratio_reporter.h).
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bench/ratio_reporter.h"

// (label, program) of each runner.
using KelvoBenchRunners = std::vector<std::pair<std::string, std::string>>;

// The runners, this tree's program first; empty, said on stderr under the program's name, when no
// reference is named.
inline KelvoBenchRunners KelvoRunnersFromEnvironment(const char* benchName, const std::string& thisTree) {
    const char* reference = std::getenv("KELVO_REFERENCE_RUNNER");
    const char* earlier = std::getenv("KELVO_EARLIER_RUNNER");
    if (!reference || !*reference) {
        std::fprintf(stderr, "%s: set KELVO_REFERENCE_RUNNER to the runner to compare with\n", benchName);
        return {};
    }
    KelvoBenchRunners runners = {{"ThisTree", thisTree}, {"Reference", reference}};
    if (earlier && *earlier) runners.emplace_back("Earlier", earlier);
    return runners;
}

// A runner's arguments for a round on the photo folder: its data folder, ports of the system's
// choosing, nothing announced.
inline std::vector<std::string> KelvoRunnerArgs(const std::string& program, const std::string& data,
                                                const std::string& photos) {
    return {program, "--data-dir=" + data, "--source=" + photos, "--link-port=0", "--video-port=0", "--no-announce"};
}

// A new data folder under work; empty when none can be made.
inline std::string KelvoNewDataDir(const std::string& work) {
    std::string pattern = work + "/data-XXXXXX";
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

// Runs this program again under unshare with the namespace switches given (--mount, --user, ...),
// with the environment variable marker set, which the run inside looks for to go on; returns only
// when unshare cannot be run, with status 1, said on stderr under the program's name.
inline int KelvoRunAgainUnshared(int argc, char** argv, const char* benchName, const char* marker,
                                 const std::vector<std::string>& switches) {
    // Named before the exec: /proc/self/exe would name unshare by then.
    std::error_code error;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (self.empty()) {
        std::fprintf(stderr, "%s: cannot find its own program\n", benchName);
        return 1;
    }
    std::vector<std::string> args = {"unshare"};
    args.insert(args.end(), switches.begin(), switches.end());
    args.emplace_back("--");
    args.push_back(self);
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    ::setenv(marker, "1", 1);
    std::vector<char*> raw;
    for (std::string& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execvp("unshare", raw.data());
    std::fprintf(stderr, "%s: unshare cannot be run: %s\n", benchName, std::strerror(errno));
    return 1;
}

// Registers BM_<group>_<path>_<label> for each runner: run(state, program) does one round, and
// sets the time column itself (manual time, in unit). Each runner but the reference is paired with
// it in *pairs, for the ratios.
template <typename Run>
void KelvoRegisterRunnerRounds(const std::string& group, const std::string& path, Run run,
                               const KelvoBenchRunners& runners, benchmark::TimeUnit unit,
                               KelvoRatioReporter::Pairs* pairs) {
    for (const auto& [label, program] : runners)
        benchmark::RegisterBenchmark(("BM_" + group + "_" + path + "_" + label).c_str(), run, program)
            ->Iterations(1)
            ->UseManualTime()
            // The least round is the one the machine's other work disturbed least.
            ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
            ->Unit(unit);
    const std::string suffix = "/iterations:1/manual_time";
    for (const auto& [label, program] : runners)
        if (label != "Reference")
            pairs->emplace_back("BM_" + group + "_" + path + "_" + label + suffix,
                                "BM_" + group + "_" + path + "_Reference" + suffix);
}
