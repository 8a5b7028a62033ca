#include "foundation/spin_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(SpinLockTest, TryLockFailsWhileHeld) {
    QZSpinLock lock;
    EXPECT_TRUE(lock.TryLock());
    EXPECT_FALSE(lock.TryLock());
    lock.Unlock();
    {
        QZSpinLockHolder hold(lock);
        EXPECT_FALSE(lock.TryLock());
    }
    EXPECT_TRUE(lock.TryLock());
    lock.Unlock();
}

// Plain (non-atomic) counters guarded by the lock come out exact, also when holders linger long
// enough to push waiters into the yielding and sleeping stages.
TEST(SpinLockTest, GuardsASharedCounterUnderContention) {
    struct Case { int threads; int rounds; int holdMicros; };
    for (Case c : {Case{8, 20000, 0}, Case{4, 50, 2000}}) {
        QZSpinLock lock;
        int64_t counter = 0;
        std::vector<std::thread> workers;
        for (int t = 0; t < c.threads; ++t) {
            workers.emplace_back([&] {
                for (int i = 0; i < c.rounds; ++i) {
                    QZSpinLockHolder hold(lock);
                    int64_t seen = counter;
                    if (c.holdMicros) std::this_thread::sleep_for(std::chrono::microseconds(c.holdMicros));
                    counter = seen + 1;
                }
            });
        }
        for (auto& w : workers) w.join();
        EXPECT_EQ(counter, int64_t(c.threads) * c.rounds) << c.threads << " threads, hold " << c.holdMicros;
    }
}

}  // namespace
