/*
 * Turns the program's text and styling calls into GTK widget calls and keeps a copy of each
 * control's text, box and font for itself. Attach binds an object to a widget once and reads the
 * label's current text back into the control's '&' form. Detach runs the OnDetaching hook before
 * it drops the widget. Setters update the stored state even when nothing is bound, and they touch
 * GTK only when a widget exists. Labels, and buttons whose child is a label, share one text and
 * style path through LabelOf.
 */
#include "app/afx_wnd.h"

#include <gtk/gtk.h>

#include "platform/gtk/gtk_text.h"

namespace {

// Converts text for GTK; mnemonic is true only where the widget shows a label, and false for
// entries, frames and window titles.
std::string ToGtk(const QZString& text, bool mnemonic) {
    return ControlTextToGtk(text.GetText(), size_t(text.GetLength()), mnemonic);
}

// Finds the GtkLabel that shows a control's text: the widget itself, or a button's single child
// when that child is a label. Returns null for anything else, and those controls then get no label
// text or style.
GtkLabel* LabelOf(GtkWidget* widget) {
    if (!widget) return nullptr;
    if (GTK_IS_LABEL(widget)) return GTK_LABEL(widget);
    if (GTK_IS_BUTTON(widget)) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
        if (child && GTK_IS_LABEL(child)) return GTK_LABEL(child);
    }
    return nullptr;
}

}  // namespace

std::string WholeUtf8(const QZString& text) { return Utf16ToUtf8(text.GetText(), size_t(text.GetLength())); }

QZString WideFromGtk(const char* text) {
    std::u16string wide = ControlTextFromGtk(text);
    return QZString(wide.data(), int32_t(wide.size()));
}

CWnd::~CWnd() { Detach(); }

bool CWnd::Attach(CWnd* parent, int32_t id, GtkWidget* widget, GtkWidget* frame, ControlKind kind, const PixelRect& box) {
    // A bound object or a null widget is refused, so the first binding stays in place.
    if (m_widget || !widget) return false;
    m_parent = parent;
    m_id = id;
    m_widget = widget;
    // With no separate frame, the widget itself is what is placed, moved and shown in the layout.
    m_frame = frame ? frame : widget;
    m_kind = kind;
    // The PixelRect's width and height become right and bottom edges, so (10, 20, 30, 40) gives
    // the CRect (10, 20, 40, 60).
    m_box = CRect{box.x, box.y, box.x + box.width, box.y + box.height};
    if (GtkLabel* label = LabelOf(widget)) {
        // The template's text, with its mnemonic marks back in the control's form.
        const char* shown = gtk_label_get_label(label);
        std::string raw;
        // Example: the GTK text "Save __as _now & go" comes back as "Save _as &now && go".
        for (const char* p = shown; p && *p; ++p) {
            if (*p == '_') {
                if (p[1] == '_') {
                    raw += '_';
                    ++p;
                } else {
                    raw += '&';
                }
            } else if (*p == '&') {
                raw += "&&";
            } else {
                raw += *p;
            }
        }
        m_text = WideFromGtk(raw.c_str());
    }
    OnAttached();
    return true;
}

void CWnd::Detach() {
    if (!m_widget) return;
    // The hook runs while m_widget is still set, so it can still reach the widget. Kind, box and
    // text are left as they are.
    OnDetaching();
    m_widget = nullptr;
    m_frame = nullptr;
    m_parent = nullptr;
    m_id = 0;
}

void CWnd::SetWindowText(const QZString& text) {
    // The text is stored first, so an unbound control keeps it, and GetWindowText returns it for
    // every control except an entry.
    m_text = text;
    if (!m_widget) return;
    if (GTK_IS_ENTRY(m_widget)) {
        gtk_entry_set_text(GTK_ENTRY(m_widget), ToGtk(text, false).c_str());
    } else if (GtkLabel* label = LabelOf(m_widget)) {
        gtk_label_set_text_with_mnemonic(label, ToGtk(text, true).c_str());
        // Sets the font and colour attributes again over the new label text.
        ApplyTextStyle();
    } else if (GTK_IS_FRAME(m_widget)) {
        gtk_frame_set_label(GTK_FRAME(m_widget), ToGtk(text, false).c_str());
    } else if (GTK_IS_WINDOW(m_widget)) {
        gtk_window_set_title(GTK_WINDOW(m_widget), ToGtk(text, false).c_str());
    }
}

QZString CWnd::GetWindowText() const {
    // An entry's text can change by typing, so it is read live from the widget; other controls
    // return the stored copy.
    if (m_widget && GTK_IS_ENTRY(m_widget)) return WideFromGtk(gtk_entry_get_text(GTK_ENTRY(m_widget)));
    return m_text;
}

void CWnd::EnableWindow(bool enable) {
    if (m_widget) gtk_widget_set_sensitive(m_widget, enable);
}

bool CWnd::IsWindowEnabled() const { return m_widget && gtk_widget_get_sensitive(m_widget); }

void CWnd::ShowWindow(bool show) {
    if (!m_frame) return;
    // Clears no-show-all first, so that show_all also reaches a frame that was marked to stay
    // hidden.
    gtk_widget_set_no_show_all(m_frame, FALSE);
    if (show) gtk_widget_show_all(m_frame);
    else gtk_widget_hide(m_frame);
}

bool CWnd::IsWindowVisible() const { return m_frame && gtk_widget_get_visible(m_frame); }

void CWnd::GetClientRect(CRect* rect) const {
    if (rect) *rect = CRect{0, 0, m_box.Width(), m_box.Height()};
}

void CWnd::GetWindowRect(CRect* rect) const {
    if (rect) *rect = m_box;
}

void CWnd::MoveWindow(int32_t x, int32_t y, int32_t width, int32_t height) {
    // The box is recorded even when unbound. The position changes only inside a GtkFixed, while
    // the size request applies under any parent.
    m_box = CRect{x, y, x + width, y + height};
    if (!m_frame) return;
    GtkWidget* parent = gtk_widget_get_parent(m_frame);
    if (parent && GTK_IS_FIXED(parent)) gtk_fixed_move(GTK_FIXED(parent), m_frame, x, y);
    gtk_widget_set_size_request(m_frame, width, height);
    OnSize(width, height);
}

void CWnd::Invalidate() {
    if (m_widget) gtk_widget_queue_draw(m_widget);
}

void CWnd::RedrawWindow() {
    // GTK paints every queued area in the next frame; nothing paints sooner.
    Invalidate();
}

void CWnd::SetFont(CFont* font) {
    m_font = font;
    ApplyTextStyle();
}

void CWnd::SetLabelColor(bool set, COLORREF color) {
    m_hasTextColor = set;
    m_textColor = color;
    ApplyTextStyle();
}

void CWnd::ApplyTextStyle() {
    GtkLabel* label = LabelOf(m_widget);
    if (!label) return;
    // Builds a new attribute list on every call, so a font or colour that was removed leaves
    // nothing behind. The list is released once the label holds it.
    PangoAttrList* list = pango_attr_list_new();
    if (m_font && m_font->GetDescription()) {
        pango_attr_list_insert(list, pango_attr_font_desc_new(m_font->GetDescription()));
        if (m_font->IsUnderlined()) pango_attr_list_insert(list, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    }
    if (m_hasTextColor) {
        // Multiplying by 257 spreads 0..255 over Pango's 0..65535: 255 gives 65535 and 128 gives
        // 32896.
        pango_attr_list_insert(list, pango_attr_foreground_new(uint16_t(GetRValue(m_textColor) * 257),
                                                               uint16_t(GetGValue(m_textColor) * 257),
                                                               uint16_t(GetBValue(m_textColor) * 257)));
    }
    gtk_label_set_attributes(label, list);
    pango_attr_list_unref(list);
}
