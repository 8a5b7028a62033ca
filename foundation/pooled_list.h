// Doubly linked lists of counted references whose nodes come from a fixed pool, either the
// list's own or one shared by several lists.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "foundation/fixed_pool.h"
#include "foundation/refcount.h"

template <class T>
class QZPooledList : public QZAllocClass {
public:
    struct Node {
        T* item;  // one reference
        Node* prev;
        Node* next;
    };

    // A pool that several lists of T may share.
    static QZFixedPool* CreateSharedPool(uint32_t nodesPerBlock) {
        return new (std::nothrow) QZFixedPool(sizeof(Node), nodesPerBlock);
    }

    // With the list's own pool.
    explicit QZPooledList(uint32_t nodesPerBlock)
        : m_ownPool(new QZFixedPool(sizeof(Node), nodesPerBlock)), m_pool(m_ownPool) {}
    // With a shared pool of Node-sized payloads, which outlives the list.
    explicit QZPooledList(QZFixedPool* shared) : m_pool(shared) {}
    ~QZPooledList() {
        RemoveAll();
        delete m_ownPool;
    }
    QZPooledList(const QZPooledList&) = delete;
    QZPooledList& operator=(const QZPooledList&) = delete;

    // Links a node holding a new reference to item at the tail; null when no node can be had.
    Node* PushBack(T* item) {
        auto* n = static_cast<Node*>(m_pool->Alloc());
        if (!n) return nullptr;
        if (item) item->AddRef();
        *n = Node{item, m_tail, nullptr};
        if (m_tail) m_tail->next = n;
        else m_head = n;
        m_tail = n;
        ++m_count;
        return n;
    }
    // Takes the first item off the front (its reference passes to out); false when empty.
    bool PopFront(QZRefPtr<T>& out) {
        Node* n = m_head;
        if (!n) return false;
        T* item = Unlink(n);
        out = item;
        if (item) item->Release();
        return true;
    }
    // Unlinks a node of this list and releases its item.
    void Remove(Node* n) {
        if (T* item = Unlink(n)) item->Release();
    }
    // Releases every item and empties the list. A pool that holds only this list's nodes loses
    // its blocks too; a pool shared with lists that still hold nodes gets them back one by one.
    void RemoveAll() {
        if (m_ownPool || m_count == m_pool->LiveCount()) {
            Node* n = m_head;
            m_head = m_tail = nullptr;
            m_count = 0;
            for (; n; n = n->next)
                if (n->item) std::exchange(n->item, nullptr)->Release();
            m_pool->FreeBlocks();
        } else {
            while (m_head) Remove(m_head);
        }
    }

    Node* Head() const { return m_head; }
    Node* Tail() const { return m_tail; }
    uint32_t Count() const { return m_count; }

private:
    // Takes the node out of the list and back to the pool; returns its item's reference.
    T* Unlink(Node* n) {
        if (n->prev) n->prev->next = n->next;
        else m_head = n->next;
        if (n->next) n->next->prev = n->prev;
        else m_tail = n->prev;
        --m_count;
        T* item = n->item;
        m_pool->Free(n);
        return item;
    }

    QZFixedPool* m_ownPool = nullptr;
    QZFixedPool* m_pool;
    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    uint32_t m_count = 0;
};

// A list of counted references on its own pool.
template <class T>
class QZRefList : public QZPooledList<T> {
public:
    static constexpr uint32_t kDefaultNodesPerBlock = 32;
    explicit QZRefList(uint32_t nodesPerBlock = kDefaultNodesPerBlock) : QZPooledList<T>(nodesPerBlock) {}
    // From the head, every node is unlinked, its reference released and the node returned.
    void Clear() {
        while (this->Head()) this->Remove(this->Head());
    }
};
