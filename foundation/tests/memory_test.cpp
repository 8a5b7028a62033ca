#include "foundation/memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#if KELVO_PRIVATE_ARENA
extern "C" {
void* dlmalloc(size_t);
size_t dlmalloc_usable_size(void*);
struct mallinfo_dl;
}
#endif

TEST(Memory, ArenaIsOnWhileTheLibraryRuns) {
    EXPECT_TRUE(QZIsCustomAllocatorOn());
#if KELVO_PRIVATE_ARENA
    EXPECT_NE(QZMemAlloc, static_cast<QZAllocFn>(std::malloc));
    void* p = QZMemAlloc(100);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(dlmalloc_usable_size(p), 100u);
    QZMemFree(p);
#endif
}

TEST(Memory, SwitchStatesAreIdempotent) {
    QZAllocFn before = QZMemAlloc;
    EXPECT_TRUE(QZSetCustomAllocator());
    EXPECT_EQ(QZMemAlloc, before);  // a second start leaves the arena on
    EXPECT_TRUE(QZIsCustomAllocatorOn());

    EXPECT_TRUE(QZClearCustomAllocator());
    EXPECT_FALSE(QZIsCustomAllocatorOn());
    QZAllocFn runtime = QZMemAlloc;
    EXPECT_TRUE(QZClearCustomAllocator());  // off while off changes nothing
    EXPECT_EQ(QZMemAlloc, runtime);
    void* p = QZMemAlloc(16);  // made and freed in the runtime state
    QZFreeMemory(p);

    EXPECT_TRUE(QZSetCustomAllocator());
    EXPECT_EQ(QZMemAlloc, before);
}

TEST(Memory, FreeMemoryOfNullDoesNothing) { QZFreeMemory(nullptr); }

TEST(Memory, TempBufferInlineThenHeapThenInline) {
    QZTempBuffer b;
    EXPECT_EQ(b.Size(), 0u);
    uint8_t* p = b.Reserve(512);
    EXPECT_TRUE(b.IsInline());
    EXPECT_EQ(b.Size(), 512u);
    std::memset(p, 1, 512);

    p = b.Reserve(513);
    EXPECT_FALSE(b.IsInline());
    EXPECT_EQ(b.Size(), 513u);
    std::memset(p, 2, 513);
#if KELVO_PRIVATE_ARENA
    EXPECT_GE(dlmalloc_usable_size(p), 513u);
#endif

    p = b.Reserve(10);
    EXPECT_TRUE(b.IsInline());
    EXPECT_EQ(b.Size(), 10u);
}

TEST(Memory, EightThreadsAllocateResizeAndFree) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &bad] {
            std::mt19937 rng(t);
            std::vector<std::pair<uint8_t*, size_t>> live;
            for (int i = 0; i < 20000; ++i) {
                int op = rng() % 3;
                if (op == 0 || live.empty()) {
                    size_t n = 1 + rng() % 4096;
                    auto* p = static_cast<uint8_t*>(QZMemAlloc(n));
                    if (!p) { ++bad; continue; }
                    std::memset(p, uint8_t(t), n);
                    live.emplace_back(p, n);
                } else {
                    size_t k = rng() % live.size();
                    auto [p, n] = live[k];
                    for (size_t j = 0; j < n; j += 97)
                        if (p[j] != uint8_t(t)) ++bad;
                    if (op == 1) {
                        size_t m = 1 + rng() % 8192;
                        auto* q = static_cast<uint8_t*>(QZMemRealloc(p, m));
                        if (!q) { ++bad; continue; }
                        if (m > n) std::memset(q + n, uint8_t(t), m - n);
                        live[k] = {q, m};
                    } else {
                        QZMemFree(p);
                        live[k] = live.back();
                        live.pop_back();
                    }
                }
            }
            for (auto& [p, n] : live) QZMemFree(p);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

// Blocks freed inside nested free batches go back whole, and blocks outliving a batch stay
// untouched, whichever thread frees them.
TEST(Memory, FreeBatchesTakeBackOnlyWhatWasFreed) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    std::vector<std::vector<std::pair<uint8_t*, size_t>>> handedOver(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &bad, &handedOver] {
            std::mt19937 rng(100 + t);
            std::vector<std::pair<uint8_t*, size_t>> live;
            auto make = [&](size_t n) {
                auto* p = static_cast<uint8_t*>(QZMemAlloc(n));
                if (!p) return ++bad, void();
#if KELVO_PRIVATE_ARENA
                if (dlmalloc_usable_size(p) < n) ++bad;
#endif
                std::memset(p, uint8_t(t + 1), n);
                live.emplace_back(p, n);
            };
            {
                for (int i = 0; i < 1000; ++i) make(1 + rng() % 300);
                QZFreeBatch outer;
                auto freeSome = [&](int count) {
                    for (int i = 0; i < count; ++i) {
                        size_t k = rng() % live.size();
                        QZMemFree(live[k].first);
                        live[k] = live.back();
                        live.pop_back();
                    }
                };
                freeSome(200);
                {
                    QZFreeBatch inner;
                    freeSome(200);
                    for (int i = 0; i < 100; ++i) make(1 + rng() % 300);
                }
                freeSome(100);
                for (int i = 0; i < 300; ++i) make(1 + rng() % 128);
            }
            for (auto& [p, n] : live)
                for (size_t j = 0; j < n; ++j)
                    if (p[j] != uint8_t(t + 1)) ++bad;
            handedOver[size_t(t)] = live;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    // Freed on another thread than the one that took them.
    std::thread([&handedOver] {
        QZFreeBatch frees;
        for (auto& blocks : handedOver)
            for (auto& [p, n] : blocks) QZMemFree(p);
    }).join();
}

// Blocks taken inside run scopes (nested, of every size, some resized inside and outside them)
// keep their bytes while other threads free their neighbours, outlive the threads that took
// them, and can be freed anywhere, inside a free batch or not.
TEST(Memory, RunScopeBlocksLiveAndDieLikeArenaBlocks) {
    constexpr int kThreads = 4;
    std::vector<std::vector<std::pair<uint8_t*, size_t>>> kept(kThreads);
    std::atomic<int> bad{0};
    auto check = [&bad](const std::pair<uint8_t*, size_t>& block, uint8_t fill) {
        for (size_t j = 0; j < block.second; ++j)
            if (block.first[j] != fill) return ++bad, void();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &kept, &bad, &check] {
            std::mt19937 rng(200 + t);
            uint8_t fill = uint8_t(0x40 + t);
            std::vector<std::pair<uint8_t*, size_t>> live;
            for (int round = 0; round < 50; ++round) {
                QZAllocRunScope outer;
                for (int i = 0; i < 300; ++i) {
                    QZAllocRunScope inner;
                    size_t n = i % 50 == 0 ? 9000 + rng() % 4000 : rng() % 200;
                    auto* p = static_cast<uint8_t*>(QZMemAlloc(n));
                    if (!p) return ++bad, void();
                    std::memset(p, fill, n);
                    live.emplace_back(p, n);
                }
                for (int i = 0; i < 40; ++i) {
                    size_t k = rng() % live.size();
                    auto [p, n] = live[k];
                    size_t m = rng() % 3 == 0 ? n / 2 : n + 1 + rng() % 20000;
                    auto* q = static_cast<uint8_t*>(QZMemRealloc(p, m ? m : 1));
                    if (!q) return ++bad, void();
                    check({q, std::min(n, m)}, fill);
                    if (m > n) std::memset(q + n, fill, m - n);
                    live[k] = {q, m};
                }
                QZFreeBatch frees;
                for (int i = 0; i < 250; ++i) {
                    size_t k = rng() % live.size();
                    check(live[k], fill);
                    QZMemFree(live[k].first);
                    live[k] = live.back();
                    live.pop_back();
                }
            }
            kept[size_t(t)] = std::move(live);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    auto freeKept = [&](int t) {
        for (auto& block : kept[size_t(t)]) {
            check(block, uint8_t(0x40 + t));
            QZMemFree(block.first);
        }
    };
    // Every thread that carved them is gone; one more thread frees half of them meanwhile.
    std::thread other([&] {
        for (int t = 0; t < kThreads; t += 2) freeKept(t);
    });
    for (int t = 1; t < kThreads; t += 2) {
        QZFreeBatch frees;
        freeKept(t);
    }
    other.join();
    EXPECT_EQ(bad.load(), 0);
}

#if KELVO_PRIVATE_ARENA
namespace {
int64_t ResidentBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return int64_t(resident) * 4096;
}
}  // namespace

// Memory carved and freed again is reused: 2 GB carved in small blocks, never more than 100 KB of
// it alive at once, leaves the process barely larger. (The sanitizers' heap holds freed blocks
// back on purpose, so this is for the arena only.)
TEST(Memory, RunsAreReusedOnceTheirBlocksAreFreed) {
    int64_t before = ResidentBytes();
    std::vector<void*> blocks(200);
    for (int round = 0; round < 20000; ++round) {
        QZAllocRunScope run;
        for (auto& p : blocks) {
            p = QZMemAlloc(500);
            ASSERT_NE(p, nullptr);
            std::memset(p, 1, 500);
        }
        QZFreeBatch frees;
        for (void* p : blocks) QZMemFree(p);
    }
    EXPECT_LT(ResidentBytes() - before, int64_t(100) << 20);
}

// A very large tree, once dropped, leaves only a few tens of MB resident: a long-lived process
// that decoded it once does not keep its memory for ever. 256 MB carved and alive at once, then
// freed.
TEST(Memory, FreedRunsBeyondTheKeptShareGoBackToTheSystem) {
    const int64_t before = ResidentBytes();
    std::vector<void*> blocks(size_t(256) << 20 >> 10);
    {
        QZAllocRunScope run;
        for (auto& p : blocks) {
            p = QZMemAlloc(1000);
            ASSERT_NE(p, nullptr);
            std::memset(p, 1, 1000);
        }
    }
    EXPECT_GT(ResidentBytes() - before, int64_t(200) << 20);
    {
        QZFreeBatch frees;
        for (void* p : blocks) QZMemFree(p);
    }
    EXPECT_LT(ResidentBytes() - before, int64_t(40) << 20);
}

// Runs freed within the kept share keep their pages until they are given back, which gives back
// all of them; runs carved afterwards work as before. 16 MB carved and alive at once, then freed.
TEST(Memory, FreeRunsGivenBackLeaveNothingResident) {
    QZGiveBackFreeRuns();  // what tests before left warm
    const int64_t before = ResidentBytes();
    std::vector<void*> blocks(size_t(16) << 20 >> 10);
    auto carve = [&] {
        QZAllocRunScope run;
        for (auto& p : blocks) {
            p = QZMemAlloc(1000);
            ASSERT_NE(p, nullptr);
            std::memset(p, 1, 1000);
        }
    };
    auto drop = [&] {
        QZFreeBatch frees;
        for (void* p : blocks) QZMemFree(p);
    };
    carve();
    drop();
    const int64_t kept = ResidentBytes() - before;
    EXPECT_GT(kept, int64_t(12) << 20) << "freed runs within the kept share keep their pages";
    QZGiveBackFreeRuns();
    EXPECT_LT(ResidentBytes() - before, kept - (int64_t(12) << 20));
    carve();
    for (void* p : blocks) EXPECT_EQ(static_cast<uint8_t*>(p)[999], 1);
    drop();
}
#endif
