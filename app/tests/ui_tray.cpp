#include "app/tests/ui_tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/tests/ui_testing.h"
#include "foundation/files.h"
#include "foundation/testing/path_text.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

// GtkStatusIcon, which the tray icon is, is marked old by GTK.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// The corner the screenshot shows at least: the icon and a menu that opens below it.
constexpr int kTrayCornerWidth = 420;
constexpr int kTrayCornerHeight = 260;

QZPopupMenu* Menu(CTrayApp& app) { return app.GetTrayIcon() ? app.GetTrayIcon()->GetMenu() : nullptr; }

}  // namespace

bool TrayIconShown(QZNotifyIcon* icon) {
    if (!PointAtTrayIcon(icon)) return false;
    // The X server is asked after the move (one connection keeps the order), from the root down
    // to the deepest window under the pointer: the icon's own window must be on that path. The
    // tray's window that holds the icon does not do: GTK knows it in this process too (the icon
    // is embedded in it), and a click there before the icon's window is mapped opens nothing.
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    Window own = gtk_status_icon_get_x11_window_id(icon->GetStatusIcon());
    Window window = DefaultRootWindow(display), root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int buttons = 0;
    while (XQueryPointer(display, window, &root, &child, &rootX, &rootY, &x, &y, &buttons) && child != None) {
        if (child == own) return true;
        window = child;
    }
    return false;
}

bool ClickTrayIcon(QZNotifyIcon* icon) {
    GdkRectangle area{};
    if (!icon || !gtk_status_icon_get_geometry(icon->GetStatusIcon(), nullptr, &area, nullptr)) return false;
    ClickOnScreen(area.x + area.width / 2, area.y + area.height / 2);
    return true;
}

bool PointAtTrayIcon(QZNotifyIcon* icon) {
    GdkRectangle area{};
    if (!icon || !gtk_status_icon_get_geometry(icon->GetStatusIcon(), nullptr, &area, nullptr)) return false;
    MovePointerTo(area.x + area.width / 2, area.y + area.height / 2);
    return true;
}

bool TrayMenuShown(CTrayApp& app) {
    QZPopupMenu* menu = Menu(app);
    return menu && menu->IsTracking() && gtk_widget_get_mapped(menu->GetHandle());
}

std::vector<std::string> TrayMenuTexts(CTrayApp& app) {
    std::vector<std::string> texts;
    QZPopupMenu* menu = Menu(app);
    for (int32_t i = 0; menu && i < menu->GetItemCount(); ++i)
        texts.push_back(menu->GetItem(i)->IsSeparator() ? "-" : KelvoUtf8Path(menu->GetItem(i)->GetText()));
    return texts;
}

void ChooseTrayMenuItem(CTrayApp& app, const char16_t* text) {
    QZPopupMenu* menu = Menu(app);
    for (int32_t i = 0; menu && i < menu->GetItemCount(); ++i) {
        QZMenuItem* item = menu->GetItem(i);
        if (item->GetText() == QZString(text)) {
            gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu->GetHandle()), item->GetWidget(), TRUE);
            return;
        }
    }
    ADD_FAILURE() << "no menu item " << KelvoUtf8Path(QZString(text));
}

bool ScreenshotOfTray(CTrayApp& app, const std::string& name) {
    int width = kTrayCornerWidth, height = kTrayCornerHeight;
    if (TrayMenuShown(app)) {
        // The menu's window is mapped before it is painted: the X server has its pixels only
        // once it was drawn.
        GtkWidget* top = gtk_widget_get_toplevel(Menu(app)->GetHandle());
        if (!GTK_IS_WINDOW(top) || !WaitUntilDrawn(GTK_WINDOW(top))) {
            ADD_FAILURE() << "screenshot " << name << ": the open menu's window was not drawn";
            return false;
        }
        GdkWindow* window = gtk_widget_get_window(top);
        int x = 0, y = 0;
        gdk_window_get_origin(window, &x, &y);
        width = std::max(width, x + gdk_window_get_width(window));
        height = std::max(height, y + gdk_window_get_height(window));
    }
    std::string out = UiTestOutputDir() + "/" + name + ".png";
    std::remove(out.c_str());
    gdk_display_sync(gdk_display_get_default());
    std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+0+0";
    const gchar* argv[] = {"/usr/bin/import", "-window", "root", "-crop", crop.c_str(), out.c_str(), nullptr};
    gint status = -1;
    GError* error = nullptr;
    gchar* said = nullptr;
    bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                            nullptr, &said, &status, &error);
    // Why a screenshot failed is said with the failure: a rare one is otherwise not to be told apart.
    bool ok = ran && status == 0 && QZFileExists(KelvoWidePath(out));
    if (!ok) {
        ADD_FAILURE() << "screenshot " << name << ": import " << (ran ? "exited with status " + std::to_string(status)
                                                                       : std::string("did not start"))
                      << (error ? std::string(": ") + error->message : std::string()) << (said ? std::string(": ") + said : "")
                      << (ran && status == 0 ? " but wrote no file" : "");
    }
    if (error) g_error_free(error);
    g_free(said);
    return ok;
}

int32_t RunWithScenario(CTrayApp& app, Scenario& scenario, std::initializer_list<const char*> args) {
    std::vector<const char*> argv(args);
    argv.push_back(nullptr);
    RunLater(0, [&] { scenario.Start(); });
    int32_t code = app.Main(int(args.size()), argv.data());
    scenario.Stop();
    return code;
}
