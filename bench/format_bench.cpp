// The in-house formatter against the C library's snprintf on the same mix of formats; the
// run ends with the ratio of their times (above 1: ours is slower).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundation/format.h"

namespace {

constexpr size_t kBufferSize = 256;

// A mix like the program's own: log lines, HTTP headers, sizes, file names and a few numbers
// with decimals.
template <typename Format>
int FormatMix(Format format, char* buffer, int i) {
    int total = 0;
    total += format(buffer, kBufferSize, "%d", i);
    total += format(buffer, kBufferSize, "Content-Length: %llu\r\n", 1234567890123ULL + i);
    total += format(buffer, kBufferSize, "bytes %lld-%lld/%lld", 500LL, 999LL + i, 4096000LL);
    total += format(buffer, kBufferSize, "%s/%s.jpg", "/home/user/Pictures/2024", "IMG_0042");
    total += format(buffer, kBufferSize, "%08x-%04X", 0xdeadbeefu + i, i & 0xffff);
    total += format(buffer, kBufferSize, "[%-10s] %5d%%", "thumbs", i % 100);
    total += format(buffer, kBufferSize, "%.2f MB", i / 1048576.0 + 12.5);
    total += format(buffer, kBufferSize, "%g", i * 0.001);
    total += format(buffer, kBufferSize, "%zu items at %p", static_cast<size_t>(i), static_cast<void*>(buffer));
    return total;
}

void BM_Mix_QZSnprintf(benchmark::State& state) {
    char buffer[kBufferSize];
    auto format = [](char* b, size_t n, const char* f, auto... args) {
        return QZSnprintf(b, static_cast<ptrdiff_t>(n), f, args...);
    };
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(FormatMix(format, buffer, ++i));
}
BENCHMARK(BM_Mix_QZSnprintf);

void BM_Mix_snprintf(benchmark::State& state) {
    char buffer[kBufferSize];
    auto format = [](char* b, size_t n, const char* f, auto... args) { return std::snprintf(b, n, f, args...); };
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(FormatMix(format, buffer, ++i));
}
BENCHMARK(BM_Mix_snprintf);

}  // namespace

int main(int argc, char** argv) {
    return KelvoRunBenchmarksWithRatios(argc, argv, "BM_Mix_snprintf", {"BM_Mix_QZSnprintf"});
}
