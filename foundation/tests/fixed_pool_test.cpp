#include "foundation/fixed_pool.h"

#include <gtest/gtest.h>

#include "foundation/refcount.h"

#include <vector>

namespace {

// Live payloads as the iterator hands them out, each read as the int stored in it.
std::vector<int> Walk(const QZFixedPool& pool) {
    std::vector<int> seen;
    QZFixedPoolIterator it(pool);
    while (it.NextBlock())
        for (uint32_t i = 0; i < it.Count(); ++i) seen.push_back(*static_cast<int*>(it.Node(i)));
    std::vector<int> direct;
    pool.ForEachLive([&](void* p) { direct.push_back(*static_cast<int*>(p)); });
    EXPECT_EQ(seen, direct);
    return seen;
}

int* Put(QZFixedPool& pool, int v) {
    auto* p = static_cast<int*>(pool.Alloc());
    *p = v;
    return p;
}

TEST(FixedPool, IteratesFreeBlocksThenFullBlocksInSlotOrder) {
    QZFixedPool pool(sizeof(int), 4);
    std::vector<int*> nodes;
    for (int i = 0; i < 10; ++i) nodes.push_back(Put(pool, i));
    EXPECT_EQ(pool.BlockCount(), 3u);
    EXPECT_EQ(Walk(pool), (std::vector<int>{8, 9, 0, 1, 2, 3, 4, 5, 6, 7}));

    // The first block gains a free slot and joins the end of the free-blocks list.
    pool.Free(nodes[1]);
    EXPECT_EQ(Walk(pool), (std::vector<int>{8, 9, 0, 2, 3, 4, 5, 6, 7}));

    // Allocation takes the last block with room: the freed slot, which fills that block again.
    int* again = Put(pool, 10);
    EXPECT_EQ(again, nodes[1]);
    EXPECT_EQ(Walk(pool), (std::vector<int>{8, 9, 4, 5, 6, 7, 0, 10, 2, 3}));
    EXPECT_EQ(pool.LiveCount(), 10u);
}

TEST(FixedPool, EmptiedBlockStaysForReuse) {
    QZFixedPool pool(24, 2);
    void* a = pool.Alloc();
    void* b = pool.Alloc();
    pool.Free(b);
    pool.Free(a);
    pool.Free(nullptr);
    EXPECT_EQ(pool.LiveCount(), 0u);
    EXPECT_EQ(pool.BlockCount(), 1u);
    EXPECT_EQ(pool.Alloc(), a);  // front of the block's free chain
    EXPECT_EQ(pool.Alloc(), b);
    EXPECT_EQ(pool.BlockCount(), 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    EXPECT_GE(static_cast<char*>(b) - static_cast<char*>(a), 24);
}

TEST(FixedPool, FreeBlocksAllOrAllButOne) {
    QZFixedPool pool(sizeof(int), 4);
    for (int i = 0; i < 9; ++i) Put(pool, i);
    pool.FreeBlocks(true);
    EXPECT_EQ(pool.BlockCount(), 1u);
    EXPECT_EQ(pool.LiveCount(), 0u);
    EXPECT_TRUE(Walk(pool).empty());
    for (int i = 0; i < 4; ++i) Put(pool, i);
    EXPECT_EQ(pool.BlockCount(), 1u);
    EXPECT_EQ(Walk(pool), (std::vector<int>{0, 1, 2, 3}));
    pool.FreeBlocks();
    EXPECT_EQ(pool.BlockCount(), 0u);
    EXPECT_TRUE(Walk(pool).empty());
}

TEST(FixedPool, ReleaseAllDropsTheLeadingReference) {
    struct Counted : QZMTRefClass {};
    QZRefPtr<Counted> obj(new Counted);
    QZFixedPool pool(sizeof(void*) * 2, 32);
    for (int i = 0; i < 3; ++i) {
        auto** slot = static_cast<QZMTRefClass**>(pool.Alloc());
        obj->AddRef();
        *slot = obj.Get();
    }
    EXPECT_EQ(obj->RefCount(), 4);
    pool.ReleaseAll();
    EXPECT_EQ(obj->RefCount(), 1);
    EXPECT_EQ(pool.LiveCount(), 3u);
}

// The visiting order is what dictionaries are encoded in, so it is pinned for a long mixed run of
// allocations and frees (and a FreeBlocks that keeps one block) by a digest of every order seen.
TEST(FixedPool, OrderOfAMixedRunStaysAsItWas) {
    struct Case {
        uint32_t perBlock;
        uint64_t digest;
    };
    // The first block may also start in an area the owner lends (as a small dictionary does):
    // where slots live never changes their order.
    alignas(8) unsigned char area[QZFixedPool::InlineAreaSize(sizeof(int), 3)];
    for (const Case& c : {Case{1, 11374546682362237301ull}, Case{4, 6822827510391487797ull},
                          Case{32, 258945529615722951ull}}) {
        for (bool lend : {false, true}) {
            uint32_t perBlock = c.perBlock;
            QZFixedPool pool(sizeof(int), perBlock);
            if (lend) pool.UseInlineArea(area, sizeof(area));
            std::vector<int*> live;
            uint32_t rng = 12345;
            auto next = [&rng] { return rng = rng * 1103515245u + 12345u, rng >> 8; };
            uint64_t digest = 1469598103934665603ull;
            for (int step = 0; step < 3000; ++step) {
                if (step == 1500) {
                    pool.FreeBlocks(true);
                    live.clear();
                }
                if (live.empty() || next() % 3 != 0) {
                    live.push_back(Put(pool, step));
                } else {
                    size_t at = next() % live.size();
                    pool.Free(live[at]);
                    live.erase(live.begin() + ptrdiff_t(at));
                }
                if (step % 50 == 49)
                    for (int v : Walk(pool)) digest = (digest ^ uint32_t(v)) * 1099511628211ull;
            }
            EXPECT_EQ(pool.LiveCount(), live.size());
            EXPECT_EQ(digest, c.digest) << perBlock << (lend ? " with an area" : "");
        }
    }
}

// The teardown walk destroys exactly the live nodes in visiting order and releases every block;
// the pool is usable again afterwards.
TEST(FixedPool, DrainVisitsTheLiveNodesInOrderAndEmptiesThePool) {
    for (uint32_t perBlock : {1u, 3u, 32u}) {
        QZFixedPool pool(sizeof(int), perBlock);
        std::vector<int*> nodes;
        for (int i = 0; i < 70; ++i) nodes.push_back(Put(pool, i));
        for (int i = 0; i < 70; i += 3) pool.Free(nodes[size_t(i)]);
        std::vector<int> expected = Walk(pool);
        std::vector<int> destroyed;
        pool.DrainLive([&](void* p) { destroyed.push_back(*static_cast<int*>(p)); });
        EXPECT_EQ(destroyed, expected) << perBlock;
        EXPECT_EQ(pool.LiveCount(), 0u);
        EXPECT_EQ(pool.BlockCount(), 0u);
        EXPECT_TRUE(Walk(pool).empty());
        // Refilled, it hands its nodes out as a new pool does.
        QZFixedPool fresh(sizeof(int), perBlock);
        for (int i = 0; i < 5; ++i) {
            Put(pool, i);
            Put(fresh, i);
        }
        EXPECT_EQ(Walk(pool), Walk(fresh)) << perBlock;
    }
}

TEST(FixedPool, RefusesBlocksBeyondTheCap) {
    QZFixedPool pool(uint32_t(1) << 30, 4);
    EXPECT_EQ(pool.Alloc(), nullptr);
    QZFixedPool huge(UINT32_MAX, 1);
    EXPECT_EQ(huge.Alloc(), nullptr);
}

}  // namespace
