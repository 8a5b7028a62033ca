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

namespace {
// How long the shut-down waits for threads that were given up on to finish their bodies.
constexpr uint32_t kShutdownThreadWaitMs = 3000;
}  // namespace

void QZShutdown() {
    QZTaskQueue::Cleanup();
    QZStopTickTimer();
    QZExitWindowing();
    // A thread given up on may still release blocks it made in the arena. Switching back to the
    // runtime heap under it would hand arena blocks to the runtime's free, so the arena stays on
    // while any such thread still runs.
    if (QZWaitForLibraryThreads(kShutdownThreadWaitMs)) QZClearCustomAllocator();
}
