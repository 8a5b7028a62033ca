#include "app/tray_icon.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/resource_ids.h"
#include "app/tests/ui_testing.h"
#include "foundation/testing/path_text.h"
#include "foundation/testing/message_pump.h"
#include "platform/spawn.h"
#include "platform/window.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

class FakeHost : public TrayMenuHost {
public:
    bool IsWizardOpen() const override { return wizardOpen; }
    bool IsSetupFinished() const override { return setupFinished; }
    void StartWizard() override { ++wizards; }
    void ShowPreferences(bool photos) override { (photos ? addPhotos : preferences)++; }
    bool OpenUrl(const QZString& url) override {
        urls.push_back(KelvoUtf8Path(url));
        return true;
    }

    bool wizardOpen = false;
    bool setupFinished = false;
    int wizards = 0, preferences = 0, addPhotos = 0;
    std::vector<std::string> urls;
};

std::vector<std::string> Texts(QZPopupMenu* menu) {
    std::vector<std::string> texts;
    for (int32_t i = 0; i < menu->GetItemCount(); ++i)
        texts.push_back(menu->GetItem(i)->IsSeparator() ? "-" : KelvoUtf8Path(menu->GetItem(i)->GetText()));
    return texts;
}

pid_t StartTray() {
    const char* argv[] = {"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", nullptr};
    SpawnRequest request;
    request.program = argv[0];
    request.argv = const_cast<char* const*>(argv);
    request.searchPath = true;
    return SpawnProcess(request);
}

// Whether a tray runs on the screen: it owns the tray protocol's selection.
bool TrayRuns() {
    GdkDisplay* display = gdk_display_get_default();
    Atom selection = gdk_x11_get_xatom_by_name_for_display(display, "_NET_SYSTEM_TRAY_S0");
    return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), selection) != None;
}

// Pumps until a message posted now has been handled: posted messages are handled in order, so
// every message posted before it has been handled too.
bool PumpPostedMessages() {
    static bool handled;
    static const ATOM kind = RegisterClass(WNDCLASS{0, [](HWND hwnd, UINT message, WPARAM w, LPARAM l) -> LRESULT {
        if (message == WM_APP) handled = true;
        return DefWindowProc(hwnd, message, w, l);
    }, "KelvoPostedMarker"});
    HWND marker = kind ? CreateMessageWindow("KelvoPostedMarker", nullptr) : nullptr;
    if (!marker) return false;
    handled = false;
    bool ok = PostMessage(marker, WM_APP, 0, 0) && KelvoPumpUntil([] { return handled; });
    DestroyWindow(marker);
    return ok;
}

// Whether the icon's window is shown in the tray. A tray maps it only once it has made the window
// its own to keep: a tray ended before that takes the window down with it, and GDK then ends
// this process on the X error that follows, which says nothing of the icon.
bool IconShownInTray(QZNotifyIcon* notify) {
    GdkDisplay* display = gdk_display_get_default();
    Window own = gtk_status_icon_get_x11_window_id(notify->GetStatusIcon());
    if (!own) return false;
    XWindowAttributes attributes{};
    gdk_x11_display_error_trap_push(display);
    Status got = XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), own, &attributes);
    bool failed = gdk_x11_display_error_trap_pop(display) != 0;
    return got && !failed && attributes.map_state == IsViewable;
}

void StopTray(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    WaitForChild(pid, &status);
}

class TrayIcon : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(StartUiForTests()) << "no display"; }
};

TEST_F(TrayIcon, MenuHasTheWizardFormUntilSetupFinishes) {
    struct Case {
        bool wizardOpen, setupFinished;
        std::vector<std::string> texts;
        const char* defaultText;
    };
    const Case cases[] = {
        {true, false, {"&Connect to your iPhone...", "-", "&Help", "-", "&Exit"}, "&Connect to your iPhone..."},
        {true, true, {"Add Photos to your iPhone...", "Open Kelvo &Preferences...", "-", "&Help", "-", "&Exit"},
         "Open Kelvo &Preferences..."},
        {false, false, {"Add Photos to your iPhone...", "Open Kelvo &Preferences...", "-", "&Help", "-", "&Exit"},
         "Open Kelvo &Preferences..."},
    };
    FakeHost host;
    QZRefPtr<CTrayIcon> icon(new CTrayIcon(&host));
    ASSERT_TRUE(icon->CreateTrayIcon()) << "added even before a tray embeds it";
    EXPECT_TRUE(icon->GetNotifyIcon()->IsAdded());
    for (const Case& c : cases) {
        host.wizardOpen = c.wizardOpen;
        host.setupFinished = c.setupFinished;
        icon->BuildTrayMenu();
        QZPopupMenu* menu = icon->GetMenu();
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(Texts(menu), c.texts);
        QZMenuItem* def = menu->FindItem(menu->GetDefaultItemId());
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(KelvoUtf8Path(def->GetText()), c.defaultText);
        EXPECT_EQ(icon->GetNotifyIcon()->GetMenu(), menu);
    }
    // Each command reaches the application.
    QZPopupMenu* menu = icon->GetMenu();
    menu->GetItem(0)->Invoke(nullptr);
    menu->GetItem(1)->Invoke(nullptr);
    menu->GetItem(3)->Invoke(nullptr);
    EXPECT_EQ(host.addPhotos, 1);
    EXPECT_EQ(host.preferences, 1);
    EXPECT_EQ(host.urls, std::vector<std::string>{"https://www.kelvo.app/pc/help/"});
    icon->RemoveTrayIcon();
    EXPECT_EQ(icon->GetNotifyIcon(), nullptr);
}

TEST_F(TrayIcon, DoubleClickRunsTheDefaultAndItsButtonUpOpensNoMenu) {
    FakeHost host;
    QZRefPtr<CTrayIcon> icon(new CTrayIcon(&host));
    ASSERT_TRUE(icon->CreateTrayIcon());
    QZNotifyIcon* notify = icon->GetNotifyIcon();
    bool menuOpened = false;
    // Any menu that opens is noted and closed again.
    RunLater(300, [&] {
        if (icon->GetMenu() && icon->GetMenu()->IsTracking()) {
            menuOpened = true;
            gtk_menu_shell_deactivate(GTK_MENU_SHELL(icon->GetMenu()->GetHandle()));
        }
    });
    EXPECT_EQ(notify->OnTrayNotify(kTrayIconId, WM_LBUTTONDBLCLK), 1);
    EXPECT_EQ(host.preferences, 1) << "the default item";
    EXPECT_EQ(notify->OnTrayNotify(kTrayIconId, WM_LBUTTONUP), 1);
    EXPECT_EQ(notify->OnTrayNotify(kTrayIconId + 1, WM_LBUTTONUP), 0) << "another icon's event";
    KelvoPumpUntil([] { return false; }, 400);
    EXPECT_FALSE(menuOpened);
    EXPECT_EQ(host.preferences, 1);
}

TEST_F(TrayIcon, TooltipIsCutAndIconFollowsTheState) {
    FakeHost host;
    QZRefPtr<CTrayIcon> icon(new CTrayIcon(&host));
    ASSERT_TRUE(icon->CreateTrayIcon());
    QZNotifyIcon* notify = icon->GetNotifyIcon();
    EXPECT_EQ(KelvoUtf8Path(notify->GetTip()), "Kelvo");
    std::u16string longTip(200, u'x');
    EXPECT_TRUE(icon->SetTooltip(QZString(longTip.c_str())));
    EXPECT_EQ(notify->GetTip().GetLength(), kTipCapacity - 1);
    EXPECT_EQ(notify->GetIconId(), IDI_INDEXING);
    for (int32_t state : {kTrayStateReady, 2, kTrayStateIndexing}) {
        icon->SetState(state);
        EXPECT_EQ(notify->GetIconId(), state == kTrayStateIndexing ? IDI_INDEXING : IDI_READY);
    }
    icon->RemoveTrayIcon();
}

// A tray that comes after the icon, or in place of one that went, embeds the icon as it stands,
// and that very icon stays: replaced, it would take a click the user has just made on it along.
TEST_F(TrayIcon, ATrayThatAppearsLaterGetsTheIconAsItStands) {
    FakeHost host;
    QZRefPtr<CTrayIcon> icon(new CTrayIcon(&host));
    ASSERT_TRUE(icon->CreateTrayIcon());
    QZNotifyIcon* notify = icon->GetNotifyIcon();
    icon->SetTooltip(QZString(u"Kelvo is ready\r\n3 photos"));
    icon->SetState(kTrayStateReady);
    EXPECT_FALSE(notify->IsEmbedded());
    GtkStatusIcon* made = notify->GetStatusIcon();
    for (const char* tray : {"a tray that comes later", "a tray in place of one that went"}) {
        SCOPED_TRACE(tray);
        pid_t pid = StartTray();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(KelvoPumpUntil([&] { return notify->IsEmbedded(); }));
        // What the embedding asked for, if anything, has been done.
        EXPECT_TRUE(PumpPostedMessages());
        EXPECT_EQ(notify->GetStatusIcon(), made) << "added again";
        EXPECT_TRUE(KelvoPumpUntil([&] { return IconShownInTray(notify); }));
        EXPECT_TRUE(notify->IsEmbedded());
        EXPECT_TRUE(notify->IsAdded());
        EXPECT_EQ(KelvoUtf8Path(notify->GetTip()), "Kelvo is ready\r\n3 photos");
        EXPECT_EQ(notify->GetIconId(), IDI_READY);
        gchar* shown = gtk_status_icon_get_tooltip_text(notify->GetStatusIcon());
        EXPECT_STREQ(shown, "Kelvo is ready\n3 photos");
        g_free(shown);
        StopTray(pid);
        EXPECT_TRUE(KelvoPumpUntil([&] { return !notify->IsEmbedded(); })) << "the tray's end was not seen";
    }
    icon->RemoveTrayIcon();
}

// A tray that already runs when the icon is made embeds that very icon, and it stays.
TEST_F(TrayIcon, ATrayThatRunsAlreadyKeepsTheIconItShows) {
    pid_t tray = StartTray();
    ASSERT_GT(tray, 0);
    ASSERT_TRUE(KelvoPumpUntil(TrayRuns)) << "the tray never took its selection";
    FakeHost host;
    QZRefPtr<CTrayIcon> icon(new CTrayIcon(&host));
    ASSERT_TRUE(icon->CreateTrayIcon());
    QZNotifyIcon* notify = icon->GetNotifyIcon();
    GtkStatusIcon* made = notify->GetStatusIcon();
    EXPECT_TRUE(KelvoPumpUntil([&] { return notify->IsEmbedded(); }));
    // What the embedding asked for, if anything, has been done.
    EXPECT_TRUE(PumpPostedMessages());
    EXPECT_EQ(notify->GetStatusIcon(), made) << "added again";
    EXPECT_TRUE(notify->IsEmbedded());
    icon->RemoveTrayIcon();
    StopTray(tray);
}

}  // namespace

namespace {

// Another program holding the keyboard, as during its drag or key chord: a menu cannot take the
// keyboard and pointer then. The pointer stays free, so a click still reaches the icon.
class KeyboardHeldElsewhere {
public:
    KeyboardHeldElsewhere() : m_display(XOpenDisplay(nullptr)) {
        held = m_display && XGrabKeyboard(m_display, DefaultRootWindow(m_display), False, GrabModeAsync,
                                          GrabModeAsync, CurrentTime) == GrabSuccess;
        if (m_display) XSync(m_display, False);
    }
    ~KeyboardHeldElsewhere() {
        if (m_display) XCloseDisplay(m_display);
    }
    void Release() {
        if (m_display) {
            XUngrabKeyboard(m_display, CurrentTime);
            XSync(m_display, False);
        }
    }

    bool held = false;

private:
    Display* m_display;
};

// Runs `step` in the loop, again every few milliseconds until it returns true or `*active` is
// false (what it refers to may be gone then).
void RunUntilDone(std::shared_ptr<bool> active, std::function<bool()> step) {
    RunLater(5, [active, step] {
        if (*active && !step()) RunUntilDone(active, step);
    });
}

}  // namespace

// GTK gives up at once on a menu that cannot take the keyboard and pointer, and the click would
// open nothing: the menu is asked again, opens once the other program lets go, and is said on
// stderr when it never could.
TEST_F(TrayIcon, AMenuHeldBackByAnotherProgramsGrabOpensOnceTheGrabEnds) {
    for (bool letGo : {true, false}) {
        SCOPED_TRACE(letGo ? "the other program lets go" : "the other program holds on");
        QZRefPtr<QZPopupMenu> menu(new QZPopupMenu());
        ASSERT_TRUE(menu->CreateHandle());
        QZMenuItem* exit = menu->AddTextItem(u"&Exit");
        ASSERT_NE(exit, nullptr);
        KeyboardHeldElsewhere other;
        ASSERT_TRUE(other.held);
        bool refusedWhileTracking = false;
        auto active = std::make_shared<bool>(true);
        // Tracking with the menu not shown: its first try was refused and it waits to try again.
        RunUntilDone(active, [&] {
            if (!menu->IsTracking()) return false;
            refusedWhileTracking = !gtk_widget_get_visible(menu->GetHandle());
            if (letGo) other.Release();
            return true;
        });
        if (letGo) {
            RunUntilDone(active, [&] {
                if (!menu->IsTracking() || !gtk_widget_get_mapped(menu->GetHandle())) return false;
                gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu->GetHandle()), exit->GetWidget(), TRUE);
                return true;
            });
        }
        testing::internal::CaptureStderr();
        QZMenuItem* chosen = menu->Track(0, 40, 40, nullptr);
        std::string said = testing::internal::GetCapturedStderr();
        *active = false;
        EXPECT_TRUE(refusedWhileTracking);
        EXPECT_FALSE(menu->IsTracking());
        if (letGo) {
            EXPECT_EQ(chosen, exit) << "the menu opened once the grab ended";
            EXPECT_EQ(said, "");
        } else {
            EXPECT_EQ(chosen, nullptr);
            EXPECT_NE(said.find("the menu could not open: another program holds the pointer or the keyboard"),
                      std::string::npos)
                << said;
        }
        menu->Detach();
    }
}
