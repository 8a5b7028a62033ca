/*
 * Ties message windows to reference-counted QZWindow objects. Create passes the object as the
 * creation parameter of a generated class run by QZWindowProc. At WM_NCCREATE the procedure stores
 * the object in the window's user data, where every later message finds it. Reflected messages
 * reach a child's object first, unhandled ones reach the base procedure, and WM_NCDESTROY detaches
 * both sides.
 */
#include "app/window_layer.h"

namespace {

// Longest class name the layer makes: "_qzw_" with three numbers and a base class name.
constexpr int kClassNameCapacity = 256;

// The object attached to a window of a generated class, or null.
QZWindow* ObjectOf(HWND hwnd) {
    // Checking the class first keeps the user data of other classes' windows from being read as an
    // object.
    if (!QZFindWindowClassOf(hwnd)) return nullptr;
    return reinterpret_cast<QZWindow*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
}

LRESULT CallBase(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    QZWindowClass* record = QZFindWindowClassOf(hwnd);
    // A missing record or base procedure falls back to DefWindowProc.
    WNDPROC base = record && record->baseProc ? record->baseProc : &DefWindowProc;
    return base(hwnd, message, wParam, lParam);
}

// The window a reflected message concerns, or null.
HWND ReflectionTarget(UINT message, WPARAM wParam, LPARAM lParam) {
    // Each message carries the child's handle in a different place: WM_NOTIFY in the NMHDR its
    // lParam points to, WM_CONTEXTMENU in wParam, the others in lParam.
    switch (message) {
        case WM_NOTIFY:
            return lParam ? reinterpret_cast<const NMHDR*>(lParam)->hwndFrom : nullptr;
        case WM_CONTEXTMENU:
            return reinterpret_cast<HWND>(wParam);
        case WM_COMMAND:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORSTATIC:
            return reinterpret_cast<HWND>(lParam);
        default:
            return nullptr;
    }
}

}  // namespace

QZWindowClass* QZGetWindowClass(const char16_t* baseClass, uint32_t classStyle) {
    // The procedure is set before registration, so the class is registered with QZWindowProc.
    QZSetWindowClassProcedure(&QZWindowProc);
    return QZRegisterWindowClass(baseClass, classStyle);
}

QZWindowClass* QZFindWindowClassOf(HWND hwnd) {
    char name[kClassNameCapacity];
    int n = GetClassName(hwnd, name, sizeof(name));
    if (n <= 0) return nullptr;
    QZString wide;
    // The class name is read as UTF-8 and looked up as a wide string; a failed conversion counts
    // as an unknown class.
    if (!wide.AssignUtf8(name, n)) return nullptr;
    QZWindowClass* record = QZFindWindowClass(wide);
    // Only classes whose windows run this layer's procedure carry its objects.
    WNDCLASS info{};
    if (!record || !GetClassInfo(name, &info) || info.lpfnWndProc != &QZWindowProc) return nullptr;
    return record;
}

QZWindow::~QZWindow() { Destroy(); }

bool QZWindow::HandleMessageEx(HWND, UINT, WPARAM, LPARAM, LRESULT*, uintptr_t) { return false; }

bool QZWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    return HandleMessageEx(m_hwnd, message, wParam, lParam, result, 0);
}

bool QZWindow::Create(const char16_t* baseClass, HWND parent, int32_t x, int32_t y, int32_t width, int32_t height) {
    if (m_hwnd || (parent && !IsWindow(parent))) return false;
    uint32_t classStyle = baseClass ? 0 : GetClassStyle();
    m_class = QZGetWindowClass(baseClass, classStyle);
    if (!m_class) return false;
    // All four zero, as in Create(nullptr, nullptr, 0, 0, 0, 0), gives CW_USEDEFAULT in each; any
    // nonzero value keeps all four as given.
    if (x == 0 && y == 0 && width == 0 && height == 0) x = y = width = height = CW_USEDEFAULT;
    m_x = x;
    m_y = y;
    m_width = width;
    m_height = height;
    m_parent = parent;
    m_createdStyle = AdjustStyle(m_style);
    m_exStyle = AdjustExStyle(m_exStyle);
    QZStringA name = QZStringA::FromWide(m_class->name);
    CreateMessageWindow(name.GetText(), this);
    // Success is read from m_hwnd, which QZWindowProc sets at WM_NCCREATE from the creation
    // parameter passed above.
    if (m_hwnd) {
        OnCreate();
        return true;
    }
    m_class = nullptr;
    m_parent = nullptr;
    return false;
}

void QZWindow::Destroy() {
    if (m_hwnd) DestroyWindow(m_hwnd);
}

void QZWindow::SetVisible(bool visible) {
    if (visible == m_visible) return;
    m_visible = visible;
    // Message windows are never shown; the style says what a shown window would be.
    if (visible) m_style |= WS_VISIBLE;
    else m_style &= ~WS_VISIBLE;
    // Before a window exists, the created style is left to Create, which computes it from m_style.
    if (m_hwnd) m_createdStyle = AdjustStyle(m_style);
}

void QZWindow::GetPlacement(int32_t* x, int32_t* y, int32_t* width, int32_t* height) const {
    if (x) *x = m_x;
    if (y) *y = m_y;
    if (width) *width = m_width;
    if (height) *height = m_height;
}

LRESULT QZWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCT*>(lParam);
        auto* object = cs ? static_cast<QZWindow*>(cs->lpCreateParams) : nullptr;
        if (object) {
            object->m_hwnd = hwnd;
            SetWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(object));
        }
    }
    QZWindow* object = reinterpret_cast<QZWindow*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
    if (!object) return CallBase(hwnd, message, wParam, lParam);
    // The object lives through its own message even when a handler drops the last reference.
    QZRefPtr<QZWindow> hold(object->RefCount() > 0 ? object : nullptr);
    LRESULT result = 0;
    bool handled = false;
    if (HWND target = ReflectionTarget(message, wParam, lParam); target && target != hwnd) {
        if (QZWindow* child = ObjectOf(target)) handled = child->HandleMessage(message, wParam, lParam, &result);
    }
    // A child that handles a reflected message stops it there: the parent's handler and the base
    // procedure are skipped.
    if (!handled && !object->HandleMessage(message, wParam, lParam, &result))
        result = CallBase(hwnd, message, wParam, lParam);
    // Detaching comes after the handlers and the base have seen WM_NCDESTROY, so the object serves
    // up to that last message, and later messages to the handle find no object.
    if (message == WM_NCDESTROY) {
        object->m_hwnd = nullptr;
        object->m_class = nullptr;
        object->m_parent = nullptr;
        SetWindowLongPtr(hwnd, GWLP_USERDATA, 0);
    }
    return result;
}
