/*
 * Implements the integration tests' helpers over GTK and Xlib: callbacks scheduled on the main
 * loop, pumping until a window is painted, screenshots through the import program, stacking read
 * from the X server, and synthetic input. Input goes either through XTest, so the server routes it
 * as it would a user's, or is handed straight to a GTK widget. Most helpers use the default GDK
 * display, so they act on whichever display is default when they are called. It also registers a
 * dialog template of test controls, and TestDialog, which runs a hook once drawn and then closes
 * itself.
 */
#include "app/tests/ui_testing.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <sys/stat.h>

#include <cstdio>
#include <iterator>

#include "app/afx_dialog.h"
#include "app/resources.h"
#include "foundation/testing/message_pump.h"
#include "platform/gtk/gtk_session.h"

#ifndef KELVO_UI_TEST_OUTPUT
// A relative path, so it resolves against the test's working directory.
#define KELVO_UI_TEST_OUTPUT "test-output/ui"
#endif

// Short-circuits: the resources are registered only when GTK started.
bool StartUiForTests() { return StartGtk() && RegisterAppResources(); }

void RunLater(uint32_t ms, std::function<void()> fn) {
    // The callable moves to the heap so it outlives this call; GLib holds it from here, and the
    // destroy notify deletes it when the source goes.
    auto* held = new std::function<void()>(std::move(fn));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            // Runs once: removing the source also calls the destroy notify, which frees the
            // callable.
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool WaitUntilDrawn(GtkWindow* window) {
    bool drawn = false;
    // Connected after the default handler, so the flag is set only once the window's own drawing
    // ran; returning FALSE lets later handlers run. The flag lives on this frame, so the handler
    // is disconnected before returning.
    gulong handler = g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return FALSE;
    }), &drawn);
    // Forces a new draw even when the window was painted before this call, so a frame after the
    // call is what is waited for.
    gtk_widget_queue_draw(GTK_WIDGET(window));
    // Both conditions are needed: a draw can come before the window is mapped.
    bool ok = KelvoPumpUntil([&] { return drawn && gtk_widget_get_mapped(GTK_WIDGET(window)); });
    g_signal_handler_disconnect(window, handler);
    // The X server's copy catches up with the frame just painted.
    gdk_display_sync(gdk_display_get_default());
    return ok;
}

PixelRect BoxIn(GtkWidget* widget, GtkWidget* content) {
    int x = 0, y = 0;
    // When the two widgets share no toplevel the call fails and the origin stays (0, 0); the size
    // always comes from the allocation.
    gtk_widget_translate_coordinates(widget, content, 0, 0, &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    return PixelRect{x, y, a.width, a.height};
}

GtkMessageDialog* ShownMessageBox() {
    GList* all = gtk_window_list_toplevels();
    GtkMessageDialog* shown = nullptr;
    // With more than one mapped message dialog, the last one in the list is returned.
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            shown = GTK_MESSAGE_DIALOG(l->data);
    // Frees only the list: its entries carry no references of their own.
    g_list_free(all);
    return shown;
}

std::string UiTestOutputDir() {
    std::string dir = KELVO_UI_TEST_OUTPUT;
    std::string partial;
    // Runs one past the end so the full path is made last: "test-output/ui" makes "test-output",
    // then "test-output/ui". A failing mkdir, such as for a folder that exists, is ignored.
    for (size_t i = 0; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            if (!partial.empty()) mkdir(partial.c_str(), 0755);
        }
        if (i < dir.size()) partial += dir[i];
    }
    return dir;
}

bool TakeScreenshot(GtkWindow* window, const std::string& name, std::string* path) {
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdkWindow || !GDK_IS_X11_WINDOW(gdkWindow)) return false;
    char xid[32];
    std::snprintf(xid, sizeof(xid), "0x%lx", gdk_x11_window_get_xid(gdkWindow));
    std::string out = UiTestOutputDir() + "/" + name + ".png";
    // The old file goes first, so a picture from an earlier run cannot remain at that path.
    std::remove(out.c_str());
    const gchar* argv[] = {"/usr/bin/import", "-window", xid, out.c_str(), nullptr};
    gint status = -1;
    GError* error = nullptr;
    bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                            nullptr, nullptr, &status, &error);
    if (error) g_error_free(error);
    // status is the child's wait status, 0 only when import exited with 0.
    if (!ran || status != 0) return false;
    // path is optional and is written only on success.
    if (path) *path = out;
    return true;
}

unsigned long XWindowOf(GtkWindow* window) {
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
    // 0 both for an unrealized window and for one that is not an X11 window.
    return gdkWindow && GDK_IS_X11_WINDOW(gdkWindow) ? gdk_x11_window_get_xid(gdkWindow) : 0;
}

bool IsStackedAbove(unsigned long over, unsigned long under) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    // Only the root's direct children are searched, so a window inside a frame is not found.
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return false;
    // Bottom first.
    long overAt = -1, underAt = -1;
    for (unsigned int i = 0; i < count; ++i) {
        if (children[i] == over) overAt = long(i);
        if (children[i] == under) underAt = long(i);
    }
    if (children) XFree(children);
    // With children {A, B, C}, C is above A but A is not above C; a window not found gives false.
    return overAt >= 0 && underAt >= 0 && overAt > underAt;
}

void PressKey(GtkWindow* window, guint keyval) {
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
    // A press and release through GDK's test helper, with no modifiers; -1, -1 leaves the position
    // to GDK.
    gdk_test_simulate_key(gdkWindow, -1, -1, keyval, GdkModifierType(0), GDK_KEY_PRESS);
    gdk_test_simulate_key(gdkWindow, -1, -1, keyval, GdkModifierType(0), GDK_KEY_RELEASE);
}

void TypeKey(guint keyval) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    // GDK's key values are X's key symbols.
    KeyCode code = XKeysymToKeycode(display, KeySym(keyval));
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    // Flushes so the server gets both events now; nothing here waits for their delivery.
    XFlush(display);
}

void CloseByWindowManager(GtkWindow* window) {
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdkWindow) return;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdkWindow));
    // Zero-initialised, so the unused fields of the client message are 0.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = GDK_WINDOW_XID(gdkWindow);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // WM_PROTOCOLS carrying WM_DELETE_WINDOW in data.l[0] is the ICCCM close request that a window
    // manager sends.
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // An empty event mask sends the event to the client that created the window.
    XSendEvent(display, GDK_WINDOW_XID(gdkWindow), False, NoEventMask, &event);
    XFlush(display);
}

void MovePointerTo(int x, int y) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XFlush(display);
}

void ClickOnScreen(int x, int y) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    // The move comes first, so the press lands at (x, y).
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
}

void MouseButton(GtkWidget* widget, double x, double y, bool press) {
    // Through XTest, as a real pointer: the server moves the pointer there and GTK sees a press
    // with its implicit grab, so a release elsewhere still reaches the pressed widget.
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int wx = 0, wy = 0;
    // Widget coordinates become the toplevel's, then the toplevel's origin makes them the
    // screen's: (10, 4) in a widget at (20, 30) of a window at (100, 200) becomes (130, 234).
    // Fractions are truncated.
    gtk_widget_translate_coordinates(widget, top, int(x), int(y), &wx, &wy);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XTestFakeMotionEvent(display, -1, ox + wx, oy + wy, CurrentTime);
    // One button state only: a press leaves button 1 down until a later call releases it.
    XTestFakeButtonEvent(display, 1, press ? True : False, CurrentTime);
    XFlush(display);
}

void ClickWidget(GtkWidget* widget) {
    GtkAllocation size{};
    gtk_widget_get_allocation(widget, &size);
    // Half the allocation: a 50 x 14 button is pressed and released at (25, 7).
    MouseButton(widget, size.width / 2.0, size.height / 2.0, true);
    MouseButton(widget, size.width / 2.0, size.height / 2.0, false);
}

void MouseMove(GtkWidget* widget, double x, double y, bool leftHeld) {
    // Straight to the widget: a synthetic motion would not be routed to a child's input window.
    GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
    // The event holds a reference to its window, which gdk_event_free drops, so one is added here.
    event->motion.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->motion.send_event = TRUE;
    event->motion.x = x;
    event->motion.y = y;
    // Button 1 in the state makes the move a drag.
    event->motion.state = leftHeld ? GDK_BUTTON1_MASK : 0;
    event->motion.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    // Delivered at once to this widget only, outside the display's event routing.
    gtk_widget_event(widget, event);
    gdk_event_free(event);
}

namespace {

const ControlTemplate kControlsTestControls[] = {
    {ControlKind::Static, kTestLink, u"kelvo.example/about", 7, 7, 120, 10, kControlNoWrap},
    {ControlKind::Static, kTestPlainLink, u"Tell the dialog", 7, 22, 120, 10, kControlNoWrap},
    {ControlKind::Picture, kTestPicture, nullptr, 140, 7, 60, 40, 0},
    {ControlKind::Picture, kTestRoller, nullptr, 7, 40, 40, 40, 0},
    {ControlKind::Picture, kTestEmptyRoller, nullptr, 60, 40, 0, 40, 0},
    {ControlKind::DefaultButton, kIdCancel, u"Close", 150, 72, 50, 14, 0},
};

// The control count is taken from the array, so it follows additions to the list.
const DialogTemplate kControlsTest = {kControlsTestTemplate, u"Controls", 207, 93, "Sans", 9,
                                      kControlsTestControls, int32_t(std::size(kControlsTestControls))};

}  // namespace

void RegisterControlsTestTemplate() { RegisterDialogTemplate(&kControlsTest); }

bool TestDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    if (onInit) onInit(*this);
    // A zero delay makes this run from inside the modal loop, after OnInitDialog returned; it
    // captures this, so the dialog must still exist then.
    RunLater(0, [this] {
        if (WaitUntilDrawn(GetGtkWindow()) && m_whenShown) m_whenShown(*this);
        // Ends with IDOK only while the dialog is still visible, so a hook that already ended it
        // keeps its result; a failed draw wait skips the hook but still closes.
        if (gtk_widget_get_visible(GTK_WIDGET(GetGtkWindow()))) EndDialog(IDOK);
    });
    return true;
}
