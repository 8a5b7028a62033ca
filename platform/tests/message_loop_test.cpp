/*
 * Tests the main-thread message loop through one window class whose procedure passes each message
 * to a std::function that each test stores in m_handler before calling Create. The suite starts
 * the message layer and registers the class once. Each TearDown destroys the test's window and
 * checks that no quit request is still pending, so every test must consume any quit it posts. The
 * cases cover posting from several threads, a nested modal loop with a timer and a quit from
 * another thread, handlers that throw, how repeated quits behave, and loop and window calls made
 * off the main thread.
 */
#include "platform/message_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A window class whose procedure hands every message to a std::function kept in user data.
struct Handler {
    // Left empty until a test assigns it; while it is empty the procedure drops every message.
    std::function<void(HWND, UINT, WPARAM, LPARAM)> onMessage;
};

// On WM_NCCREATE it keeps the Handler passed as the create parameter in the user-data slot and
// returns 1 so creation goes on. Later messages find the Handler there. Every other message
// returns 0, so this procedure never refuses WM_CREATE with -1.
LRESULT ForwardingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCT*>(lParam);
        SetWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        return 1;
    }
    auto* h = reinterpret_cast<Handler*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
    if (h && h->onMessage) h->onMessage(hwnd, message, wParam, lParam);
    return 0;
}

class MessageLoopTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The result of RegisterClass is not checked; only the message layer's start is asserted.
        ASSERT_TRUE(InitMessageLayer());
        RegisterClass(WNDCLASS{0, ForwardingProc, "message_loop_test"});
    }
    void TearDown() override {
        // DestroyWindow also kills the window's timers, so no tick from one test reaches the next.
        if (m_hwnd) DestroyWindow(m_hwnd);
        EXPECT_FALSE(IsQuitPosted()) << "a test left a quit behind";
    }
    HWND Create() {
        m_hwnd = CreateMessageWindow("message_loop_test", &m_handler);
        return m_hwnd;
    }

    Handler m_handler;
    HWND m_hwnd = nullptr;
};

TEST_F(MessageLoopTest, PostsFromManyThreadsArriveOnTheMainThreadInOrderPerThread) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    std::vector<std::vector<int>> seen(kThreads);
    bool offMainThread = false;
    int total = 0;
    // seq is the per-thread index and thread is the worker number 0 to 3, which indexes seen
    // directly. The 400th message (4 × 100) posts the quit that ends RunMessageLoop.
    m_handler.onMessage = [&](HWND, UINT message, WPARAM thread, LPARAM seq) {
        if (message != WM_USER) return;
        // The flag is checked after the loop ends, not asserted inside the handler.
        if (!IsMainThread()) offMainThread = true;
        seen[thread].push_back(static_cast<int>(seq));
        if (++total == kThreads * kPerThread) PostQuitMessage(0);
    };
    HWND hwnd = Create();
    ASSERT_NE(hwnd, nullptr);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([hwnd, t] {
            // Each worker posts from its own thread; the test expects every post to be queued for
            // the main thread.
            for (int i = 0; i < kPerThread; ++i) PostMessage(hwnd, WM_USER, t, i);
        });
    }
    // The loop returns when the handler posts its quit; the workers may still be returning from
    // their last post, which is why the joins come after.
    RunMessageLoop();
    for (auto& w : workers) w.join();
    EXPECT_FALSE(offMainThread);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kPerThread)) << "thread " << t;
        // Each thread's values must arrive as exactly 0 to 99 in order; messages from different
        // threads may interleave.
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
    }
}

TEST_F(MessageLoopTest, NestedLoopKeepsItsTimerAndAForeignQuitEndsBothLoops) {
    int ticks = 0;
    std::atomic<int> ticksInsideNested{0};
    int nestedDepth = 0;
    bool nestedReturned = false;
    bool nestedEndedByQuit = false;
    std::thread quitter;
    // The single timer drives the test. The first tick opens a ModalLoop inside the handler, and
    // later ticks of the same timer must be delivered in that nested loop.
    m_handler.onMessage = [&](HWND, UINT message, WPARAM, LPARAM) {
        if (message != WM_TIMER) return;
        ++ticks;
        if (GetMessageLoopDepth() > 1) ++ticksInsideNested;
        if (ticks == 1) {
            // The first tick opens a modal loop and a worker asks for a quit once the nested loop
            // has seen a few ticks of the same timer.
            quitter = std::thread([&] {
                while (ticksInsideNested < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // The quit comes from a non-main thread with code 42. It must end the nested Run
                // first and then the outer RunMessageLoop, which returns 42.
                PostQuitMessage(42);
            });
            ModalLoop nested;
            // The outer loop is depth 1, so inside Run the depth is expected to be 2.
            nestedDepth = GetMessageLoopDepth() + 1;
            // Run returns false when a quit ended it and true when End did.
            nestedEndedByQuit = !nested.Run();
            nestedReturned = true;
        }
    };
    HWND hwnd = Create();
    ASSERT_NE(hwnd, nullptr);
    // Timer id 1 with a 17 ms period; it keeps firing until TearDown destroys the window.
    SetTimer(hwnd, 1, 17);
    EXPECT_EQ(RunMessageLoop(), 42);
    quitter.join();
    EXPECT_TRUE(nestedReturned);
    EXPECT_TRUE(nestedEndedByQuit);
    EXPECT_EQ(nestedDepth, 2);
    EXPECT_GE(ticksInsideNested, 3);
    EXPECT_EQ(GetMessageLoopDepth(), 0);
    // The outer loop consumed the quit: the loop runs normally again.
    EXPECT_TRUE(PumpMessages(20));
}

TEST_F(MessageLoopTest, AThrowingHandlerDoesNotStopTheLoop) {
    std::vector<WPARAM> seen;
    m_handler.onMessage = [&](HWND, UINT message, WPARAM w, LPARAM) {
        // Every timer tick throws, and the posted messages must still be delivered between or
        // after those ticks.
        if (message == WM_TIMER) throw std::runtime_error("timer handler failed");
        if (message != WM_USER) return;
        seen.push_back(w);
        // The first post throws after it has been recorded; the second post must still arrive.
        if (w == 1) throw std::runtime_error("handler failed");
    };
    HWND hwnd = Create();
    ASSERT_NE(hwnd, nullptr);
    SetTimer(hwnd, 1, 10);
    PostMessage(hwnd, WM_USER, 1, 0);
    PostMessage(hwnd, WM_USER, 2, 0);
    // Pumps long enough for both posts and several throwing ticks to run.
    PumpMessages(60);
    EXPECT_EQ(seen, (std::vector<WPARAM>{1, 2}));
}

TEST_F(MessageLoopTest, QuitIsStickyAndKeepsItsFirstCode) {
    // Two quits are queued: one through PostQuitMessage and one as a raw WM_QUIT. The loop must
    // return the first code, 3, and then leave no quit pending.
    PostQuitMessage(3);
    PostMessage(nullptr, WM_QUIT, 4, 0);
    EXPECT_TRUE(IsQuitPosted());
    EXPECT_EQ(RunMessageLoop(), 3);
    EXPECT_FALSE(IsQuitPosted());

    ModalLoop loop;
    loop.End();
    // The message after << explains the expectation: an End called before Run must end that Run at
    // once.
    EXPECT_TRUE(loop.Run()) << "an End before Run ends the next Run at once";
}

TEST_F(MessageLoopTest, OnlyTheMainThreadRunsLoopsAndOwnsWindows) {
    bool created = true, ran = true;
    // Inside the worker thread every call must fail: creation returns null, Run returns false at
    // once, and InitMessageLayer reports false.
    std::thread([&] {
        created = CreateMessageWindow("message_loop_test", &m_handler) != nullptr;
        ModalLoop loop;
        ran = loop.Run();
        EXPECT_FALSE(InitMessageLayer());
    }).join();
    EXPECT_FALSE(created);
    EXPECT_FALSE(ran);
}

}  // namespace
