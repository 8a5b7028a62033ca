/*
 * Hosts property pages in a GTK notebook above a row of OK, Cancel and optional Apply buttons.
 * Build makes the window, one holder box per page sized from the page's template, and the buttons,
 * then activates the start page; a page's content is made the first time it becomes active. Tab
 * clicks, the buttons, Escape, Enter and the close button all lead into SetActivePage or Press.
 * Pages report edits through SetModified, and PageChanged enables Apply while any page is
 * modified. DoModal shares ModalRun with CDialog, so ending and teardown follow the same order.
 */
#include "app/afx_sheet.h"

#include <gtk/gtk.h>

#include "platform/gtk/font_metrics.h"
#include "platform/gtk/gtk_session.h"
#include "platform/gtk/gtk_text.h"
#include "platform/gtk/window_stack.h"

namespace {

// The button row, in dialog units of the sheet's font.
constexpr int32_t kButtonWidth = 50;
constexpr int32_t kButtonHeight = 14;
constexpr int32_t kButtonGap = 4;
constexpr int32_t kMargin = 7;
constexpr char kSheetFont[] = "Sans 9";
// Index 2 is Apply; these arrays line up with m_buttons, and a sheet without Apply uses only the
// first two.
constexpr int32_t kButtonIds[3] = {kIdOk, kIdCancel, ID_APPLY_NOW};
constexpr const char* kButtonTexts[3] = {"OK", "Cancel", "_Apply"};

// Window titles are converted without mnemonics, unlike tab labels.
std::string TitleText(const QZString& text) { return ControlTextToGtk(text.GetText(), size_t(text.GetLength()), false); }

}  // namespace

QZString CPropertyPage::GetPageTitle() const {
    // An explicit title wins, then the template caption, else an empty string.
    if (!m_title.IsEmpty()) return m_title;
    const DialogTemplate* t = FindDialogTemplate(GetTemplateId());
    return t && t->caption ? QZString(t->caption) : QZString();
}

void CPropertyPage::SetModified(bool modified) {
    m_modified = modified;
    // Every change recomputes the Apply state across all pages.
    if (m_sheet) m_sheet->PageChanged();
}

CPropertySheet::CPropertySheet(const QZString& caption, CWnd* parent, int32_t selectPage)
    : m_parentWnd(parent), m_startPage(selectPage) {
    m_text = caption;
}

CPropertySheet::~CPropertySheet() { Teardown(); }

void CPropertySheet::AddPage(CPropertyPage* page) {
    if (!page) return;
    // The page only records its sheet, which SetModified needs.
    page->m_sheet = this;
    m_pages.push_back(page);
}

CPropertyPage* CPropertySheet::GetPage(int32_t index) const {
    return index >= 0 && index < GetPageCount() ? m_pages[size_t(index)] : nullptr;
}

CPropertyPage* CPropertySheet::GetActivePage() const { return GetPage(m_active); }

bool CPropertySheet::Build(CWnd* parent) {
    // A sheet that is built already or has no pages is not built.
    if (m_window || m_pages.empty() || !StartGtk()) return false;
    if (parent) m_parentWnd = parent;
    InstallDialogStyle();
    DialogBaseUnits units;
    // Margins and buttons are laid out in dialog units of the fixed sheet font.
    if (!MeasureDialogBaseUnits(kSheetFont, GetGtkScreenDpi(), &units)) return false;
    auto px = [&](int32_t dx) { return DialogUnitsToPixelsX(dx, units); };
    auto py = [&](int32_t dy) { return DialogUnitsToPixelsY(dy, units); };

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(m_window);
    gtk_style_context_add_class(gtk_widget_get_style_context(m_window), kDialogStyleClass);
    gtk_window_set_title(window, TitleText(m_text).c_str());
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    if (GtkWindow* owner = TopWindowOf(m_parentWnd)) gtk_window_set_transient_for(window, owner);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(m_window), column);
    m_notebook = gtk_notebook_new();
    gtk_widget_set_margin_start(m_notebook, px(kMargin));
    gtk_widget_set_margin_end(m_notebook, px(kMargin));
    gtk_widget_set_margin_top(m_notebook, py(kMargin));
    gtk_box_pack_start(GTK_BOX(column), m_notebook, TRUE, TRUE, 0);
    for (CPropertyPage* page : m_pages) {
        GtkWidget* holder = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        if (const DialogTemplate* t = FindDialogTemplate(page->GetTemplateId())) {
            DialogBaseUnits pageUnits;
            char font[128];
            FormatFontDescription(t->fontFace, t->pointSize, font, sizeof(font));
            // A page whose template font cannot be measured gets an unsized holder.
            if (MeasureDialogBaseUnits(font, GetGtkScreenDpi(), &pageUnits))
                gtk_widget_set_size_request(holder, DialogUnitsToPixelsX(t->cx, pageUnits), DialogUnitsToPixelsY(t->cy, pageUnits));
        }
        QZString title = page->GetPageTitle();
        GtkWidget* tab = gtk_label_new_with_mnemonic(
            ControlTextToGtk(title.GetText(), size_t(title.GetLength()), true).c_str());
        gtk_notebook_append_page(GTK_NOTEBOOK(m_notebook), holder, tab);
        m_tabs.push_back(holder);
    }

    bool apply = !(m_psh.dwFlags & PSH_NOAPPLYNOW);
    int32_t count = apply ? 3 : 2;
    GtkWidget* bar = gtk_fixed_new();
    gtk_widget_set_halign(bar, GTK_ALIGN_END);
    // Example with Apply: 3 * (50 + 4) - 4 + 2 * 7 = 160 dialog units wide, 14 + 14 = 28 high.
    gtk_widget_set_size_request(bar, px(count * (kButtonWidth + kButtonGap) - kButtonGap + 2 * kMargin),
                                py(kButtonHeight + 2 * kMargin));
    gtk_box_pack_start(GTK_BOX(column), bar, FALSE, FALSE, 0);
    for (int32_t i = 0; i < count; ++i) {
        GtkWidget* button = gtk_button_new_with_mnemonic(kButtonTexts[i]);
        // OnButton reads this id back to choose the action.
        g_object_set_data(G_OBJECT(button), "kelvo-control-id", GINT_TO_POINTER(kButtonIds[i]));
        int32_t x = px(kMargin + i * (kButtonWidth + kButtonGap));
        // Width and height are differences of converted edges, so each edge is rounded the same
        // way wherever it appears.
        PixelRect box{x, py(kMargin), px(kMargin + i * (kButtonWidth + kButtonGap) + kButtonWidth) - x,
                      py(kMargin + kButtonHeight) - py(kMargin)};
        gtk_widget_set_size_request(button, box.width, box.height);
        gtk_fixed_put(GTK_FIXED(bar), button, box.x, box.y);
        g_signal_connect(button, "clicked", G_CALLBACK(OnButton), this);
        m_buttons[i].Attach(this, kButtonIds[i], button, button, ControlKind::Button, box);
    }
    // Apply starts disabled until a page is modified.
    if (apply) m_buttons[2].EnableWindow(false);
    gtk_widget_set_can_default(m_buttons[0].GetWidget(), TRUE);
    gtk_window_set_default(window, m_buttons[0].GetWidget());

    g_signal_connect(m_window, "key-press-event", G_CALLBACK(OnKey), this);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(OnDelete), this);
    g_signal_connect(m_notebook, "switch-page", G_CALLBACK(OnSwitchPage), this);
    gtk_widget_show_all(column);
    m_widget = column;
    // With -1, the first SetActivePage sees a change for any index and has no old page to ask.
    m_active = -1;
    int32_t first = m_startPage >= 0 && m_startPage < GetPageCount() ? m_startPage : 0;
    // A start page that cannot be made or refuses activation takes the whole sheet down.
    if (!SetActivePage(first)) {
        Teardown();
        return false;
    }
    OnInitDialog();
    return true;
}

bool CPropertySheet::SetActivePage(int32_t index) {
    CPropertyPage* page = GetPage(index);
    if (!page || !m_window) return false;
    // Choosing the page already shown succeeds without telling any page.
    if (index == m_active) return true;
    // The page being left can refuse, and then stays active.
    if (CPropertyPage* old = GetActivePage(); old && !old->OnKillActive()) return false;
    if (!page->IsWindow()) {
        // First activation builds the page content, packs it into its holder and runs its
        // OnInitDialog.
        if (!page->CreateContent()) return false;
        gtk_box_pack_start(GTK_BOX(m_tabs[size_t(index)]), page->GetDialogWindow().Content(), TRUE, TRUE, 0);
        page->OnInitDialog();
    }
    if (!page->OnSetActive()) return false;
    m_active = index;
    // m_switching keeps the notebook's switch-page signal from re-entering SetActivePage.
    m_switching = true;
    gtk_notebook_set_current_page(GTK_NOTEBOOK(m_notebook), index);
    m_switching = false;
    return true;
}

bool CPropertySheet::SetActivePage(CPropertyPage* page) {
    for (int32_t i = 0; i < GetPageCount(); ++i) {
        if (m_pages[size_t(i)] == page) return SetActivePage(i);
    }
    return false;
}

void CPropertySheet::OnSwitchPage(GtkWidget*, GtkWidget*, guint index, gpointer self) {
    auto* sheet = static_cast<CPropertySheet*>(self);
    // Signals raised by SetActivePage itself, or for the page already active, are ignored.
    if (sheet->m_switching || int32_t(index) == sheet->m_active) return;
    // A tab chosen by the user: the page is made and told, as when the program switches.
    sheet->m_switching = true;
    int32_t wanted = int32_t(index);
    bool ok = sheet->SetActivePage(wanted);
    sheet->m_switching = false;
    if (!ok && sheet->m_active >= 0) {
        // Refused: back to the page that stays.
        g_idle_add(
            [](gpointer p) -> gboolean {
                auto* s = static_cast<CPropertySheet*>(p);
                if (s->m_notebook) gtk_notebook_set_current_page(GTK_NOTEBOOK(s->m_notebook), s->m_active);
                return G_SOURCE_REMOVE;
            },
            sheet);
    }
}

intptr_t CPropertySheet::DoModal() {
    m_run.Begin();
    if (!Build(nullptr)) {
        m_run.Run([] {});
        return -1;
    }
    StackOverTopmostWindow(GTK_WINDOW(m_window));
    gtk_window_set_modal(GTK_WINDOW(m_window), TRUE);
    intptr_t result = m_run.Run([this] { gtk_widget_show(m_window); });
    // Torn down only after the loop unwinds, as CDialog does.
    Teardown();
    return result;
}

bool CPropertySheet::Create(CWnd* parent) {
    if (!Build(parent)) return false;
    gtk_widget_show(m_window);
    return true;
}

void CPropertySheet::EndDialog(intptr_t result) {
    if (m_window) gtk_widget_hide(m_window);
    m_run.End(result);
}

void CPropertySheet::DestroyWindow() {
    if (m_run.IsActive()) {
        EndDialog(IDCANCEL);
        return;
    }
    Teardown();
}

void CPropertySheet::Teardown() {
    if (!m_window) return;
    // OnDestroy runs while the pages and buttons still exist.
    OnDestroy();
    for (CPropertyPage* page : m_pages) {
        if (page->IsWindow()) page->DestroyContent();
    }
    for (CButton& b : m_buttons) b.Detach();
    m_tabs.clear();
    GtkWidget* window = m_window;
    // Members are cleared before the destroy, so Build, Press and the idle restore find no window
    // or notebook.
    m_window = nullptr;
    m_notebook = nullptr;
    m_widget = nullptr;
    m_active = -1;
    gtk_widget_destroy(window);
}

CWnd* CPropertySheet::GetDlgItem(int32_t id) {
    for (CButton& b : m_buttons) {
        // Only the sheet's own buttons are found; page controls are reached through the pages.
        if (b.IsBound() && b.GetDlgCtrlID() == id) return &b;
    }
    return nullptr;
}

void CPropertySheet::SetWindowText(const QZString& text) {
    m_text = text;
    if (m_window) gtk_window_set_title(GTK_WINDOW(m_window), TitleText(text).c_str());
}

void CPropertySheet::PageChanged() {
    bool any = false;
    for (CPropertyPage* page : m_pages) any = any || page->IsModified();
    // Without Apply the third button is never bound and is left alone.
    if (m_buttons[2].IsBound()) m_buttons[2].EnableWindow(any);
}

void CPropertySheet::Press(int32_t id) {
    if (!m_window) return;
    if (id == ID_APPLY_NOW || id == kIdOk) {
        // OK and Apply both need the active page to accept leaving first; if it refuses, nothing
        // is applied and the sheet stays.
        if (CPropertyPage* active = GetActivePage(); active && !active->OnKillActive()) return;
        for (CPropertyPage* page : m_pages) {
            // Only created, modified pages are applied, and a page stays modified when its OnApply
            // returns false.
            if (page->IsWindow() && page->IsModified() && page->OnApply()) page->m_modified = false;
        }
        PageChanged();
        // Apply stops here; OK goes on to give every created page OnOK and then closes.
        if (id == ID_APPLY_NOW) return;
        for (CPropertyPage* page : m_pages) {
            if (page->IsWindow()) page->OnOK();
        }
    } else if (id == kIdCancel) {
        for (CPropertyPage* page : m_pages) {
            if (page->IsWindow()) page->OnCancel();
        }
    } else {
        return;
    }
    // A modal sheet returns the pressed id from DoModal; a modeless one is destroyed.
    if (m_run.IsActive()) EndDialog(id);
    else DestroyWindow();
}

void CPropertySheet::OnButton(GtkWidget* button, gpointer self) {
    static_cast<CPropertySheet*>(self)->Press(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "kelvo-control-id")));
}

gboolean CPropertySheet::OnKey(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* sheet = static_cast<CPropertySheet*>(self);
    // Escape acts as Cancel and is consumed.
    if (event->keyval == GDK_KEY_Escape) {
        sheet->Press(kIdCancel);
        return TRUE;
    }
    if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(sheet->m_window));
        // A focused button takes Enter itself; elsewhere Enter is the sheet's OK.
        if (focus && GTK_IS_BUTTON(focus)) return FALSE;
        sheet->Press(kIdOk);
        return TRUE;
    }
    return FALSE;
}

gboolean CPropertySheet::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<CPropertySheet*>(self)->Press(kIdCancel);
    // TRUE stops GTK destroying the window; the Cancel press decides its fate.
    return TRUE;
}
