/*
 * A mutex-guarded singly linked FIFO of counted items, with nodes taken from and returned to a
 * fixed pool. Push links a node at the head or tail under the lock, then wakes one waiter. The
 * three pop forms all end in TakeHead, which unlinks the head and hands its reference to the
 * caller. Clear and the destructor both go through DropAll, which resets the list and the pool.
 * Every public method takes m_lock, so m_head, m_tail and m_count always change together.
 */
#include "foundation/blocking_queue.h"

#include <chrono>

// Every pool slot is exactly one Node, and the pool grows nodesPerBlock nodes at a time.
QZBlockingQueueBase::QZBlockingQueueBase(uint32_t nodesPerBlock) : m_pool(sizeof(Node), nodesPerBlock) {}

QZBlockingQueueBase::~QZBlockingQueueBase() { DropAll(); }

bool QZBlockingQueueBase::Push(QZMTRefClass* item, bool atFront) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The node is taken before the item is counted, so a failed Alloc returns false with the
        // item's count untouched.
        auto* node = static_cast<Node*>(m_pool.Alloc());
        if (!node) return false;
        if (item) item->AddRef();
        node->item = item;
        node->next = nullptr;
        if (!m_head) {
            m_head = m_tail = node;
        } else if (atFront) {
            node->next = m_head;
            m_head = node;
        } else {
            m_tail->next = node;
            m_tail = node;
        }
        ++m_count;
    }
    // Notifying after the guard is gone means the woken consumer can take the lock at once instead
    // of blocking on it.
    m_cond.notify_one();
    return true;
}

bool QZBlockingQueueBase::PushBack(QZMTRefClass* item) { return Push(item, false); }
bool QZBlockingQueueBase::PushFront(QZMTRefClass* item) { return Push(item, true); }

// Callers hold m_lock and have checked that m_head is not null. If the tail node is unlinked,
// m_tail is cleared too, so Push sees an empty list.
void QZBlockingQueueBase::TakeHead(QZRefPtr<QZMTRefClass>& out) {
    Node* node = m_head;
    m_head = node->next;
    if (!m_head) m_tail = nullptr;
    --m_count;
    QZMTRefClass* item = node->item;
    m_pool.Free(node);
    // The node's reference passes to the caller.
    out = nullptr;
    // A null item leaves out null, which consumers read as an end marker.
    if (item) {
        out = item;
        item->Release();
    }
}

bool QZBlockingQueueBase::TryPop(QZRefPtr<QZMTRefClass>& out) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_head) return false;
    TakeHead(out);
    return true;
}

void QZBlockingQueueBase::Pop(QZRefPtr<QZMTRefClass>& out) {
    std::unique_lock<std::mutex> guard(m_lock);
    // A spurious wake-up, or another consumer that took the item first, waits again.
    while (!m_head) m_cond.wait(guard);
    TakeHead(out);
}

bool QZBlockingQueueBase::PopTimeout(QZRefPtr<QZMTRefClass>& out, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(m_lock);
    // A timeout of 0, or an item already present, skips the wait entirely. The predicate form
    // rechecks m_head after each wake-up.
    if (!m_head && timeoutMs != 0) {
        // One monotonic deadline for the whole take, so an early wake-up neither ends the wait
        // nor extends it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        m_cond.wait_until(guard, deadline, [this] { return m_head != nullptr; });
    }
    if (!m_head) return false;
    TakeHead(out);
    return true;
}

// Takes no lock, so callers must hold m_lock; the destructor needs no lock because no other thread
// may use the queue by then.
void QZBlockingQueueBase::DropAll() {
    m_pool.ReleaseAll();
    m_pool.FreeBlocks();
    m_head = m_tail = nullptr;
    m_count = 0;
}

void QZBlockingQueueBase::Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    DropAll();
}

// m_lock is mutable so this const reader can lock it.
int32_t QZBlockingQueueBase::Count() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_count;
}
