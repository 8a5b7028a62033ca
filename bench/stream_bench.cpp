// Reading a large file through QZBufferedStream over QZFileStream in 16 KiB reads, against
// plain read(2) calls of the same size on the same file, in one run. The file is made in a
// temporary folder first (so both read it from the page cache) and removed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundation/streams.h"

namespace {

constexpr int64_t kFileSize = 256LL * 1024 * 1024;
// Both benchmarks ask for 16 KiB per call, so one pass over the 256 MiB file is 16,384 reads
// whichever way it is read.
constexpr int32_t kReadSize = 16 * 1024;
// The asset readers' buffer size, and the stream's default.
constexpr int32_t kAssetBufferSize = 16384;

// MakeFile sets these, the benchmarks open g_path, and RemoveFile reads both; while MakeFile has
// not reached them they stay empty and RemoveFile skips them.
std::string g_dir;
std::string g_path;

bool MakeFile() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvo-bench-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, which is why it gets the string's writable buffer, and
    // g_dir is copied from it only afterwards.
    if (!::mkdtemp(pattern.data())) return false;
    g_dir = pattern;
    g_path = g_dir + "/big.bin";
    int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + (i >> 12));
    bool ok = true;
    // The loop stops at the first short or failed write; otherwise 256 chunks of 1 MiB give
    // exactly kFileSize bytes.
    for (int64_t done = 0; ok && done < kFileSize; done += static_cast<int64_t>(chunk.size())) {
        ok = ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    }
    // The file is closed even after a failed write, and the result is true only if every write and
    // the close succeeded.
    return ::close(fd) == 0 && ok;
}

void RemoveFile() {
    // The file goes before the folder because rmdir removes only an empty folder.
    if (!g_path.empty()) ::unlink(g_path.c_str());
    if (!g_dir.empty()) ::rmdir(g_dir.c_str());
}

void BM_Read_QZBufferedStream(benchmark::State& state) {
    std::vector<char> buf(kReadSize);
    for (auto _ : state) {
        // A fresh open each iteration makes every pass start at offset 0 and read the whole file.
        QZFileStream file;
        if (!file.Open(g_path.c_str())) {
            state.SkipWithError("open failed");
            return;
        }
        // The buffer size comes from the registered Arg: kAssetBufferSize or
        // QZBufferedStream::kDefaultBufferSize.
        QZBufferedStream s(&file, static_cast<int32_t>(state.range(0)));
        int64_t total = 0;
        for (int32_t r; (r = s.Read(buf.data(), kReadSize)) > 0;) total += r;
        if (total != kFileSize) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buf.data());
    }
    // Bytes processed is iterations times 256 MiB, so the report gives throughput for both ways of
    // reading.
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_Read_QZBufferedStream)->Arg(kAssetBufferSize)->Arg(QZBufferedStream::kDefaultBufferSize)->Unit(benchmark::kMillisecond);

void BM_Read_read(benchmark::State& state) {
    std::vector<char> buf(kReadSize);
    for (auto _ : state) {
        int fd = ::open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("open failed");
            return;
        }
        int64_t total = 0;
        for (ssize_t r; (r = ::read(fd, buf.data(), kReadSize)) > 0;) total += r;
        ::close(fd);
        if (total != kFileSize) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_Read_read)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!MakeFile()) {
        std::fprintf(stderr, "cannot write the %lld-byte test file\n", static_cast<long long>(kFileSize));
        RemoveFile();
        return 1;
    }
    // The buffered runs are named by the registered name plus "/" and their Arg; BM_Read_read has
    // no Arg, so its name stands bare.
    int rc = KelvoRunBenchmarksWithRatios(argc, argv, "BM_Read_read",
                                          {"BM_Read_QZBufferedStream/16384", "BM_Read_QZBufferedStream/32768"});
    // The file is removed whatever the run returned.
    RemoveFile();
    return rc;
}
