// CWnd: what the program holds of one window or control. A control object is bound once to the
// control of a dialog's template (by its id); from then on it reaches the GTK widget through it,
// and the dialog hands it the control's own events (painting, mouse, size, reflected commands)
// before anything else sees them. Main thread only.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <string>

#include "app/afx_font.h"
#include "app/ui_types.h"
#include "foundation/strings.h"
#include "platform/gtk/dialog_window.h"

typedef struct _GtkWidget GtkWidget;

class CWnd {
public:
    CWnd() = default;
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // The class name under which the object's kind is known at run time.
    virtual const char* GetRuntimeClassName() const { return "CWnd"; }

    bool IsBound() const { return m_widget != nullptr; }
    GtkWidget* GetWidget() const { return m_widget; }
    int32_t GetDlgCtrlID() const { return m_id; }
    CWnd* GetParent() const { return m_parent; }

    virtual void SetWindowText(const QZString& text);
    virtual QZString GetWindowText() const;
    void EnableWindow(bool enable);
    bool IsWindowEnabled() const;
    void ShowWindow(bool show);
    bool IsWindowVisible() const;
    // (0, 0, width, height) of the control's box.
    void GetClientRect(CRect* rect) const;
    // The box in its dialog's client coordinates.
    void GetWindowRect(CRect* rect) const;
    void MoveWindow(int32_t x, int32_t y, int32_t width, int32_t height);
    // Asks for a repaint (both: GTK paints every queued area in its next frame).
    void Invalidate();
    void RedrawWindow();
    // The font is not owned; it must outlive the control's use of it.
    virtual void SetFont(CFont* font);
    CFont* GetFont() const { return m_font; }

    // The control's own handling of what happens to it; true when handled.
    virtual bool OnPaint(cairo_t* cr, int32_t width, int32_t height) { return false; }
    virtual bool OnMouse(const ControlMouseEvent& event) { return false; }
    virtual void OnSize(int32_t width, int32_t height) {}
    virtual bool OnReflectedCommand(int32_t code) { return false; }

    // Binding (done by the dialog): the control's widget, the widget placed in the layout and its
    // box. A second Attach of a bound object is refused.
    bool Attach(CWnd* parent, int32_t id, GtkWidget* widget, GtkWidget* frame, ControlKind kind, const PixelRect& box);
    void Detach();
    ControlKind GetKind() const { return m_kind; }

protected:
    virtual void OnAttached() {}
    virtual void OnDetaching() {}
    // Re-applies the font and text colour to a label-like control.
    virtual void ApplyTextStyle();
    GtkWidget* GetFrame() const { return m_frame; }
    // A colour for the text, or none (the theme's).
    void SetLabelColor(bool set, COLORREF color);

    CWnd* m_parent = nullptr;
    int32_t m_id = 0;
    GtkWidget* m_widget = nullptr;
    GtkWidget* m_frame = nullptr;
    ControlKind m_kind = ControlKind::Static;
    CRect m_box;
    CFont* m_font = nullptr;
    QZString m_text;
    bool m_hasTextColor = false;
    COLORREF m_textColor = 0;
};

// The widget's text in the control's form, and back.
QZString WideFromGtk(const char* text);
// A text for GTK as it stands, with none of the control conventions: standard UTF-8, every
// character whole, a surrogate pair joined into one four-byte character, as GTK requires (a list's
// cells and column headings, a chooser's title and folder). Not QZToUtf8ByUnit, which writes each
// half of a pair alone, the form of the wire and the data files.
std::string WholeUtf8(const QZString& text);
