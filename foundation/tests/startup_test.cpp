#include "foundation/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "foundation/memory.h"
#include "foundation/task_queue.h"
#include "foundation/testing/message_pump.h"
#include "foundation/thread.h"
#include "foundation/timer.h"
#include "foundation/windowing.h"
#include "platform/message_loop.h"

namespace {

struct Counter {
    int calls = 0;
    void On(void*, void*) { ++calls; }
};

// The test program runs between QZInitialize and QZShutdown.
TEST(StartupTest, InitializeBringsUpEveryService) {
    EXPECT_TRUE(QZIsCustomAllocatorOn());
    EXPECT_TRUE(QZIsLibraryThread());
    EXPECT_GT(QZGetCachedProcessorCount(), 0);
    EXPECT_TRUE(QZIsWindowingStarted());
    EXPECT_TRUE(QZIsTickTimerRunning());
}

// 0 when shutting down and starting again behave; else the step that went wrong.
int ShutDownAndStartAgain() {
    QZShutdown();
    if (QZIsCustomAllocatorOn() || QZIsTickTimerRunning() || QZIsWindowingStarted()) return 1;
    QZInitialize();
    int code = 0;
    {
        Counter posted;
        Counter timed;
        QZEvent event;
        event += QZMakeWeakDelegate<&Counter::On>(&posted);
        QZRefPtr<QZDelegate> tick = QZMakeDelegate(&QZRunPostedCallsOnTick);
        QZTickEvent += tick;
        if (QZTaskQueue::Post(event, nullptr) != 1) code = 2;
        QZRefPtr<QZTimer> timer = QZMakeRef<QZTimer>(50);
        timer->Tick += QZMakeWeakDelegate<&Counter::On>(&timed);
        timer->Start();
        PumpMessages(400);
        KelvoPumpUntil([&] { return posted.calls != 0 && timed.calls != 0; });  // a starved loop
        QZReleaseTimer(timer);
        QZTickEvent -= tick;
        if (posted.calls != 1) code = 3;
        if (timed.calls < 1) code = 4;
    }
    QZShutdown();
    if (QZIsCustomAllocatorOn()) code = 5;
    return code;
}

// A full cycle in a child process: shut down (the switch goes back to the runtime heap), start
// again (ids from 1, timers fire from the tick) and shut down for good.
TEST(StartupTest, ShutdownRestoresTheRuntimeHeapAndAFreshStartWorks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(ShutDownAndStartAgain()), testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// A thread whose owner stopped waiting for it frees an arena block after the shut-down began;
// the switch must still lead to the arena then, and go back to the runtime heap once it is gone.
int ShutDownWhileAThreadStillFrees() {
    static std::atomic<bool> release{false};
    void* block = QZMemAlloc(64);
    QZThreadHandle h = QZStartThread(
        [](void* p) -> uint32_t {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            QZMemFree(p);
            return 0;
        },
        block);
    if (!h) return 2;
    QZDetachThread(h);
    std::thread late([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        release = true;
    });
    QZShutdown();
    late.join();
    return QZIsCustomAllocatorOn() ? 3 : 0;
}

TEST(StartupTest, ShutdownWaitsForThreadsThatStillRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(ShutDownWhileAThreadStillFrees()), testing::ExitedWithCode(0), "");
}

}  // namespace
