// The library's window layer: windows owned by reference-counted objects. Every window of a
// class the layer generates runs one procedure, QZWindowProc, which hands each message to the
// owning object, lets a child object see its own notifications first (reflection) and falls back
// to the class's base procedure. The windows are the message layer's (platform/window.h): they
// carry messages and timers and need no display. Main thread only.
#pragma once

#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/windowing.h"
#include "platform/window.h"

constexpr uint32_t WS_POPUP = 0x80000000u;
constexpr uint32_t WS_VISIBLE = 0x10000000u;
constexpr int32_t CW_USEDEFAULT = int32_t(0x80000000u);

// The messages that are reflected to the window they concern.
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_CONTEXTMENU = 0x007B;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_CTLCOLORBTN = 0x0135;
constexpr UINT WM_CTLCOLORSTATIC = 0x0138;

// The head of a WM_NOTIFY's lParam.
struct NMHDR {
    HWND hwndFrom;
    uintptr_t idFrom;
    UINT code;
};

class QZWindow : public QZMTRefClass {
public:
    QZWindow() = default;
    // Destroys the window when it exists.
    ~QZWindow() override;

    virtual bool HandleMessageEx(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result,
                                 uintptr_t reserved);
    virtual void OnCreate() {}
    // Calls HandleMessageEx with the object's own window and a reserved 0.
    virtual bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual uint32_t AdjustStyle(uint32_t style) { return style; }
    virtual uint32_t AdjustExStyle(uint32_t exStyle) { return exStyle; }
    virtual uint32_t GetClassStyle() { return 0; }

    // False when a window exists, the parent is given and is not a window, or the class or the
    // window cannot be made. Position and size all 0 mean the system's defaults.
    bool Create(const char16_t* baseClass, HWND parent, int32_t x, int32_t y, int32_t width, int32_t height);
    void Destroy();
    void SetVisible(bool visible);

    HWND GetHandle() const { return m_hwnd; }
    uint32_t GetStyle() const { return m_style; }
    uint32_t GetCreatedStyle() const { return m_createdStyle; }
    bool IsVisible() const { return m_visible; }
    QZWindowClass* GetClassRecord() const { return m_class; }
    HWND GetParent() const { return m_parent; }
    // The place the window was made at (CW_USEDEFAULT for the defaults).
    void GetPlacement(int32_t* x, int32_t* y, int32_t* width, int32_t* height) const;

protected:
    uint32_t m_style = WS_VISIBLE;
    uint32_t m_exStyle = 0;
    bool m_visible = true;

private:
    friend LRESULT QZWindowProc(HWND, UINT, WPARAM, LPARAM);
    QZWindowClass* m_class = nullptr;
    HWND m_hwnd = nullptr;
    HWND m_parent = nullptr;
    uint32_t m_createdStyle = 0;
    int32_t m_x = 0, m_y = 0, m_width = 0, m_height = 0;
};

class QZPopupWindow : public QZWindow {
public:
    uint32_t AdjustStyle(uint32_t style) override { return WS_POPUP | (m_visible ? WS_VISIBLE : 0); }
    bool CreatePopup(HWND parent, int32_t x, int32_t y, int32_t width, int32_t height) {
        return Create(nullptr, parent, x, y, width, height);
    }
};

// The class record for the base class (or none) and class style, registered on first use with
// QZWindowProc; null when registration fails.
QZWindowClass* QZGetWindowClass(const char16_t* baseClass, uint32_t classStyle);
// The record of the window's class, or null for a class the layer did not make.
QZWindowClass* QZFindWindowClassOf(HWND hwnd);
LRESULT QZWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
