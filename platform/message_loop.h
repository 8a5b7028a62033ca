// The main loop: one GLib main loop (the default GMainContext, so the user interface can share
// it) on the main thread delivers posted messages, window timers and any GLib source, also inside
// nested (modal) loops.
//
// Quit is sticky and thread-safe: PostQuitMessage from any thread ends every nested loop that is
// running and then the outer one; the outermost loop consumes it when it returns, so a later loop
// runs again.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/window.h"

struct _GMainContext;

// Makes the calling thread the main thread and hooks the posted-message queue into the loop.
// A second call (from the same thread) changes nothing. False when called from another thread
// once a main thread is set.
bool InitMessageLayer();
// Destroys the windows still open, drops queued messages and unhooks the queue.
void ExitMessageLayer();
bool IsMessageLayerStarted();
bool IsMainThread();
_GMainContext* GetMainLoopContext();
uint32_t GetCurrentThreadId();

// Any thread.
void PostQuitMessage(int exitCode);
bool IsQuitPosted();

// Runs the loop until a quit; returns the quit's exit code.
int RunMessageLoop();

// A nested loop that runs until End (from any thread) or a quit. End before Run makes the next
// Run return at once.
class ModalLoop {
public:
    // True when ended by End, false when a quit ended it (or the layer is not started or this is
    // not the main thread).
    bool Run();
    void End();
    bool IsRunning() const { return m_running; }

private:
    std::atomic<bool> m_ended{false};
    bool m_running = false;
};

// Runs the loop for about `ms` milliseconds (tests and start-up waits). False when a quit ended it
// early.
bool PumpMessages(uint32_t ms);

// How many loops run on the main thread right now (0 outside any loop).
int GetMessageLoopDepth();
