// Dialogs opened with no owner, as the program opens the link and passcode dialogs and the
// message that it must quit: under a window manager (openbox) on a laptop's screen, each stays
// above the window it was opened over when the user clicks that window's title bar (real pointer
// input through the X server), and comes forward with it when the program brings that window
// forward. With no window open but the tray icon and its menu, a dialog has no owner. A message
// that is not waited for is answered over a modal dialog and outlives it.
#include "platform/gtk/window_stack.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "app/general_page.h"
#include "app/link_dialogs.h"
#include "app/preferences_sheet.h"
#include "app/setup_wizard.h"
#include "app/tests/pairing_phone.h"
#include "app/tests/ui_children.h"
#include "app/tests/ui_screen.h"
#include "app/tests/ui_testing.h"
#include "app/tray_app.h"
#include "foundation/testing/message_pump.h"
#include "platform/gtk/common_dialogs.h"
#include "platform/spawn.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// What a test looks at while a dialog is open: the dialog's window.
using Look = std::function<void(GtkWindow*)>;

// Runs the dialog modally with no parent, as the phones page does; `look` runs inside its loop
// once it is drawn, and the dialog is cancelled after.
template <class D>
void RunOwnerless(D& dialog, const Look& look) {
    // Read only while the dialog's loop runs: a dialog that could not be made never runs it.
    auto running = std::make_shared<bool>(true);
    RunLater(0, [&dialog, &look, running] {
        if (!*running) return;
        if (dialog.IsWindow() && WaitUntilDrawn(dialog.GetGtkWindow())) look(dialog.GetGtkWindow());
        if (dialog.IsWindow()) dialog.EndDialog(IDCANCEL);
    });
    dialog.DoModal();
    *running = false;
}

void OpenLinkDialog(const Look& look) {
    PairingPhone p;
    CLinkDeviceDlg dialog(p.phone.Get());
    RunOwnerless(dialog, look);
}

void OpenPasscodeDialog(const Look& look) {
    PairingPhone p;
    CConfirmPasscodeDlg dialog(p.phone.Get());
    RunOwnerless(dialog, look);
}

void OpenWizard(const Look& look) {
    CSetupWizardDlg wizard;
    RunOwnerless(wizard, look);
}

// As the program shows it when saves into its data folder fail (CTrayApp::TellSaveFailure): not
// waited for. Kept in *box while it is up (a weak pointer).
void ShowSaveFailureMessage(GtkWindow** box) {
    *box = GTK_WINDOW(ShowMessageBox(nullptr, CTrayApp::SaveFailureText(QZString(u"/media/anna/photos-disk/kelvo"), ENOSPC),
                                     QZToUtf8ByUnit(QZString(kAppName)), kMessageBoxIconWarning));
    if (*box) g_object_add_weak_pointer(G_OBJECT(*box), reinterpret_cast<gpointer*>(box));
}

// As the program opens it when its data folder goes (CTrayApp::EndForGoneDataFolder).
void OpenMustQuitMessage(const Look& look) {
    RunLater(0, [&look] {
        GtkMessageDialog* box = nullptr;
        if (KelvoPumpUntil([&] { return (box = ShownMessageBox()) != nullptr; }, kUiWaitMs) &&
            WaitUntilDrawn(GTK_WINDOW(box)))
            look(GTK_WINDOW(box));
        if ((box = ShownMessageBox()) != nullptr) gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    });
    RunMessageBox(nullptr, CTrayApp::DataFolderGoneText(QZString(u"/media/anna/photos-disk/kelvo")),
                  QZToUtf8ByUnit(QZString(kAppName)), kMessageBoxOk | kMessageBoxIconError);
}

// Where a window's frame is on the screen.
GdkRectangle FrameOf(GtkWindow* window) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(window)), &frame);
    return frame;
}

// The preferences as the tray program shows them (one page of theirs is enough), drawn.
class ShownPreferences {
public:
    ~ShownPreferences() { m_sheet.DestroyWindow(); }
    bool Show() {
        m_sheet.SetCloseButtonMode(true);
        m_sheet.m_psh.dwFlags |= PSH_NOAPPLYNOW;
        m_sheet.AddPage(&m_general);
        return m_sheet.Create() && WaitUntilDrawn(m_sheet.GetGtkWindow());
    }
    GtkWindow* Window() const { return m_sheet.GetGtkWindow(); }

private:
    CGeneralPage m_general;  // outlives the sheet, which does not own it
    CPreferencesSheet m_sheet{u"Kelvo on PC test"};
};

bool Contains(const GdkRectangle& box, int x, int y) {
    return x >= box.x && y >= box.y && x < box.x + box.width && y < box.y + box.height;
}

// The preferences on a laptop's screen under a window manager. The sheet goes before its display.
class WindowStack : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartUiForTests()) << "no display";
        ASSERT_TRUE(m_screen.Start(true));
        ASSERT_TRUE(m_shown.Show());
        m_preferences = m_shown.Window();
    }

    LaptopScreen m_screen;
    ShownPreferences m_shown;
    GtkWindow* m_preferences = nullptr;
};

TEST_F(WindowStack, DialogsOpenedWithNoOwnerStayAboveTheWindowTheyWereOpenedOver) {
    LaptopScreen& screen = m_screen;
    GtkWindow* preferences = m_preferences;
    // A dialog opened over the preferences, or over a dialog that is over them.
    struct Case {
        const char* name;
        void (*open)(const Look&);
        void (*openFirst)(const Look&);  // the dialog the one looked at is opened over, if any
    };
    const Case cases[] = {
        {"link dialog", &OpenLinkDialog, nullptr},
        {"passcode dialog", &OpenPasscodeDialog, nullptr},
        {"must-quit message", &OpenMustQuitMessage, nullptr},
        {"must-quit message over the passcode dialog", &OpenMustQuitMessage, &OpenPasscodeDialog},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool looked = false;
        // The checks run inside the dialog's modal loop; a failed ASSERT returns from them only,
        // and the dialog is ended all the same.
        auto look = [&](GtkWindow* dialog, GtkWindow* over) {
            looked = true;
            ASSERT_TRUE(screen.WaitForWindowManager()) << "framed";
            EXPECT_EQ(TransientForOnServer(dialog), XWindowOf(over));
            EXPECT_TRUE(StackedAbove(dialog, preferences)) << "as it opens";

            // A click on the middle of the preferences' title bar.
            GdkRectangle frame = FrameOf(preferences);
            int originX = 0, originY = 0;
            gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(preferences)), &originX, &originY);
            ASSERT_GT(originY, frame.y) << "the window manager gave the preferences a title bar";
            const int x = frame.x + frame.width / 2, y = (frame.y + originY) / 2;
            ASSERT_FALSE(Contains(FrameOf(dialog), x, y)) << "the dialog covers the title bar's middle";
            ClickOnScreen(x, y);
            ASSERT_TRUE(screen.WaitForWindowManager());
            EXPECT_TRUE(StackedAbove(dialog, preferences)) << "after a click on the preferences' title bar";
            EXPECT_TRUE(StackedAbove(dialog, over));
            std::string shot = std::string("window_stack_") + c.name;
            for (char& ch : shot) ch = ch == ' ' || ch == '-' ? '_' : ch;
            EXPECT_TRUE(screen.Screenshot(shot));

            // Another program's window over both; the preferences brought forward, as the tray's
            // menu, its icon and a second start do, bring the dialog with them, above. (Whether
            // the window manager also gives it the focus depends on how lately the user clicked
            // elsewhere: openbox refuses a program the focus half a second after the click above.)
            OtherProgramWindow other(screen);
            ASSERT_TRUE(other.Started());
            bool covered = KelvoPumpUntil([&] { return !TopmostOnScreen(dialog); }, kUiWaitMs);
            if (covered) {
                PresentWindow(preferences);
                EXPECT_TRUE(screen.WaitForWindowManager());
                EXPECT_TRUE(TopmostOnScreen(dialog)) << "the preferences brought forward";
                EXPECT_TRUE(StackedAbove(dialog, preferences));
            }
            EXPECT_TRUE(covered) << "the other program's window did not come up";
        };
        if (c.openFirst) {
            c.openFirst([&](GtkWindow* first) { c.open([&](GtkWindow* dialog) { look(dialog, first); }); });
        } else {
            c.open([&](GtkWindow* dialog) { look(dialog, preferences); });
        }
        EXPECT_TRUE(looked) << "the dialog did not show";
    }
}

// The message that saves failed is not waited for, and may come while a modal dialog is up (a
// pairing's save is what fails under the link and passcode dialogs and the wizard): it stands over
// the dialog and takes a click there while the dialog waits on, and it outlives the dialog, taking
// Enter once the dialog has gone.
TEST_F(WindowStack, AMessageNotWaitedForIsAnsweredOverAModalDialogAndOutlivesIt) {
    LaptopScreen& screen = m_screen;
    const struct {
        const char* name;
        void (*open)(const Look&);
    } cases[] = {
        {"link dialog", &OpenLinkDialog},
        {"passcode dialog", &OpenPasscodeDialog},
        {"wizard", &OpenWizard},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool looked = false;
        GtkWindow* box = nullptr;
        c.open([&](GtkWindow* dialog) {
            looked = true;
            ShowSaveFailureMessage(&box);
            ASSERT_NE(box, nullptr);
            ASSERT_TRUE(WaitUntilDrawn(box) && screen.WaitForWindowManager());
            EXPECT_TRUE(StackedAbove(box, dialog));
            ClickWidget(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK));
            EXPECT_TRUE(KelvoPumpUntil([&] { return box == nullptr; }, kUiWaitMs)) << "a click answers it";
            EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(dialog))) << "the dialog waits on";
            if (box) gtk_widget_destroy(GTK_WIDGET(box));

            // Shown again, and the dialog ends (cancelled once this returns).
            ShowSaveFailureMessage(&box);
            ASSERT_NE(box, nullptr);
            ASSERT_TRUE(WaitUntilDrawn(box) && screen.WaitForWindowManager());
        });
        ASSERT_TRUE(looked) << "the dialog did not show";
        ASSERT_NE(box, nullptr) << "the message went with the dialog";
        EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(box)));
        EXPECT_TRUE(screen.WaitForWindowManager());
        EXPECT_TRUE(TopmostOnScreen(box));
        // A click on its text gives it the focus, as a user's would.
        ClickWidget(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box)));
        EXPECT_TRUE(KelvoPumpUntil([&] { return HasInputFocus(box); }, kUiWaitMs));
        TypeKey(GDK_KEY_Return);
        EXPECT_TRUE(KelvoPumpUntil([&] { return box == nullptr; }, kUiWaitMs)) << "Enter answers it";
        if (box) gtk_widget_destroy(GTK_WIDGET(box));
    }
}

// A window manager may hide a minimised window's dialogs with it: the must-quit message opened
// while the preferences are minimised has no owner, and shows. Brought forward, the preferences
// are the owner of a dialog opened at once, before the window manager has shown them again (the
// phones page opens the link dialog so).
TEST_F(WindowStack, AMinimisedWindowIsNoOwnerUntilItIsBroughtForward) {
    LaptopScreen& screen = m_screen;
    GtkWindow* preferences = m_preferences;
    gtk_window_iconify(preferences);
    auto minimised = [&] {
        return (gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(preferences))) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    };
    ASSERT_TRUE(KelvoPumpUntil(minimised, kUiWaitMs));

    bool looked = false;
    OpenMustQuitMessage([&](GtkWindow* box) {
        looked = true;
        EXPECT_EQ(TransientForOnServer(box), 0u);
        EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(box)));
    });
    EXPECT_TRUE(looked) << "the message did not show";

    looked = false;
    PresentWindow(preferences);
    EXPECT_TRUE(minimised()) << "GDK hears of the window shown again only later";
    OpenLinkDialog([&](GtkWindow* dialog) {
        looked = true;
        EXPECT_EQ(TransientForOnServer(dialog), XWindowOf(preferences));
        EXPECT_TRUE(screen.WaitForWindowManager());
        EXPECT_TRUE(StackedAbove(dialog, preferences));
    });
    EXPECT_TRUE(looked) << "the dialog did not show";
    EXPECT_TRUE(KelvoPumpUntil([&] { return !minimised(); }, kUiWaitMs)) << "the preferences were not shown again";
}

TEST(DialogsWithNoWindowOpen, HaveNoOwnerThoughTheTrayIconAndItsMenuAreShown) {
    ASSERT_TRUE(StartUiForTests()) << "no display";
    // The tray icon's window is a plug trayer embeds; the menu is a pop-up window.
    pid_t tray = StartTrayer();
    ASSERT_GT(tray, 0);
    GtkStatusIcon* icon = gtk_status_icon_new_from_icon_name("image-missing");
    EXPECT_TRUE(KelvoPumpUntil([&] { return gtk_status_icon_is_embedded(icon); }, kUiWaitMs)) << "no tray";
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* item = gtk_menu_item_new_with_label("Open Kelvo Preferences...");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show_all(menu);
    GdkRectangle corner{24, 24, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), gdk_get_default_root_window(), &corner, GDK_GRAVITY_SOUTH_EAST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
    EXPECT_TRUE(KelvoPumpUntil([&] { return gtk_widget_get_mapped(menu); }, kUiWaitMs)) << "the menu did not show";

    const struct {
        const char* name;
        void (*open)(const Look&);
    } cases[] = {
        {"link dialog", &OpenLinkDialog},
        {"passcode dialog", &OpenPasscodeDialog},
        {"must-quit message", &OpenMustQuitMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool looked = false;
        c.open([&](GtkWindow* dialog) {
            looked = true;
            EXPECT_EQ(gtk_window_get_transient_for(dialog), nullptr);
            EXPECT_EQ(TransientForOnServer(dialog), 0u);
        });
        EXPECT_TRUE(looked) << "the dialog did not show";
    }
    gtk_menu_popdown(GTK_MENU(menu));
    gtk_widget_destroy(menu);
    g_object_unref(icon);
    kill(tray, SIGTERM);
    int status = 0;
    WaitForChild(tray, &status);
}

}  // namespace
