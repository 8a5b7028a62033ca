// QZCLinkLabel: a static text that behaves as a hyperlink when its link is on: blue and
// underlined at rest, red while the mouse is over it, not underlined while the button is held
// over it. A click (press and release inside) calls the click callback with the target, or,
// without one, sends the parent dialog the control's BN_CLICKED command. With the link off it is
// plain text in the window-text colour and takes no mouse input.
#pragma once

#include <functional>

#include "app/afx_controls.h"

class QZCLinkLabel : public CStatic {
public:
    using ClickCallback = std::function<void(const QZString& target)>;

    static constexpr COLORREF kLinkColor = RGB(0, 0, 255);
    static constexpr COLORREF kHoverColor = RGB(255, 0, 0);

    QZCLinkLabel();
    ~QZCLinkLabel() override;
    const char* GetRuntimeClassName() const override { return "QZCLinkLabel"; }

    // A null target means empty: the control's own text is then the target.
    void SetLink(bool on, const char16_t* target, ClickCallback callback);
    void SetBackgroundColor(COLORREF color);
    void SetUnderline(bool underline);
    // A cursor name of the desktop's theme ("pointer"), shown while the mouse is over the label;
    // null for the default.
    void SetCursor(const char* cursorName) { m_cursor = cursorName; }
    void SetNotifyParent(bool notify) { m_notifyParent = notify; }

    bool IsLinkOn() const { return m_linkOn; }
    bool IsUnderlined() const { return m_logFont.lfUnderline != 0; }
    bool IsCapturing() const { return m_capturing; }
    COLORREF GetTextColor() const { return m_textColor; }
    COLORREF GetBackgroundColor() const { return m_background; }
    const QZString& GetLinkTarget() const { return m_target; }

    bool OnMouse(const ControlMouseEvent& event) override;

protected:
    void OnAttached() override;
    void OnDetaching() override;

private:
    void SetColor(COLORREF color);
    void Redraw();
    bool Inside(double x, double y) const;
    void ShowCursor(bool over);
    static int OnDrawBackground(void* widget, void* cr, void* self);

    COLORREF m_background;
    bool m_linkOn = false;
    QZString m_target;
    const char* m_cursor = nullptr;
    ClickCallback m_callback;
    bool m_capturing = false;
    LOGFONT m_logFont;
    CFont m_ownFont;
    bool m_notifyParent = true;
    unsigned long m_drawHandler = 0;
};
