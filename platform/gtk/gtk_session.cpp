/*
 * Keeps the process-wide GTK state in two flags. StartGtk brings up the message layer and then GTK
 * once, and the other functions check the started flag before touching the screen.
 * InstallDialogStyle adds the CSS once per process at application priority, so the dialog rules
 * override the theme's.
 */
#include "platform/gtk/gtk_session.h"

#include <gtk/gtk.h>

#include "platform/gtk/font_metrics.h"
#include "platform/message_loop.h"

// Must match the selector used in the CSS rules below; otherwise the size rules apply to nothing.
const char kDialogStyleClass[] = "kelvo-dialog";

namespace {

bool g_started = false;
bool g_styleInstalled = false;

// Theme paddings and minimum heights would make buttons and fields larger than their template
// boxes; the template is the layout, so they are taken down to what the text needs.
constexpr char kDialogCss[] =
    ".kelvo-dialog button { min-height: 0; min-width: 0; padding: 0 6px; }\n"
    ".kelvo-dialog entry { min-height: 0; padding-top: 0; padding-bottom: 0; }\n"
    ".kelvo-dialog checkbutton { min-height: 0; padding: 0; }\n"
    ".kelvo-dialog checkbutton check { margin-top: 0; margin-bottom: 0; }\n";

}  // namespace

bool StartGtk() {
    // A repeated call starts nothing and returns what IsMainThread reports for the caller.
    if (g_started) return IsMainThread();
    // The message layer comes before GTK. If either step fails, the flag stays false and a later
    // call tries again.
    if (!InitMessageLayer()) return false;
    if (!gtk_init_check(nullptr, nullptr)) return false;
    g_started = true;
    return true;
}

bool IsGtkStarted() { return g_started; }

double GetGtkScreenDpi() {
    if (!g_started) return kDefaultScreenDpi;
    GdkScreen* screen = gdk_screen_get_default();
    double dpi = screen ? gdk_screen_get_resolution(screen) : -1;
    return dpi > 0 ? dpi : kDefaultScreenDpi;
}

void InstallDialogStyle() {
    if (g_styleInstalled || !g_started) return;
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kDialogCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen keeps its own reference to the provider, so this one can be dropped.
    g_object_unref(provider);
    g_styleInstalled = true;
}
