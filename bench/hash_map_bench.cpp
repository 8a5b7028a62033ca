// QZHashMap against std::unordered_map: inserting and finding one million 32-bit keys and one
// million 16-byte ids, the same keys for both. The id map of std uses the same hash as ours (the
// id's last word), so the containers are compared, not the hash functions.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundation/hash_map.h"
#include "foundation/memory.h"
#include "foundation/uuid.h"

namespace {

constexpr size_t kKeyCount = 1000000;

// Routes std::unordered_map through QZHashKeyTraits, so both maps place each id by the same hash
// value.
struct UuidHash {
    size_t operator()(const QZUuid& id) const { return QZHashKeyTraits<QZUuid>::Hash(id); }
};

// Built once, on first use, from a fixed seed, so every benchmark and both containers see the same
// million keys in the same order; random 32-bit values may repeat, and a repeat only overwrites,
// so a map can end with slightly fewer than kKeyCount entries.
const std::vector<uint32_t>& Keys32() {
    static const std::vector<uint32_t> keys = [] {
        std::mt19937 rng(42);
        std::vector<uint32_t> k(kKeyCount);
        for (auto& v : k) v = rng();
        return k;
    }();
    return keys;
}

// Each id takes four draws from its own fixed seed, so its keys do not depend on whether Keys32
// ran first.
const std::vector<QZUuid>& KeysId() {
    static const std::vector<QZUuid> keys = [] {
        std::mt19937 rng(7);
        std::vector<QZUuid> k(kKeyCount);
        for (auto& id : k) {
            uint32_t words[4] = {uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), uint32_t(rng())};
            id = QZUuid::FromBytes(words);
        }
        return k;
    }();
    return keys;
}

// The map starts empty in every iteration, so the time covers all its growth and its destruction;
// passing Count to DoNotOptimize keeps the inserts from being dropped.
template <class K>
void InsertQZ(benchmark::State& state, const std::vector<K>& keys) {
    for (auto _ : state) {
        QZHashMap<K, uint32_t> map;
        for (size_t i = 0; i < keys.size(); ++i) map.Set(keys[i], uint32_t(i));
        benchmark::DoNotOptimize(map.Count());
    }
}

template <class K, class H>
void InsertStd(benchmark::State& state, const std::vector<K>& keys) {
    for (auto _ : state) {
        std::unordered_map<K, uint32_t, H> map;
        for (size_t i = 0; i < keys.size(); ++i) map.insert_or_assign(keys[i], uint32_t(i));
        benchmark::DoNotOptimize(map.size());
    }
}

// The map is filled once, outside the timed loop, with every key it is later asked for, so Find
// never misses and dereferencing its result needs no check; summing the values keeps each lookup
// observable.
template <class K>
void FindQZ(benchmark::State& state, const std::vector<K>& keys) {
    QZHashMap<K, uint32_t> map;
    for (size_t i = 0; i < keys.size(); ++i) map.Set(keys[i], uint32_t(i));
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const K& k : keys) sum += map.Find(k)->value;
        benchmark::DoNotOptimize(sum);
    }
}

// Mirrors FindQZ exactly, so the pair differs only in the container.
template <class K, class H>
void FindStd(benchmark::State& state, const std::vector<K>& keys) {
    std::unordered_map<K, uint32_t, H> map;
    for (size_t i = 0; i < keys.size(); ++i) map.insert_or_assign(keys[i], uint32_t(i));
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const K& k : keys) sum += map.find(k)->second;
        benchmark::DoNotOptimize(sum);
    }
}

// main pairs these by name, as "BM_" + op + "_" followed by the container, so a renamed benchmark
// drops out of its ratio.
void BM_Insert32_QZHashMap(benchmark::State& s) { InsertQZ(s, Keys32()); }
void BM_Insert32_unordered_map(benchmark::State& s) { InsertStd<uint32_t, std::hash<uint32_t>>(s, Keys32()); }
void BM_Find32_QZHashMap(benchmark::State& s) { FindQZ(s, Keys32()); }
void BM_Find32_unordered_map(benchmark::State& s) { FindStd<uint32_t, std::hash<uint32_t>>(s, Keys32()); }
void BM_InsertId_QZHashMap(benchmark::State& s) { InsertQZ(s, KeysId()); }
void BM_InsertId_unordered_map(benchmark::State& s) { InsertStd<QZUuid, UuidHash>(s, KeysId()); }
void BM_FindId_QZHashMap(benchmark::State& s) { FindQZ(s, KeysId()); }
void BM_FindId_unordered_map(benchmark::State& s) { FindStd<QZUuid, UuidHash>(s, KeysId()); }

BENCHMARK(BM_Insert32_QZHashMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert32_unordered_map)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find32_QZHashMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find32_unordered_map)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertId_QZHashMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertId_unordered_map)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindId_QZHashMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindId_unordered_map)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The maps run on the library's arena, as in the program.
    QZSetCustomAllocator();
    // Each group runs on its own, filtered by its name prefix, with unordered_map as the baseline;
    // a ratio above 1 means QZHashMap took longer.
    for (const char* op : {"Insert32", "Find32", "InsertId", "FindId"}) {
        std::string group = std::string("BM_") + op + "_";
        KelvoRatioReporter reporter(group + "unordered_map", {group + "QZHashMap"});
        benchmark::RunSpecifiedBenchmarks(&reporter, group);
        std::printf("%s: ", op);
        reporter.PrintRatios();
    }
    // Restored only after every group has run, since all maps above live on the arena.
    QZClearCustomAllocator();
    benchmark::Shutdown();
    return 0;
}
