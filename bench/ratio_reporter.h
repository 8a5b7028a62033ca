// The console report of a benchmark program, followed by the ratio of each of our times to the
// reference's from the same run (above 1: ours is slower). Benchmarks are named
// BM_<group>_<subject>; the ratios print the subjects. A program with several references names
// (ours, reference) pairs. Run with --benchmark_repetitions=N (best with
// --benchmark_enable_random_interleaving=true, so that a busy spell of the machine falls on both),
// round i of ours is set against round i of the reference and the minimum and median of the N
// ratios are printed. Counters named for it (a child process's CPU time, say) get the same
// ratios, round by round, after the times'.
#pragma once

#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The CPUs this process may run on (as taskset left them), e.g. "2-3 of 8".
inline std::string KelvoCpuPlacement() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return "unknown";
    std::string out;
    int total = int(sysconf(_SC_NPROCESSORS_ONLN));
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        if (!out.empty()) out += ',';
        out += std::to_string(cpu);
        if (last > cpu) out += '-' + std::to_string(last);
        cpu = last;
    }
    return out + " of " + std::to_string(total);
}

class KelvoRatioReporter : public benchmark::ConsoleReporter {
public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    explicit KelvoRatioReporter(Pairs pairs, std::vector<std::string> counters = {})
        : m_pairs(std::move(pairs)), m_counters(std::move(counters)) {}
    KelvoRatioReporter(const std::string& reference, const std::vector<std::string>& ours) {
        for (const std::string& name : ours) m_pairs.emplace_back(name, reference);
    }

    bool ReportContext(const Context& context) override {
        std::printf("CPU placement: %s\n", KelvoCpuPlacement().c_str());
        return ConsoleReporter::ReportContext(context);
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // A round that failed has no time to set against the reference.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            m_times[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
            for (const std::string& counter : m_counters) {
                auto it = run.counters.find(counter);
                m_values[counter][run.benchmark_name()].push_back(it == run.counters.end() ? 0.0 : double(it->second));
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The ratio of the last runs; with repetitions, also the least and the median of the ratios
    // of the runs of the same round. Then the same for each counter.
    void PrintRatios() const {
        PrintRatiosOf(m_times, "time");
        for (const std::string& counter : m_counters) {
            auto values = m_values.find(counter);
            if (values != m_values.end()) PrintRatiosOf(values->second, counter);
        }
    }

private:
    using Rounds = std::map<std::string, std::vector<double>>;  // each round's value, in order

    void PrintRatiosOf(const Rounds& rounds, const std::string& what) const {
        for (const auto& [ours, reference] : m_pairs) {
            auto theirs = rounds.find(reference);
            auto it = rounds.find(ours);
            if (theirs == rounds.end() || it == rounds.end()) continue;
            std::vector<double> ratios;
            for (size_t i = 0; i < std::min(it->second.size(), theirs->second.size()); ++i)
                if (theirs->second[i] > 0) ratios.push_back(it->second[i] / theirs->second[i]);
            if (ratios.empty()) continue;
            if (ratios.size() == 1) {
                std::printf("%s / %s %s ratio: %.3f\n", Subject(ours).c_str(), Subject(reference).c_str(), what.c_str(),
                            ratios[0]);
                continue;
            }
            std::sort(ratios.begin(), ratios.end());
            size_t half = ratios.size() / 2;
            double median = ratios.size() % 2 ? ratios[half] : (ratios[half - 1] + ratios[half]) / 2;
            std::printf("%s / %s %s ratio: min %.3f median %.3f of %zu rounds\n", Subject(ours).c_str(),
                        Subject(reference).c_str(), what.c_str(), ratios[0], median, ratios.size());
        }
    }

    static std::string Subject(const std::string& name) {
        size_t group = name.find('_', name.find('_') + 1);
        return group == std::string::npos ? name : name.substr(group + 1);
    }

    Pairs m_pairs;
    std::vector<std::string> m_counters;
    Rounds m_times;
    std::map<std::string, Rounds> m_values;  // by counter
};

// The whole main of a benchmark program that ends with ratios, of the times and of the counters
// named.
inline int KelvoRunBenchmarksWithRatios(int argc, char** argv, KelvoRatioReporter::Pairs pairs,
                                        std::vector<std::string> counters = {}) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    KelvoRatioReporter reporter(std::move(pairs), std::move(counters));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}

inline int KelvoRunBenchmarksWithRatios(int argc, char** argv, const std::string& reference,
                                        const std::vector<std::string>& ours) {
    KelvoRatioReporter::Pairs pairs;
    for (const std::string& name : ours) pairs.emplace_back(name, reference);
    return KelvoRunBenchmarksWithRatios(argc, argv, std::move(pairs));
}
