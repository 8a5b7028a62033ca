/*
 * Runs a private X server (Xvfb), with openbox as window manager when asked, and makes it GDK's
 * default display while a test runs. LaptopScreen owns the server, the window manager and the GDK
 * display, and its destructor undoes them in the reverse order. The free functions inspect the X
 * window tree: stacking order, topmost window, input focus and WM_TRANSIENT_FOR, the last through
 * the xprop program. OtherProgramWindow starts xmessage as a foreign window to stack against.
 * Stacking is always compared between children of the root window, since a window manager
 * reparents each top-level window into a frame.
 */
#include "app/tests/ui_screen.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/tests/ui_children.h"
#include "app/tests/ui_testing.h"
#include "foundation/testing/message_pump.h"
#include "platform/spawn.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace {

void DrainPending() {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// What xprop prints of the arguments' property, empty when it could not run.
std::string Xprop(const std::vector<std::string>& arguments) {
    std::vector<const gchar*> argv{"xprop"};
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    gchar* text = nullptr;
    // Runs xprop synchronously, found through PATH, with its errors discarded; a failed run or
    // missing output gives the empty string.
    bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr,
                            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &text,
                            nullptr, nullptr, nullptr);
    std::string found = ran && text ? text : "";
    g_free(text);
    return found;
}

Display* XDisplayOf(GtkWindow* window) { return GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(GTK_WIDGET(window))); }

// The child of the root window that holds the window: its frame under a window manager, else
// the window itself.
Window RootChildOf(Display* display, Window window) {
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        // A failed query gives 0, which every caller takes as no window.
        if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
        if (children) XFree(children);
        // Climbs until the parent is the root: a client window inside an openbox frame has the
        // frame as parent and the root above that, so the frame is returned.
        if (parent == root || parent == 0) return window;
        window = parent;
    }
}

}  // namespace

LaptopScreen::~LaptopScreen() {
    if (m_display) {
        // GTK queues work for a display (a tooltip query after a window went away) that must run
        // before the display closes.
        gdk_display_manager_set_default_display(gdk_display_manager_get(), m_before);
        DrainPending();
        gdk_display_close(m_display);
        DrainPending();
    }
    // Children are ended newest first, so openbox goes before the server it is connected to.
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) {
        kill(*it, SIGTERM);
        int status = 0;
        WaitForChild(*it, &status);
    }
}

bool LaptopScreen::Start(bool windowManager) {
    int out[2];
    if (pipe(out) != 0) return false;
    // A screen of 1280 by 800 gives "1280x800x24", always at depth 24.
    std::string size = std::to_string(m_width) + "x" + std::to_string(m_height) + "x24";
    // -noreset: a server left by its last client resets, and refuses whoever connects then.
    pid_t server = SpawnChild({"Xvfb", "-displayfd", "1", "-screen", "0", size, "-nolisten", "tcp", "-noreset"}, out[1]);
    close(out[1]);
    m_number = std::make_unique<LineReader>(out[0]);
    if (server <= 0) return false;
    m_children.push_back(server);
    // This refers to the reader's stored text, which each Text() call grows, so after the wait it
    // holds the whole first line.
    const std::string& number = m_number->Text();
    if (!KelvoPumpUntil([&] { return m_number->Text().find('\n') != std::string::npos; }, kUiWaitMs)) {
        ADD_FAILURE() << "Xvfb did not tell its display's number";
        return false;
    }
    // Output "99\n" gives the name ":99".
    m_name = ":" + number.substr(0, number.find('\n'));
    if (windowManager) {
        if (access("/usr/bin/openbox", X_OK) != 0) {
            ADD_FAILURE() << "openbox is missing (scripts/setup.sh installs it)";
            return false;
        }
        const std::string display = "DISPLAY=" + m_name;
        // env sets DISPLAY for openbox alone; this process's own environment is left as it was.
        m_children.push_back(SpawnChild({"env", display, "openbox", "--sm-disable"}));
        // It runs when it has announced itself and its work area.
        const std::string whole = "0, 0, " + std::to_string(m_width) + ", " + std::to_string(m_height);
        std::string seen;
        if (!KelvoPumpUntil([&] {
                return RootProperty("_NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos &&
                       (seen = RootProperty("_NET_WORKAREA")).find(whole) != std::string::npos;
            }, kUiWaitMs)) {
            ADD_FAILURE() << "the window manager's work area: " << seen;
            return false;
        }
    }
    // The previous default display is saved so the destructor can restore it.
    m_before = gdk_display_get_default();
    m_display = gdk_display_open(m_name.c_str());
    if (!m_display) {
        ADD_FAILURE() << "GDK could not open " << m_name;
        return false;
    }
    gdk_display_manager_set_default_display(gdk_display_manager_get(), m_display);
    return true;
}

GdkRectangle LaptopScreen::WorkArea() const {
    GdkRectangle area{};
    GdkMonitor* monitor = gdk_display_get_primary_monitor(m_display);
    // Falls back to the first monitor; with none at all the rectangle stays all zero.
    if (!monitor) monitor = gdk_display_get_monitor(m_display, 0);
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    return area;
}

bool LaptopScreen::Screenshot(const std::string& name) const {
    std::string out = UiTestOutputDir() + "/" + name + ".png";
    // An old file is removed first so that a failed capture does not leave an earlier picture
    // under the same name.
    std::remove(out.c_str());
    // The sync makes the server handle every request sent so far before import captures the root
    // window.
    gdk_display_sync(m_display);
    const gchar* argv[] = {"/usr/bin/import", "-display", m_name.c_str(), "-window", "root", out.c_str(), nullptr};
    gint status = -1;
    GError* error = nullptr;
    bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                            nullptr, nullptr, nullptr, &status, &error);
    if (error) g_error_free(error);
    return ran && status == 0;
}

bool LaptopScreen::WaitForWindowManager() const {
    if (!m_display) return false;
    Display* display = GDK_DISPLAY_XDISPLAY(m_display);
    Window root = DefaultRootWindow(display);
    // An unmapped 1x1 probe window: a running window manager answers _NET_REQUEST_FRAME_EXTENTS by
    // setting _NET_FRAME_EXTENTS on it.
    Window probe = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = probe;
    request.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
    request.xclient.format = 32;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XFlush(display);
    bool answered = KelvoPumpUntil([&] {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Reads up to four longs; any property type other than None counts as the answer.
        bool set = XGetWindowProperty(display, probe, extents, 0, 4, False, AnyPropertyType, &type, &format, &count,
                                      &after, &data) == Success &&
                   type != None;
        if (data) XFree(data);
        return set;
    }, kUiWaitMs);
    // The probe is destroyed whether or not an answer came.
    XDestroyWindow(display, probe);
    XFlush(display);
    return answered;
}

std::string LaptopScreen::RootProperty(const char* name) const { return Xprop({"-display", m_name, "-root", name}); }

namespace {

// The title of the other program's window, by which it is found.
constexpr char kOtherProgramTitle[] = "Another program's window";

// Whether the window or a window inside it has that title.
bool HoldsTitled(Display* display, Window window, const char* title) {
    char* name = nullptr;
    bool found = XFetchName(display, window, &name) && name && std::strcmp(name, title) == 0;
    if (name) XFree(name);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    // Children are searched depth first, and only when the window itself has another title.
    if (!found && XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i) found = HoldsTitled(display, children[i], title);
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

OtherProgramWindow::OtherProgramWindow(const LaptopScreen& screen)
    : m_pid(SpawnChild({"env", "DISPLAY=" + screen.Name(), "xmessage", "-center", "-title", kOtherProgramTitle,
                        "Another program"})) {
    EXPECT_GT(m_pid, 0) << "xmessage did not start";
}

bool OtherProgramWindow::Compare(GtkWindow* window, bool above) const {
    // Windows of other programs may go while they are looked at.
    GdkDisplay* gdkDisplay = gtk_widget_get_display(GTK_WIDGET(window));
    // The trap swallows the X errors of windows that went during the search; the comparison may
    // then give false.
    gdk_x11_display_error_trap_push(gdkDisplay);
    bool result = CompareTrapped(window, above);
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    return result;
}

bool OtherProgramWindow::CompareTrapped(GtkWindow* window, bool above) const {
    Display* display = XDisplayOf(window);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    // XQueryTree lists the root's children from bottom to top.
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return false;
    Window frame = 0;
    // The first shown root child that holds the title is taken as the other program's frame.
    for (unsigned int i = 0; i < count && !frame; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
            HoldsTitled(display, children[i], kOtherProgramTitle))
            frame = children[i];
    }
    if (children) XFree(children);
    Window theirs = RootChildOf(display, XWindowOf(window));
    // With `above` true this asks whether the other program's frame is above the window's, else
    // whether it is below.
    return frame && theirs && (above ? IsStackedAbove(frame, theirs) : IsStackedAbove(theirs, frame));
}

OtherProgramWindow::~OtherProgramWindow() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    WaitForChild(m_pid, &status);
}

bool StackedAbove(GtkWindow* upper, GtkWindow* lower) {
    Display* display = XDisplayOf(upper);
    // Frames are compared rather than client windows, as only siblings under the root can be
    // ordered.
    Window top = RootChildOf(display, XWindowOf(upper)), bottom = RootChildOf(display, XWindowOf(lower));
    return top && bottom && IsStackedAbove(top, bottom);
}

bool TopmostOnScreen(GtkWindow* window) {
    Display* display = XDisplayOf(window);
    Window frame = RootChildOf(display, XWindowOf(window));
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!frame || !XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return false;
    // Top first; pop-ups (override-redirect) and windows not shown are passed over.
    Window top = 0;
    // Counting down walks from the top of the stack, so the first shown, managed window found is
    // the topmost one.
    for (unsigned int i = count; i-- > 0 && !top;) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
            !attributes.override_redirect)
            top = children[i];
    }
    if (children) XFree(children);
    return top == frame;
}

bool HasInputFocus(GtkWindow* window) {
    Display* display = XDisplayOf(window);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // A window manager that asks for the focus (WM_TAKE_FOCUS) has GDK give it to a window of its
    // own inside the top-level window.
    const Window own = XWindowOf(window);
    // Climbs from the focused window toward the root: a focus window that GDK made inside the
    // top-level has it as parent, which counts as focused.
    while (focus != 0 && focus != PointerRoot && focus != own) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, focus, &root, &parent, &children, &count)) return false;
        if (children) XFree(children);
        // Reaching a child of the root without meeting the window ends the climb with no focus.
        focus = parent == root ? 0 : parent;
    }
    return focus != 0 && focus == own;
}

unsigned long TransientForOnServer(GtkWindow* window) {
    // The sync makes sure the server holds the property GDK set before xprop reads it.
    gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window)));
    char id[32];
    std::snprintf(id, sizeof(id), "0x%lx", XWindowOf(window));
    std::string said = Xprop({"-display", gdk_display_get_name(gtk_widget_get_display(GTK_WIDGET(window))), "-id", id,
                              "WM_TRANSIENT_FOR"});
    // "WM_TRANSIENT_FOR(WINDOW): window id # 0x600003", or "...:  not found."
    size_t at = said.find("# 0x");
    // Skipping "# " leaves "0x600003", which strtoul reads in base 16 as 0x600003; a missing
    // property gives 0.
    return at == std::string::npos ? 0 : std::strtoul(said.c_str() + at + 2, nullptr, 16);
}
