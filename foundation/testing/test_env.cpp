#include "foundation/testing/test_env.h"

#include "foundation/memory.h"
#include "foundation/task_queue.h"
#include "foundation/timer.h"
#include "platform/message_loop.h"

void KelvoTestStartLibrary() {
    QZSetCustomAllocator();
    InitMessageLayer();
    QZStartTickTimer();
    QZTaskQueue::Init();
}
void KelvoTestStopLibrary() {
    QZTaskQueue::Cleanup();
    QZStopTickTimer();
    ExitMessageLayer();
    QZClearCustomAllocator();
}
