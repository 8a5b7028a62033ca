// A small window-message layer of our own that stands for the parts of the Win32 user layer the
// program uses: message-only windows with a window procedure and a user-data slot, window
// classes, registered message numbers, posted and sent messages and per-window timers. It runs
// over the GLib main loop of the main thread (platform/message_loop.h) and needs no display.
//
// Windows, classes and timers belong to the main thread (the thread that called
// InitMessageLayer): the calls below fail there when made from another thread. PostMessage,
// PostQuitMessage and RegisterWindowMessage may be called from any thread.
#pragma once

#include <cstdint>

struct HWND__;
using HWND = HWND__*;
using HINSTANCE = void*;
using UINT = uint32_t;
using ATOM = uint16_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using LONG_PTR = intptr_t;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;
// RegisterWindowMessage hands out numbers from this range.
constexpr UINT kFirstRegisteredMessage = 0xC000;
constexpr UINT kLastRegisteredMessage = 0xFFFF;

constexpr int GWLP_USERDATA = -21;

// The creation parameters a window procedure receives (as lParam) with WM_NCCREATE and WM_CREATE.
struct CREATESTRUCT {
    void* lpCreateParams;
    const char* lpszClass;
};

struct WNDCLASS {
    uint32_t style;
    WNDPROC lpfnWndProc;
    const char* lpszClassName;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Registers a class by name (case-sensitive). Returns its atom, 0 when the name is empty, the
// procedure is missing, the name is taken or no atom is left.
ATOM RegisterClass(const WNDCLASS& wc);
// False when the class is not registered or a window of it still exists.
bool UnregisterClass(const char* name);
// Fills wc (the name points at the table's copy, valid while the class stays registered).
bool GetClassInfo(const char* name, WNDCLASS* wc);

// Stands for the program's module handle; never null.
HINSTANCE GetProgramInstance();

// Creates a message-only window of a registered class. The procedure receives WM_NCCREATE (a
// zero result fails the creation) and then WM_CREATE (-1 fails it), each with a CREATESTRUCT
// holding createParams. Null on failure.
HWND CreateMessageWindow(const char* className, void* createParams);
// Kills the window's timers, sends WM_DESTROY and WM_NCDESTROY and forgets the handle. Messages
// still posted to it are dropped.
bool DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);
// Copies the window's class name (cut to capacity - 1 bytes, NUL-terminated); returns the bytes
// copied, 0 for an unknown window.
int GetClassName(HWND hwnd, char* out, int capacity);
// Destroys every window still open, newest first (the layer's shut-down).
void DestroyAllWindows();

// The user-data slot (index GWLP_USERDATA only; other indexes give 0 and change nothing).
// Returns the previous value.
LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtr(HWND hwnd, int index);

// The default handling: WM_NCCREATE succeeds, everything else gives 0.
LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Calls the window procedure at once (main thread only; 0 for an unknown window or another
// thread).
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Queues a message for the main thread from any thread; messages are delivered in posting order.
// A null window with WM_QUIT is the same as PostQuitMessage(wParam); other messages to no window
// are dropped. False only when the layer has not been started.
bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Hands one message to its window procedure (main thread; messages to a window that no longer
// exists are dropped).
LRESULT DispatchMessage(const MSG& msg);

// Starts (or restarts with a new interval) timer `id` of the window: WM_TIMER with wParam = id is
// sent to the window every `ms` milliseconds (at least kMinTimerIntervalMs) while the main loop
// runs, nested loops included. The next period is measured from each expiry, so missed periods
// are not caught up. Returns id, or 0 when the window does not exist or id is 0.
constexpr UINT kMinTimerIntervalMs = 10;
uintptr_t SetTimer(HWND hwnd, uintptr_t id, UINT ms);
bool KillTimer(HWND hwnd, uintptr_t id);

// The same name (compared without regard to ASCII case) always gives the same number, from
// kFirstRegisteredMessage on; 0 for an empty name or when the range is used up.
UINT RegisterWindowMessage(const char* name);
