// The console report of a benchmark program, followed by the ratio of each of our times to the
// reference's from the same run (above 1: ours is slower). Benchmarks are named
// BM_<group>_<subject>; the ratios print the subjects.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class KelvoRatioReporter : public benchmark::ConsoleReporter {
public:
    KelvoRatioReporter(std::string reference, std::vector<std::string> ours)
        : m_reference(std::move(reference)), m_ours(std::move(ours)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const {
        for (const std::string& name : m_ours) PrintRatio(name, m_reference);
    }

    // One more pair, for programs that measure against more than one reference.
    void PrintRatio(const std::string& ours, const std::string& reference) const {
        auto theirs = m_times.find(reference);
        auto it = m_times.find(ours);
        if (theirs == m_times.end() || theirs->second <= 0 || it == m_times.end()) return;
        std::printf("%s / %s time ratio: %.3f\n", Subject(ours).c_str(), Subject(reference).c_str(),
                    it->second / theirs->second);
    }

private:
    static std::string Subject(const std::string& name) {
        size_t group = name.find('_', name.find('_') + 1);
        return group == std::string::npos ? name : name.substr(group + 1);
    }

    std::string m_reference;
    std::vector<std::string> m_ours;
    std::map<std::string, double> m_times;
};

// The whole main of a benchmark program that ends with ratios.
inline int KelvoRunBenchmarksWithRatios(int argc, char** argv, std::string reference,
                                        std::vector<std::string> ours) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    KelvoRatioReporter reporter(std::move(reference), std::move(ours));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
