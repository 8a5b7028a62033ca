// Fixed-size node pool. Nodes come from blocks of a set count, so a container that inserts and
// removes entries allocates whole blocks rather than single nodes, and a node never moves in
// memory. Blocks are released only by FreeBlocks or the destructor, never by Free.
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
    void PushBack(QZListNode* node);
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

    QZFixedPool(uint32_t payloadSize, uint32_t nodesPerBlock);
    ~QZFixedPool();
    QZFixedPool(const QZFixedPool&) = delete;
    QZFixedPool& operator=(const QZFixedPool&) = delete;

    // A node's payload (8-byte aligned, contents undefined), or null when memory runs out.
    void* Alloc();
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

    uint32_t LiveCount() const { return m_live; }
    uint32_t BlockCount() const { return m_freeBlocks.Count() + m_fullBlocks.Count(); }
    uint32_t NodesPerBlock() const { return m_nodesPerBlock; }
    uint32_t PayloadSize() const { return m_payloadSize; }

private:
    friend class QZFixedPoolIterator;

    struct Block {
        QZListNode link;  // first, so a list node is its block
        void* freeHead;
        uint32_t freeCount;
        uint32_t slotSize;
    };

    static Block* BlockOf(QZListNode* n) { return reinterpret_cast<Block*>(n); }
    uint8_t* FirstSlot(Block* b) const { return reinterpret_cast<uint8_t*>(b) + kHeaderSize; }
    static bool IsLive(Block* b, uint8_t* slot) { return *reinterpret_cast<Block**>(slot) == b; }
    Block* NewBlock();
    void ResetBlock(Block* b);

    static constexpr size_t kLinkSize = sizeof(void*);
    static constexpr size_t kHeaderSize = (sizeof(Block) + 7) & ~size_t(7);

    uint32_t m_payloadSize;
    uint32_t m_nodesPerBlock;
    uint32_t m_slotSize;
    QZList m_fullBlocks;
    QZList m_freeBlocks;
    uint32_t m_live = 0;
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
void QZFixedPool::ForEachLive(Fn&& fn) const {
    for (const QZList* list : {&m_freeBlocks, &m_fullBlocks}) {
        for (QZListNode* n = list->Head(); n; n = n->next) {
            Block* b = BlockOf(n);
            uint8_t* slot = FirstSlot(b);
            for (uint32_t i = 0; i < m_nodesPerBlock; ++i, slot += m_slotSize)
                if (b->freeCount == 0 || IsLive(b, slot)) fn(static_cast<void*>(slot + kLinkSize));
        }
    }
}
