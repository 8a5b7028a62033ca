/*
 * Implements window classes and message-only windows on a GLib main context. Classes live in a
 * mutex-guarded table keyed by name, each holding an atom from a range that wraps around. Windows
 * live in a map of ever-increasing handles used only from the main thread, and each window is
 * counted against its class so that a class in use cannot be unregistered. A message is delivered
 * by calling the class procedure directly, and timers are custom GSources attached to the main
 * loop context that send WM_TIMER. Destroying a window marks its record, kills its timers, sends
 * WM_DESTROY and then WM_NCDESTROY, and finally drops the record and the class count.
 */
#include "platform/window.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/message_loop.h"

namespace {

// Atoms run from 0xC000 to 0xFFFF inclusive, which gives 16384 of them.
constexpr ATOM kFirstClassAtom = 0xC000;
constexpr ATOM kLastClassAtom = 0xFFFF;
// The first handle handed out; each later handle is one higher.
constexpr uintptr_t kFirstWindowHandle = 0x10000;

struct ClassEntry {
    std::string name;
    ATOM atom;
    WNDPROC proc;
    uint32_t style;
    int windows;  // windows of this class that exist
};

// byName owns the entries, atoms holds every atom in use, and next is where the search for a free
// atom starts.
struct ClassTable {
    std::mutex lock;
    std::unordered_map<std::string, std::unique_ptr<ClassEntry>> byName;
    std::set<ATOM> atoms;
    ATOM next = kFirstClassAtom;
};

ClassTable& Classes() {
    // Allocated once and never deleted, so the table stays usable for as long as the process runs.
    static ClassTable* table = new ClassTable;
    return *table;
}

// proc and className are copied from the class at creation. destroying is set once teardown
// starts, so a destroy called again during teardown is refused.
struct WindowRecord {
    WNDPROC proc;
    std::string className;
    LONG_PTR userData = 0;
    bool destroying = false;
};

// Main thread only. Handles count up and are never reused, so a message posted to a window that
// is gone cannot reach a newer one.
std::map<uintptr_t, WindowRecord>& Windows() {
    static auto* windows = new std::map<uintptr_t, WindowRecord>;
    return *windows;
}
// Only ever incremented, so handles are never reused.
uintptr_t g_nextHandle = kFirstWindowHandle;

// base must be the first member so that a GSource* can be cast to TimerSource*; g_source_new
// allocates sizeof(TimerSource) for that reason.
struct TimerSource {
    GSource base;
    HWND hwnd;
    uintptr_t id;
    gint64 intervalUs;
};

using TimerKey = std::pair<uintptr_t, uintptr_t>;
// Keyed by (window, id), so all of a window's timers sit next to each other starting at (window,
// 0).
std::map<TimerKey, GSource*>& Timers() {
    static auto* timers = new std::map<TimerKey, GSource*>;
    return *timers;
}

uintptr_t Key(HWND hwnd) { return reinterpret_cast<uintptr_t>(hwnd); }

WindowRecord* FindWindow(HWND hwnd) {
    // Off the main thread every lookup fails, so window calls made there act as if the handle were
    // unknown.
    if (!IsMainThread()) return nullptr;
    auto it = Windows().find(Key(hwnd));
    return it == Windows().end() ? nullptr : &it->second;
}

gboolean TimerDispatch(GSource* source, GSourceFunc, gpointer) {
    auto* timer = reinterpret_cast<TimerSource*>(source);
    // Set before the handler runs, so a nested loop inside it waits a full period.
    g_source_set_ready_time(source, g_get_monotonic_time() + timer->intervalUs);
    // No exception may cross back into GLib's C code.
    try {
        SendMessage(timer->hwnd, WM_TIMER, timer->id, 0);
    } catch (...) {
    }
    // The source is left in place; only KillTimer or window destruction removes it.
    return G_SOURCE_CONTINUE;
}

// Only dispatch is supplied. With no prepare or check function, the source wakes at the ready time
// set through g_source_set_ready_time.
GSourceFuncs g_timerFuncs = {nullptr, nullptr, TimerDispatch, nullptr, nullptr, nullptr};

void KillTimersOf(HWND hwnd) {
    auto& timers = Timers();
    // Id 0 is never given to a timer, so lower_bound from (window, 0) lands on that window's first
    // timer.
    auto it = timers.lower_bound(TimerKey(Key(hwnd), 0));
    while (it != timers.end() && it->first.first == Key(hwnd)) {
        // destroy detaches the source from the context, and unref drops the reference taken by
        // g_source_new.
        g_source_destroy(it->second);
        g_source_unref(it->second);
        it = timers.erase(it);
    }
}

void ForgetWindow(HWND hwnd) {
    auto it = Windows().find(Key(hwnd));
    if (it == Windows().end()) return;
    // The name is moved out before erase, because erase ends the record's lifetime.
    std::string className = std::move(it->second.className);
    Windows().erase(it);
    ClassTable& table = Classes();
    std::lock_guard<std::mutex> hold(table.lock);
    auto c = table.byName.find(className);
    if (c != table.byName.end()) --c->second->windows;
}

}  // namespace

ATOM RegisterClass(const WNDCLASS& wc) {
    // A null or empty name, or a null procedure, is rejected with 0.
    if (!wc.lpszClassName || !*wc.lpszClassName || !wc.lpfnWndProc) return 0;
    ClassTable& table = Classes();
    std::lock_guard<std::mutex> hold(table.lock);
    if (table.byName.count(wc.lpszClassName)) return 0;
    constexpr size_t kAtomCount = size_t(kLastClassAtom) - kFirstClassAtom + 1;
    // Once all 16384 atoms are in use, registration fails with 0.
    if (table.atoms.size() >= kAtomCount) return 0;
    ATOM atom = table.next;
    while (table.atoms.count(atom)) atom = atom == kLastClassAtom ? kFirstClassAtom : ATOM(atom + 1);
    table.next = atom == kLastClassAtom ? kFirstClassAtom : ATOM(atom + 1);
    table.atoms.insert(atom);
    auto entry = std::make_unique<ClassEntry>(ClassEntry{wc.lpszClassName, atom, wc.lpfnWndProc, wc.style, 0});
    table.byName.emplace(entry->name, std::move(entry));
    return atom;
}

bool UnregisterClass(const char* name) {
    if (!name) return false;
    ClassTable& table = Classes();
    std::lock_guard<std::mutex> hold(table.lock);
    auto it = table.byName.find(name);
    // A class that still has windows stays registered.
    if (it == table.byName.end() || it->second->windows > 0) return false;
    // The freed atom can be handed out again by a later search.
    table.atoms.erase(it->second->atom);
    table.byName.erase(it);
    return true;
}

bool GetClassInfo(const char* name, WNDCLASS* wc) {
    if (!name) return false;
    ClassTable& table = Classes();
    std::lock_guard<std::mutex> hold(table.lock);
    auto it = table.byName.find(name);
    if (it == table.byName.end()) return false;
    // lpszClassName points into the table's string and stays valid only while the class is
    // registered.
    if (wc) *wc = WNDCLASS{it->second->style, it->second->proc, it->second->name.c_str()};
    return true;
}

HINSTANCE GetProgramInstance() {
    // The address of a function-local static gives the same non-null value on every call.
    static char anchor;
    return &anchor;
}

HWND CreateMessageWindow(const char* className, void* createParams) {
    if (!className || !IsMainThread() || !IsMessageLayerStarted()) return nullptr;
    WNDPROC proc;
    std::string name;
    {
        ClassTable& table = Classes();
        std::lock_guard<std::mutex> hold(table.lock);
        auto it = table.byName.find(className);
        if (it == table.byName.end()) return nullptr;
        proc = it->second->proc;
        name = it->second->name;
        // The window is counted before it exists; every failure path below goes through
        // ForgetWindow, which takes the count back.
        ++it->second->windows;
    }
    HWND hwnd = reinterpret_cast<HWND>(g_nextHandle++);
    Windows().emplace(Key(hwnd), WindowRecord{proc, name});

    // Holds the create parameter and the class name on the stack while WM_NCCREATE and WM_CREATE
    // are sent.
    CREATESTRUCT cs{createParams, name.c_str()};
    // A procedure that returns 0 refuses creation. Only WM_NCDESTROY follows, unless the procedure
    // already destroyed the window itself.
    if (SendMessage(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) == 0) {
        if (WindowRecord* w = FindWindow(hwnd); w && !w->destroying) {
            w->destroying = true;
            SendMessage(hwnd, WM_NCDESTROY, 0, 0);
            ForgetWindow(hwnd);
        }
        return nullptr;
    }
    // The procedure may have destroyed the window while handling WM_NCCREATE.
    if (!IsWindow(hwnd)) return nullptr;
    // A -1 from WM_CREATE sends the window through the full destroy sequence.
    if (SendMessage(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    return IsWindow(hwnd) ? hwnd : nullptr;
}

bool DestroyWindow(HWND hwnd) {
    WindowRecord* w = FindWindow(hwnd);
    // A handle that is unknown, or already being destroyed further up the stack, returns false.
    if (!w || w->destroying) return false;
    w->destroying = true;
    // Timers are killed first so that no tick reaches the window while its destroy handlers run.
    KillTimersOf(hwnd);
    SendMessage(hwnd, WM_DESTROY, 0, 0);
    SendMessage(hwnd, WM_NCDESTROY, 0, 0);
    KillTimersOf(hwnd);  // in case a handler set one while the window was going
    ForgetWindow(hwnd);
    return true;
}

void DestroyAllWindows() {
    if (!IsMainThread()) return;
    auto& windows = Windows();
    while (!windows.empty()) {
        // Destroys the newest window first, meaning the largest handle.
        HWND hwnd = reinterpret_cast<HWND>(std::prev(windows.end())->first);
        if (!DestroyWindow(hwnd)) {
            // Already on its way out further up the stack: drop it without more messages.
            KillTimersOf(hwnd);
            ForgetWindow(hwnd);
        }
    }
}

bool IsWindow(HWND hwnd) { return FindWindow(hwnd) != nullptr; }

int GetClassName(HWND hwnd, char* out, int capacity) {
    WindowRecord* w = FindWindow(hwnd);
    if (!w || !out || capacity < 1) return 0;
    // The name is cut to fit capacity - 1 bytes plus the terminator; for example "abcdef" with
    // capacity 4 gives "abc" and returns 3.
    size_t n = std::min(w->className.size(), size_t(capacity - 1));
    std::memcpy(out, w->className.data(), n);
    out[n] = 0;
    return int(n);
}

LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value) {
    WindowRecord* w = FindWindow(hwnd);
    // Only GWLP_USERDATA is supported; the previous value is returned.
    if (!w || index != GWLP_USERDATA) return 0;
    LONG_PTR old = w->userData;
    w->userData = value;
    return old;
}

LONG_PTR GetWindowLongPtr(HWND hwnd, int index) {
    WindowRecord* w = FindWindow(hwnd);
    return w && index == GWLP_USERDATA ? w->userData : 0;
}

// Returns 1 for WM_NCCREATE, so a procedure that passes it on lets creation go ahead.
LRESULT DefWindowProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_NCCREATE ? 1 : 0; }

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowRecord* w = FindWindow(hwnd);
    // An unknown handle, or a call off the main thread, returns 0 without calling any procedure.
    if (!w) return 0;
    WNDPROC proc = w->proc;  // the record may go while the procedure runs
    return proc(hwnd, message, wParam, lParam);
}

LRESULT DispatchMessage(const MSG& msg) { return SendMessage(msg.hwnd, msg.message, msg.wParam, msg.lParam); }

uintptr_t SetTimer(HWND hwnd, uintptr_t id, UINT ms) {
    // Id 0 is refused, because 0 is also the return value that means failure.
    if (id == 0 || !IsWindow(hwnd)) return 0;
    // An existing timer with the same id is replaced rather than added to.
    KillTimer(hwnd, id);
    // Intervals shorter than kMinTimerIntervalMs are raised to it.
    if (ms < kMinTimerIntervalMs) ms = kMinTimerIntervalMs;
    GSource* source = g_source_new(&g_timerFuncs, sizeof(TimerSource));
    auto* timer = reinterpret_cast<TimerSource*>(source);
    timer->hwnd = hwnd;
    timer->id = id;
    timer->intervalUs = gint64(ms) * 1000;
    // A handler that runs a nested loop must keep receiving its own timer.
    g_source_set_can_recurse(source, TRUE);
    g_source_set_ready_time(source, g_get_monotonic_time() + timer->intervalUs);
    g_source_attach(source, GetMainLoopContext());
    Timers()[TimerKey(Key(hwnd), id)] = source;
    return id;
}

bool KillTimer(HWND hwnd, uintptr_t id) {
    // The timer map is only touched from the main thread, so calls from other threads return
    // false.
    if (!IsMainThread()) return false;
    auto it = Timers().find(TimerKey(Key(hwnd), id));
    if (it == Timers().end()) return false;
    GSource* source = it->second;
    Timers().erase(it);
    g_source_destroy(source);
    g_source_unref(source);
    return true;
}

UINT RegisterWindowMessage(const char* name) {
    if (!name || !*name) return 0;
    static std::mutex lock;
    static auto* numbers = new std::unordered_map<std::string, UINT>;
    static UINT next = kFirstRegisteredMessage;
    std::string key(name);
    // Names are case-folded, so "Foo" and "FOO" get the same number.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::lock_guard<std::mutex> hold(lock);
    auto it = numbers->find(key);
    if (it != numbers->end()) return it->second;
    // Once the range is used up, a new name gets 0 and nothing is recorded for it.
    if (next > kLastRegisteredMessage) return 0;
    UINT number = next++;
    numbers->emplace(std::move(key), number);
    return number;
}
