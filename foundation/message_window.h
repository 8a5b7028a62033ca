// A hidden message window that hands its messages to an owner, and the window timer built on
// it. Both live on the main thread, where the message loop runs.
#pragma once

#include <cstdint>

#include "foundation/clock.h"
#include "foundation/memory.h"
#include "platform/window.h"

class QZMessageHandler {
public:
    virtual LRESULT HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) = 0;

protected:
    ~QZMessageHandler() = default;
};

class QZMessageWindow {
public:
    // "_qzx_class_" and 32 hexadecimal digits.
    static constexpr size_t kClassNameSize = 11 + 32 + 1;

    QZMessageWindow() = default;
    ~QZMessageWindow();
    QZMessageWindow(const QZMessageWindow&) = delete;
    QZMessageWindow& operator=(const QZMessageWindow&) = delete;

    // Registers a class of its own (once per object, under a random name) and creates the
    // window. False when a window exists already or registration or creation fails.
    bool Create(HINSTANCE module, QZMessageHandler* owner);
    void Destroy();

    HWND GetHandle() const { return m_hwnd; }
    const char* GetClassName() const { return m_className; }

private:
    static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    QZMessageHandler* m_owner = nullptr;
    HINSTANCE m_module = nullptr;
    HWND m_hwnd = nullptr;
    char m_className[kClassNameSize] = {};
    ATOM m_atom = 0;
};

// Calls its callback on the main thread every interval while the message loop runs.
class QZIntervalTimer : public QZMessageHandler {
public:
    using Callback = void (*)(QZIntervalTimer* timer);
    // Used when no callback function is set.
    class CallbackObject {
    public:
        virtual void OnIntervalTimer(QZIntervalTimer* timer) = 0;

    protected:
        ~CallbackObject() = default;
    };

    static constexpr uint32_t kDefaultIntervalMs = 100;
    static constexpr uintptr_t kTimerId = 1;

    QZIntervalTimer() = default;
    virtual ~QZIntervalTimer();

    // True at once when running; false when the window or the system timer cannot be had.
    bool Start();
    void Stop();
    // Restarts a running timer when the interval changes.
    void SetInterval(uint32_t ms);
    uint32_t GetInterval() const { return m_intervalMs; }
    bool IsRunning() const { return m_running != 0; }

    void SetCallback(Callback fn) { m_callback = fn; }
    void SetCallbackObject(CallbackObject* object) { m_callbackObject = object; }
    uint32_t GetExpiryCount() const { return m_expiries; }
    // Time spent running, over every start/stop span.
    int64_t GetRunningMs() const { return m_runTime.GetElapsedMs(); }
    HWND GetWindow() const { return m_window.GetHandle(); }

    LRESULT HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override;

    // The runtime heap, as the tick timer is made before and outlives the arena's objects.
    static void* operator new(size_t n);
    static void operator delete(void* p) noexcept;

private:
    QZMessageWindow m_window;
    uint32_t m_running = 0;
    uint32_t m_intervalMs = kDefaultIntervalMs;
    Callback m_callback = nullptr;
    CallbackObject* m_callbackObject = nullptr;
    QZStopwatch m_runTime;
    uint32_t m_expiries = 0;
};
