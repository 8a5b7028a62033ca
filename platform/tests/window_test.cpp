/*
 * Tests the window layer: class registration, the order of creation and destruction messages,
 * refused creation, sending versus posting, timers, and registered message numbers. Each test
 * registers a new class name from a static counter, so its registration never clashes with another
 * test's. RecordingProc logs every message into the Recorder passed as the create parameter.
 * Recorders are kept in a deque, whose emplace_back leaves earlier references valid. TearDown
 * destroys every created window before unregistering the class, because a class that still has
 * windows cannot be unregistered.
 */
#include "platform/window.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "foundation/testing/message_pump.h"
#include "platform/message_loop.h"

namespace {

// What one window received; the window finds it through its user-data slot.
struct Recorder {
    // Every message the procedure saw, in arrival order, starting with WM_NCCREATE.
    std::vector<UINT> messages;
    // The wParam of each WM_TIMER, which is the timer's id.
    std::vector<WPARAM> timerIds;
    // Set from the CREATESTRUCT so a test can check that the create parameter arrived unchanged.
    void* createParams = nullptr;
    // Returned for WM_NCCREATE; a test sets 0 to make creation fail at that step.
    LRESULT ncCreateResult = 1;
    // Returned for WM_CREATE; a test sets -1 to make creation fail after WM_NCCREATE succeeded.
    LRESULT createResult = 0;
};

// The Recorder is stored before any logging, so WM_NCCREATE itself is recorded. A message that
// arrives before a Recorder is stored goes straight to DefWindowProc.
LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCT*>(lParam);
        auto* rec = static_cast<Recorder*>(cs->lpCreateParams);
        SetWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(rec));
        rec->createParams = cs->lpCreateParams;
    }
    auto* rec = reinterpret_cast<Recorder*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
    if (!rec) return DefWindowProc(hwnd, message, wParam, lParam);
    rec->messages.push_back(message);
    if (message == WM_TIMER) rec->timerIds.push_back(wParam);
    if (message == WM_NCCREATE) return rec->ncCreateResult;
    if (message == WM_CREATE) return rec->createResult;
    return DefWindowProc(hwnd, message, wParam, lParam);
}

class WindowTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(InitMessageLayer());
        // The serial counts up over the whole run, giving names such as window_test_1 and then
        // window_test_2.
        static int serial = 0;
        m_className = "window_test_" + std::to_string(++serial);
        ASSERT_NE(RegisterClass(WNDCLASS{0, RecordingProc, m_className.c_str()}), 0);
    }
    void TearDown() override {
        // A window that a test already destroyed only makes DestroyWindow return false.
        for (HWND h : m_windows) DestroyWindow(h);
        // This succeeds only once no window of the class remains.
        EXPECT_TRUE(UnregisterClass(m_className.c_str()));
    }
    // Recorders outlive the windows, which TearDown destroys.
    Recorder& NewRecorder() { return m_recorders.emplace_back(); }
    HWND Create(Recorder* rec) {
        HWND h = CreateMessageWindow(m_className.c_str(), rec);
        // Only windows that were actually created are kept for TearDown.
        if (h) m_windows.push_back(h);
        return h;
    }

    std::deque<Recorder> m_recorders;
    std::string m_className;
    std::vector<HWND> m_windows;
};

TEST_F(WindowTest, CreationAndDestructionSendTheirMessagesInOrder) {
    Recorder& rec = NewRecorder();
    HWND h = Create(&rec);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(rec.createParams, &rec);
    EXPECT_TRUE(IsWindow(h));
    // The class still has one live window, so unregistering it must fail.
    EXPECT_FALSE(UnregisterClass(m_className.c_str())) << "a class in use must stay";
    EXPECT_TRUE(DestroyWindow(h));
    EXPECT_FALSE(IsWindow(h));
    // A second destroy of the same handle returns false.
    EXPECT_FALSE(DestroyWindow(h));
    EXPECT_EQ(rec.messages, (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
}

TEST_F(WindowTest, RefusedCreationLeavesNoWindow) {
    Recorder& nc = NewRecorder();
    // A refusal at WM_NCCREATE is followed only by WM_NCDESTROY; a refusal at WM_CREATE goes
    // through the full destroy sequence.
    nc.ncCreateResult = 0;
    EXPECT_EQ(Create(&nc), nullptr);
    EXPECT_EQ(nc.messages, (std::vector<UINT>{WM_NCCREATE, WM_NCDESTROY}));

    Recorder& cr = NewRecorder();
    cr.createResult = -1;
    EXPECT_EQ(Create(&cr), nullptr);
    EXPECT_EQ(cr.messages, (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
    // An unregistered class name gives no window.
    EXPECT_EQ(CreateMessageWindow("no such class", &cr), nullptr);
}

TEST_F(WindowTest, ClassTableRejectsDuplicatesAndBadRecords) {
    // A duplicate name, an empty name and a null procedure are each rejected with atom 0.
    EXPECT_EQ(RegisterClass(WNDCLASS{0, RecordingProc, m_className.c_str()}), 0);
    EXPECT_EQ(RegisterClass(WNDCLASS{0, RecordingProc, ""}), 0);
    EXPECT_EQ(RegisterClass(WNDCLASS{0, nullptr, "window_test_noproc"}), 0);
    WNDCLASS wc{};
    ASSERT_TRUE(GetClassInfo(m_className.c_str(), &wc));
    EXPECT_EQ(wc.lpfnWndProc, RecordingProc);
    EXPECT_STREQ(wc.lpszClassName, m_className.c_str());
    EXPECT_FALSE(GetClassInfo("window_test_missing", &wc));
    EXPECT_FALSE(UnregisterClass("window_test_missing"));
}

TEST_F(WindowTest, SendRunsAtOncePostRunsInTheLoopAndDropsForGoneWindows) {
    Recorder& a = NewRecorder();
    Recorder& b = NewRecorder();
    HWND ha = Create(&a);
    HWND hb = Create(&b);
    ASSERT_TRUE(ha && hb);
    // The creation messages are cleared so that only the messages sent from here on are compared.
    a.messages.clear();
    b.messages.clear();
    SendMessage(ha, WM_USER, 0, 0);
    EXPECT_EQ(a.messages, (std::vector<UINT>{WM_USER}));

    EXPECT_TRUE(PostMessage(ha, WM_USER + 1, 0, 0));
    EXPECT_TRUE(PostMessage(hb, WM_USER + 2, 0, 0));
    EXPECT_EQ(a.messages.size(), 1u) << "posting must not deliver at once";
    // hb is destroyed while its post is still queued; that post must be dropped rather than
    // delivered. Clearing afterwards removes WM_DESTROY and WM_NCDESTROY from b's log.
    DestroyWindow(hb);
    b.messages.clear();
    PumpMessages(50);
    EXPECT_EQ(a.messages, (std::vector<UINT>{WM_USER, WM_USER + 1}));
    EXPECT_TRUE(b.messages.empty());
}

TEST_F(WindowTest, TimersFireUntilKilledAndRestartingReplaces) {
    Recorder& rec = NewRecorder();
    HWND h = Create(&rec);
    ASSERT_NE(h, nullptr);
    // Timer id 0 is refused and returns 0.
    EXPECT_EQ(SetTimer(h, 0, 20), 0u);
    EXPECT_EQ(SetTimer(h, 7, 20), 7u);
    EXPECT_EQ(SetTimer(h, 7, 20), 7u);  // replaces, does not add a second timer
    // At a 20 ms period, 300 ms gives about 15 firings of one timer.
    PumpMessages(300);
    // A starved loop sees fewer firings in that time; the upper bound tells one timer from two.
    EXPECT_TRUE(KelvoPumpUntil([&] { return rec.timerIds.size() >= 3; }));
    size_t fired = rec.timerIds.size();
    // Two timers with the same id would fire about 30 times; one about 15 (generous bounds).
    EXPECT_LE(fired, 20u);
    for (WPARAM id : rec.timerIds) EXPECT_EQ(id, 7u);
    EXPECT_TRUE(KillTimer(h, 7));
    // Killing a timer that is already gone returns false.
    EXPECT_FALSE(KillTimer(h, 7));
    PumpMessages(100);
    // No tick may arrive after KillTimer.
    EXPECT_EQ(rec.timerIds.size(), fired);

    SetTimer(h, 9, 20);
    DestroyWindow(h);  // takes its timers with it
    // Destroying the window removed timer 9, so there is nothing left to kill.
    EXPECT_FALSE(KillTimer(h, 9));
}

TEST(RegisteredMessageTest, SameNameSameNumber) {
    UINT a = RegisterWindowMessage("KelvoTestMessageA");
    UINT b = RegisterWindowMessage("KelvoTestMessageB");
    EXPECT_GE(a, kFirstRegisteredMessage);
    EXPECT_GE(b, kFirstRegisteredMessage);
    EXPECT_NE(a, b);
    // Names are compared without case, so the lowercase spelling gets the same number.
    EXPECT_EQ(RegisterWindowMessage("kelvotestmessagea"), a);
    // An empty name and a null name both give 0.
    EXPECT_EQ(RegisterWindowMessage(""), 0u);
    EXPECT_EQ(RegisterWindowMessage(nullptr), 0u);
}

}  // namespace
