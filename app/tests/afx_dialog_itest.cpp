/*
 * Integration tests of the dialog layer, run against a live display. Each test builds a HookDialog
 * whose hook runs from inside that dialog's own modal loop. From there the hook presses keys,
 * sends a window manager's close event or opens a nested dialog. The test then checks what DoModal
 * returns, and in what order nested loops unwind. A give-up timer ends any dialog still open after
 * five seconds, so a broken case fails instead of hanging the run.
 */
#include "app/afx_dialog.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/resource_ids.h"
#include "app/tests/ui_testing.h"
#include "foundation/testing/message_pump.h"

namespace {

// Closes a dialog that a test failed to close, so a fault shows as a wrong result, not a hang.
constexpr uint32_t kGiveUpMs = 5000;
// The result used when nothing ended the dialog. It is distinct from -1, which the nested-loop
// test expects from a loop ended by a quit.
constexpr intptr_t kGaveUp = -2;

// The link dialog's template, with a hook that runs inside the dialog's modal loop.
class HookDialog : public CDialog {
public:
    // The link dialog is the default template. The nested tests pass IDD_HOW_TO_IMPORT and the
    // outer dialog as parent instead.
    explicit HookDialog(std::function<void(HookDialog&)> hook, uint32_t id = IDD_LINK_DEVICE, CWnd* parent = nullptr)
        : CDialog(id, parent), m_hook(std::move(hook)) {}
    // The give-up timer may fire after the dialog is gone (in a later test's loop).
    ~HookDialog() override { *m_alive = false; }
    // Each IDC_LINK command the handler received, in order.
    std::vector<int32_t> commands;

protected:
    bool OnInitDialog() override {
        CDialog::OnInitDialog();
        // The link button ends the dialog with its own id, which is how the enter cases can see
        // IDC_LINK come back from DoModal.
        OnCommand(IDC_LINK, [this] {
            commands.push_back(IDC_LINK);
            EndDialog(IDC_LINK);
        });
        // Posted rather than called, so the hook runs from the loop DoModal starts after
        // OnInitDialog has returned.
        RunLater(0, [this] { m_hook(*this); });
        // The timer holds its own copy of the shared flag. If it fires after this dialog was
        // destroyed, it reads false and touches nothing. IsWindow skips a dialog that has already
        // ended.
        RunLater(kGiveUpMs, [this, alive = m_alive] {
            if (*alive && IsWindow()) EndDialog(kGaveUp);
        });
        return true;
    }

private:
    std::function<void(HookDialog&)> m_hook;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

class DialogBehaviour : public testing::Test {
protected:
    // Without a display, every test fails with "no display" rather than crashing.
    void SetUp() override { ASSERT_TRUE(StartUiForTests()) << "no display"; }
};

TEST_F(DialogBehaviour, EnterAndEscapeReachTheRightButtons) {
    struct Case {
        const char* name;
        int32_t defaultId;   // 0: none
        int focus;           // 0: none, 1: the first button (GTK's choice), 2: Cancel
        bool disableDefault;
        guint key;
        intptr_t result;
    };
    // One case, traced: IDC_LINK is the default and Cancel has focus, so Return gives IDCANCEL.
    // The focused push button wins over the default.
    const Case cases[] = {
        {"enter without a default button is IDOK", 0, 0, false, GDK_KEY_Return, IDOK},
        {"enter presses the default button", IDC_LINK, 0, false, GDK_KEY_Return, IDC_LINK},
        {"keypad enter too", IDC_LINK, 0, false, GDK_KEY_KP_Enter, IDC_LINK},
        {"enter presses the focused push button", 0, 1, false, GDK_KEY_Return, IDC_LINK},
        {"enter presses the focused push button over the default", IDC_LINK, 2, false, GDK_KEY_Return, IDCANCEL},
        {"escape is IDCANCEL", IDC_LINK, 0, false, GDK_KEY_Escape, IDCANCEL},
        {"a disabled default button takes no enter", IDC_LINK, 0, true, GDK_KEY_Return, kGaveUp},
    };
    for (const Case& c : cases) {
        HookDialog dialog([&](HookDialog& d) {
            if (c.defaultId) d.SetDefID(c.defaultId);
            if (c.disableDefault) d.GetDlgItem(c.defaultId)->EnableWindow(false);
            ASSERT_TRUE(WaitUntilDrawn(d.GetGtkWindow()));
            // Clearing GTK's focus leaves only the default-button rule to decide. Otherwise GTK
            // focuses the first button, which the focus-1 case relies on.
            if (c.focus == 0) gtk_window_set_focus(d.GetGtkWindow(), nullptr);
            if (c.focus == 2) gtk_widget_grab_focus(d.GetDlgItem(kIdCancel)->GetWidget());
            PressKey(d.GetGtkWindow(), c.key);
            // A disabled default must ignore the key. After 300 ms the hook ends the dialog
            // itself, so kGaveUp proves nothing else ended it.
            if (c.result == kGaveUp) {
                // Nothing may happen: give the key time to arrive, then close.
                KelvoPumpUntil([] { return false; }, 300);
                d.EndDialog(kGaveUp);
            }
        });
        EXPECT_EQ(dialog.DoModal(), c.result) << c.name;
    }
}

// Synthesises the delete event a window manager's close button sends.
TEST_F(DialogBehaviour, FrameCloseIsCancel) {
    HookDialog dialog([](HookDialog& d) {
        ASSERT_TRUE(WaitUntilDrawn(d.GetGtkWindow()));
        GdkEvent* event = gdk_event_new(GDK_DELETE);
        // The event takes its own reference to the GdkWindow, because gdk_event_free releases it.
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(d.GetGtkWindow()))));
        gtk_main_do_event(event);
        gdk_event_free(event);
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
}

// A quit posted from another thread while two modal loops are nested. Both DoModal calls return
// -1, the inner one first, and the loop depth falls back to 0.
TEST_F(DialogBehaviour, NestedModalDialogsUnwindOnAQuitFromAnotherThread) {
    std::vector<std::string> order;
    std::thread quitter;
    intptr_t innerResult = 0;
    bool innerWindowGone = false;
    HookDialog outer([&](HookDialog& o) {
        HookDialog inner(
            [&](HookDialog& i) {
                ASSERT_TRUE(WaitUntilDrawn(i.GetGtkWindow()));
                EXPECT_EQ(GetMessageLoopDepth(), 2) << "the inner loop runs inside the outer one";
                // The thread object lives in the test's scope, so it is joined only after the
                // outer dialog has returned.
                quitter = std::thread([] { PostQuitMessage(0); });
            },
            IDD_HOW_TO_IMPORT, &o);
        innerResult = inner.DoModal();
        innerWindowGone = !inner.IsWindow();
        order.push_back("inner returned");
        EXPECT_TRUE(o.IsWindow()) << "the outer dialog outlives the inner one";
    });
    intptr_t outerResult = outer.DoModal();
    order.push_back("outer returned");
    if (quitter.joinable()) quitter.join();
    EXPECT_EQ(innerResult, -1);
    EXPECT_TRUE(innerWindowGone);
    EXPECT_EQ(outerResult, -1);
    EXPECT_FALSE(outer.IsWindow());
    EXPECT_EQ(order, (std::vector<std::string>{"inner returned", "outer returned"}));
    EXPECT_EQ(GetMessageLoopDepth(), 0);
    // The outermost loop took the quit: a later dialog runs normally.
    EXPECT_FALSE(IsQuitPosted());
    // A further dialog must run normally, which shows the quit did not linger.
    HookDialog after([](HookDialog& d) { d.EndDialog(IDOK); });
    EXPECT_EQ(after.DoModal(), IDOK);
}

// Ending the outer dialog from inside the inner loop hides it at once. Its DoModal still returns
// only after the inner loop has unwound.
TEST_F(DialogBehaviour, EndDialogHidesAtOnceAndReturnsAfterInnerLoopsUnwind) {
    std::vector<std::string> order;
    HookDialog outer([&](HookDialog& o) {
        ASSERT_TRUE(WaitUntilDrawn(o.GetGtkWindow()));
        HookDialog inner(
            [&](HookDialog& i) {
                o.EndDialog(IDOK);
                EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(o.GetGtkWindow()))) << "hidden at once";
                EXPECT_TRUE(o.IsWindow()) << "destroyed only when its run unwinds";
                order.push_back("outer ended");
                i.EndDialog(IDCANCEL);
            },
            IDD_HOW_TO_IMPORT, &o);
        EXPECT_EQ(inner.DoModal(), IDCANCEL);
        order.push_back("inner returned");
    });
    EXPECT_EQ(outer.DoModal(), IDOK);
    order.push_back("outer returned");
    EXPECT_EQ(order, (std::vector<std::string>{"outer ended", "inner returned", "outer returned"}));
}

TEST_F(DialogBehaviour, LabelShowsTextOutsideTheBasicPlane) {
    HookDialog dialog([](HookDialog& d) {
        CWnd* label = d.GetDlgItem(IDC_TITLE2);
        ASSERT_NE(label, nullptr);
        // U+1F4F7 (camera) and U+1F600 (grinning face) as surrogate pairs.
        label->SetWindowText(u"Link \U0001F4F7 Anna\u2019s iPhone \U0001F600 ?");
        // SetWindowText and GetWindowText round-trip the UTF-16 text with its surrogate pairs
        // intact.
        EXPECT_EQ(label->GetWindowText(), QZString(u"Link \U0001F4F7 Anna\u2019s iPhone \U0001F600 ?"));
        GtkLabel* gtkLabel = GTK_LABEL(label->GetWidget());
        // GTK holds UTF-8. Each surrogate pair becomes one four-byte sequence, and U+2019 becomes
        // three bytes.
        EXPECT_STREQ(gtk_label_get_text(gtkLabel), "Link \xF0\x9F\x93\xB7 Anna\xE2\x80\x99s iPhone \xF0\x9F\x98\x80 ?");
        ASSERT_TRUE(WaitUntilDrawn(d.GetGtkWindow()));
        // Checked after drawing, so that the layout exists: zero unknown glyphs means the fonts
        // cover every character.
        EXPECT_EQ(pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(gtkLabel)), 0)
            << "every character has a glyph";
        std::string path;
        EXPECT_TRUE(TakeScreenshot(d.GetGtkWindow(), "link_device_emoji_116", &path));
        d.EndDialog(IDOK);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
}

}  // namespace
