// A screen of the user interface's integration tests: a virtual display of a size the test
// chooses (a laptop's 1280 x 800 pixels by default), bare or with a window manager (openbox),
// made GTK's default display while it lives, and what the X server and the window manager say
// of the windows on it.
#pragma once

#include <gtk/gtk.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/tests/ui_children.h"

// How long a display server, a window manager or a window may take to come up, to answer or to
// go: about a second each on a quiet machine, and a busy one may be ten times slower.
constexpr int64_t kUiWaitMs = 60000;

// A virtual display of its own, made GTK's default display while it lives (the one before is
// restored at the end). Kept until the test ends: GTK and cairo do not take well to a display
// opened again where one was closed.
class LaptopScreen {
public:
    LaptopScreen(int width = 1280, int height = 800) : m_width(width), m_height(height) {}
    ~LaptopScreen();
    LaptopScreen(const LaptopScreen&) = delete;
    LaptopScreen& operator=(const LaptopScreen&) = delete;

    // With a window manager, it runs before GTK meets the display: GTK looks for one at most every
    // 15 seconds.
    bool Start(bool windowManager);

    // The display's name, as DISPLAY gives it to another program.
    const std::string& Name() const { return m_name; }
    GdkRectangle WorkArea() const;
    // The whole screen into <output>/<name>.png.
    bool Screenshot(const std::string& name) const;
    // True once the window manager has handled every event that reached it before this call (a
    // click through XTest among them): it answers a request for the frame of a window it does
    // not manage, and takes its events in the order they come.
    bool WaitForWindowManager() const;

private:
    // A property of the root window as xprop prints it.
    std::string RootProperty(const char* name) const;

    int m_width, m_height;
    std::vector<pid_t> m_children;
    // Where the server writes its display's number.
    std::unique_ptr<LineReader> m_number;
    std::string m_name;
    GdkDisplay* m_before = nullptr;
    GdkDisplay* m_display = nullptr;
};

// Another program's window (xmessage) on the screen, shown over the windows there, for as long as
// this lives. (TopmostOnScreen does not do with a tray on the screen: the window manager keeps the
// tray above every window.)
class OtherProgramWindow {
public:
    explicit OtherProgramWindow(const LaptopScreen& screen);
    ~OtherProgramWindow();
    OtherProgramWindow(const OtherProgramWindow&) = delete;
    OtherProgramWindow& operator=(const OtherProgramWindow&) = delete;

    // The program started (a failure says why not).
    bool Started() const { return m_pid > 0; }
    // Whether its window is shown above, or below, the window (their frames, under a window
    // manager); false while it is not shown.
    bool Above(GtkWindow* window) const { return Compare(window, true); }
    bool Below(GtkWindow* window) const { return Compare(window, false); }

private:
    bool Compare(GtkWindow* window, bool above) const;
    bool CompareTrapped(GtkWindow* window, bool above) const;

    pid_t m_pid;
};

// Whether the X server shows `upper` above `lower` (their frames, under a window manager).
bool StackedAbove(GtkWindow* upper, GtkWindow* lower);
// Whether the window (its frame, under a window manager) is above every other window shown on
// its screen, whoever's.
bool TopmostOnScreen(GtkWindow* window);
// The window WM_TRANSIENT_FOR names as xprop reads it from the X server: 0 when it is not set.
unsigned long TransientForOnServer(GtkWindow* window);
// Whether the X server gives the window (or a window of GDK's inside it) the keyboard's focus.
bool HasInputFocus(GtkWindow* window);
