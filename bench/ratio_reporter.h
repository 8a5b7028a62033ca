// The console report of a benchmark program, followed by the ratio of each of our times to the
// reference's from the same run (above 1: ours is slower). Benchmarks are named
// BM_<group>_<subject>; the ratios print the subjects. A program with several references names
// (ours, reference) pairs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class KelvoRatioReporter : public benchmark::ConsoleReporter {
public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    explicit KelvoRatioReporter(Pairs pairs) : m_pairs(std::move(pairs)) {}
    KelvoRatioReporter(const std::string& reference, const std::vector<std::string>& ours) {
        for (const std::string& name : ours) m_pairs.emplace_back(name, reference);
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const {
        for (const auto& [ours, reference] : m_pairs) {
            auto theirs = m_times.find(reference);
            auto it = m_times.find(ours);
            if (theirs == m_times.end() || theirs->second <= 0 || it == m_times.end()) continue;
            std::printf("%s / %s time ratio: %.3f\n", Subject(ours).c_str(), Subject(reference).c_str(),
                        it->second / theirs->second);
        }
    }

private:
    static std::string Subject(const std::string& name) {
        size_t group = name.find('_', name.find('_') + 1);
        return group == std::string::npos ? name : name.substr(group + 1);
    }

    Pairs m_pairs;
    std::map<std::string, double> m_times;
};

// The whole main of a benchmark program that ends with ratios.
inline int KelvoRunBenchmarksWithRatios(int argc, char** argv, KelvoRatioReporter::Pairs pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    KelvoRatioReporter reporter(std::move(pairs));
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
