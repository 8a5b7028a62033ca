// A console reporter that keeps each benchmark's time and, at the end, prints the ratio of
// named pairs in the same run (above 1: the first of the pair is slower).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class KelvoRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio(const std::string& ours, const std::string& reference) const {
        auto a = m_times.find(ours);
        auto b = m_times.find(reference);
        if (a == m_times.end() || b == m_times.end() || b->second <= 0) return;
        std::printf("%s / %s time ratio: %.3f\n", ours.c_str(), reference.c_str(), a->second / b->second);
    }

private:
    std::map<std::string, double> m_times;
};
