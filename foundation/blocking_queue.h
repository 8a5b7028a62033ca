// First-in, first-out hand-over of counted objects from producer threads to consumer threads:
// one mutex, one condition variable for waiting consumers, list nodes from a fixed pool. A null
// item is queued like any other; consumers read it as an end marker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/fixed_pool.h"
#include "foundation/refcount.h"

class QZBlockingQueueBase : public QZAllocClass {
public:
    // Nodes per pool block used everywhere in the system.
    static constexpr uint32_t kDefaultNodesPerBlock = 16;

    explicit QZBlockingQueueBase(uint32_t nodesPerBlock = kDefaultNodesPerBlock);
    ~QZBlockingQueueBase();
    QZBlockingQueueBase(const QZBlockingQueueBase&) = delete;
    QZBlockingQueueBase& operator=(const QZBlockingQueueBase&) = delete;

    // Queue a new reference to item at the tail (PushBack) or head (PushFront) and wake one
    // waiter. False only when no node can be had; the item is then not queued.
    bool PushBack(QZMTRefClass* item);
    bool PushFront(QZMTRefClass* item);
    // The head item at once, or false when the queue is empty.
    bool TryPop(QZRefPtr<QZMTRefClass>& out);
    // Waits as long as the queue is empty, then takes the head (null for an end marker).
    void Pop(QZRefPtr<QZMTRefClass>& out);
    // The head item, waiting at most timeoutMs for one (0: never waits); false when none came.
    bool PopTimeout(QZRefPtr<QZMTRefClass>& out, uint32_t timeoutMs);
    // Drops every queued item.
    void Clear();

    int32_t Count() const;

private:
    struct Node {
        QZMTRefClass* item;  // one reference, first in the node
        Node* next;
    };
    bool Push(QZMTRefClass* item, bool atFront);
    void TakeHead(QZRefPtr<QZMTRefClass>& out);
    void DropAll();

    // Standard condition variable: it wakes a consumer without a lock of its own that the
    // consumer would block on at once.
    mutable std::mutex m_lock;
    std::condition_variable m_cond;
    int32_t m_count = 0;
    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    QZFixedPool m_pool;
};

// The typed face: items of T (a QZMTRefClass).
template <class T>
class QZBlockingQueue : public QZBlockingQueueBase {
public:
    using QZBlockingQueueBase::QZBlockingQueueBase;

    bool PushBack(T* item) { return QZBlockingQueueBase::PushBack(item); }
    bool PushFront(T* item) { return QZBlockingQueueBase::PushFront(item); }
    bool TryPop(QZRefPtr<T>& out) {
        QZRefPtr<QZMTRefClass> raw;
        bool ok = QZBlockingQueueBase::TryPop(raw);
        Hand(raw, out);
        return ok;
    }
    void Pop(QZRefPtr<T>& out) {
        QZRefPtr<QZMTRefClass> raw;
        QZBlockingQueueBase::Pop(raw);
        Hand(raw, out);
    }
    bool PopTimeout(QZRefPtr<T>& out, uint32_t timeoutMs) {
        QZRefPtr<QZMTRefClass> raw;
        bool ok = QZBlockingQueueBase::PopTimeout(raw, timeoutMs);
        Hand(raw, out);
        return ok;
    }

private:
    // Only T objects are ever pushed, so the downcast is exact.
    static void Hand(const QZRefPtr<QZMTRefClass>& raw, QZRefPtr<T>& out) {
        out = static_cast<T*>(raw.Get());
    }
};
