/*
 * Tests the posted-call queue. A call is posted to an event with a ref-counted argument and waits
 * for a run, and each post returns an id that Cancel can withdraw. The fixture hooks
 * QZRunPostedCallsOnTick to QZTickEvent, so pumping messages also runs the queue. A Recorder
 * subscribed to the fixture's event logs each call as a (thread, seq) pair. The cases cover id
 * numbering and wrap, cancelling before and during a run, posts from four worker threads, nested
 * runs and nested message loops, and QZPostedCall objects withdrawn when their last reference
 * goes.
 */
#include "foundation/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "foundation/testing/message_pump.h"
#include "foundation/timer.h"
#include "platform/message_loop.h"

namespace {

// The argument of a posted call: who posted it and its number.
struct Note : QZMTRefClass {
    Note(int thread, int seq) : thread(thread), seq(seq) {}
    int thread;
    int seq;
};

// The void* is taken to point at the QZMTRefClass base, so it is cast to that first and then down
// to Note; casting it straight to Note would go wrong if the base sat at a different address. A
// null argument stays null.
const Note* AsNote(void* arg) { return static_cast<Note*>(static_cast<QZMTRefClass*>(arg)); }

// Records every call it receives; `also` runs inside the call.
struct Recorder {
    std::vector<std::pair<int, int>> calls;
    bool offMainThread = false;
    std::function<void(const Note*)> also;
    void OnCall(void*, void* arg) {
        const Note* n = AsNote(arg);
        // Latches true once any call arrives off the main thread; the tests check that it stays
        // false.
        if (!IsMainThread()) offMainThread = true;
        // A call with no argument is logged as (-1, -1).
        calls.emplace_back(n ? n->thread : -1, n ? n->seq : -1);
        if (also) also(n);
    }
};

// A fresh queue (first id 1) run by the tick, as the program's tick handler runs it.
class TaskQueueTest : public testing::Test {
protected:
    void SetUp() override {
        // Cleanup before Init drops whatever an earlier test left queued and restarts the ids,
        // which the id checks depend on.
        QZTaskQueue::Cleanup();
        QZTaskQueue::Init();
        // The tick delegate is kept in m_tick so that TearDown removes the same object; without
        // that, later tests would still run this queue from the global tick.
        m_tick = QZMakeDelegate(&QZRunPostedCallsOnTick);
        QZTickEvent += m_tick;
        m_event += QZMakeWeakDelegate<&Recorder::OnCall>(&m_recorder);
    }
    void TearDown() override { QZTickEvent -= m_tick; }
    int32_t Post(int thread, int seq) {
        // Returns the id from QZTaskQueue::Post, where 0 means the post was refused.
        return QZTaskQueue::Post(m_event, QZRefPtr<Note>(new Note(thread, seq)));
    }

    Recorder m_recorder;
    QZEvent m_event;
    QZRefPtr<QZDelegate> m_tick;
};

TEST_F(TaskQueueTest, IdsCountFromOneAndCancelledCallsNeverRun) {
    EXPECT_EQ(Post(0, 1), 1);
    EXPECT_EQ(Post(0, 2), 2);
    EXPECT_EQ(Post(0, 3), 3);
    // An event with no subscribers is refused with id 0 and adds nothing to the pending count.
    QZEvent nobody;
    EXPECT_EQ(QZTaskQueue::Post(nobody, nullptr), 0);
    EXPECT_EQ(QZTaskQueue::GetPendingCount(), 3);
    // Only the first cancel of a pending id succeeds: id 0, a second cancel of id 2 and the
    // unknown id 99 all return false.
    EXPECT_FALSE(QZTaskQueue::Cancel(0));
    EXPECT_TRUE(QZTaskQueue::Cancel(2));
    EXPECT_FALSE(QZTaskQueue::Cancel(2));
    EXPECT_FALSE(QZTaskQueue::Cancel(99));
    // The run fires the calls that are left, seq 1 and then seq 3, in posting order.
    QZTaskQueue::RunPending();
    EXPECT_EQ(m_recorder.calls, (std::vector<std::pair<int, int>>{{0, 1}, {0, 3}}));
    EXPECT_FALSE(QZTaskQueue::Cancel(1)) << "already fired";
    // The refused post used no id, so after ids 1, 2 and 3 the next one is 4, even though 2 never
    // ran.
    EXPECT_EQ(Post(0, 4), 4) << "after a run of n calls the next id is 1 + n";
}

TEST_F(TaskQueueTest, CallsFromFourThreadsRunOnTheMainThreadInPostingOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    // Every seventh post (i = 0, 7, ..., 98) is cancelled at once. A cancel can fail if the tick
    // has already run that call, so only the cancels that succeed are recorded.
    constexpr int kCancelEvery = 7;
    std::atomic<int> finished{0};
    // One list per worker, and each thread writes only its own entry, so no lock is needed.
    std::vector<std::vector<int>> cancelled(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                int32_t id = Post(t, i);
                EXPECT_NE(id, 0);
                if (i % kCancelEvery == 0 && QZTaskQueue::Cancel(id)) cancelled[t].push_back(i);
            }
            ++finished;
        });
    }
    // The shared tick runs the queue while the main loop pumps.
    for (int rounds = 0; rounds < 1000; ++rounds) {
        // Pumps in 20 ms slices, for at most 1000 rounds, until every worker is done and nothing
        // is left pending.
        PumpMessages(20);
        if (finished == kThreads && QZTaskQueue::GetPendingCount() == 0) break;
    }
    // One more pump after the loop gives any call still queued a last chance to run before the
    // checks.
    PumpMessages(40);
    for (auto& w : workers) w.join();

    EXPECT_FALSE(m_recorder.offMainThread);
    std::vector<std::vector<int>> ran(kThreads);
    // Splits the log by posting thread; within each list the order is the order in which the calls
    // ran.
    for (auto [t, seq] : m_recorder.calls) ran[t].push_back(seq);
    size_t cancelledTotal = 0;
    for (int t = 0; t < kThreads; ++t) {
        std::vector<int> expected;
        // Walks 0..99 alongside the cancelled list, which was filled in increasing i, and skips
        // each cancelled seq. The result is exactly the calls that should have run, in posting
        // order.
        for (int i = 0, c = 0; i < kPerThread; ++i) {
            if (c < int(cancelled[t].size()) && cancelled[t][c] == i) {
                ++c;
                continue;
            }
            expected.push_back(i);
        }
        EXPECT_EQ(ran[t], expected) << "thread " << t;
        cancelledTotal += cancelled[t].size();
    }
    // Fails a run in which every cancel lost the race, since such a run tests no cancellation at
    // all.
    EXPECT_GT(cancelledTotal, 0u);
}

TEST_F(TaskQueueTest, CallsPostedOrCancelledDuringARunAreHandledAtTheRightTime) {
    int32_t laterId = 0;
    m_recorder.also = [&](const Note* n) {
        if (n->seq == 1) {
            EXPECT_TRUE(QZTaskQueue::Cancel(laterId)) << "a call of the running batch not yet reached";
            // Posted during the run, seq 10 is not part of the running batch.
            Post(1, 10);
            QZTaskQueue::RunPending();  // nested: returns at once, fires nothing
        }
    };
    Post(0, 1);
    laterId = Post(0, 2);
    Post(0, 3);
    QZTaskQueue::RunPending();
    EXPECT_EQ(m_recorder.calls, (std::vector<std::pair<int, int>>{{0, 1}, {0, 3}}));
    EXPECT_EQ(QZTaskQueue::GetPendingCount(), 1) << "the call posted from a call waits for the next run";
    QZTaskQueue::RunPending();
    EXPECT_EQ(m_recorder.calls.back(), std::make_pair(1, 10));
}

TEST_F(TaskQueueTest, IdsWrapToOneAndTheRunningBatchCanStillBeCancelled) {
    // Starting the ids at kIdWrap shows that the id after kIdWrap + 1 wraps back to 1.
    QZTaskQueue::SetIdBaseForTesting(QZTaskQueue::kIdWrap);
    int32_t first = Post(0, 1);
    int32_t second = Post(0, 2);
    EXPECT_EQ(first, QZTaskQueue::kIdWrap);
    EXPECT_EQ(second, QZTaskQueue::kIdWrap + 1);
    int32_t postedInside = 0;
    m_recorder.also = [&](const Note* n) {
        if (n->seq != 1) return;
        postedInside = Post(0, 3);
        // Seq 2 is in the running batch and has not fired yet; cancelling it must still work after
        // the id counter has wrapped.
        EXPECT_TRUE(QZTaskQueue::Cancel(second));
    };
    QZTaskQueue::RunPending();
    EXPECT_EQ(postedInside, 1);
    // Only seq 1 fired: seq 2 was cancelled and seq 3 waits for the next run.
    EXPECT_EQ(m_recorder.calls.size(), 1u);
    QZTaskQueue::RunPending();
    EXPECT_EQ(m_recorder.calls.back(), std::make_pair(0, 3));
}

TEST_F(TaskQueueTest, NestedLoopInACallDefersTheQueueUntilTheCallReturns) {
    m_recorder.also = [&](const Note* n) {
        if (n->seq != 1) return;
        Post(0, 2);
        PumpMessages(100);  // ticks fire in here and ask for a run, which must not start
    };
    Post(0, 1);
    // Seq 2 may fire only after seq 1's call, with its nested pump, has returned, so the log holds
    // exactly 1 and then 2.
    EXPECT_TRUE(KelvoPumpUntil([&] { return m_recorder.calls.size() >= 2; }));
    EXPECT_EQ(m_recorder.calls, (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}}));
}

TEST_F(TaskQueueTest, PostedCallRunsOnceOrIsWithdrawnWithItsLastReference) {
    Recorder direct;
    QZRefPtr<QZDelegate> d = QZMakeWeakDelegate<&Recorder::OnCall>(&direct);
    // Constructing a QZPostedCall queues it straight away, here with id 1, and needs no separate
    // Post.
    QZRefPtr<QZPostedCall> kept(new QZPostedCall(d, QZRefPtr<Note>(new Note(7, 1))));
    EXPECT_EQ(kept->GetPostedId(), 1u);
    {
        QZRefPtr<QZPostedCall> dropped(new QZPostedCall(d, QZRefPtr<Note>(new Note(7, 2))));
        EXPECT_EQ(dropped->GetPostedId(), 2u);
    }
    EXPECT_TRUE(KelvoPumpUntil([&] { return !direct.calls.empty(); }));
    EXPECT_EQ(direct.calls, (std::vector<std::pair<int, int>>{{7, 1}}));
    // Once a call has fired, its posted id reads 0.
    EXPECT_EQ(kept->GetPostedId(), 0u);
    kept.Reset();  // already ran: nothing to withdraw
    EXPECT_EQ(direct.calls.size(), 1u);
}

}  // namespace
