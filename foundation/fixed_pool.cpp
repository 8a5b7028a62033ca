#include "foundation/fixed_pool.h"

#include "foundation/refcount.h"

void QZList::PushBack(QZListNode* node) {
    node->prev = m_tail;
    node->next = nullptr;
    if (m_tail) m_tail->next = node;
    else m_head = node;
    m_tail = node;
    ++m_count;
}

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

QZFixedPool::QZFixedPool(uint32_t payloadSize, uint32_t nodesPerBlock)
    : m_payloadSize(payloadSize),
      m_nodesPerBlock(nodesPerBlock ? nodesPerBlock : 1),
      m_slotSize(uint32_t((uint64_t(payloadSize) + kLinkSize + 7) & ~uint64_t(7))) {}

QZFixedPool::~QZFixedPool() { FreeBlocks(); }

QZFixedPool::Block* QZFixedPool::NewBlock() {
    uint64_t bytes = kHeaderSize + uint64_t(m_slotSize) * m_nodesPerBlock;
    if (uint64_t(m_payloadSize) + kLinkSize + 7 > UINT32_MAX || bytes > kMaxBlockBytes) return nullptr;
    auto* b = static_cast<Block*>(QZMemAlloc(size_t(bytes)));
    if (!b) return nullptr;
    b->link = QZListNode();
    b->slotSize = m_slotSize;
    ResetBlock(b);
    return b;
}

// Chains every slot of the block as free, in address order.
void QZFixedPool::ResetBlock(Block* b) {
    uint8_t* slot = FirstSlot(b);
    for (uint32_t i = 0; i < m_nodesPerBlock; ++i, slot += m_slotSize)
        *reinterpret_cast<void**>(slot) = i + 1 < m_nodesPerBlock ? slot + m_slotSize : nullptr;
    b->freeHead = FirstSlot(b);
    b->freeCount = m_nodesPerBlock;
}

void* QZFixedPool::Alloc() {
    Block* b;
    if (m_freeBlocks.Tail()) {
        b = BlockOf(m_freeBlocks.Tail());
    } else {
        b = NewBlock();
        if (!b) return nullptr;
        m_freeBlocks.PushBack(&b->link);
    }
    if (b->freeCount == 1) {
        m_freeBlocks.Remove(&b->link);
        m_fullBlocks.PushBack(&b->link);
    }
    auto* slot = static_cast<uint8_t*>(b->freeHead);
    b->freeHead = *reinterpret_cast<void**>(slot);
    --b->freeCount;
    *reinterpret_cast<Block**>(slot) = b;
    ++m_live;
    return slot + kLinkSize;
}

void QZFixedPool::Free(void* payload) {
    if (!payload) return;
    uint8_t* slot = static_cast<uint8_t*>(payload) - kLinkSize;
    Block* b = *reinterpret_cast<Block**>(slot);
    *reinterpret_cast<void**>(slot) = b->freeHead;
    b->freeHead = slot;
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
            if (keepOne && !kept) kept = BlockOf(n);
            else QZMemFree(n);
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
    if (!m_next && !m_inFullList) {
        m_inFullList = true;
        m_next = m_pool.m_fullBlocks.Head();
    }
    if (!m_next) return false;
    if (!m_nodes) {
        m_nodes = static_cast<void**>(QZMemAlloc(sizeof(void*) * size_t(m_pool.m_nodesPerBlock)));
        if (!m_nodes) return false;
    }
    auto* b = QZFixedPool::BlockOf(m_next);
    uint8_t* slot = m_pool.FirstSlot(b);
    for (uint32_t i = 0; i < m_pool.m_nodesPerBlock; ++i, slot += m_pool.m_slotSize)
        if (b->freeCount == 0 || QZFixedPool::IsLive(b, slot))
            m_nodes[m_count++] = slot + QZFixedPool::kLinkSize;
    m_next = m_next->next;
    return true;
}
