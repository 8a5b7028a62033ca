/*
 * Hands out fixed-size nodes from blocks kept on two intrusive lists, blocks with a free slot and
 * full ones, and moves a block between them as its free count reaches or leaves zero. Each live
 * slot begins with a pointer to its block, which is how Free finds the block. A freed slot's first
 * word links the block's free chain instead, so a slot is live exactly when that word names its
 * block. A block may use the owner's inline area and grows chunk by chunk as never-used slots run
 * out. The iterator visits blocks in the same order as ForEachLive.
 */
#include "foundation/fixed_pool.h"

#include <algorithm>
#include <utility>

#include "foundation/refcount.h"

void QZList::PushFront(QZListNode* node) {
    node->prev = nullptr;
    node->next = m_head;
    if (m_head) m_head->prev = node;
    else m_tail = node;
    m_head = node;
    ++m_count;
}

void QZList::Remove(QZListNode* node) {
    if (node->prev) node->prev->next = node->next;
    else m_head = node->next;
    if (node->next) node->next->prev = node->prev;
    else m_tail = node->prev;
    node->prev = node->next = nullptr;
    --m_count;
}

QZFixedPool::Block* QZFixedPool::NewBlock() {
    if (!BlockFits()) return nullptr;
    Block* b;
    uint32_t slots;
    uint32_t flags = 0;
    if (m_inline && !(m_inline->first.flags & kInlineInUse)) {
        b = m_inline;
        slots = b->first.slots;
        flags = kInlineBlock | kInlineInUse;
    } else {
        // A pool that already fills blocks gets whole ones.
        slots = BlockCount() == 0 && m_nodesPerBlock > kFirstChunkSlots ? kFirstChunkSlots : m_nodesPerBlock;
        b = static_cast<Block*>(QZMemAlloc(kHeaderSize + size_t(m_slotSize) * slots));
        if (!b) return nullptr;
    }
    b->link = QZListNode();
    b->first.next = nullptr;
    b->first.slots = slots;
    b->first.flags = flags;
    ResetBlock(b);
    return b;
}

// Every slot free and none used; the block keeps its chunks.
void QZFixedPool::ResetBlock(Block* b) {
    b->freeHead = nullptr;
    // This is the full count even when the chunks do not yet hold that many; TakeUnusedSlot grows
    // them on demand.
    b->freeCount = m_nodesPerBlock;
    b->bumpChunk = &b->first;
    b->bumpAt = 0;
}

void QZFixedPool::ReleaseBlock(Block* b) {
    // Chunks grown after the first go with the block; the first chunk lives in the block's own
    // allocation.
    for (Chunk* c = b->first.next; c;) QZMemFree(std::exchange(c, c->next));
    if (b->first.flags & kInlineBlock) b->first.flags &= ~kInlineInUse;
    else QZMemFree(b);
}

uint8_t* QZFixedPool::TakeUnusedSlot(Block* b) {
    Chunk* c = b->bumpChunk;
    if (b->bumpAt == c->slots) {
        // A chunk kept from before a reset is reused rather than allocated again.
        if (!c->next) {
            // Chunks double the block's room until it holds the full count.
            uint32_t room = 0;
            for (const Chunk* k = &b->first; k; k = k->next) room += k->slots;
            // With 64 nodes per block and a first chunk of 4, chunks come as 4, 4, 8, 16, 32; the
            // second term makes the last chunk end exactly at the full count.
            uint32_t slots = std::min(std::max(room, kFirstChunkSlots), m_nodesPerBlock - room);
            auto* grown = static_cast<Chunk*>(QZMemAlloc(sizeof(Chunk) + size_t(m_slotSize) * slots));
            if (!grown) return nullptr;
            grown->next = nullptr;
            grown->slots = slots;
            grown->flags = 0;
            c->next = grown;
        }
        b->bumpChunk = c->next;
        b->bumpAt = 0;
    }
    return TakeBumpSlot(b);
}

void* QZFixedPool::AllocSlow() {
    Block* b;
    if (m_freeBlocks.Tail()) {
        b = BlockOf(m_freeBlocks.Tail());
    } else {
        b = NewBlock();
        if (!b) return nullptr;
        m_freeBlocks.PushBack(&b->link);
    }
    uint8_t* slot;
    if (b->freeHead) {
        slot = static_cast<uint8_t*>(b->freeHead);
        b->freeHead = *reinterpret_cast<void**>(slot);
    } else if (b->bumpAt < b->bumpChunk->slots) {
        slot = TakeBumpSlot(b);
    } else {
        slot = TakeUnusedSlot(b);
        if (!slot) return nullptr;
    }
    // That was the block's last free slot, so it moves to the full list before HandOut drops the
    // count to 0.
    if (b->freeCount == 1) {
        m_freeBlocks.Remove(&b->link);
        m_fullBlocks.PushBack(&b->link);
    }
    return HandOut(b, slot);
}

void QZFixedPool::Free(void* payload) {
    if (!payload) return;
    uint8_t* slot = static_cast<uint8_t*>(payload) - kLinkSize;
    Block* b = *reinterpret_cast<Block**>(slot);
    *reinterpret_cast<void**>(slot) = b->freeHead;
    b->freeHead = slot;
    // A full block regains a slot and, as the free list's new tail, serves the next Alloc.
    if (b->freeCount++ == 0) {
        m_fullBlocks.Remove(&b->link);
        m_freeBlocks.PushBack(&b->link);
    }
    --m_live;
}

void QZFixedPool::FreeBlocks(bool keepOne) {
    Block* kept = nullptr;
    for (QZList* list : {&m_freeBlocks, &m_fullBlocks}) {
        while (QZListNode* n = list->Head()) {
            list->Remove(n);
            // The block kept is the first one met: the free list's head when that list has one.
            if (keepOne && !kept) kept = BlockOf(n);
            else ReleaseBlock(BlockOf(n));
        }
    }
    if (kept) {
        ResetBlock(kept);
        m_freeBlocks.PushBack(&kept->link);
    }
    m_live = 0;
}

void QZFixedPool::ReleaseAll() {
    ForEachLive([](void* payload) {
        auto** ref = static_cast<QZMTRefClass**>(payload);
        if (QZMTRefClass* obj = *ref) {
            *ref = nullptr;
            obj->Release();
        }
    });
}

QZFixedPoolIterator::QZFixedPoolIterator(const QZFixedPool& pool)
    : m_pool(pool), m_next(pool.m_freeBlocks.Head()) {}

QZFixedPoolIterator::~QZFixedPoolIterator() { QZMemFree(m_nodes); }

bool QZFixedPoolIterator::NextBlock() {
    m_count = 0;
    // The full list comes after the free list, the same order as ForEachLive.
    if (!m_next && !m_inFullList) {
        m_inFullList = true;
        m_next = m_pool.m_fullBlocks.Head();
    }
    if (!m_next) return false;
    if (!m_nodes) {
        // A block never holds more live nodes than nodesPerBlock, so this one array serves every
        // block.
        m_nodes = static_cast<void**>(QZMemAlloc(sizeof(void*) * size_t(m_pool.m_nodesPerBlock)));
        if (!m_nodes) return false;
    }
    m_pool.ForEachLiveSlot(QZFixedPool::BlockOf(m_next),
                           [&](uint8_t* slot) { m_nodes[m_count++] = slot + QZFixedPool::kLinkSize; });
    m_next = m_next->next;
    return true;
}
