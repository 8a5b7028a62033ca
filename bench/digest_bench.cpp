// SHA-1 and MD5 throughput on 1 MiB blocks, ours against OpenSSL's, in one run. After the usual
// table the program prints each ratio (ours / OpenSSL's bytes per second).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "foundation/digest.h"

namespace {

constexpr size_t kBlockSize = 1 << 20;

const std::vector<uint8_t>& Block() {
    static const std::vector<uint8_t> block = [] {
        std::vector<uint8_t> b(kBlockSize);
        uint32_t x = 2463534242u;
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
void BM_Ours(benchmark::State& state) {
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
}

void BM_OpenSsl(benchmark::State& state, const EVP_MD* md) {
    const auto& block = Block();
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(block.data(), block.size(), out, &len, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlockSize));
}

// Keeps the bytes-per-second figure of every run beside the normal console output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) m_speed[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio(const char* label, const char* ours, const char* reference) const {
        auto a = m_speed.find(ours), b = m_speed.find(reference);
        if (a == m_speed.end() || b == m_speed.end() || b->second <= 0) return;
        std::printf("%s: %.1f MiB/s vs OpenSSL %.1f MiB/s, ratio %.2f\n", label, a->second / kBlockSize,
                    b->second / kBlockSize, a->second / b->second);
    }

private:
    std::map<std::string, double> m_speed;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("Sha1/QZSha1", BM_Ours<QZSha1>);
    benchmark::RegisterBenchmark("Sha1/OpenSSL", BM_OpenSsl, EVP_sha1());
    benchmark::RegisterBenchmark("Md5/QZMd5", BM_Ours<QZMd5>);
    benchmark::RegisterBenchmark("Md5/OpenSSL", BM_OpenSsl, EVP_md5());
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("SHA-1", "Sha1/QZSha1", "Sha1/OpenSSL");
    reporter.PrintRatio("MD5", "Md5/QZMd5", "Md5/OpenSSL");
    benchmark::Shutdown();
    return 0;
}
