// The data-file container's encoding and decoding of a 10 MB payload in memory, against plain
// LZ4 compression and decompression of the same payload in the same run: the ratios show what
// the header, the key and the scrambler add to the packing every data file pays for anyway.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdint>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundation/data_file.h"

namespace {

constexpr int32_t kPayloadSize = 10 * 1024 * 1024;

// Records of ids, counters and names, packing about as well as the real data files do.
const std::vector<uint8_t>& Payload() {
    static const std::vector<uint8_t> payload = [] {
        std::vector<uint8_t> out(kPayloadSize);
        uint32_t x = 2463534242u;
        for (int32_t i = 0; i < kPayloadSize; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            out[size_t(i)] = (i % 64) < 24 ? uint8_t(x) : uint8_t("IMG_0000.JPG photo "[i % 19]);
        }
        return out;
    }();
    return payload;
}

void BM_Write_Container(benchmark::State& state) {
    const std::vector<uint8_t>& payload = Payload();
    for (auto _ : state) {
        QZByteBuffer file;
        if (!QZEncodeDataFile(payload.data(), kPayloadSize, &file)) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(file.GetData());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kPayloadSize));
}

void BM_Write_Lz4Compress(benchmark::State& state) {
    const std::vector<uint8_t>& payload = Payload();
    std::vector<char> out(size_t(LZ4_compressBound(kPayloadSize)));
    for (auto _ : state) {
        int n = LZ4_compress_default(reinterpret_cast<const char*>(payload.data()), out.data(), kPayloadSize,
                                     int(out.size()));
        if (n <= 0) state.SkipWithError("compress failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kPayloadSize));
}

void BM_Read_Container(benchmark::State& state) {
    QZByteBuffer file;
    if (!QZEncodeDataFile(Payload().data(), kPayloadSize, &file)) {
        state.SkipWithError("encode failed");
        return;
    }
    for (auto _ : state) {
        // As a reader does it: the file's bytes come fresh from the disk and are decoded in place.
        state.PauseTiming();
        QZByteBuffer bytes(file);
        state.ResumeTiming();
        QZByteBuffer payload;
        if (QZDecodeDataFileInPlace(bytes, &payload) != 0) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(payload.GetData());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kPayloadSize));
}

void BM_Read_Lz4Decompress(benchmark::State& state) {
    const std::vector<uint8_t>& payload = Payload();
    std::vector<char> packed(size_t(LZ4_compressBound(kPayloadSize)));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(payload.data()), packed.data(), kPayloadSize,
                                 int(packed.size()));
    std::vector<char> out(static_cast<size_t>(kPayloadSize));
    for (auto _ : state) {
        if (LZ4_decompress_safe(packed.data(), out.data(), n, kPayloadSize) != kPayloadSize)
            state.SkipWithError("decompress failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kPayloadSize));
}

BENCHMARK(BM_Write_Container)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Lz4Compress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_Container)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_Lz4Decompress)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return KelvoRunBenchmarksWithRatios(argc, argv,
                                        {{"BM_Write_Container", "BM_Write_Lz4Compress"},
                                         {"BM_Read_Container", "BM_Read_Lz4Decompress"}});
}
