/*
 * Boxes each value in a reference-counted WaitItem for the blocking queue, which Pop waits on and
 * unboxes; out stays untouched when nothing came.
 */
#include "net/wait_queue.h"

#include <new>

namespace {

// One queued value.
class WaitItem : public QZMTRefClass {
public:
    explicit WaitItem(uint32_t v) : value(v) {}
    uint32_t value;
};

}  // namespace

bool QZWaitQueue::Push(uint32_t item, bool atFront, bool wakeAll) {
    QZRefPtr<WaitItem> boxed = new (std::nothrow) WaitItem(item);
    if (!boxed) return false;
    return atFront ? m_queue.PushFront(boxed) : m_queue.PushBack(boxed);
}

bool QZWaitQueue::Pop(uint32_t* out, uint32_t timeoutMs) {
    QZRefPtr<QZMTRefClass> taken;
    if (!m_queue.PopTimeout(taken, timeoutMs) || !taken) return false;
    // Only Push fills m_queue, always with a WaitItem, so this downcast holds.
    if (out) *out = static_cast<WaitItem*>(taken.Get())->value;
    return true;
}
