#include "platform/gtk/window_stack.h"

#include <gtk/gtkx.h>

namespace {

// The window PresentWindow brought forward from minimised, until the window manager has shown it
// again: GDK learns that only later, and a dialog opened meanwhile (the link dialog, opened right
// after the preferences are brought forward) belongs over it.
GtkWindow* g_restoring = nullptr;

void ForgetRestoring();

gboolean OnRestoringState(GtkWidget*, GdkEventWindowState* event, gpointer) {
    if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) ForgetRestoring();
    return FALSE;
}

void ForgetRestoring() {
    if (!g_restoring) return;
    g_signal_handlers_disconnect_by_func(g_restoring, reinterpret_cast<gpointer>(&OnRestoringState), nullptr);
    g_object_remove_weak_pointer(G_OBJECT(g_restoring), reinterpret_cast<gpointer*>(&g_restoring));
    g_restoring = nullptr;
}

bool IsMinimised(GtkWindow* window) {
    GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window));
    return shown && (gdk_window_get_state(shown) & GDK_WINDOW_STATE_ICONIFIED);
}

// A window a dialog may stand over: shown and not minimised (a window manager may hide the
// dialogs of a minimised window with it), top-level (pop-ups are menus and tooltips), of the
// normal or dialog kind, not the tray icon's plug, and of the program's own window group.
bool IsOpenWindow(GtkWindow* window) {
    if (!gtk_widget_get_visible(GTK_WIDGET(window))) return false;
    if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) return false;
    if (GTK_IS_PLUG(window) || gtk_window_has_group(window)) return false;
    if (IsMinimised(window) && window != g_restoring) return false;
    GdkWindowTypeHint hint = gtk_window_get_type_hint(window);
    return hint == GDK_WINDOW_TYPE_HINT_NORMAL || hint == GDK_WINDOW_TYPE_HINT_DIALOG;
}

}  // namespace

GtkWindow* FindTopmostOpenWindow(GtkWindow* except) {
    // GTK lists its top-level windows in the order they were made.
    GList* all = gtk_window_list_toplevels();
    GtkWindow* top = nullptr;
    bool topModal = false;
    for (GList* l = all; l; l = l->next) {
        auto* window = static_cast<GtkWindow*>(l->data);
        if (window == except || !IsOpenWindow(window)) continue;
        bool modal = gtk_window_get_modal(window);
        if (modal || !topModal) {
            top = window;
            topModal = modal;
        }
    }
    g_list_free(all);
    return top;
}

void StackOverTopmostWindow(GtkWindow* window) {
    if (!window || gtk_window_get_transient_for(window)) return;
    GtkWindow* top = FindTopmostOpenWindow(window);
    if (!top) return;
    // A window GTK centres on its owner (a message box) had none, so GTK left its place to the
    // window manager, or to the screen's corner without one: it keeps that place.
    GtkWindowPosition placing = GTK_WIN_POS_NONE;
    g_object_get(window, "window-position", &placing, nullptr);
    if (placing == GTK_WIN_POS_CENTER_ON_PARENT) gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_set_transient_for(window, top);
}

void PresentWindow(GtkWindow* window) {
    if (!window) return;
    if (IsMinimised(window) && window != g_restoring) {
        ForgetRestoring();
        g_restoring = window;
        g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&g_restoring));
        g_signal_connect(window, "window-state-event", G_CALLBACK(OnRestoringState), nullptr);
    }
    gtk_window_present(window);
    GtkWindow* top = FindTopmostOpenWindow();
    if (top && top != window && gtk_window_get_modal(top)) gtk_window_present(top);
}
