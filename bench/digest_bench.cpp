// SHA-1 and MD5 on 1 MiB blocks, ours against OpenSSL's, in one run; the table shows the
// throughput and the last lines the time ratios (above 1: ours is slower). SHA-1 is measured on
// the processor's SHA instructions (where present) and on the portable rounds.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "bench/ratio_reporter.h"
#include "foundation/digest.h"

namespace {

constexpr size_t kBlockSize = 1 << 20;

const std::vector<uint8_t>& Block() {
    static const std::vector<uint8_t> block = [] {
        std::vector<uint8_t> b(kBlockSize);
        uint32_t x = 2463534242u;  // xorshift: bytes without structure
        for (auto& v : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = uint8_t(x);
        }
        return b;
    }();
    return block;
}

template <class Digest>
void Ours(benchmark::State& state, bool hardware = true) {
    QZSha1::SetHardwareEnabled(hardware);
    const auto& block = Block();
    uint8_t out[Digest::kDigestSize];
    for (auto _ : state) {
        Digest d;
        d.Update(block.data(), block.size());
        d.Final();
        d.GetDigest(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlockSize));
    QZSha1::SetHardwareEnabled(true);
}

void OpenSsl(benchmark::State& state, const EVP_MD* md) {
    const auto& block = Block();
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(block.data(), block.size(), out, &len, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlockSize));
}

void BM_Sha1_QZSha1(benchmark::State& state) { Ours<QZSha1>(state); }
void BM_Sha1_QZSha1Portable(benchmark::State& state) { Ours<QZSha1>(state, false); }
void BM_Sha1_OpenSSL(benchmark::State& state) { OpenSsl(state, EVP_sha1()); }
void BM_Md5_QZMd5(benchmark::State& state) { Ours<QZMd5>(state); }
void BM_Md5_OpenSSL(benchmark::State& state) { OpenSsl(state, EVP_md5()); }

BENCHMARK(BM_Sha1_QZSha1);
BENCHMARK(BM_Sha1_QZSha1Portable);
BENCHMARK(BM_Sha1_OpenSSL);
BENCHMARK(BM_Md5_QZMd5);
BENCHMARK(BM_Md5_OpenSSL);

}  // namespace

int main(int argc, char** argv) {
    return KelvoRunBenchmarksWithRatios(argc, argv,
                                        {{"BM_Sha1_QZSha1", "BM_Sha1_OpenSSL"},
                                         {"BM_Sha1_QZSha1Portable", "BM_Sha1_OpenSSL"},
                                         {"BM_Md5_QZMd5", "BM_Md5_OpenSSL"}});
}
