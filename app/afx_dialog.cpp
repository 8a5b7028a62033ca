/*
 * Builds and runs dialogs from registered templates: a process-wide list maps template ids to
 * templates, and CDialog makes its DialogWindow from one, attaches itself to the content widget
 * and binds controls on request. DoModal creates the window, begins the ModalRun, runs
 * OnInitDialog and then the nested loop, and destroys the content once the loop unwinds; Create
 * takes the same steps without a loop. Control events arrive through the DialogEvents overrides
 * and go first to the bound control, then to a registered handler, then to OnOK or OnCancel.
 */
#include "app/afx_dialog.h"

#include <gtk/gtk.h>

#include "platform/gtk/gtk_session.h"
#include "platform/gtk/gtk_text.h"
#include "platform/gtk/window_stack.h"

namespace {

std::vector<const DialogTemplate*>& Templates() {
    // A function-local static is built on first use, so registration works even from other static
    // initialisers.
    static std::vector<const DialogTemplate*> templates;
    return templates;
}

}  // namespace

void RegisterDialogTemplate(const DialogTemplate* dialog) {
    if (!dialog) return;
    // A reference to the stored pointer, so a known id is replaced in its own slot.
    for (const DialogTemplate*& t : Templates()) {
        if (t->id == dialog->id) {
            t = dialog;
            return;
        }
    }
    Templates().push_back(dialog);
}

const DialogTemplate* FindDialogTemplate(uint32_t id) {
    for (const DialogTemplate* t : Templates()) {
        if (t->id == id) return t;
    }
    return nullptr;
}

GtkWindow* TopWindowOf(CWnd* window) {
    if (!window) return nullptr;
    // A dialog answers with its own window, which for a sheet page is the sheet's window.
    if (auto* dialog = dynamic_cast<CDialog*>(window)) return dialog->GetGtkWindow();
    GtkWidget* widget = window->GetWidget();
    // Other objects climb to their top-level widget; a widget not yet inside a window has a
    // non-window top and gives null.
    GtkWidget* top = widget ? gtk_widget_get_toplevel(widget) : nullptr;
    return top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

void ModalRun::Begin() {
    m_active = true;
    m_ended = false;
    // Clears the last run's result, so one object can be run more than once.
    m_result = -1;
}

intptr_t ModalRun::Run(const std::function<void()>& show) {
    // An End during initialisation, or a pending quit, skips both showing the window and the loop.
    if (!m_ended && !IsQuitPosted()) {
        show();
        m_loop.Run();
    }
    m_active = false;
    // A quit that ended the loop leaves m_ended false, so the result is -1.
    return m_ended ? m_result : -1;
}

void ModalRun::End(intptr_t result) {
    m_result = result;
    m_ended = true;
    // Outside a run, End only records the result.
    if (m_active) m_loop.End();
}

CDialog::CDialog(uint32_t templateId, CWnd* parent) : m_parentWnd(parent), m_templateId(templateId) {}

CDialog::~CDialog() { DestroyContent(); }

bool CDialog::AttachSelf() {
    const DialogTemplate* t = FindDialogTemplate(m_templateId);
    // The dialog's own box is its template size converted with the window's base units.
    PixelRect box{0, 0, DialogUnitsToPixelsX(t->cx, m_window.BaseUnits()), DialogUnitsToPixelsY(t->cy, m_window.BaseUnits())};
    Attach(m_parentWnd, 0, m_window.Content(), m_window.Content(), ControlKind::Static, box);
    m_text = QZString(t->caption);
    LOGFONT font;
    // The font comes from the window's font description at the screen DPI; when that gives no face
    // the dialog has no font.
    if (LogFontFromDescription(m_window.FontDescription(), GetGtkScreenDpi(), &font)) m_dialogFont.CreateFontIndirect(font);
    m_font = m_dialogFont.IsCreated() ? &m_dialogFont : nullptr;
    return true;
}

intptr_t CDialog::DoModal() {
    // A dialog already shown cannot be run a second time.
    if (m_window.IsCreated() || !StartGtk()) return -1;
    const DialogTemplate* t = FindDialogTemplate(m_templateId);
    if (!t || !m_window.Create(*t, TopWindowOf(m_parentWnd), this)) return -1;
    StackOverTopmostWindow(m_window.Window());
    AttachSelf();
    // Begin precedes OnInitDialog so that an EndDialog during initialisation ends the run and Run
    // returns without showing the window.
    m_run.Begin();
    gtk_window_set_modal(m_window.Window(), TRUE);
    OnInitDialog();
    intptr_t result = m_run.Run([this] { m_window.Show(); });
    // EndDialog only hid the window; it is destroyed here, after the loop has unwound.
    DestroyContent();
    return result;
}

bool CDialog::Create(CWnd* parent) {
    if (m_window.IsCreated() || !StartGtk()) return false;
    if (parent) m_parentWnd = parent;
    const DialogTemplate* t = FindDialogTemplate(m_templateId);
    if (!t || !m_window.Create(*t, TopWindowOf(m_parentWnd), this)) return false;
    AttachSelf();
    OnInitDialog();
    // OnInitDialog may have destroyed the window, so it is shown only if it still exists.
    if (m_window.IsCreated()) m_window.Show();
    return m_window.IsCreated();
}

bool CDialog::CreateContent() {
    if (m_window.IsCreated() || !StartGtk()) return false;
    const DialogTemplate* t = FindDialogTemplate(m_templateId);
    if (!t || !m_window.CreateContent(*t, this)) return false;
    AttachSelf();
    return true;
}

void CDialog::DestroyWindow() {
    if (m_run.IsActive()) {
        // The modal run owns the window; ending it destroys the window when the run unwinds.
        EndDialog(IDCANCEL);
        return;
    }
    DestroyContent();
}

void CDialog::DestroyContent() {
    if (!m_window.IsCreated()) return;
    // OnDestroy runs first, while every control is still bound.
    OnDestroy();
    // Bound objects belong to the caller and are only detached; plain items are owned here and
    // freed by the clear.
    for (const Binding& b : m_bindings) b.control->Detach();
    m_bindings.clear();
    m_plainItems.clear();
    Detach();
    m_window.Destroy();
    m_font = nullptr;
    m_dialogFont.DeleteObject();
}

void CDialog::EndDialog(intptr_t result) {
    // Hiding first makes the window vanish at once even when nested loops delay DoModal's return.
    m_window.Hide();
    m_run.End(result);
}

GtkWindow* CDialog::GetGtkWindow() const {
    if (m_window.Window()) return m_window.Window();
    GtkWidget* content = m_window.Content();
    GtkWidget* top = content ? gtk_widget_get_toplevel(content) : nullptr;
    return top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

void CDialog::SetWindowText(const QZString& text) {
    m_text = text;
    if (GtkWindow* window = m_window.Window())
        gtk_window_set_title(window, ControlTextToGtk(text.GetText(), size_t(text.GetLength()), false).c_str());
}

void CDialog::GetClientRect(CRect* rect) const { CWnd::GetClientRect(rect); }

CWnd* CDialog::BoundControl(int32_t id) const {
    for (const Binding& b : m_bindings) {
        if (b.id == id) return b.control;
    }
    return nullptr;
}

bool CDialog::DDX_Control(int32_t id, CWnd& control) {
    // A repeat call with the same object succeeds without rebinding; with a different object it
    // fails.
    if (CWnd* bound = BoundControl(id)) return bound == &control;
    GtkWidget* widget = m_window.Control(id);
    PixelRect box;
    if (!widget || !m_window.TemplateRect(id, &box)) return false;
    // A failed attach records nothing, so a later call may try again.
    if (!control.Attach(this, id, widget, m_window.ControlFrame(id), m_window.KindOf(id), box)) return false;
    m_bindings.push_back(Binding{id, &control});
    return true;
}

CWnd* CDialog::GetDlgItem(int32_t id) {
    if (CWnd* bound = BoundControl(id)) return bound;
    // A plain object is made once per id and reused.
    for (const auto& item : m_plainItems) {
        if (item->GetDlgCtrlID() == id) return item.get();
    }
    GtkWidget* widget = m_window.Control(id);
    PixelRect box;
    if (!widget || !m_window.TemplateRect(id, &box)) return nullptr;
    auto item = std::make_unique<CWnd>();
    item->Attach(this, id, widget, m_window.ControlFrame(id), m_window.KindOf(id), box);
    m_plainItems.push_back(std::move(item));
    return m_plainItems.back().get();
}

bool CDialog::OnInitDialog() {
    DoDataExchange();
    return true;
}

void CDialog::OnCommandCode(int32_t id, int32_t code, Handler handler) {
    m_handlers.push_back(Registered{id, code, std::move(handler)});
}

void CDialog::OnControlCommand(int32_t id, int32_t code) {
    // A bound control that handles the code in OnReflectedCommand ends the dispatch.
    if (CWnd* control = BoundControl(id); control && control->OnReflectedCommand(code)) return;
    for (const Registered& r : m_handlers) {
        // Only the first handler registered for an id and code runs.
        if (r.id == id && r.code == code) {
            // A copy: the handler may register others or end the dialog.
            Handler handler = r.handler;
            handler();
            return;
        }
    }
    // With no handler, only clicks of IDOK and IDCANCEL fall back to the defaults.
    if (code != BN_CLICKED) return;
    if (id == IDOK) OnOK();
    else if (id == IDCANCEL) OnCancel();
}

bool CDialog::OnPaintControl(int32_t id, cairo_t* cr, int32_t width, int32_t height) {
    CWnd* control = BoundControl(id);
    return control && control->OnPaint(cr, width, height);
}

bool CDialog::OnControlMouse(int32_t id, const ControlMouseEvent& event) {
    CWnd* control = BoundControl(id);
    return control && control->OnMouse(event);
}

void CDialog::OnControlResized(int32_t id, int32_t width, int32_t height) {
    if (CWnd* control = BoundControl(id)) control->OnSize(width, height);
}
