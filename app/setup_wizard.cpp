/*
 * Runs the set-up wizard. CWizardFrame shows one page at a time in its page area, walks an ordered
 * list of step ids, and calls OnStepDone before each move so that a step can refuse the move or
 * change the list. Pages come from CreatePage; an old page is retired rather than deleted and is
 * freed at the next idle. CSetupWizardDlg builds the steps, makes the chosen folder the first
 * photo source, and hands a phone waiting for confirmation to the passcode page.
 */
#include "app/setup_wizard.h"

#include <gtk/gtk.h>

#include "app/photos_page.h"
#include "app/resource_ids.h"
#include "app/tray_app.h"
#include "app/wizard_pages.h"
#include "foundation/shell.h"
#include "library/photo_library.h"
#include "library/sources/source.h"
#include "library/sources/source_list.h"

// ---- the frame ----

CWizardFrame::CWizardFrame(uint32_t templateId, CWnd* parent) : QZCDialog(templateId, parent) {}

CWizardFrame::~CWizardFrame() {
    // Removing the idle source means DeleteRetired never runs on a freed frame.
    if (m_retireSource) g_source_remove(m_retireSource);
    DestroyContent();
}

std::vector<int32_t> CWizardFrame::GetSteps() const {
    std::vector<int32_t> steps;
    for (int32_t i = 0; i < m_steps.Count(); ++i) steps.push_back(m_steps[i]);
    return steps;
}

// Returns -1 when the step is not in the list; Next and Back then stay where they are.
int32_t CWizardFrame::IndexOf(int32_t step) const {
    for (int32_t i = 0; i < m_steps.Count(); ++i) {
        if (m_steps[i] == step) return i;
    }
    return -1;
}

bool CWizardFrame::OnInitDialog() {
    QZCDialog::OnInitDialog();
    DDX_Control(IDC_WIZARD_PAGE_AREA, m_area);
    // Keys reach the frame's window before any of its widgets: Escape never cancels the
    // wizard, and Enter goes to the page shown.
    if (GtkWindow* window = GetGtkWindow())
        g_signal_connect(window, "event", G_CALLBACK(+[](GtkWidget* w, GdkEvent* e, gpointer self) -> gboolean {
                             return OnKeyEvent(w, e, self);
                         }), this);
    m_step = m_steps.Count() > 0 ? m_steps[0] : 0;
    ShowPage();
    return true;
}

int CWizardFrame::OnKeyEvent(void*, void* event, void* self) {
    auto* key = static_cast<GdkEventKey*>(event);
    // Both the press and the release of the handled keys are swallowed, so no widget sees either
    // one; Enter acts on the press only.
    if (key->type != GDK_KEY_PRESS && key->type != GDK_KEY_RELEASE) return FALSE;
    auto* frame = static_cast<CWizardFrame*>(self);
    switch (key->keyval) {
    case GDK_KEY_Escape:
    case GDK_KEY_Cancel:
    case GDK_KEY_Break:
        return TRUE;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
        // The page decides: its focused push button, else its OK, which is the frame's Next.
        if (key->type == GDK_KEY_PRESS && frame->m_page) frame->m_page->GetDialogWindow().HandleKey(key->keyval);
        return TRUE;
    default:
        return FALSE;
    }
}

int CWizardFrame::DeleteRetired(void* self) {
    auto* frame = static_cast<CWizardFrame*>(self);
    // Cleared so that the next ShowPage schedules a fresh idle call; G_SOURCE_REMOVE makes this
    // call run once.
    frame->m_retireSource = 0;
    frame->m_retired.clear();
    return G_SOURCE_REMOVE;
}

void CWizardFrame::ShowPage() {
    std::unique_ptr<CWizardPageBase> page(CreatePage());
    if (!page) return;
    // The page area's rectangle is read once, at the first page, and every later page is placed
    // and sized by it.
    if (!m_hasPageRect) {
        m_area.GetWindowRect(&m_pageRect);
        m_hasPageRect = true;
    }
    GtkWidget* holder = GetDialogWindow().Content();
    if (!holder || !page->CreateContent()) return;
    GtkWidget* content = page->GetDialogWindow().Content();
    // The page stays hidden until it is placed and initialised, so a page that is only half set up
    // is never drawn.
    gtk_widget_hide(content);
    gtk_widget_set_size_request(content, m_pageRect.Width(), m_pageRect.Height());
    if (m_page) {
        // The old page may be in one of its own handlers (its Next, its poll): its window goes
        // now, the object at the next idle.
        m_page->DestroyWindow();
        m_retired.push_back(std::move(m_page));
        if (!m_retireSource) m_retireSource = g_idle_add(+[](gpointer self) -> gboolean { return DeleteRetired(self); }, this);
    }
    // The frame's content is taken to be a GtkFixed, which places the page at the area's position.
    gtk_fixed_put(GTK_FIXED(holder), content, m_pageRect.left, m_pageRect.top);
    m_page = std::move(page);
    m_page->OnInitDialog();
    gtk_widget_show(content);
    gtk_widget_queue_draw(holder);
    // The first control that takes the focus gets it, as a dialog's does when it opens.
    if (m_page->TakesFirstFocus()) gtk_widget_child_focus(content, GTK_DIR_TAB_FORWARD);
    else if (GtkWindow* window = GetGtkWindow()) gtk_window_set_focus(window, nullptr);
}

void CWizardFrame::NextPressed() {
    int32_t index = IndexOf(m_step);
    // On the last step, Next finishes; on a step not in the list it goes through Next, which then
    // stays put.
    if (index >= 0 && index == m_steps.Count() - 1) Finish();
    else Next();
}

void CWizardFrame::BackPressed() {
    if (m_steps.Count() > 0 && m_step != m_steps[0]) Back();
}

// By default every move is allowed. forward is true for Next and Finish, and code is kMoveNext,
// kMoveBack, kMoveFinish or the step being jumped to.
bool CWizardFrame::OnStepDone(bool, int32_t) { return true; }

void CWizardFrame::Next() {
    if (!OnStepDone(true, kMoveNext)) return;
    // Asked first: the step's work may have changed the list.
    int32_t index = IndexOf(m_step);
    if (index < 0 || index + 1 >= m_steps.Count()) return;
    // For example, with the steps Search, Passcode, Finish, MorePhotos, a move from Search (index
    // 0) goes to Passcode.
    m_step = m_steps[index + 1];
    ShowPage();
}

void CWizardFrame::Back() {
    if (!OnStepDone(false, kMoveBack)) return;
    int32_t index = IndexOf(m_step);
    if (index <= 0) return;
    m_step = m_steps[index - 1];
    ShowPage();
}

void CWizardFrame::GoToStep(int32_t step) {
    if (step == m_step) return;
    int32_t index = IndexOf(m_step);
    // A jump to the next step in the list goes through Next, so OnStepDone sees kMoveNext and
    // forward. Any other target, even one not in the list, is a backward move with the target step
    // as its code.
    if (index >= 0 && index + 1 < m_steps.Count() && m_steps[index + 1] == step) {
        Next();
        return;
    }
    if (!OnStepDone(false, step)) return;
    m_step = step;
    ShowPage();
}

void CWizardFrame::Finish() { OnOK(); }

void CWizardFrame::OnOK() {
    if (!OnStepDone(true, kMoveFinish)) return;
    // OnEnd(true) runs before the base OnOK, which saves the placement if a record is set and then
    // closes the dialog.
    OnEnd(true);
    QZCDialog::OnOK();
}

void CWizardFrame::OnCancel() {
    // Cancel skips both OnStepDone and the placement record.
    OnEnd(false);
    EndDialog(IDCANCEL);
}

void CWizardFrame::OnDestroy() {
    if (m_page) {
        m_page->DestroyWindow();
        // The page is freed with m_retired: at the next idle if one is pending, otherwise when the
        // frame is destroyed.
        m_retired.push_back(std::move(m_page));
    }
    QZCDialog::OnDestroy();
}

// ---- the host ----

namespace {

QZRefPtr<SourceList> Sources() {
    CTrayApp* app = CTrayApp::GetInstance();
    PhotoServer* server = app ? app->GetServer() : nullptr;
    return server ? server->GetSourceList() : QZRefPtr<SourceList>();
}

}  // namespace

CSetupWizardDlg::CSetupWizardDlg(CWnd* parent) : CWizardFrame(IDD_WIZARD, parent) {
    QZRefPtr<SourceList> sources = Sources();
    // No server, or an empty source list, means a first run, which adds the folder step.
    m_firstRun = !sources || sources->Count() == 0;
    BuildSteps();
}

CSetupWizardDlg::~CSetupWizardDlg() { DestroyContent(); }

bool CSetupWizardDlg::OnInitDialog() {
    CWizardFrame::OnInitDialog();
    QZString caption(u"Configure Kelvo on PC ");
    caption.Append(QZGetComputerName());
    SetWindowText(caption);
    return true;
}

void CSetupWizardDlg::BuildSteps() {
    m_steps.SetSize(0);
    if (m_firstRun) m_steps.Add(kStepFolder);
    // A first run gives Folder, Search, Passcode, Finish, MorePhotos; any other run gives the same
    // list without Folder.
    for (int32_t step : {kStepSearch, kStepPasscode, kStepFinish, kStepMorePhotos}) m_steps.Add(step);
}

CWizardPageBase* CSetupWizardDlg::CreatePage() {
    switch (m_step) {
    case kStepFolder: return new CWizardFolderPage(this);
    case kStepSearch:
        // Each visit to the search step forgets the phone found before.
        m_phone.Reset();
        return new CWizardSearchPage(this);
    case kStepPasscode: return new CWizardPasscodePage(this, m_phone.Get());
    case kStepFinish: return new CWizardFinishPage(this);
    case kStepMorePhotos: return new CWizardMorePhotosPage(this);
    default: return nullptr;
    }
}

void CSetupWizardDlg::NextPressed() {
    auto* page = dynamic_cast<CWizardPage*>(GetCurrentPage());
    // Only pages of CWizardPage kind can hold the wizard back on Next.
    if (page && !page->CanAdvance()) return;
    CWizardFrame::NextPressed();
}

void CSetupWizardDlg::Back() {
    int32_t index = IndexOf(m_step);
    // Going back from the step that follows the passcode step is handled as leaving the passcode
    // step, so the passcode page is skipped. With Search, Passcode, Finish, MorePhotos, Back from
    // Finish lands on Search, and the passcode step's OnStepDone is the one asked.
    if (index > 0 && m_steps[index - 1] == kStepPasscode) m_step = kStepPasscode;
    CWizardFrame::Back();
}

QZRefPtr<PairedClient> CSetupWizardDlg::FindPairingClient() {
    CTrayApp* app = CTrayApp::GetInstance();
    PhotoServer* server = app ? app->GetServer() : nullptr;
    PhotoLinkServer* link = server ? server->GetLinkServer() : nullptr;
    QZRefPtr<PairedClientRegistry> registry = link ? link->GetRegistry() : QZRefPtr<PairedClientRegistry>();
    if (!registry) return QZRefPtr<PairedClient>();
    PairedClientArray clients;
    registry->GetClients(&clients);
    for (int32_t i = 0; i < clients.Count(); ++i) {
        // Returns the first client whose confirmation is pending, or null when the app, the
        // server, the link server or the registry is missing.
        if (clients[i]->IsConfirmationPending()) return clients[i];
    }
    return QZRefPtr<PairedClient>();
}

bool CSetupWizardDlg::MakeFolderFirstSource(const QZString& folder) {
    CTrayApp* app = CTrayApp::GetInstance();
    PhotoServer* server = app ? app->GetServer() : nullptr;
    QZRefPtr<SourceList> sources = server ? server->GetSourceList() : QZRefPtr<SourceList>();
    if (!sources) return false;
    QZRefPtr<PhotoLibrary> library = server->GetLibrary();
    // Folder names on Linux differ by case, so the comparison keeps it.
    QZString key = FolderKey(folder);
    for (int32_t i = 0; i < sources->Count(); ++i) {
        PhotoSource* source = sources->GetAt(i);
        if (!source || source->GetType() != kSourceTypeFile) continue;
        if (FolderKey(static_cast<FileSource*>(source)->GetFolder()) != key) continue;
        // The folder is already first and enabled, so there is nothing to change.
        if (i == 0 && !source->IsDisabled()) return true;
        // Holds a reference so the source outlives its removal from the list.
        QZRefPtr<PhotoSource> keep(source);
        server->BeginChange(true);
        sources->Remove(source);
        sources->InsertAt(0, source);
        source->SetDisabled(false);
        if (library) library->ReplaceSource(source);
        server->EndChange(true);
        return true;
    }
    // A new source is built from the folder's key, not from the text as given, and gets a random
    // id.
    QZRefPtr<PhotoSource> source(new FileSource(sources.Get(), CreateRandomSourceId(), key));
    server->BeginChange(true);
    sources->InsertAt(0, source.Get());
    if (library) library->RebuildHandlers();
    server->EndChange(true);
    return true;
}

bool CSetupWizardDlg::OnStepDone(bool forward, int32_t code) {
    switch (m_step) {
    case kStepFolder: {
        m_phone.Reset();
        auto* page = dynamic_cast<CWizardFolderPage*>(GetCurrentPage());
        if (page) {
            // Store moves the page's controls into its kept folder; with no page, the last folder
            // stays.
            page->Store();
            m_folder = page->GetKeptFolder();
        }
        // Never a source with an empty path: without a folder the wizard stays here.
        if (m_folder.IsEmpty()) return !forward;
        // Only forward moves store the folder as a source; going back leaves the sources as they
        // were.
        if (forward) MakeFolderFirstSource(m_folder);
        // Rebuilt so that a search step removed on an earlier pass comes back.
        BuildSteps();
        m_phone.Reset();
        if (code == kMoveNext) {
            m_phone = FindPairingClient();
            if (m_phone) {
                // A phone already waits: straight to its passcode.
                QZTArray<int32_t> steps;
                // For example, Folder, Search, Passcode, Finish, MorePhotos becomes Folder,
                // Passcode, Finish, MorePhotos, so Next from index 0 reaches Passcode.
                for (int32_t i = 0; i < m_steps.Count(); ++i) {
                    if (m_steps[i] != kStepSearch) steps.Add(m_steps[i]);
                }
                m_steps.SetSize(0);
                for (int32_t i = 0; i < steps.Count(); ++i) m_steps.Add(steps[i]);
            }
        }
        return true;
    }
    case kStepSearch:
        m_phone.Reset();
        // Only Next looks for a waiting phone; if none waits, the passcode page gets null.
        if (code == kMoveNext) m_phone = FindPairingClient();
        return true;
    case kStepPasscode:
        // To the search for the next pairing: it is a step again if a phone that waited skipped it.
        if (code == kStepSearch) BuildSteps();
        return true;
    case kStepFinish:
    case kStepMorePhotos:
        return true;
    default:
        // An unknown step refuses every move.
        return false;
    }
}
