// A small first-in, first-out queue of plain 32-bit values between threads: the accept thread
// waits on one to cut its start delay short, and workers hand results over through one. Items
// are copied in and out; list nodes come from a fixed pool.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>

#include "foundation/fixed_pool.h"

class QZWaitQueue : public QZAllocClass {
public:
    static constexpr uint32_t kNodesPerBlock = 16;

    QZWaitQueue();
    ~QZWaitQueue();
    QZWaitQueue(const QZWaitQueue&) = delete;
    QZWaitQueue& operator=(const QZWaitQueue&) = delete;

    // Appends the item (or puts it first) and wakes one waiter, or all of them. False only when
    // no node can be had; the item is then not queued.
    bool Push(uint32_t item, bool atFront = false, bool wakeAll = false);
    // The first item, waiting up to timeoutMs for one (0: no wait). A wake-up without an item
    // goes back to waiting until the time is up. False when none came.
    bool Pop(uint32_t* out, uint32_t timeoutMs);
    int32_t Count() const;

private:
    struct Node {
        uint32_t item;
        Node* next;
    };

    mutable boost::mutex m_lock;
    boost::condition_variable m_cond;
    int32_t m_count = 0;
    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    QZFixedPool m_pool;
};
