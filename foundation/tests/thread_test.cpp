/*
 * Tests QZThread: starting with an optional target object, stopping with a timeout, the stop
 * request that a worker polls through WaitForStop, and naming. Each test subclass models one
 * behaviour. PoliteThread loops until asked to stop, StubbornThread ignores the request until a
 * flag is set, and QuickThread returns at once. Flagged reports its own destruction, so the tests
 * can see when a thread lets its target go. Further tests check that a thread given up on still
 * frees itself when it ends and lets the process exit, and that QZStartThread and QZJoinThread run
 * library threads.
 */
#include "foundation/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "foundation/testing/wait_for.h"

namespace {

using namespace std::chrono_literals;

// Sets its flag when destroyed, so a test can see who let it go.
class Flagged : public QZMTRefClass {
public:
    explicit Flagged(std::atomic<bool>* gone) : m_gone(gone) {}
    ~Flagged() override { *m_gone = true; }

private:
    std::atomic<bool>* m_gone;
};

// Polls for the stop request the way the program's workers do.
class PoliteThread : public QZThread {
public:
    std::atomic<int> loops{0};
    std::atomic<bool> onStopCalled{false};
    std::atomic<bool> sawTarget{false};

protected:
    uint32_t Run() override {
        // Recorded at once so the test can check that the target was visible from inside Run.
        sawTarget = GetTarget() != nullptr;
        while (WaitForStop(5)) ++loops;
        return 7;
    }
    void OnStop() override { onStopCalled = true; }
};

// A global because the flag must stay readable after the object is freed; a member would be gone
// along with it.
std::atomic<bool> g_stubbornFreed{false};

// Ignores its stop request until the test lets it go.
class StubbornThread : public QZThread {
public:
    StubbornThread() = default;
    // Set after the memory went back, so the test knows the thread touches nothing of it any more.
    static void operator delete(void* p) noexcept {
        QZFreeMemory(p);
        g_stubbornFreed = true;
    }

    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    std::atomic<bool> targetGoneAfterGiveUp{false};

protected:
    uint32_t Run() override {
        started = true;
        while (!release) std::this_thread::sleep_for(2ms);
        targetGoneAfterGiveUp = GetTarget() == nullptr;
        return 0;
    }
};

// Returns at once.
class QuickThread : public QZThread {
public:
    std::atomic<bool> done{false};

protected:
    uint32_t Run() override {
        done = true;
        return 0;
    }
};


TEST(ThreadTest, StopOfANeverStartedThreadReturnsAtOnce) {
    QZRefPtr<PoliteThread> t = QZMakeRef<PoliteThread>();
    // A long timeout makes any wait obvious: a stop that did wait would hang the test.
    t->SetStopTimeout(60000);
    EXPECT_TRUE(t->Stop());
    // OnStop is not called for a thread that never started.
    EXPECT_FALSE(t->onStopCalled);
}

TEST(ThreadTest, StopOfAFinishedThreadDoesNotWait) {
    QZRefPtr<QuickThread> t = QZMakeRef<QuickThread>();
    t->SetStopTimeout(60000);
    t->SetExitWait(60000);
    ASSERT_TRUE(t->Start());
    // Waits until Run has returned and the thread reports that it is not running, so Stop finds a
    // finished thread.
    ASSERT_TRUE(WaitFor([&] { return t->done && !t->IsRunning(); }));
    EXPECT_TRUE(t->Stop());
    EXPECT_FALSE(t->IsStopRequested()) << "nothing was running, so nothing was asked to stop";
}

TEST(ThreadTest, PoliteThreadStopsAndLetsGoOfItsTarget) {
    std::atomic<bool> targetGone{false};
    QZRefPtr<PoliteThread> t = QZMakeRef<PoliteThread>();
    {
        QZRefPtr<Flagged> target = QZMakeRef<Flagged>(&targetGone);
        // The local reference ends with the block, so from then on only the thread keeps the
        // target alive.
        ASSERT_TRUE(t->Start(target));
    }
    ASSERT_TRUE(WaitFor([&] { return t->loops > 2; }));
    EXPECT_FALSE(t->Start()) << "one system thread at a time";
    EXPECT_FALSE(targetGone) << "the running thread keeps its target";
    EXPECT_TRUE(t->Stop());
    EXPECT_TRUE(t->onStopCalled);
    EXPECT_TRUE(t->sawTarget);
    EXPECT_FALSE(t->IsRunning());
    EXPECT_TRUE(targetGone);
    // The thread holds a reference to itself while it runs; once it drops that reference, the
    // test's pointer is the only one left.
    EXPECT_TRUE(WaitFor([&] { return t->RefCount() == 1; })) << "the thread drops its own reference";
    EXPECT_TRUE(t->Stop()) << "a second stop has nothing to do";
}

TEST(ThreadTest, UnnamedThreadsAreNamedAfterTheirHandle) {
    QZRefPtr<QuickThread> unnamed = QZMakeRef<QuickThread>();
    QZRefPtr<QuickThread> named = QZMakeRef<QuickThread>();
    named->SetName(QZString(u"scanner"));
    EXPECT_TRUE(unnamed->GetName().IsEmpty());
    ASSERT_TRUE(unnamed->Start());
    ASSERT_TRUE(named->Start());
    QZStringA name = QZStringA::FromWide(unnamed->GetName());
    EXPECT_GT(name.GetLength(), 0);
    // An unnamed thread takes a name made from its handle in hex digits, possibly with an x, and
    // strspn must cover the whole name.
    EXPECT_EQ(std::strspn(name.GetText(), "0123456789abcdefx"), size_t(name.GetLength())) << name.GetText();
    EXPECT_TRUE(named->GetName() == QZString(u"scanner"));
    EXPECT_TRUE(unnamed->Stop());
    EXPECT_TRUE(named->Stop());
}

TEST(ThreadTest, WaitForStopAnswersAtOnceAfterARequest) {
    QZRefPtr<PoliteThread> t = QZMakeRef<PoliteThread>();
    // With no request pending, WaitForStop waits out its 1 ms and returns true, which means keep
    // going.
    EXPECT_TRUE(t->WaitForStop(1));
    t->RequestStop();
    // A repeated request is harmless.
    t->RequestStop();
    auto before = std::chrono::steady_clock::now();
    // With a request pending it returns false at once instead of waiting 60 s; 30 s is a loose
    // bound that allows for a slow machine.
    EXPECT_FALSE(t->WaitForStop(60000));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    EXPECT_TRUE(QZThread::IsStopRequested(t.Get()));
}

TEST(ThreadTest, StubbornThreadIsGivenUpOnAndCleansUpWhenItEnds) {
    std::atomic<bool> targetGone{false};
    g_stubbornFreed = false;
    {
        QZRefPtr<StubbornThread> t = QZMakeRef<StubbornThread>();
        // With a 200 ms timeout, Stop must wait at least that long before it gives up.
        t->SetStopTimeout(200);
        {
            QZRefPtr<Flagged> target = QZMakeRef<Flagged>(&targetGone);
            ASSERT_TRUE(t->Start(target));
        }
        ASSERT_TRUE(WaitFor([&] { return t->started.load(); }));
        auto before = std::chrono::steady_clock::now();
        // Stop returns false when the thread is still running at the timeout.
        EXPECT_FALSE(t->Stop());
        EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
        EXPECT_TRUE(t->IsRunning());
        EXPECT_TRUE(targetGone) << "the target is let go when the thread is given up on";
        // Run may now return, and the thread ends on its own.
        t->release = true;
        // The owner lets go while the thread still runs: the thread's own reference keeps it.
    }
    // The flag shows that the object was deleted after its thread ended, with no owner left to
    // delete it.
    ASSERT_TRUE(WaitFor([&] { return g_stubbornFreed.load(); }));
}

TEST(ThreadTest, TheProcessExitsCleanlyWhileAGivenUpThreadRuns) {
    // The threadsafe style re-runs the test binary for the death test instead of forking a process
    // that has threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 2 if Start fails and 3 if Stop unexpectedly succeeds, so only a clean
    // exit with 0 passes.
    EXPECT_EXIT(
        {
            QZRefPtr<StubbornThread> t = QZMakeRef<StubbornThread>();
            t->SetStopTimeout(50);
            if (!t->Start()) std::exit(2);
            while (!t->started) std::this_thread::sleep_for(1ms);
            if (t->Stop()) std::exit(3);
            t.Reset();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ThreadTest, StartedThreadsAreLibraryThreads) {
    std::atomic<int> seen{-1};
    // QZStartThread takes a plain function and its argument, and returns 0 when no thread was
    // started.
    QZThreadHandle h = QZStartThread(
        [](void* p) -> uint32_t {
            static_cast<std::atomic<int>*>(p)->store(QZIsLibraryThread() ? 1 : 0);
            return 99;
        },
        &seen);
    ASSERT_NE(h, 0u);
    uint32_t code = 0;
    // The join waits up to 60 s and hands back the value the function returned.
    ASSERT_TRUE(QZJoinThread(h, 60000, &code));
    EXPECT_EQ(code, 99u);
    EXPECT_EQ(seen, 1);
    EXPECT_GT(QZGetProcessorCount(), 0);
    // The cached processor count must agree with a fresh query.
    EXPECT_EQ(QZGetCachedProcessorCount(), QZGetProcessorCount());
}

}  // namespace
