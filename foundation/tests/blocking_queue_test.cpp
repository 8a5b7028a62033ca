/*
 * Tests QZBlockingQueue's ordering, its null end marker, timed waits, the release of held items
 * and the hand-over between several threads. Item counts live instances through an optional
 * atomic, so tests can check that every pushed item is destroyed exactly once.
 */
#include "foundation/blocking_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class Item : public QZMTRefClass {
public:
    explicit Item(int v, std::atomic<int>* alive = nullptr) : value(v), m_alive(alive) {
        if (m_alive) ++*m_alive;
    }
    ~Item() override {
        if (m_alive) --*m_alive;
    }
    int value;

private:
    std::atomic<int>* m_alive;
};

TEST(BlockingQueue, KeepsOrderAndPutsFrontItemsFirst) {
    QZBlockingQueue<Item> q;
    for (int i = 1; i <= 40; ++i) q.PushBack(new Item(i));  // more than one pool block
    // PushFront puts the item ahead of the 40 already queued, so pops return 0 to 40 in order.
    q.PushFront(new Item(0));
    EXPECT_EQ(q.Count(), 41);
    QZRefPtr<Item> out;
    for (int i = 0; i <= 40; ++i) {
        ASSERT_TRUE(q.TryPop(out));
        EXPECT_EQ(out->value, i);
    }
    EXPECT_FALSE(q.TryPop(out));
    EXPECT_FALSE(q.PopTimeout(out, 0));
}

TEST(BlockingQueue, NullItemIsAnEndMarker) {
    QZBlockingQueue<Item> q;
    QZRefPtr<Item> out(new Item(5));
    q.PushBack(nullptr);
    q.PushBack(nullptr);
    q.PushBack(nullptr);
    q.Pop(out);
    // Pop overwrites out with the null item, so the preset Item(5) shows that the marker really
    // was delivered.
    EXPECT_FALSE(out);
    out = new Item(5);
    EXPECT_TRUE(q.TryPop(out));
    EXPECT_FALSE(out);
    out = new Item(5);
    EXPECT_TRUE(q.PopTimeout(out, 10));
    EXPECT_FALSE(out);
}

TEST(BlockingQueue, PopTimeoutWaitsForALateItem) {
    QZBlockingQueue<Item> q;
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        q.PushBack(new Item(7));
    });
    QZRefPtr<Item> out;
    // The consumer blocks until the producer's item arrives about 20 milliseconds later, well
    // inside the limit.
    EXPECT_TRUE(q.PopTimeout(out, 10000));
    EXPECT_EQ(out->value, 7);
    producer.join();
    // With the queue empty again, a short limit ends with false.
    EXPECT_FALSE(q.PopTimeout(out, 5));
}

TEST(BlockingQueue, ClearAndDestructionReleaseEveryItemOnce) {
    std::atomic<int> alive{0};
    {
        QZBlockingQueue<Item> q;
        for (int i = 0; i < 20; ++i) q.PushBack(new Item(i, &alive));
        q.Clear();
        EXPECT_EQ(alive, 0);
        EXPECT_EQ(q.Count(), 0);
        QZRefPtr<Item> out;
        EXPECT_FALSE(q.TryPop(out));
        for (int i = 0; i < 20; ++i) q.PushBack(new Item(i, &alive));
        EXPECT_EQ(alive, 20);
    }
    EXPECT_EQ(alive, 0);
}

TEST(BlockingQueue, ProducersAndConsumersHandOverEveryItem) {
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 5000;
    std::atomic<int> alive{0};
    QZBlockingQueue<Item> q;
    std::atomic<long> sum{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&] {
            QZRefPtr<Item> out;
            for (;;) {
                q.Pop(out);
                if (!out) return;
                sum += out->value;
                ++taken;
            }
        });
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&] {
            for (int i = 1; i <= kPerProducer; ++i) {
                // Every seventh item jumps the queue, which changes the delivery order but not the
                // sum.
                if (i % 7 == 0) q.PushFront(new Item(i, &alive));
                else q.PushBack(new Item(i, &alive));
            }
        });
    for (int p = 0; p < kProducers; ++p) threads[kConsumers + p].join();
    // The end markers are pushed only after every producer has joined, so all real items are ahead
    // of them; one marker per consumer stops each consumer once.
    for (int c = 0; c < kConsumers; ++c) q.PushBack(nullptr);
    for (int c = 0; c < kConsumers; ++c) threads[c].join();
    EXPECT_EQ(taken, kProducers * kPerProducer);
    // Each producer pushes 1 to 5000, which sum to 12,502,500, so four producers give 50,010,000.
    EXPECT_EQ(sum, long(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
    EXPECT_EQ(alive, 0);
}

}  // namespace
