/*
 * Tests the window layer that puts Win32-style window calls over QZWindow objects: class records
 * shared per thread and style, messages going to the object and then to a base procedure,
 * notifications reflected to the child, detaching on destroy, and popup styles that follow
 * visibility. Recorder logs every message it receives and answers one chosen message with a chosen
 * result. BaseProc logs into the file-level g_baseSeen, which SetUp clears, so counts there belong
 * to the current test.
 */
#include "app/window_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/message_loop.h"

namespace {

// Records what reaches it and answers the messages it is told to.
class Recorder : public QZWindow {
public:
    std::vector<UINT> seen;
    // The one message answered; every other one returns false and goes on to the base procedure.
    UINT answer = 0;
    LRESULT answerWith = 0;
    int creates = 0;

    // Checks on each message that it targets this object's window and that reserved is 0.
    bool HandleMessageEx(HWND hwnd, UINT message, WPARAM, LPARAM, LRESULT* result, uintptr_t reserved) override {
        EXPECT_EQ(hwnd, GetHandle());
        EXPECT_EQ(reserved, 0u);
        seen.push_back(message);
        if (message != answer) return false;
        *result = answerWith;
        return true;
    }
    // Counts successful creations, so a second window on one object would show.
    void OnCreate() override { ++creates; }
};

// A private message that only BaseProc answers, with 77, so the result tells which side answered.
constexpr UINT kProbe = WM_USER + 7;

std::vector<UINT> g_baseSeen;
LRESULT BaseProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    g_baseSeen.push_back(message);
    return message == kProbe ? 77 : DefWindowProc(hwnd, message, wParam, lParam);
}

class WindowLayer : public testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion here skips the test body when windowing is not started.
        ASSERT_TRUE(QZIsWindowingStarted());
        g_baseSeen.clear();
    }
};

TEST_F(WindowLayer, WindowsOfOneStyleShareOneClassPerThread) {
    Recorder a, b;
    ASSERT_TRUE(a.Create(nullptr, nullptr, 1, 2, 3, 4));
    ASSERT_TRUE(b.Create(nullptr, nullptr, 1, 2, 3, 4));
    // Two windows of the default class and the same style share one class record.
    EXPECT_EQ(a.GetClassRecord(), b.GetClassRecord());
    EXPECT_EQ(a.creates, 1);
    EXPECT_FALSE(a.Create(nullptr, nullptr, 0, 0, 0, 0)) << "one window per object";
    QZStringA name = QZStringA::FromWide(a.GetClassRecord()->name);
    char expected[64];
    // The expected class name holds the program instance, truncated to 32 bits, and the current
    // thread id, both in lowercase hex.
    std::snprintf(expected, sizeof(expected), "_qzw_0_%x_%x",
                  uint32_t(reinterpret_cast<uintptr_t>(GetProgramInstance())), GetCurrentThreadId());
    EXPECT_STREQ(name.GetText(), expected);
    // The class record can also be looked up from the window handle.
    EXPECT_EQ(QZFindWindowClassOf(a.GetHandle()), a.GetClassRecord());
}

TEST_F(WindowLayer, MessagesReachTheObjectThenTheBaseProcedure) {
    ASSERT_NE(RegisterClass(WNDCLASS{0, &BaseProc, "KelvoLayerBase"}), 0);
    Recorder window;
    // Made on a registered class, the window passes what the object does not handle to that
    // class's BaseProc.
    ASSERT_TRUE(window.Create(u"KelvoLayerBase", nullptr, 0, 0, 0, 0));
    EXPECT_EQ(SendMessage(window.GetHandle(), kProbe, 0, 0), 77) << "unhandled: the base answers";
    window.answer = kProbe;
    window.answerWith = 5;
    EXPECT_EQ(SendMessage(window.GetHandle(), kProbe, 0, 0), 5);
    // Only the first send reached the base; the second was answered by the object and stopped
    // there.
    EXPECT_EQ(std::count(g_baseSeen.begin(), g_baseSeen.end(), kProbe), 1);
    int32_t x, y, w, h;
    window.GetPlacement(&x, &y, &w, &h);
    // Zero placement arguments to Create read back as CW_USEDEFAULT.
    EXPECT_EQ(x, CW_USEDEFAULT);
    EXPECT_EQ(h, CW_USEDEFAULT);
    window.Destroy();
    // The layer's own class, derived from KelvoLayerBase and found through QZGetWindowClass, is
    // unregistered first; only then must the base class unregister.
    UnregisterClass(QZStringA::FromWide(QZGetWindowClass(u"KelvoLayerBase", 0)->name).GetText());
    EXPECT_TRUE(UnregisterClass("KelvoLayerBase"));
}

TEST_F(WindowLayer, NotificationsAreReflectedToTheChildFirst) {
    Recorder parent, child;
    ASSERT_TRUE(parent.Create(nullptr, nullptr, 0, 0, 10, 10));
    ASSERT_TRUE(child.Create(nullptr, parent.GetHandle(), 0, 0, 5, 5));
    EXPECT_EQ(child.GetParent(), parent.GetHandle());
    child.answer = WM_COMMAND;
    child.answerWith = 9;
    // A WM_COMMAND whose lParam is the child goes to the child first; its answer, 9, becomes the
    // result, and the parent never sees the message.
    EXPECT_EQ(SendMessage(parent.GetHandle(), WM_COMMAND, 1, reinterpret_cast<LPARAM>(child.GetHandle())), 9);
    EXPECT_EQ(std::count(parent.seen.begin(), parent.seen.end(), WM_COMMAND), 0) << "the child took it";
    NMHDR header{child.GetHandle(), 3, 0};
    // The child is found from the header's first field, the window that sent the notification.
    SendMessage(parent.GetHandle(), WM_NOTIFY, 3, reinterpret_cast<LPARAM>(&header));
    EXPECT_EQ(std::count(child.seen.begin(), child.seen.end(), WM_NOTIFY), 1);
    EXPECT_EQ(std::count(parent.seen.begin(), parent.seen.end(), WM_NOTIFY), 1) << "not handled: the parent too";
    // A target that is not a window of the layer is left alone.
    SendMessage(parent.GetHandle(), WM_CTLCOLORSTATIC, 0, 12345);
    EXPECT_EQ(std::count(parent.seen.begin(), parent.seen.end(), WM_CTLCOLORSTATIC), 1);
}

TEST_F(WindowLayer, DestroyingDetachesSoTheObjectCanCreateAgain) {
    Recorder window;
    EXPECT_FALSE(window.Create(nullptr, reinterpret_cast<HWND>(uintptr_t(999999)), 0, 0, 1, 1))
        << "a parent that is not a window";
    ASSERT_TRUE(window.Create(nullptr, nullptr, 0, 0, 1, 1));
    HWND first = window.GetHandle();
    ASSERT_TRUE(DestroyWindow(first));
    // Destroying by handle, not through the object, still clears the object's handle and class
    // record.
    EXPECT_EQ(window.GetHandle(), nullptr);
    EXPECT_EQ(window.GetClassRecord(), nullptr);
    ASSERT_TRUE(window.Create(nullptr, nullptr, 0, 0, 1, 1));
    // The window made again has a new handle.
    EXPECT_NE(window.GetHandle(), first);
    {
        QZRefPtr<Recorder> held(new Recorder);
        ASSERT_TRUE(held->Create(nullptr, nullptr, 0, 0, 1, 1));
        HWND hwnd = held->GetHandle();
        held = nullptr;
        EXPECT_FALSE(IsWindow(hwnd)) << "the last release destroys the window";
    }
}

TEST_F(WindowLayer, PopupStyleFollowsVisibility) {
    QZPopupWindow shown;
    ASSERT_TRUE(shown.CreatePopup(nullptr, -10, -10, 1, 1));
    // Visible is the default, and a popup made while visible gets a different created style from
    // one made hidden.
    EXPECT_EQ(shown.GetCreatedStyle(), 0x90000000u);
    QZPopupWindow hidden;
    hidden.SetVisible(false);
    EXPECT_FALSE(hidden.GetStyle() & WS_VISIBLE);
    ASSERT_TRUE(hidden.CreatePopup(nullptr, -10, -10, 1, 1));
    EXPECT_EQ(hidden.GetCreatedStyle(), 0x80000000u);
    // SetVisible after creation changes the created style to the visible one as well.
    hidden.SetVisible(true);
    EXPECT_EQ(hidden.GetCreatedStyle(), 0x90000000u);
}

}  // namespace
