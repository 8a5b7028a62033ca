/*
 * Tests QZHashMap and QZHashSet across their main behaviours. These include when the bucket table
 * is made and doubled, and what Set hands back with and without overwrite. They also cover key
 * traits that compare only part of a key, reuse of freed pool slots, and iteration in pool order.
 * Further cases check the release of stored references on Clear, Remove and destruction, the
 * rounding done by Reserve and Rehash, and string and uuid keys. Obj is a reference-counted value
 * whose RefCount shows the references a map holds. KeysInOrder records the order in which
 * QZHashMapIterator visits nodes, so tests can compare that order before and after changes.
 */
#include "foundation/hash_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "foundation/array.h"

namespace {

// Stands for any 16-byte id.
struct Id16 {
    uint32_t w[4];
};

// Stored through QZRefPtr, so each node holding it adds one to its RefCount, as the counts below
// show.
class Obj : public QZMTRefClass {
public:
    explicit Obj(int v) : value(v) {}
    int value;
};

template <class Map>
std::vector<uint32_t> KeysInOrder(const Map& map) {
    // Next hands out nodes until it returns null, in the pool order the map keeps.
    std::vector<uint32_t> keys;
    QZHashMapIterator<Map> it(map);
    while (auto* n = it.Next()) keys.push_back(n->key);
    return keys;
}

TEST(HashMap, TableGrowsAtTheFifthAndNinthKey) {
    QZHashMap<uint32_t, uint32_t> map;
    // An empty map has no table, so BucketCount is 0 and Find returns null.
    EXPECT_EQ(map.BucketCount(), 0u);
    EXPECT_EQ(map.Find(7), nullptr);  // no table yet
    std::vector<uint32_t> buckets;
    for (uint32_t k = 1; k <= 17; ++k) {
        ASSERT_TRUE(map.Set(k * 1000, k));
        buckets.push_back(map.BucketCount());
    }
    // The first Set makes four buckets, and the table doubles when a new key would push the count
    // past the bucket count. So the 5th key brings 8 buckets, the 9th 16 and the 17th 32.
    std::vector<uint32_t> expected = {4, 4, 4, 4, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 16, 16, 32};
    EXPECT_EQ(buckets, expected);
    map.Set(1000, 99);  // an existing key never grows the table
    EXPECT_EQ(map.BucketCount(), 32u);
    for (uint32_t k = 1; k <= 17; ++k) EXPECT_EQ(map.Lookup(k * 1000), k == 1 ? 99 : k);
    EXPECT_EQ(map.Count(), 17u);
}

TEST(HashMap, SetWithoutOverwriteHandsBackTheStoredValue) {
    QZHashMap<uint16_t, QZRefPtr<Obj>> map;
    QZRefPtr<Obj> first(new Obj(1)), second(new Obj(2));
    EXPECT_TRUE(map.Set(5, first));
    QZRefPtr<Obj> old;
    // With overwrite false, Set returns false, keeps first stored and hands it back in old. second
    // is not stored, so only the test holds it.
    EXPECT_FALSE(map.Set(5, second, false, &old));
    EXPECT_EQ(old.Get(), first.Get());
    EXPECT_EQ(map.Lookup(5).Get(), first.Get());
    EXPECT_EQ(second->RefCount(), 1);

    old = nullptr;
    // With overwrite true, Set returns true and still hands back the replaced value. The map's own
    // reference to first is dropped.
    EXPECT_TRUE(map.Set(5, second, true, &old));
    EXPECT_EQ(old.Get(), first.Get());
    old = nullptr;
    EXPECT_EQ(first->RefCount(), 1);  // released when replaced
    EXPECT_EQ(map.Lookup(5).Get(), second.Get());
    EXPECT_EQ(map.Count(), 1u);
}

TEST(HashMap, IdsDifferingOnlyInTheirFirstWordsShareABucket) {
    QZHashMap<Id16, uint32_t> map;
    // All four keys share the last word 77 and each differs from a in one of the first three
    // words.
    Id16 a{{1, 2, 3, 77}}, b{{9, 2, 3, 77}}, c{{1, 8, 3, 77}}, d{{1, 2, 5, 77}};
    map.Set(a, 10);
    map.Set(b, 20);
    map.Set(c, 30);
    map.Set(d, 40);
    EXPECT_EQ(map.Count(), 4u);
    auto* node = map.Find(a);
    ASSERT_NE(node, nullptr);
    int chain = 0;
    // next follows the chain of the bucket a node hangs from. The tails counted from a and from d
    // must together reach four.
    for (auto* n = node; n; n = n->next) ++chain;
    for (auto* n = map.Find(d); n; n = n->next) ++chain;
    EXPECT_GE(chain, 4);  // all four hang from the one bucket
    EXPECT_EQ(map.Lookup(a), 10u);
    EXPECT_EQ(map.Lookup(b), 20u);
    EXPECT_EQ(map.Lookup(c), 30u);
    EXPECT_EQ(map.Lookup(d), 40u);
    EXPECT_EQ(map.Find(Id16{{2, 2, 3, 77}}), nullptr);
    EXPECT_TRUE(map.Remove(c));
    EXPECT_EQ(map.Find(c), nullptr);
    EXPECT_EQ(map.Lookup(d), 40u);
}

bool SameLowHalf(const Id16& a, const Id16& b) { return a.w[0] == b.w[0] && a.w[1] == b.w[1]; }

TEST(HashMap, FirstWordKeysUseTheCallersEquality) {
    using Traits = QZFirstWordKeyTraits<Id16, &SameLowHalf>;
    QZHashMap<Id16, uint32_t, Traits> map;
    map.Set(Id16{{42, 1, 5, 5}}, 1);
    EXPECT_FALSE(map.Set(Id16{{42, 1, 9, 9}}, 2, false));  // equal by the caller's rule
    EXPECT_TRUE(map.Set(Id16{{42, 2, 5, 5}}, 3));
    EXPECT_EQ(map.Count(), 2u);

    // The constructor argument sets the nodes per pool block, as NodesPerBlock confirms.
    QZHashSet<Id16, Traits> set(256);
    EXPECT_TRUE(set.Insert(Id16{{1, 1, 0, 0}}));
    EXPECT_FALSE(set.Insert(Id16{{1, 1, 3, 3}}));
    EXPECT_EQ(set.Entries().Pool()->NodesPerBlock(), 256u);
}

TEST(HashMap, RemovalFreesASlotTheNextInsertReuses) {
    // With four nodes per block, ten keys fill blocks of 4, 4 and 2, giving the three blocks
    // counted at the end. The expected orders show iteration starting at the newest block, then
    // the older ones in order.
    QZHashMap<uint32_t, uint32_t> map(4);
    for (uint32_t k = 0; k < 10; ++k) map.Set(k, k);
    EXPECT_TRUE(map.Remove(1));
    EXPECT_FALSE(map.Remove(1));
    // The node of key 3 is kept so the test can show its slot is the one the next Set reuses.
    auto* freed = map.Find(3);
    uint32_t removed = 0;
    EXPECT_TRUE(map.Remove(3, &removed));
    EXPECT_EQ(removed, 3u);
    EXPECT_EQ(KeysInOrder(map), (std::vector<uint32_t>{8, 9, 0, 2, 4, 5, 6, 7}));
    // The block that lost two nodes is the last with room; its most recently freed slot takes
    // the new key.
    map.Set(10, 10);
    EXPECT_EQ(map.Find(10), freed);
    auto keys = KeysInOrder(map);
    EXPECT_EQ(keys, (std::vector<uint32_t>{8, 9, 0, 2, 10, 4, 5, 6, 7}));
    EXPECT_EQ(map.Pool()->BlockCount(), 3u);
}

TEST(HashMap, IterationVisitsEachLiveEntryOnce) {
    QZHashMap<uint32_t, uint32_t> map;
    std::set<uint32_t> live;
    // 300 keys go in, every third of them (100) is removed, and 40 more are added, leaving 240
    // live entries.
    for (uint32_t k = 0; k < 300; ++k) {
        map.Set(k * 7919u, k);
        live.insert(k * 7919u);
    }
    for (uint32_t k = 0; k < 300; k += 3) {
        map.Remove(k * 7919u);
        live.erase(k * 7919u);
    }
    for (uint32_t k = 300; k < 340; ++k) {
        map.Set(k * 7919u, k);
        live.insert(k * 7919u);
    }
    auto keys = KeysInOrder(map);
    EXPECT_EQ(keys.size(), live.size());
    EXPECT_EQ(std::set<uint32_t>(keys.begin(), keys.end()), live);
    std::vector<uint32_t> viaForEach;
    // ForEach walks the nodes in the same order as the iterator.
    map.ForEach([&](auto* n) { viaForEach.push_back(n->key); });
    EXPECT_EQ(viaForEach, keys);

    QZWordArray values;
    ASSERT_TRUE(map.GetValues(values));
    ASSERT_EQ(values.Count(), int32_t(keys.size()));
    // Value k was stored under key k * 7919, so dividing each key gives the value at the same
    // position. This shows GetValues follows pool order.
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(values[int32_t(i)], keys[i] / 7919u);
}

TEST(HashMap, ClearAndDestructionReleaseValues) {
    QZRefPtr<Obj> obj(new Obj(1));
    {
        QZHashMap<uint32_t, QZRefPtr<Obj>> map;
        for (uint32_t k = 0; k < 40; ++k) map.Set(k, obj);
        // One reference belongs to the test and one to each of the 40 nodes.
        EXPECT_EQ(obj->RefCount(), 41);
        map.Clear();
        EXPECT_EQ(obj->RefCount(), 1);
        EXPECT_EQ(map.Count(), 0u);
        // Forty keys had grown the table to 64 buckets. Clear drops the nodes and their values but
        // keeps the buckets.
        EXPECT_EQ(map.BucketCount(), 64u);  // the table stays
        EXPECT_EQ(map.Find(3), nullptr);
        map.Set(3, obj);
        EXPECT_TRUE(map.Remove(3));
        EXPECT_EQ(obj->RefCount(), 1);
        map.Set(4, obj);
        map.Set(5, obj);
    }
    // Keys 4 and 5 were still stored when the map left scope, and destruction released both
    // references.
    EXPECT_EQ(obj->RefCount(), 1);
}

TEST(HashMap, ReserveAndRehashRoundToPowersOfTwo) {
    QZHashMap<uint32_t, uint32_t> map;
    // Reserve rounds 100 up to the power of two 128, which is large enough that adding 100 keys
    // never grows the table.
    EXPECT_TRUE(map.Reserve(100));
    EXPECT_EQ(map.BucketCount(), 128u);
    for (uint32_t k = 0; k < 100; ++k) map.Set(k, k);
    EXPECT_EQ(map.BucketCount(), 128u);
    // 65 also rounds to 128, the current size, so Rehash reports no change by returning false.
    EXPECT_FALSE(map.Rehash(65));  // already 128
    EXPECT_TRUE(map.Rehash(1000));
    EXPECT_EQ(map.BucketCount(), 1024u);
    for (uint32_t k = 0; k < 100; ++k) ASSERT_EQ(map.Lookup(k), k);
}

// Tables of up to four heads live in the map; every move between such a table and a larger one
// keeps every entry findable and the pool order.
TEST(HashMap, SmallTablesMoveToLargerOnesAndBack) {
    struct Step {
        uint32_t rehashTo;
        uint32_t buckets;
    };
    QZHashMap<uint32_t, QZRefPtr<Obj>> map;
    ASSERT_TRUE(map.InitBuckets(1));
    EXPECT_EQ(map.BucketCount(), 1u);
    for (uint32_t k = 1; k <= 3; ++k) ASSERT_TRUE(map.Set(k * 16, QZRefPtr<Obj>(new Obj(int(k)))));
    std::vector<uint32_t> order = KeysInOrder(map);
    // Rehash rounds 2 and 3 up to 4 and keeps exact powers of two. The steps take the table from
    // one bucket to four, up to 64 and back down.
    for (Step step : {Step{2, 4}, Step{64, 64}, Step{4, 4}, Step{8, 8}, Step{3, 4}}) {
        map.Rehash(step.rehashTo);
        ASSERT_EQ(map.BucketCount(), step.buckets) << step.rehashTo;
        for (uint32_t k = 1; k <= 3; ++k) ASSERT_EQ(map.Lookup(k * 16)->value, int(k));
        ASSERT_EQ(KeysInOrder(map), order);
    }
}

TEST(HashMap, StringKeysFindEqualTextInAnyBuffer) {
    QZString key(u"Content-Type");

    QZHashMap<QZString, QZString> map;
    ASSERT_TRUE(map.Set(key, QZString(u"image/jpeg")));
    map.Set(QZString(u"Server"), QZString(u"Kelvo"));
    QZString other(u"Content-");
    other.Append(u"Type");  // equal text in another buffer
    ASSERT_NE(other.GetText(), key.GetText());
    // Find compares text, not buffer address, so a key built with Append finds the node stored
    // under key.
    EXPECT_EQ(map.Find(other), map.Find(key));
    EXPECT_TRUE(map.Lookup(other) == QZString(u"image/jpeg"));
    // Lookup of a missing key returns the shared empty string, and matching is case-sensitive.
    EXPECT_TRUE(map.Lookup(QZString(u"content-type")).IsSharedEmpty());
    EXPECT_TRUE(map.Lookup(QZString()).IsSharedEmpty());
    ASSERT_TRUE(map.Set(QZString(), QZString(u"empty")));  // the empty text is a key like any other
    EXPECT_TRUE(map.Lookup(QZString(u"")) == QZString(u"empty"));
    ASSERT_TRUE(map.Remove(QZString()));

    QZArray<QZString> values;
    ASSERT_TRUE(map.GetValues(values));
    ASSERT_EQ(values.Count(), 2);
    EXPECT_TRUE(values[0] == QZString(u"image/jpeg"));  // pool order: insertion order here
    EXPECT_TRUE(values[1] == QZString(u"Kelvo"));
}

TEST(HashMap, StringSetsAndStringKeyedReferences) {
    QZHashSet<QZStringA> set;
    EXPECT_TRUE(set.Insert(QZStringA("a.jpg")));
    EXPECT_FALSE(set.Insert(QZStringA("a.jpg")));
    // Case matters for QZStringA keys too, so "A.jpg" becomes a second entry.
    EXPECT_TRUE(set.Insert(QZStringA("A.jpg")));
    EXPECT_EQ(set.Count(), 2u);

    QZRefPtr<Obj> obj(new Obj(3));
    // Clone gives key its own buffer with one reference, so the count below measures only the
    // share the node takes.
    QZString key = QZString(u"thumbs").Clone();
    {
        QZHashMap<QZString, QZRefPtr<Obj>> map;
        map.Set(key, obj);
        EXPECT_EQ(key.GetRefCount(), 2);  // the node shares the key's buffer
        EXPECT_EQ(map.Lookup(QZString(u"thumbs"))->value, 3);
        // Lookup of a missing key yields a null reference, which tests false.
        EXPECT_FALSE(map.Lookup(QZString(u"cache")));
    }
    EXPECT_EQ(key.GetRefCount(), 1);
    EXPECT_EQ(obj->RefCount(), 1);
}

TEST(HashMap, UuidKeys) {
    QZUuid a = QZUuid::NewRandom();
    QZUuid b = a;
    // Flipping one bit of the first byte gives a distinct uuid that still matches a in its last
    // word.
    b.Bytes()[0] ^= 1;  // same last word

    QZHashSet<QZUuid> set;
    EXPECT_TRUE(set.Insert(a));
    EXPECT_TRUE(set.Insert(b));
    EXPECT_FALSE(set.Insert(a));
    EXPECT_EQ(set.Count(), 2u);

    QZHashMap<QZUuid, QZRefPtr<Obj>> objects;
    objects.Set(a, new Obj(1));
    objects.Set(b, new Obj(2));
    EXPECT_EQ(objects.Find(b)->value->value, 2);
    EXPECT_TRUE(objects.Remove(a));
    EXPECT_EQ(objects.Find(a), nullptr);
    EXPECT_EQ(objects.Find(b)->value->value, 2);
}

TEST(HashSet, InsertAnswersFalseForAPresentKey) {
    QZHashSet<uint32_t> set;
    EXPECT_FALSE(set.Contains(1));
    EXPECT_TRUE(set.Insert(1));
    EXPECT_FALSE(set.Insert(1));
    EXPECT_TRUE(set.Contains(1));
    EXPECT_TRUE(set.Remove(1));
    EXPECT_EQ(set.Count(), 0u);
}

}  // namespace
