// The worker pools' queue, replies and cancellation over a real loopback RPC connection, with a
// job that the test releases (the rendering itself is tested with the service).
#include "server/photos/photo_worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/testing/wait_for.h"
#include "net/testing/loopback.h"
#include "net/testing/rpc_endpoint.h"
#include "net/testing/send_gate.h"
#include "server/limits.h"

namespace {

// The job: notes that a request started, then waits until the test releases its call id or the
// request is withdrawn. Answers the call id as its result.
struct JobControl {
    std::mutex lock;
    std::set<uint32_t> started, released;
    std::atomic<int32_t> cancelledSeen{0};
    bool releaseAll = false;

    bool HasStarted(uint32_t id) {
        std::lock_guard<std::mutex> hold(lock);
        return started.count(id) != 0;
    }
    void Release(uint32_t id) {
        std::lock_guard<std::mutex> hold(lock);
        released.insert(id);
    }
    void ReleaseAll() {
        std::lock_guard<std::mutex> hold(lock);
        releaseAll = true;
    }
    bool IsReleased(uint32_t id) {
        std::lock_guard<std::mutex> hold(lock);
        return releaseAll || released.count(id) != 0;
    }
};
JobControl* g_jobs = nullptr;

uint32_t HeldJob(WorkerSlot* slot, QZRpcConnection*, PhotoRequest* request, QZRefPtr<QZValue>* result) {
    uint32_t id = request->GetCallId();
    {
        std::lock_guard<std::mutex> hold(g_jobs->lock);
        g_jobs->started.insert(id);
    }
    WaitFor([&] { return g_jobs->IsReleased(id) || IsJobCancelled(slot); });
    if (IsJobCancelled(slot)) {
        g_jobs->cancelledSeen++;
        return QZRPC_E_CANCELLED;
    }
    *result = QZValue::NewUInt32(id);
    return 0;
}

// Gives up on a reply after the time given.
class Deadline : public QZRpcCancelCheck {
public:
    explicit Deadline(int ms) : m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
    bool IsCancelled() override { return std::chrono::steady_clock::now() > m_end; }

private:
    std::chrono::steady_clock::time_point m_end;
};

class PhotoWorkerPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_jobs = &jobs;
        ASSERT_TRUE(pair.IsOpen());
        server.reset(new RpcEndpoint(std::exchange(pair.peer, kQZNoSocket)));
        phone.reset(new RpcEndpoint(std::exchange(pair.local, kQZNoSocket)));
        server->GetSender()->SetSendHook(&SendGate::Send, &gate);
        ASSERT_TRUE(server->Open() && server->Start());
        ASSERT_TRUE(phone->Open() && phone->Start());
        pool = new PhotoWorkerPool();
        ASSERT_TRUE(pool->SetConnection(server->GetConnection()));
        pool->SetJob(&HeldJob);
        ASSERT_TRUE(pool->StartPreviewWorkers());
    }
    void TearDown() override {
        jobs.ReleaseAll();
        gate.Open();
        if (pool) {
            EXPECT_TRUE(pool->Stop());
        }
        phone.reset();
        server.reset();
        g_jobs = nullptr;
    }

    // A call id the phone waits for, queued as a preview request.
    uint32_t Queue() {
        uint32_t id = 0;
        EXPECT_EQ(phone->GetConnection()->GetChannel()->GetCallTable()->NewCall(&id), 0u);
        EXPECT_TRUE(pool->QueuePreview(id, QZUuid(), false, 64, 48));
        return id;
    }
    // The call id answered as the reply's result; 0 when no reply came within the time.
    uint32_t Reply(uint32_t id, int ms = 10000) {
        Deadline deadline(ms);
        QZRefPtr<QZMessage> reply;
        if (phone->GetConnection()->GetChannel()->GetCallTable()->Wait(id, &deadline, nullptr, &reply) != 0)
            return 0;
        return QZValue::GetUInt32(reply->GetDictionary()->Lookup(kQZRpcKeyResult));
    }

    JobControl jobs;
    LoopbackPair pair;
    SendGate gate;
    std::unique_ptr<RpcEndpoint> server, phone;
    QZRefPtr<PhotoWorkerPool> pool;
};

TEST_F(PhotoWorkerPoolTest, AnswersEveryRequestWithItsCallIdAndCountsTheBusyOnes) {
    EXPECT_EQ(pool->GetWorkerCount(), kPhotoPreviewWorkers);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(Queue());
    EXPECT_EQ(pool->GetBusyCount(), 5);
    // The two workers take the oldest two; the rest stays queued in arrival order.
    ASSERT_TRUE(WaitFor([&] { return jobs.HasStarted(ids[0]) && jobs.HasStarted(ids[1]); }));
    EXPECT_FALSE(jobs.HasStarted(ids[2]));
    jobs.ReleaseAll();
    for (uint32_t id : ids) EXPECT_EQ(Reply(id), id);
    EXPECT_TRUE(WaitFor([&] { return pool->GetBusyCount() == 0; }));
}

TEST_F(PhotoWorkerPoolTest, CancelledRequestsAreNeverAnswered) {
    // Running: both workers hold a request.
    uint32_t running = Queue(), other = Queue();
    ASSERT_TRUE(WaitFor([&] { return jobs.HasStarted(running) && jobs.HasStarted(other); }));
    // Queued: removed at once, the busy count drops with it.
    uint32_t queued = Queue(), next = Queue();
    EXPECT_EQ(pool->GetBusyCount(), 4);
    EXPECT_TRUE(pool->Cancel(queued));
    EXPECT_EQ(pool->GetBusyCount(), 3);

    EXPECT_TRUE(pool->Cancel(running));
    EXPECT_TRUE(WaitFor([&] { return jobs.cancelledSeen.load() == 1; }));
    // The freed worker goes on with the next queued request, not the cancelled one.
    EXPECT_TRUE(WaitFor([&] { return jobs.HasStarted(next); }));
    EXPECT_FALSE(jobs.HasStarted(queued));

    // Already answered and waiting in the send queue: withdrawn from it. The sender is held on
    // an unrelated packet first, so that the reply queues up behind it.
    gate.Arm();
    ASSERT_EQ(server->GetConnection()->SendErrorReply(0x7FFFFFFF, QZRPC_E_NO_REPLY), 0u);
    gate.WaitHeld();
    jobs.Release(other);
    ASSERT_TRUE(WaitFor([&] { return server->GetSender()->GetQueuedBytes() > 0; }));
    EXPECT_TRUE(pool->Cancel(other));
    gate.Open();

    // Unknown or already answered ids change nothing.
    EXPECT_FALSE(pool->Cancel(12345));
    jobs.Release(next);
    EXPECT_EQ(Reply(next), next);
    for (uint32_t id : {queued, running, other}) EXPECT_EQ(Reply(id, 300), 0u) << id;
    EXPECT_EQ(pool->GetBusyCount(), 0);
}

TEST_F(PhotoWorkerPoolTest, AFullQueueHoldsTheCallerUntilThereIsRoom) {
    std::vector<uint32_t> ids;
    for (int i = 0; i < kPhotoPreviewWorkers + kPhotoMaxQueuedRequests; ++i) ids.push_back(Queue());
    ASSERT_TRUE(WaitFor([&] { return jobs.HasStarted(ids[0]) && jobs.HasStarted(ids[1]); }));

    uint32_t extra = 0;
    ASSERT_EQ(phone->GetConnection()->GetChannel()->GetCallTable()->NewCall(&extra), 0u);
    std::atomic<bool> queued{false};
    std::thread caller([&] {
        EXPECT_TRUE(pool->QueuePreview(extra, QZUuid(), false, 64, 48));
        queued = true;
    });
    ASSERT_TRUE(WaitFor([&] { return pool->GetHeldCallerCount() == 1; }));
    EXPECT_FALSE(queued.load());
    EXPECT_EQ(pool->GetBusyCount(), kPhotoPreviewWorkers + kPhotoMaxQueuedRequests);
    jobs.Release(ids[0]);
    EXPECT_TRUE(WaitFor([&] { return queued.load(); }));
    caller.join();
    jobs.ReleaseAll();
    ids.push_back(extra);
    for (uint32_t id : ids) EXPECT_EQ(Reply(id), id);
}

TEST_F(PhotoWorkerPoolTest, StoppingEndsIdleAndBusyWorkersAndDropsTheQueue) {
    // Idle workers waiting on the empty queue end at once.
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(pool->Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(pool->GetWorkerCount(), 0);
    EXPECT_FALSE(pool->QueuePreview(1, QZUuid(), false, 1, 1));

    // Busy workers are withdrawn from their requests; queued ones go unanswered.
    pool = new PhotoWorkerPool();
    ASSERT_TRUE(pool->SetConnection(server->GetConnection()));
    pool->SetJob(&HeldJob);
    ASSERT_TRUE(pool->StartDataWorkers());
    EXPECT_GE(pool->GetWorkerCount(), kPhotoMinDataWorkers);
    EXPECT_LE(pool->GetWorkerCount(), kPhotoMaxDataWorkers);
    std::vector<uint32_t> ids;
    for (int i = 0; i < pool->GetWorkerCount() + 3; ++i) ids.push_back(Queue());
    ASSERT_TRUE(WaitFor([&] { return jobs.HasStarted(ids[0]); }));
    EXPECT_TRUE(pool->Stop());
    EXPECT_EQ(pool->GetBusyCount(), 0);
    EXPECT_EQ(Reply(ids[0], 300), 0u);
    for (uint32_t id : ids) EXPECT_EQ(Reply(id, 1), 0u);
}

}  // namespace
