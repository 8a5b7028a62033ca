/*
 * Runs a hidden window whose procedure hands each message to an owning QZMessageHandler, and
 * builds QZIntervalTimer on it. WindowProc ties the window to its object through the window's user
 * data from WM_NCCREATE until WM_NCDESTROY. The timer creates its window on the first Start, arms
 * one system timer under kTimerId, and counts and forwards each WM_TIMER it receives.
 */
#include "foundation/message_window.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A random version-4 id in hexadecimal digits; only its uniqueness matters here.
void FormatRandomClassName(char* out, size_t size) {
    uint8_t id[16] = {};
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so it is called until all 16 arrive; on an
    // error the remaining bytes stay zero.
    while (got < sizeof(id)) {
        ssize_t n = getrandom(id + got, sizeof(id) - got, 0);
        if (n <= 0) break;
        got += size_t(n);
    }
    id[7] = uint8_t((id[7] & 0x0F) | 0x40);  // the 16-bit word at byte 6 is little-endian
    id[8] = uint8_t((id[8] & 0x3F) | 0x80);
    int used = std::snprintf(out, size, "_qzx_class_");
    // Each byte adds two digits, so the name fills 11 + 32 units plus the terminator, exactly
    // kClassNameSize.
    for (uint8_t b : id) used += std::snprintf(out + used, size - size_t(used), "%02x", b);
}

}  // namespace

QZMessageWindow::~QZMessageWindow() {
    Destroy();
    if (m_atom) UnregisterClass(m_className);
    m_atom = 0;
    m_className[0] = 0;
}

bool QZMessageWindow::Create(HINSTANCE module, QZMessageHandler* owner) {
    m_module = module;
    m_owner = owner;
    if (m_hwnd) return false;
    if (!m_atom) {
        FormatRandomClassName(m_className, sizeof(m_className));
        m_atom = RegisterClass(WNDCLASS{0, &QZMessageWindow::WindowProc, m_className});
        if (!m_atom) return false;
    }
    CreateMessageWindow(m_className, this);
    // m_hwnd is set only by WindowProc at WM_NCCREATE, so it tells whether a window came into
    // being.
    return m_hwnd != nullptr;
}

void QZMessageWindow::Destroy() {
    if (m_hwnd) DestroyWindow(m_hwnd);
    m_hwnd = nullptr;
}

LRESULT QZMessageWindow::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    QZMessageWindow* self;
    if (message == WM_NCCREATE) {
        self = static_cast<QZMessageWindow*>(reinterpret_cast<CREATESTRUCT*>(lParam)->lpCreateParams);
        self->m_hwnd = hwnd;
        SetWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    } else {
        self = reinterpret_cast<QZMessageWindow*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
        // Messages that arrive before WM_NCCREATE or after WM_NCDESTROY find no object and get
        // default handling.
        if (!self) return DefWindowProc(hwnd, message, wParam, lParam);
    }
    LRESULT result = self->m_owner ? self->m_owner->HandleMessage(hwnd, message, wParam, lParam)
                                   : DefWindowProc(hwnd, message, wParam, lParam);
    // Cleared only after the owner has seen the message, so a later Destroy does not destroy a
    // window that is already gone.
    if (message == WM_NCDESTROY) {
        self->m_hwnd = nullptr;
        SetWindowLongPtr(hwnd, GWLP_USERDATA, 0);
    }
    return result;
}

QZIntervalTimer::~QZIntervalTimer() {
    // The timer is killed while its window still exists, because KillTimer needs the handle.
    Stop();
    m_window.Destroy();
}

void* QZIntervalTimer::operator new(size_t n) {
    // A zero-byte request asks for one byte, so success always yields a non-null pointer.
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void QZIntervalTimer::operator delete(void* p) noexcept { std::free(p); }

bool QZIntervalTimer::Start() {
    if (m_running) return true;
    if (!m_window.GetHandle()) {
        HINSTANCE module = GetProgramInstance();
        if (!module || !m_window.Create(module, this)) return false;
    }
    if (!SetTimer(m_window.GetHandle(), kTimerId, m_intervalMs)) return false;
    m_running = kTimerId;
    m_runTime.Start();
    return true;
}

void QZIntervalTimer::Stop() {
    if (!m_running) return;
    KillTimer(m_window.GetHandle(), m_running);
    m_running = 0;
    m_runTime.Stop();
}

void QZIntervalTimer::SetInterval(uint32_t ms) {
    if (ms == m_intervalMs) return;
    m_intervalMs = ms;
    if (m_running) {
        // Re-arming is how a running timer picks up the new interval; if Start then fails, the
        // timer stays stopped.
        Stop();
        Start();
    }
}

LRESULT QZIntervalTimer::HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_TIMER) return DefWindowProc(hwnd, message, wParam, lParam);
    // Counted before the callback so the callback sees the new count; a set function takes
    // precedence over the object.
    ++m_expiries;
    if (m_callback)
        m_callback(this);
    else if (m_callbackObject)
        m_callbackObject->OnIntervalTimer(this);
    return 0;
}
