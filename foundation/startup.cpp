#include "foundation/startup.h"

#include "foundation/memory.h"
#include "foundation/task_queue.h"
#include "foundation/thread.h"
#include "foundation/timer.h"
#include "foundation/windowing.h"

bool QZInitialize() {
    QZSetCustomAllocator();
    QZInitThreadSlot();
    QZCacheProcessorCount();
    QZInitWindowing(true);
    QZStartTickTimer();
    QZTaskQueue::Init();
    return true;
}

void QZShutdown() {
    QZTaskQueue::Cleanup();
    QZStopTickTimer();
    QZExitWindowing();
    QZClearCustomAllocator();
}
