/*
 * Delivers messages posted from any thread through a custom GLib source on the default main
 * context, and runs that context for the outer loop and for nested modal loops. PostMessage
 * appends to a mutex-guarded queue, mirrors its size into an atomic count and wakes the context;
 * the source's prepare and check read only the count, and dispatch pops one message and hands it
 * to DispatchMessage. RunUntil is the single loop body: it tracks nesting depth and stops on the
 * shared quit flag or on a loop's own end flag.
 */
#include "platform/message_loop.h"

#include <glib.h>
#include <unistd.h>

#include <deque>
#include <mutex>

namespace {

// Posted messages wait here until the main loop delivers them one at a time, so a handler that
// runs a nested loop does not hold back the messages queued behind its own.
struct PostedQueue {
    std::mutex lock;
    std::deque<MSG> messages;
    // Read without the lock by the source callbacks to decide whether to dispatch; written only
    // while the lock is held.
    std::atomic<size_t> count{0};
};

// Never destroyed: a worker may still post while the process exits.
PostedQueue& Queue() {
    static PostedQueue* queue = new PostedQueue;
    return *queue;
}

std::atomic<uint32_t> g_mainThreadId{0};
std::atomic<bool> g_started{false};
std::mutex g_quitLock;
std::atomic<bool> g_quit{false};
int g_quitCode = 0;  // under g_quitLock
int g_depth = 0;  // main thread only
GSource* g_messageSource = nullptr;

gboolean MessagePrepare(GSource*, gint* timeout) {
    *timeout = -1;
    // A timeout of -1 lets the poll wait with no limit; each post wakes it through WakeMainLoop.
    return Queue().count.load(std::memory_order_acquire) > 0;
}

gboolean MessageCheck(GSource*) { return Queue().count.load(std::memory_order_acquire) > 0; }

gboolean MessageDispatch(GSource*, GSourceFunc, gpointer) {
    PostedQueue& q = Queue();
    MSG msg;
    {
        std::lock_guard<std::mutex> hold(q.lock);
        // A dispatch from a nested loop may already have emptied the queue since the check ran.
        if (q.messages.empty()) return G_SOURCE_CONTINUE;
        msg = q.messages.front();
        q.messages.pop_front();
        q.count.store(q.messages.size(), std::memory_order_release);
    }
    // No exception may cross back into GLib's C code.
    try {
        DispatchMessage(msg);
    } catch (...) {
    }
    return G_SOURCE_CONTINUE;
}

GSourceFuncs g_messageFuncs = {MessagePrepare, MessageCheck, MessageDispatch, nullptr, nullptr, nullptr};

void WakeMainLoop() { g_main_context_wakeup(g_main_context_default()); }

// Runs iterations until the loop's end flag or a quit; true when the end flag ended it.
bool RunUntil(const std::atomic<bool>* ended, int* exitCode) {
    GMainContext* context = g_main_context_default();
    ++g_depth;
    while (!g_quit.load(std::memory_order_acquire) &&
           !(ended && ended->load(std::memory_order_acquire))) {
        g_main_context_iteration(context, TRUE);
    }
    --g_depth;
    if (ended && ended->load(std::memory_order_acquire)) return true;
    // The outermost loop takes the quit out of the queue, as GetMessage would.
    std::lock_guard<std::mutex> hold(g_quitLock);
    if (exitCode) *exitCode = g_quitCode;
    // Nested loops leave the flag set so each enclosing loop stops too, and only depth 0 clears
    // it: a quit inside a modal loop at depth 2 ends that loop, then the outer loop at depth 1,
    // which clears the flag as it returns.
    if (g_depth == 0) g_quit.store(false, std::memory_order_release);
    return false;
}

}  // namespace

uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(gettid()); }

bool IsMainThread() {
    uint32_t main = g_mainThreadId.load(std::memory_order_acquire);
    return main != 0 && main == GetCurrentThreadId();
}

bool InitMessageLayer() {
    uint32_t self = GetCurrentThreadId();
    uint32_t expected = 0;
    // A failed exchange loads the stored id into expected; the call goes on only when that id is
    // this thread's.
    if (!g_mainThreadId.compare_exchange_strong(expected, self) && expected != self) return false;
    if (g_started.load()) return true;
    g_messageSource = g_source_new(&g_messageFuncs, sizeof(GSource));
    // Recursion lets a handler's nested loop dispatch this source while the outer dispatch is
    // still running.
    g_source_set_can_recurse(g_messageSource, TRUE);
    g_source_attach(g_messageSource, g_main_context_default());
    g_started.store(true, std::memory_order_release);
    return true;
}

void ExitMessageLayer() {
    if (!g_started.load() || !IsMainThread()) return;
    DestroyAllWindows();
    g_started.store(false, std::memory_order_release);
    g_source_destroy(g_messageSource);
    g_source_unref(g_messageSource);
    g_messageSource = nullptr;
    PostedQueue& q = Queue();
    std::lock_guard<std::mutex> hold(q.lock);
    q.messages.clear();
    q.count.store(0);
}

bool IsMessageLayerStarted() { return g_started.load(std::memory_order_acquire); }

_GMainContext* GetMainLoopContext() { return g_main_context_default(); }

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!g_started.load(std::memory_order_acquire)) return false;
    if (!hwnd) {
        // A null window carries only WM_QUIT, which becomes the sticky quit; any other message to
        // no window is dropped, yet the call still reports success.
        if (message == WM_QUIT) PostQuitMessage(static_cast<int>(wParam));
        return true;
    }
    PostedQueue& q = Queue();
    {
        std::lock_guard<std::mutex> hold(q.lock);
        q.messages.push_back(MSG{hwnd, message, wParam, lParam});
        q.count.store(q.messages.size(), std::memory_order_release);
    }
    WakeMainLoop();
    return true;
}

void PostQuitMessage(int exitCode) {
    {
        // The first quit's code stands until a loop consumes it.
        std::lock_guard<std::mutex> hold(g_quitLock);
        if (!g_quit.load(std::memory_order_relaxed)) {
            g_quitCode = exitCode;
            g_quit.store(true, std::memory_order_release);
        }
    }
    WakeMainLoop();
}

bool IsQuitPosted() { return g_quit.load(std::memory_order_acquire); }

int RunMessageLoop() {
    if (!IsMainThread() || !g_started.load()) return 0;
    int exitCode = 0;
    RunUntil(nullptr, &exitCode);
    return exitCode;
}

bool ModalLoop::Run() {
    if (!IsMainThread() || !g_started.load() || m_running) return false;
    m_running = true;
    bool ended = RunUntil(&m_ended, nullptr);
    m_running = false;
    // The flag is reset after the loop, so an End that came before Run lasts only until that Run
    // returns.
    m_ended.store(false, std::memory_order_release);
    return ended;
}

void ModalLoop::End() {
    m_ended.store(true, std::memory_order_release);
    WakeMainLoop();
}

bool PumpMessages(uint32_t ms) {
    ModalLoop loop;
    GSource* timeout = g_timeout_source_new(ms);
    g_source_set_callback(
        timeout,
        [](gpointer p) -> gboolean {
            static_cast<ModalLoop*>(p)->End();
            return G_SOURCE_REMOVE;
        },
        &loop, nullptr);
    g_source_attach(timeout, g_main_context_default());
    bool ended = loop.Run();
    // The timer is destroyed even when a quit ended the loop early, so its callback never runs
    // against the loop once this function has returned.
    g_source_destroy(timeout);
    g_source_unref(timeout);
    return ended;
}

int GetMessageLoopDepth() { return g_depth; }
