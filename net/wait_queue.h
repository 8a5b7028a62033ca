// A small first-in, first-out queue of plain 32-bit values between threads, on the foundation's
// blocking queue: the accept thread waits on one to cut its start delay short, and workers hand
// results over through one. Items are copied in and out.
#pragma once

#include <cstdint>

#include "foundation/blocking_queue.h"

class QZWaitQueue : public QZAllocClass {
public:
    // Appends the item (or puts it first) and wakes a waiter. False only when memory runs out;
    // the item is then not queued. One item can satisfy only one waiter and a waiter woken
    // without an item waits on, so waking all of them (wakeAll) ends the same way as waking one.
    bool Push(uint32_t item, bool atFront = false, bool wakeAll = false);
    // The first item, waiting up to timeoutMs for one (0: no wait). A wake-up without an item
    // goes back to waiting until the time is up. False when none came.
    bool Pop(uint32_t* out, uint32_t timeoutMs);
    int32_t Count() const { return m_queue.Count(); }

private:
    QZBlockingQueueBase m_queue;
};
