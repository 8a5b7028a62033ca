/*
 * Implements QZCLinkLabel on GTK with its own font, rebuilt from a stored LOGFONT whenever the
 * underline changes, and a draw handler that fills the background before the text is painted.
 * Colour and underline setters return early when nothing changes and otherwise re-apply the text
 * style and redraw. OnMouse tracks hover in m_capturing and the theme cursor, and on a release
 * inside the label calls the click callback or sends BN_CLICKED to the parent. OnAttached connects
 * the draw handler and OnDetaching disconnects it and restores the cursor.
 */
#include "app/link_label.h"

#include <gtk/gtk.h>

#include "app/afx_dialog.h"
#include "app/ui_library.h"

// The LOGFONT is copied from the dialog font when there is one; m_font points at the label's own
// font only when that font could be created.
QZCLinkLabel::QZCLinkLabel() : m_background(GetSysColor(COLOR_BTNFACE)) {
    m_textColor = GetSysColor(COLOR_WINDOWTEXT);
    m_hasTextColor = true;
    if (CFont* dialogFont = QZGetDialogFont()) dialogFont->GetLogFont(&m_logFont);
    if (m_ownFont.CreateFontIndirect(m_logFont)) m_font = &m_ownFont;
}

QZCLinkLabel::~QZCLinkLabel() { Detach(); }

void QZCLinkLabel::OnAttached() {
    // The label is painted with its own font and colour whatever font the owner sets.
    m_font = m_ownFont.IsCreated() ? &m_ownFont : nullptr;
    // The handler id is kept so OnDetaching can disconnect it.
    m_drawHandler = g_signal_connect(m_frame, "draw", G_CALLBACK(OnDrawBackground), this);
    ApplyTextStyle();
}

void QZCLinkLabel::OnDetaching() {
    if (m_drawHandler && m_frame) g_signal_handler_disconnect(m_frame, m_drawHandler);
    m_drawHandler = 0;
    // Restores the default cursor if the mouse was over the label when it is detached.
    if (m_capturing) ShowCursor(false);
    m_capturing = false;
}

int QZCLinkLabel::OnDrawBackground(void* widget, void* cr, void* self) {
    auto* label = static_cast<QZCLinkLabel*>(self);
    GtkWidget* w = static_cast<GtkWidget*>(widget);
    auto* c = static_cast<cairo_t*>(cr);
    // COLORREF channels run 0 to 255 and cairo wants 0 to 1, so 255 becomes 1.0.
    cairo_set_source_rgb(c, GetRValue(label->m_background) / 255.0, GetGValue(label->m_background) / 255.0,
                         GetBValue(label->m_background) / 255.0);
    cairo_rectangle(c, 0, 0, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
    cairo_fill(c);
    return FALSE;  // the label paints its text over it
}

void QZCLinkLabel::Redraw() {
    ApplyTextStyle();
    RedrawWindow();
}

void QZCLinkLabel::SetColor(COLORREF color) {
    // Returns early on the same colour, so repeated Move events over the label do not restyle and
    // redraw it each time.
    if (m_textColor == color) return;
    m_textColor = color;
    Redraw();
}

void QZCLinkLabel::SetUnderline(bool underline) {
    if (IsUnderlined() == underline) return;
    m_logFont.lfUnderline = underline ? 1 : 0;
    // When the font cannot be rebuilt, m_font becomes null.
    m_ownFont.CreateFontIndirect(m_logFont);
    m_font = m_ownFont.IsCreated() ? &m_ownFont : nullptr;
    Redraw();
}

void QZCLinkLabel::SetLink(bool on, const char16_t* target, ClickCallback callback) {
    m_linkOn = on;
    // A null target is stored empty, so a click then uses the window text as its target.
    m_target = target ? QZString(target) : QZString();
    m_callback = std::move(callback);
    // Turning the link off also brings back the window-text colour and removes the underline.
    SetColor(on ? kLinkColor : GetSysColor(COLOR_WINDOWTEXT));
    SetUnderline(on);
}

void QZCLinkLabel::SetBackgroundColor(COLORREF color) {
    m_background = color;
    Invalidate();
}

bool QZCLinkLabel::Inside(double x, double y) const {
    CRect client;
    GetClientRect(&client);
    // Coordinates are relative to the label and the right and bottom edges are outside, so a width
    // of 100 takes x from 0 up to but not including 100.
    return x >= 0 && y >= 0 && x < client.Width() && y < client.Height();
}

void QZCLinkLabel::ShowCursor(bool over) {
    if (!m_cursor || !m_frame) return;
    GdkWindow* window = gtk_widget_get_window(m_frame);
    if (!window) return;
    // A null cursor resets the window to its default; the reference created here is dropped once
    // the cursor is set.
    GdkCursor* cursor = over ? gdk_cursor_new_from_name(gdk_window_get_display(window), m_cursor) : nullptr;
    gdk_window_set_cursor(window, cursor);
    if (cursor) g_object_unref(cursor);
}

bool QZCLinkLabel::OnMouse(const ControlMouseEvent& event) {
    // With the link off the label takes no part in the mouse at all.
    if (!m_linkOn) return true;
    switch (event.kind) {
        case ControlMouseEvent::Press:
            // A left press removes the underline, the label's pressed look.
            if (event.button == 1 && IsUnderlined()) SetUnderline(false);
            return false;
        case ControlMouseEvent::Move:
        case ControlMouseEvent::Leave: {
            // Leave always counts as outside.
            bool inside = event.kind == ControlMouseEvent::Move && Inside(event.x, event.y);
            // With the left button held, only the underline changes: it is off while the pointer
            // is over the label and back on once it leaves.
            if (!event.leftHeld) {
                if (inside) {
                    if (!m_capturing) {
                        m_capturing = true;
                        ShowCursor(true);
                    }
                    SetColor(kHoverColor);
                } else {
                    if (m_capturing) {
                        m_capturing = false;
                        ShowCursor(false);
                    }
                    SetColor(kLinkColor);
                }
            } else {
                SetUnderline(!inside);
            }
            return false;
        }
        case ControlMouseEvent::Release: {
            if (event.button != 1) return false;
            // A release ends the pressed look and the hover, so the colour goes back to the link
            // colour even when the pointer is still inside.
            SetUnderline(true);
            if (m_capturing) {
                m_capturing = false;
                ShowCursor(false);
                SetColor(kLinkColor);
            }
            if (Inside(event.x, event.y)) {
                QZString target = m_target.IsEmpty() ? GetWindowText() : m_target;
                if (m_callback) {
                    // A copy: the callback may change the link.
                    ClickCallback callback = m_callback;
                    callback(target);
                } else if (m_notifyParent) {
                    // BN_CLICKED is sent only when the parent is a CDialog.
                    if (auto* dialog = dynamic_cast<CDialog*>(m_parent)) dialog->SendCommand(m_id, BN_CLICKED);
                }
            }
            return false;
        }
    }
    return false;
}
