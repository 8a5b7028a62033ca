#include "net/wait_queue.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>

QZWaitQueue::QZWaitQueue() : m_pool(sizeof(Node), kNodesPerBlock) {}

QZWaitQueue::~QZWaitQueue() = default;  // the pool frees every node with its blocks

bool QZWaitQueue::Push(uint32_t item, bool atFront, bool wakeAll) {
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        auto* node = static_cast<Node*>(m_pool.Alloc());
        if (!node) return false;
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
    if (wakeAll) m_cond.notify_all();
    else m_cond.notify_one();
    return true;
}

bool QZWaitQueue::Pop(uint32_t* out, uint32_t timeoutMs) {
    boost::unique_lock<boost::mutex> hold(m_lock);
    if (!m_head && timeoutMs != 0) {
        // One monotonic deadline for the whole take: a wake-up without an item (spurious, or one
        // that another waiter took first) goes back to waiting for the time that is left.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!m_head) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            m_cond.timed_wait(hold, boost::posix_time::microseconds(left.count()));
        }
    }
    Node* node = m_head;
    if (!node) return false;
    m_head = node->next;
    if (!m_head) m_tail = nullptr;
    --m_count;
    if (out) *out = node->item;
    m_pool.Free(node);
    return true;
}

int32_t QZWaitQueue::Count() const {
    boost::lock_guard<boost::mutex> hold(m_lock);
    return m_count;
}
