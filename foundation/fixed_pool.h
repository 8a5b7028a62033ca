// Fixed-size node pool. Nodes come from blocks of a set count, so a container that inserts and
// removes entries allocates blocks rather than single nodes, and a node never moves in memory.
// Blocks are released only by FreeBlocks or the destructor, never by Free.
//
// A block's slots are handed out in slot order the first time (slots freed later come back
// first), and its memory may come in chunks: the first block of an empty pool starts with room
// for a few nodes and grows by doubling chunks up to the full count, so that the many small
// maps of a value tree take a few hundred bytes instead of a whole block. An owner may also lend
// the pool an area of its own for the first block's first chunk (UseInlineArea). Chunks change
// where slots live, never their order.
//
// The order in which live nodes are visited (blocks with free nodes first, then full blocks, each
// list in order, slots in address order) is the order in which maps hand out their entries, and
// dictionaries are encoded in it: it must not change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "foundation/memory.h"

// A node of an intrusive doubly linked list.
struct QZListNode {
    QZListNode* prev = nullptr;
    QZListNode* next = nullptr;
};

// A bare doubly linked list of caller-owned nodes.
class QZList {
public:
    void PushBack(QZListNode* node) {
        node->prev = m_tail;
        node->next = nullptr;
        if (m_tail) m_tail->next = node;
        else m_head = node;
        m_tail = node;
        ++m_count;
    }
    void PushFront(QZListNode* node);
    // Unlinks a node of this list, fixing head and tail, and clears its links.
    void Remove(QZListNode* node);
    void Reset() { m_head = m_tail = nullptr; m_count = 0; }

    QZListNode* Head() const { return m_head; }
    QZListNode* Tail() const { return m_tail; }
    uint32_t Count() const { return m_count; }

private:
    QZListNode* m_head = nullptr;
    QZListNode* m_tail = nullptr;
    uint32_t m_count = 0;
};

class QZFixedPool : public QZAllocClass {
public:
    // Pools larger than this per block are refused (Alloc gives null) rather than risk a size
    // that wraps.
    static constexpr uint64_t kMaxBlockBytes = uint64_t(1) << 30;

    // Inline, like the destructor and UseInlineArea: every small dictionary makes and drops a pool.
    QZFixedPool(uint32_t payloadSize, uint32_t nodesPerBlock)
        : m_payloadSize(payloadSize), m_nodesPerBlock(nodesPerBlock ? nodesPerBlock : 1), m_slotSize(SlotSizeFor(payloadSize)) {}
    ~QZFixedPool() {
        if (BlockCount() != 0) FreeBlocks();
    }

    // Bytes an inline area needs to hold the first block's header and its first slots nodes.
    static constexpr size_t InlineAreaSize(uint32_t payloadSize, uint32_t slots) {
        return kHeaderSize + size_t(SlotSizeFor(payloadSize)) * slots;
    }
    // Lends the pool an 8-byte aligned area of the given size (see InlineAreaSize) for its first
    // block whenever that block is not in use; the area must outlive the pool. Only before the
    // first Alloc; an area too small for one node is ignored.
    void UseInlineArea(void* area, size_t bytes) {
        if (m_inline || BlockCount() != 0 || !area || bytes < kHeaderSize + m_slotSize) return;
        uint64_t slots = (bytes - kHeaderSize) / m_slotSize;
        m_inline = static_cast<Block*>(area);
        // The area keeps its own slot count and whether it is in use: a small map's pool stays
        // as small as it can.
        m_inline->first.slots = uint32_t(slots < m_nodesPerBlock ? slots : m_nodesPerBlock);
        m_inline->first.flags = kInlineBlock;
    }
    QZFixedPool(const QZFixedPool&) = delete;
    QZFixedPool& operator=(const QZFixedPool&) = delete;

    // A node's payload (8-byte aligned, contents undefined), or null when memory runs out.
    // Inline for the common case, the next never-used slot of the current chunk of a block that
    // keeps a free slot after it: maps take a node per insertion.
    void* Alloc() {
        QZListNode* tail = m_freeBlocks.Tail();
        if (tail) {
            Block* b = BlockOf(tail);
            if (!b->freeHead && b->bumpAt < b->bumpChunk->slots && b->freeCount > 1) return HandOut(b, TakeBumpSlot(b));
        }
        return AllocSlow();
    }
    // Returns a node to its block; null does nothing.
    void Free(void* payload);
    // Releases every block; with keepOne, one block stays with all its slots free so that the
    // next insertions need no allocation. Either way no node is live afterwards: the caller has
    // already destroyed what the nodes held.
    void FreeBlocks(bool keepOne = false);
    // For pools whose payload starts with a reference: releases that reference in every live
    // node (the nodes stay allocated).
    void ReleaseAll();

    // Calls fn(payload) for every live node, in iteration order, without allocating. fn must not
    // allocate or free nodes of this pool.
    template <class Fn>
    void ForEachLive(Fn&& fn) const;
    // Calls destroy(payload) for every live node in iteration order and releases each block as
    // soon as its nodes are done, leaving the pool as FreeBlocks() does: one walk over the blocks
    // instead of two. destroy must not allocate or free nodes of this pool.
    template <class Destroy>
    void DrainLive(Destroy&& destroy);

    uint32_t LiveCount() const { return m_live; }
    uint32_t BlockCount() const { return m_freeBlocks.Count() + m_fullBlocks.Count(); }
    uint32_t NodesPerBlock() const { return m_nodesPerBlock; }
    uint32_t PayloadSize() const { return m_payloadSize; }

private:
    friend class QZFixedPoolIterator;

    // A run of slots of one block; the slots follow it.
    struct Chunk {
        Chunk* next;
        uint32_t slots;
        uint32_t flags;  // the first chunk's: kInlineBlock, kInlineInUse
    };
    // The slots handed out at least once are the first ones in slot order: every slot of the
    // chunks before bumpChunk, and bumpAt slots of bumpChunk. A slot freed after use is on the
    // free chain, so a block without one has all those slots live.
    struct Block {
        QZListNode link;     // first, so a list node is its block
        void* freeHead;      // slots freed after use, the latest first
        Chunk* bumpChunk;    // the chunk of the next never-used slot
        uint32_t freeCount;  // free slots, used before or not
        uint32_t bumpAt;     // that slot's index in bumpChunk
        Chunk first;         // last, so that its slots follow the header
    };
    static constexpr uint32_t kInlineBlock = 1;  // the owner's area, never freed here
    static constexpr uint32_t kInlineInUse = 2;  // that area is one of the pool's blocks now

    static Block* BlockOf(QZListNode* n) { return reinterpret_cast<Block*>(n); }
    static uint8_t* SlotsOf(const Chunk* c) { return reinterpret_cast<uint8_t*>(const_cast<Chunk*>(c)) + sizeof(Chunk); }
    static bool IsLive(const Block* b, const uint8_t* slot) { return *reinterpret_cast<const Block* const*>(slot) == b; }
    // Calls fn(slot) for the used slots of a block in slot order.
    template <class Fn>
    void ForEachUsedSlot(const Block* b, Fn&& fn) const;
    // The same for its live slots: without a slot freed after use, every used slot is live.
    template <class Fn>
    void ForEachLiveSlot(const Block* b, Fn&& fn) const {
        if (!b->freeHead) ForEachUsedSlot(b, fn);
        else ForEachUsedSlot(b, [&](uint8_t* slot) {
            if (IsLive(b, slot)) fn(slot);
        });
    }
    void* AllocSlow();
    // The next never-used slot of the block's current chunk (there must be one).
    uint8_t* TakeBumpSlot(Block* b) {
        return SlotsOf(b->bumpChunk) + size_t(m_slotSize) * b->bumpAt++;
    }
    // Marks a slot taken from a block live and gives its payload.
    void* HandOut(Block* b, uint8_t* slot) {
        --b->freeCount;
        *reinterpret_cast<Block**>(slot) = b;
        ++m_live;
        return slot + kLinkSize;
    }
    // A whole block must stay under the cap, whichever chunks it comes in.
    bool BlockFits() const {
        return uint64_t(m_payloadSize) + kLinkSize + 7 <= UINT32_MAX &&
               kHeaderSize + uint64_t(m_slotSize) * m_nodesPerBlock <= kMaxBlockBytes;
    }
    Block* NewBlock();
    void ResetBlock(Block* b);
    void ReleaseBlock(Block* b);
    // The next never-used slot of a block with one left, growing it by a chunk when needed.
    uint8_t* TakeUnusedSlot(Block* b);

    static constexpr uint32_t SlotSizeFor(uint64_t payloadSize) {
        return uint32_t((payloadSize + kLinkSize + 7) & ~uint64_t(7));
    }

    static constexpr size_t kLinkSize = sizeof(void*);
    static constexpr size_t kHeaderSize = sizeof(Block);
    static_assert(sizeof(Block) % 8 == 0 && offsetof(Block, first) + sizeof(Chunk) == sizeof(Block),
                  "the first chunk's slots follow the block header");
    // Slots of an empty pool's first block before it grows chunk by chunk.
    static constexpr uint32_t kFirstChunkSlots = 4;

    uint32_t m_payloadSize;
    uint32_t m_nodesPerBlock;
    uint32_t m_slotSize;
    uint32_t m_live = 0;
    QZList m_fullBlocks;
    QZList m_freeBlocks;
    Block* m_inline = nullptr;
};

// Visits the live nodes of a pool block by block. The array of payload pointers is allocated once
// for the whole walk.
class QZFixedPoolIterator {
public:
    explicit QZFixedPoolIterator(const QZFixedPool& pool);
    ~QZFixedPoolIterator();
    QZFixedPoolIterator(const QZFixedPoolIterator&) = delete;
    QZFixedPoolIterator& operator=(const QZFixedPoolIterator&) = delete;

    // Gathers the live payloads of the next block; false after the last block (or when the
    // pointer array cannot be had).
    bool NextBlock();
    uint32_t Count() const { return m_count; }
    void* Node(uint32_t i) const { return m_nodes[i]; }

private:
    const QZFixedPool& m_pool;
    QZListNode* m_next;
    bool m_inFullList = false;
    void** m_nodes = nullptr;
    uint32_t m_count = 0;
};

template <class Fn>
void QZFixedPool::ForEachUsedSlot(const Block* b, Fn&& fn) const {
    for (const Chunk* c = &b->first;; c = c->next) {
        bool last = c == b->bumpChunk;
        uint32_t n = last ? b->bumpAt : c->slots;
        uint8_t* slot = SlotsOf(c);
        for (uint32_t i = 0; i < n; ++i, slot += m_slotSize) fn(slot);
        if (last) return;
    }
}

template <class Destroy>
void QZFixedPool::DrainLive(Destroy&& destroy) {
    // An emptied pool (a map's destructor after its owner emptied it) has nothing to walk.
    if (BlockCount() == 0) return;
    for (QZList* list : {&m_freeBlocks, &m_fullBlocks}) {
        QZListNode* n = list->Head();
        // The blocks all go: no need to unlink them one by one.
        list->Reset();
        while (n) {
            Block* b = BlockOf(n);
            n = n->next;
            ForEachLiveSlot(b, [&](uint8_t* slot) { destroy(static_cast<void*>(slot + kLinkSize)); });
            ReleaseBlock(b);
        }
    }
    m_live = 0;
}

template <class Fn>
void QZFixedPool::ForEachLive(Fn&& fn) const {
    for (const QZList* list : {&m_freeBlocks, &m_fullBlocks}) {
        for (QZListNode* n = list->Head(); n; n = n->next)
            ForEachLiveSlot(BlockOf(n), [&](uint8_t* slot) { fn(static_cast<void*>(slot + kLinkSize)); });
    }
}
