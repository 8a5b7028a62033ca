// Chained hash maps on a fixed node pool. Buckets are a power of two: the first insertion makes
// 4, and a new key arriving while the count has reached the bucket count doubles the table, so
// the load never exceeds one entry per bucket before an insertion. Nodes never move; a rehash
// relinks them, so a node pointer stays valid until its entry is removed.
//
// Entries are handed out (GetValues, QZHashMapIterator, ForEach) in the node pool's order, not in
// bucket order; dictionaries are encoded in that order.
//
// Not synchronised: each owner guards its maps with its own lock.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include <xxhash.h>

#include "foundation/fixed_pool.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"

// ---- Key traits: Hash(key) and Equals(a, b) ----

template <class K, class = void>
struct QZHashKeyTraits;

// 32- and 16-bit integers are their own hash.
template <class K>
struct QZHashKeyTraits<K, std::enable_if_t<std::is_integral_v<K> && sizeof(K) <= 4>> {
    static uint32_t Hash(K k) { return uint32_t(k); }
    static bool Equals(K a, K b) { return a == b; }
};

static_assert(std::is_trivially_copyable_v<QZUuid> && sizeof(QZUuid) == 16, "QZUuid keys are plain 16-byte ids");

// 16-byte ids (QZUuid and its kin) bucket by their fourth 32-bit word and compare all 16 bytes.
template <class K>
struct QZIdKeyTraits {
    static_assert(sizeof(K) == 16 && std::is_trivially_copyable_v<K>, "16-byte id keys only");
    // The i-th 32-bit word, little-endian as ids are stored.
    static uint32_t Word(const K& k, int i) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&k) + 4 * i;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    static uint32_t Hash(const K& k) { return Word(k, 3); }
    static bool Equals(const K& a, const K& b) { return std::memcmp(&a, &b, 16) == 0; }
};
template <class K>
struct QZHashKeyTraits<K, std::enable_if_t<std::is_class_v<K> && sizeof(K) == 16 &&
                                           std::is_trivially_copyable_v<K>>> : QZIdKeyTraits<K> {};

// Strings hash with XXH32 over their units' bytes, seeded with the length in units; a key is
// compared only when the stored hash matches.
template <class S>
struct QZStringKeyTraits {
    static uint32_t Hash(const S& s) {
        return XXH32(s.GetText(), size_t(s.GetLength()) * sizeof(typename S::Unit), uint32_t(s.GetLength()));
    }
    static bool Equals(const S& a, const S& b) { return a == b; }
};
template <>
struct QZHashKeyTraits<QZString> : QZStringKeyTraits<QZString> {};
template <>
struct QZHashKeyTraits<QZStringA> : QZStringKeyTraits<QZStringA> {};

// 16-byte ids whose first word spreads them best (asset ids lead with their capture time), with
// the caller's own equality.
template <class K, bool (*Eq)(const K&, const K&)>
struct QZFirstWordKeyTraits {
    static uint32_t Hash(const K& k) { return QZIdKeyTraits<K>::Word(k, 0); }
    static bool Equals(const K& a, const K& b) { return Eq(a, b); }
};

// The value of a set's entries.
struct QZNoValue {};

template <class K, class V, class Traits = QZHashKeyTraits<K>>
class QZHashMap : public QZMTRefClass {
public:
    // Every map of the system uses blocks of 32 nodes unless it says otherwise.
    static constexpr uint32_t kDefaultNodesPerBlock = 32;
    // The bucket array never grows beyond this many heads.
    static constexpr uint32_t kMaxBuckets = uint32_t(1) << 30;

    struct Node {
        Node* next;
        uint32_t hash;
        K key;
        V value;
    };
    static_assert(alignof(Node) <= 8, "pool nodes are 8-byte aligned");

    explicit QZHashMap(uint32_t nodesPerBlock = kDefaultNodesPerBlock)
        : m_pool(sizeof(Node), nodesPerBlock) {}
    ~QZHashMap() override {
        DestroyNodes();
        FreeBuckets();
    }
    QZHashMap(const QZHashMap&) = delete;
    QZHashMap& operator=(const QZHashMap&) = delete;

    uint32_t Count() const { return m_count; }
    // 0 before the first insertion.
    uint32_t BucketCount() const { return m_buckets ? m_mask + 1 : 0; }

    // Makes the pool and a zeroed table of the smallest power of two not below n buckets.
    bool InitBuckets(uint32_t n);
    // Inserts or, with overwrite, replaces. An existing key without overwrite keeps its value,
    // which is copied to *old when asked, and the answer is false. With overwrite, *old gets the
    // replaced value. False also when no node can be had (nothing changes then).
    bool Set(const K& key, const V& value, bool overwrite = true, V* old = nullptr) {
        return Put(key, value, overwrite, old);
    }
    // The same, moving the value in: a counted value changes hands without touching its count.
    // A value that is not stored (no node, or a kept key) stays with the caller.
    bool Set(const K& key, V&& value, bool overwrite = true, V* old = nullptr) {
        return Put(key, std::move(value), overwrite, old);
    }
    Node* Find(const K& key) const;
    // The value, or an empty one when the key is missing.
    V Lookup(const K& key) const {
        const Node* n = Find(key);
        return n ? n->value : V();
    }
    bool Lookup(const K& key, V& out) const {
        const Node* n = Find(key);
        out = n ? n->value : V();
        return n != nullptr;
    }
    // False when the key is missing; the removed value goes to *removed when asked.
    bool Remove(const K& key, V* removed = nullptr);
    // Empties the map, keeping the bucket array.
    void Clear();
    // Empties the map and frees its nodes and table, as the destructor does.
    void Reset() {
        DestroyNodes();
        FreeBuckets();
        m_buckets = nullptr;
        m_mask = ~uint32_t(0);
        m_count = 0;
    }
    // Resizes the table to the smallest power of two not below n buckets (never below the
    // first 4); false when that is the present size or memory runs out.
    bool Rehash(uint32_t n);
    // Makes room for n entries without further growth.
    bool Reserve(uint32_t n) {
        if (!m_buckets) return InitBuckets(n);
        return n <= m_mask + 1 || Rehash(n);
    }

    // Calls fn(node) for every entry in pool order; fn must not insert or remove.
    template <class Fn>
    void ForEach(Fn&& fn) const {
        m_pool.ForEachLive([&](void* p) { fn(static_cast<Node*>(p)); });
    }
    // Appends the values to an array (anything with SetCapacity and Add) in pool order.
    template <class Array>
    bool GetValues(Array& out) const {
        if (out.Capacity() < out.Count() + int32_t(m_count) && !out.SetCapacity(out.Count() + int32_t(m_count)))
            return false;
        bool ok = true;
        ForEach([&](Node* n) { ok = out.Add(n->value) && ok; });
        return ok;
    }

    const QZFixedPool* Pool() const { return &m_pool; }

    // Bytes an owner sets aside for the first n nodes (at most one block) of its map.
    static constexpr size_t InlineNodesSize(uint32_t n) { return QZFixedPool::InlineAreaSize(sizeof(Node), n); }
    // Lends the pool that area (8-byte aligned, outliving the map) before the first insertion.
    void UseInlineNodes(void* area, size_t bytes) { m_pool.UseInlineArea(area, bytes); }

private:
    static uint32_t RoundUpPow2(uint64_t n) { return uint32_t(std::min<uint64_t>(std::bit_ceil(n), kMaxBuckets)); }
    template <class Value>
    bool Put(const K& key, Value&& value, bool overwrite, V* old);
    void FreeBuckets() {
        // Reset leaves no table for the destructor: no call for a null block.
        if (m_buckets && m_buckets != m_inlineBuckets) QZMemFree(m_buckets);
    }
    void DestroyNodes() {
        m_pool.DrainLive([](void* p) { static_cast<Node*>(p)->~Node(); });
    }

    uint32_t m_count = 0;
    uint32_t m_mask = ~uint32_t(0);
    Node** m_buckets = nullptr;
    // The pool and a table of up to four heads live in the map itself: most maps (the small
    // dictionaries of a value tree) never need more, and then cost no allocation of their own.
    QZFixedPool m_pool;
    static constexpr uint32_t kInlineBuckets = 4;
    Node* m_inlineBuckets[kInlineBuckets];
};

template <class K, class V, class Traits>
bool QZHashMap<K, V, Traits>::InitBuckets(uint32_t n) {
    uint32_t size = RoundUpPow2(n ? n : 1);
    if (m_buckets) return Rehash(size) || size == m_mask + 1;
    if (size <= kInlineBuckets) {
        // The small dictionaries of a value tree: zeroed at a known size, without a call.
        m_buckets = m_inlineBuckets;
        std::memset(m_inlineBuckets, 0, sizeof(m_inlineBuckets));
    } else {
        m_buckets = static_cast<Node**>(QZMemAlloc(sizeof(Node*) * size_t(size)));
        if (!m_buckets) return false;
        std::memset(m_buckets, 0, sizeof(Node*) * size_t(size));
    }
    m_mask = size - 1;
    return true;
}

template <class K, class V, class Traits>
bool QZHashMap<K, V, Traits>::Rehash(uint32_t n) {
    uint32_t size = RoundUpPow2(n < 4 ? 4 : n);
    if (!m_buckets) return InitBuckets(size);
    if (size - 1 == m_mask) return false;
    Node** grown;
    if (size <= kInlineBuckets) {
        // A table of four heads or fewer lives in the map.
        grown = m_inlineBuckets;
        FreeBuckets();
    } else if (m_buckets == m_inlineBuckets) {
        grown = static_cast<Node**>(QZMemAlloc(sizeof(Node*) * size_t(size)));
    } else {
        grown = static_cast<Node**>(QZMemRealloc(m_buckets, sizeof(Node*) * size_t(size)));
    }
    if (!grown) return false;
    m_buckets = grown;
    m_mask = size - 1;
    std::memset(m_buckets, 0, sizeof(Node*) * size_t(size));
    // Stored hashes are reused, never recomputed.
    ForEach([this](Node* node) {
        Node*& head = m_buckets[node->hash & m_mask];
        node->next = head;
        head = node;
    });
    return true;
}

template <class K, class V, class Traits>
typename QZHashMap<K, V, Traits>::Node* QZHashMap<K, V, Traits>::Find(const K& key) const {
    if (m_count == 0) return nullptr;
    uint32_t h = Traits::Hash(key);
    for (Node* n = m_buckets[h & m_mask]; n; n = n->next)
        if (n->hash == h && Traits::Equals(n->key, key)) return n;
    return nullptr;
}

template <class K, class V, class Traits>
template <class Value>
bool QZHashMap<K, V, Traits>::Put(const K& key, Value&& value, bool overwrite, V* old) {
    if (!m_buckets && !InitBuckets(3)) return false;
    if (Node* n = Find(key)) {
        if (!overwrite) {
            if (old) *old = n->value;
            return false;
        }
        if (old) *old = n->value;
        n->value = std::forward<Value>(value);
        return true;
    }
    // A table that cannot grow still works, only with longer chains.
    if (m_count >= m_mask + 1) Rehash(uint32_t(std::min<uint64_t>(uint64_t(m_count) * 2, kMaxBuckets)));
    void* mem = m_pool.Alloc();
    if (!mem) return false;
    uint32_t h = Traits::Hash(key);
    Node*& head = m_buckets[h & m_mask];
    head = ::new (mem) Node{head, h, key, std::forward<Value>(value)};
    ++m_count;
    return true;
}

template <class K, class V, class Traits>
bool QZHashMap<K, V, Traits>::Remove(const K& key, V* removed) {
    if (m_count == 0) return false;
    uint32_t h = Traits::Hash(key);
    for (Node** link = &m_buckets[h & m_mask]; *link; link = &(*link)->next) {
        Node* n = *link;
        if (n->hash != h || !Traits::Equals(n->key, key)) continue;
        *link = n->next;
        if (removed) *removed = std::move(n->value);
        --m_count;
        n->~Node();
        m_pool.Free(n);
        return true;
    }
    return false;
}

template <class K, class V, class Traits>
void QZHashMap<K, V, Traits>::Clear() {
    if (m_count == 0) return;
    std::memset(m_buckets, 0, sizeof(Node*) * (size_t(m_mask) + 1));
    m_count = 0;
    DestroyNodes();
}

// Visits a map's entries in pool order.
template <class Map>
class QZHashMapIterator {
public:
    using Node = typename Map::Node;
    explicit QZHashMapIterator(const Map& map) : m_blocks(*map.Pool()) {}

    // The next entry, or null after the last.
    Node* Next() {
        while (m_index >= m_blocks.Count()) {
            if (!m_blocks.NextBlock()) return nullptr;
            m_index = 0;
        }
        return static_cast<Node*>(m_blocks.Node(m_index++));
    }

private:
    QZFixedPoolIterator m_blocks;
    uint32_t m_index = 0;
};

// A set of keys: Insert answers false for a key already present.
template <class K, class Traits = QZHashKeyTraits<K>>
class QZHashSet : public QZMTRefClass {
public:
    using Map = QZHashMap<K, QZNoValue, Traits>;
    explicit QZHashSet(uint32_t nodesPerBlock = Map::kDefaultNodesPerBlock) : m_map(nodesPerBlock) {}

    bool Insert(const K& key) { return m_map.Set(key, QZNoValue(), false); }
    bool Contains(const K& key) const { return m_map.Find(key) != nullptr; }
    bool Remove(const K& key) { return m_map.Remove(key); }
    void Clear() { m_map.Clear(); }
    uint32_t Count() const { return m_map.Count(); }
    const Map& Entries() const { return m_map; }

private:
    Map m_map;
};
