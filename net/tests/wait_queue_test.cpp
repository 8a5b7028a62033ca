#include "net/wait_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/clock.h"

namespace {

using namespace std::chrono_literals;

TEST(WaitQueueTest, KeepsOrderAndPutsFrontItemsFirst) {
    QZWaitQueue queue;
    // Twice over, so the second round runs on a queue that has been emptied.
    for (int round = 0; round < 2; ++round) {
        for (uint32_t i = 1; i <= 40; ++i) ASSERT_TRUE(queue.Push(i));
        ASSERT_TRUE(queue.Push(100, true));
        EXPECT_EQ(queue.Count(), 41);
        uint32_t item = 0;
        ASSERT_TRUE(queue.Pop(&item, 0));
        EXPECT_EQ(item, 100u);
        for (uint32_t i = 1; i <= 40; ++i) {
            ASSERT_TRUE(queue.Pop(&item, 0));
            EXPECT_EQ(item, i);
        }
        EXPECT_FALSE(queue.Pop(&item, 0));
        EXPECT_EQ(queue.Count(), 0);
    }
    // Front into an empty queue, then back behind it.
    queue.Push(2, true);
    queue.Push(3);
    uint32_t item = 0;
    queue.Pop(&item, 0);
    EXPECT_EQ(item, 2u);
    queue.Pop(&item, 0);
    EXPECT_EQ(item, 3u);
}

TEST(WaitQueueTest, AnEmptyQueueWaitsTheWholeTimeOut) {
    QZWaitQueue queue;
    uint32_t item = 7;
    int64_t start = QZGetElapsedMs();
    EXPECT_FALSE(queue.Pop(&item, 60));
    EXPECT_GE(QZGetElapsedMs() - start, 60);
    EXPECT_EQ(item, 7u);
}

TEST(WaitQueueTest, AWaiterGetsAnItemPushedWhileItWaits) {
    QZWaitQueue queue;
    std::thread pusher([&] {
        std::this_thread::sleep_for(20ms);
        queue.Push(42);
    });
    uint32_t item = 0;
    EXPECT_TRUE(queue.Pop(&item, 10000));
    EXPECT_EQ(item, 42u);
    pusher.join();
}

TEST(WaitQueueTest, AWakeWithoutAnItemForItDoesNotEndTheWait) {
    // Two waiters, one item and a wake-all: one waiter takes it; the other must go on waiting
    // for its own deadline instead of giving up at the wake.
    QZWaitQueue queue;
    constexpr uint32_t kWaitMs = 400;
    std::atomic<int> got{0};
    std::vector<int64_t> ended(2);
    std::vector<std::thread> waiters;
    int64_t start = QZGetElapsedMs();
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&, i] {
            uint32_t item;
            if (queue.Pop(&item, kWaitMs)) ++got;
            ended[i] = QZGetElapsedMs() - start;
        });
    }
    std::this_thread::sleep_for(50ms);
    queue.Push(1, false, true);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(got.load(), 1);
    int64_t latest = std::max(ended[0], ended[1]);
    EXPECT_GE(latest, static_cast<int64_t>(kWaitMs));
}

}  // namespace
