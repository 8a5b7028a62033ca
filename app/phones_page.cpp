/*
 * The page of the preferences sheet that lists linked phones and walks the user through linking a
 * new one. A timer calls Refresh every kLinkPollMs. Refresh follows the registry's change count to
 * add and drop rows, rewrites a row's state only when its text changes, and opens the link dialog
 * by itself when exactly one phone newly waits for an answer. m_rows keeps the list's row order,
 * index for index, while m_shownIds and m_stateTexts are keyed by phone id. The two dialogs run
 * modal loops; m_linkDialog and m_passcodeDialog point at them meanwhile, so Refresh and OnDestroy
 * can end them.
 */
#include "app/phones_page.h"

#include "app/resource_ids.h"
#include "app/tray_app.h"
#include "platform/gtk/common_dialogs.h"

// Any state other than the three cases gets an empty text.
QZString PhoneStateText(int32_t linkState) {
    // Bare words: the column is as wide as the widest of them, so it keeps its width as states
    // change without padding, which would not line up in a proportional font.
    switch (linkState) {
    case kLinkStateNotLinked: return QZString(u"Linked");
    case kLinkStatePairing: return QZString(u"New");
    case kLinkStateLinked: return QZString(u"Connected");
    default: return QZString();
    }
}

CPhonesPage::CPhonesPage() : CPreferencesPage(IDD_PHONES_PAGE) {
    SetTitle(u"iPhones");
    OnCommand(IDC_LINK_PHONE, [this] { OnLink(); });
    OnCommand(IDC_UNLINK, [this] { OnUnlink(); });
    OnCommandCode(IDC_PHONE_LIST, LVN_ITEMCHANGED, [this] { OnListItemChanged(); });
}

CPhonesPage::~CPhonesPage() { QZReleaseTimer(m_timer); }

void CPhonesPage::BindControls() {
    DDX_Control(IDC_PHONE_LIST, m_list);
    DDX_Control(IDC_LINK_PHONE, m_link);
    DDX_Control(IDC_UNLINK, m_unlink);
}

// OnListItemChanged does nothing while m_updating is set, so selections the list reports during
// Init are ignored; they count only from here.
bool CPhonesPage::OnInitDialog() {
    CPreferencesPage::OnInitDialog();
    Init();
    m_updating = false;
    return true;
}

QZRefPtr<PairedClientRegistry> CPhonesPage::GetRegistry() const {
    CTrayApp* app = CTrayApp::GetInstance();
    PhotoServer* server = app ? app->GetServer() : nullptr;
    PhotoLinkServer* link = server ? server->GetLinkServer() : nullptr;
    return link ? link->GetRegistry() : QZRefPtr<PairedClientRegistry>();
}

// A linear search; -1 when the phone has no row.
int32_t CPhonesPage::RowOf(PairedClient* phone) const {
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].Get() == phone) return int32_t(i);
    return -1;
}

// Each new row goes to the top of the list and the front of m_rows, so both keep the same order.
// When the list refuses the row, nothing is recorded.
void CPhonesPage::InsertRow(PairedClient* phone) {
    int32_t row = m_list.InsertItem(0, phone->GetName());
    if (row < 0) return;
    m_list.SetItemData(row, uintptr_t(phone));
    m_rows.insert(m_rows.begin(), QZRefPtr<PairedClient>(phone));
    m_shownIds.Set(phone->GetId(), 1);
}

void CPhonesPage::Init() {
    m_list.InsertColumn(0, QZString(u"Device"), LVCFMT_LEFT, -1);
    m_list.InsertColumn(1, QZString(u"State"), LVCFMT_LEFT, -1);
    SizeColumns();
    PairedClientArray clients;
    QZRefPtr<PairedClientRegistry> registry = GetRegistry();
    if (registry) m_changeCount = registry->GetClients(&clients);
    if (clients.Count() > 1) SortClientsByLastSeen(&clients);
    // Inserted at the top from the last to the first, so the list keeps the sorted order.
    for (int32_t i = clients.Count(); i-- > 0;) InsertRow(clients[i].Get());
    m_link.EnableWindow(false);
    m_unlink.EnableWindow(false);
    Refresh();
    // Any earlier timer is released first, so a second Init leaves only one timer ticking.
    QZReleaseTimer(m_timer);
    m_timer = new QZTimer(kLinkPollMs);
    m_timer->Tick += QZMakeWeakDelegate<&CPhonesPage::OnTimer>(this).Get();
    m_timer->Start();
}

void CPhonesPage::SizeColumns() {
    // State as wide as its widest text, so a change of state moves nothing; Device the rest.
    m_list.FitColumnToTexts(kStateColumn, {PhoneStateText(kLinkStateNotLinked), PhoneStateText(kLinkStatePairing),
                                           PhoneStateText(kLinkStateLinked)});
    m_list.SetFillColumn(kDeviceColumn);
}

void CPhonesPage::OnTimer(void*, void*) { Refresh(); }

void CPhonesPage::Refresh() {
    if (m_destroyed || !m_list.IsBound()) return;
    QZRefPtr<PairedClientRegistry> registry = GetRegistry();
    PairedClientArray clients;
    // Without a registry the count stays as it was, and the rows are kept.
    int32_t changeCount = registry ? registry->GetClients(&clients) : m_changeCount;
    if (changeCount != m_changeCount) {
        m_changeCount = changeCount;
        // Every change of the registry, also one a session made, reaches server.cfg.
        if (CTrayApp* app = CTrayApp::GetInstance())
            if (app->GetServer()) app->GetServer()->SaveConfig();
        QZHashMap<QZUuid, int32_t> present;
        for (int32_t i = 0; i < clients.Count(); ++i) present.Set(clients[i]->GetId(), 1);
        // Walking from the last row up: erasing row 2 of 4 shifts only rows 3 and 4, which have
        // already been visited.
        for (int32_t row = int32_t(m_rows.size()); row-- > 0;) {
            QZRefPtr<PairedClient> phone = m_rows[size_t(row)];
            if (present.Find(phone->GetId())) continue;
            if (phone == m_selection) SelectClient(nullptr);
            m_list.DeleteItem(row);
            m_rows.erase(m_rows.begin() + row);
            m_shownIds.Remove(phone->GetId());
            m_stateTexts.Remove(phone->GetId());
        }
        // Clients not yet shown are added at the top, in registry order.
        for (int32_t i = 0; i < clients.Count(); ++i)
            if (!m_shownIds.Find(clients[i]->GetId())) InsertRow(clients[i].Get());
    }

    // A dialog already open blocks opening another.
    bool autoOpen = !m_linkDialog && !m_passcodeDialog;
    QZRefPtr<PairedClient> candidate;
    int32_t active = 0;
    for (size_t row = 0; row < m_rows.size(); ++row) {
        PairedClient* phone = m_rows[row].Get();
        int32_t state = phone->GetLinkState();
        if (state == kLinkStatePairing || state == kLinkStateLinked) ++active;
        // A pairing phone counts as new once it waits for the answer: until then a dialog
        // opened for it would find nothing to answer and close at once.
        if (state == kLinkStatePairing && !phone->IsConfirmationPending()) continue;
        QZString text = PhoneStateText(state);
        QZString shown;
        // Only a change counts. A phone that stays New skips the rest on later ticks, so it is
        // never a candidate twice and is not reselected each tick.
        if (m_stateTexts.Lookup(phone->GetId(), shown) && shown == text) continue;
        // Exactly one newly waiting phone opens the dialog. With two, both are cleared and the
        // dialog stays closed.
        if (autoOpen && state == kLinkStatePairing) {
            if (!candidate) {
                candidate = phone;
            } else {
                // Two phones at once: the user picks one and presses "&Link".
                autoOpen = false;
                candidate.Reset();
            }
        }
        m_list.SetItemText(int32_t(row), kStateColumn, text);
        m_stateTexts.Set(phone->GetId(), text);
        if (phone->IsConfirmationPending()) {
            m_list.SelectItem(int32_t(row), true);
            SelectClient(phone);
        }
    }

    // Link only for a phone that waits for an answer; Unlink only for a selected phone that does
    // not.
    bool pending = m_selection && m_selection->IsConfirmationPending();
    m_link.EnableWindow(pending);
    m_unlink.EnableWindow(!pending && m_selection);

    if (CTrayApp* app = CTrayApp::GetInstance()) {
        // The app may sleep only once indexing is done and no phone is pairing or connected.
        if (active != app->GetDeviceCount()) {
            app->SetDeviceCount(active);
            app->AllowSleep(app->IsIndexingDone() && active == 0);
        }
    }

    // A phone that left the pairing state has nothing left to confirm, so its dialog is closed
    // with Cancel.
    if (m_linkDialog) {
        if (m_linkDialog->GetPhone() && m_linkDialog->GetPhone()->GetLinkState() != kLinkStatePairing)
            m_linkDialog->EndDialog(IDCANCEL);
    } else if (autoOpen && candidate) {
        // A message up is read first (common_dialogs.h): the phone is looked at again until it
        // is answered, and no dialog runs its loop inside the message's meanwhile.
        if (IsMessageBoxShown()) m_stateTexts.Remove(candidate->GetId());
        else OpenLinkDialog(candidate.Get());
    }
}

void CPhonesPage::SelectClient(PairedClient* phone) {
    m_selection = phone;
    if (!phone) {
        m_link.EnableWindow(false);
        m_unlink.EnableWindow(false);
        return;
    }
    bool pending = phone->IsConfirmationPending();
    m_link.EnableWindow(pending);
    m_unlink.EnableWindow(!pending);
}

void CPhonesPage::OnListItemChanged() {
    if (m_updating) return;
    int32_t row = m_list.GetSelectionMark();
    if (row < 0 || size_t(row) >= m_rows.size()) return;
    if (m_rows[size_t(row)] != m_selection) SelectClient(m_rows[size_t(row)].Get());
}

void CPhonesPage::OnLink() {
    if (m_selection && m_selection->IsConfirmationPending()) OpenPasscodeDialog(m_selection.Get());
}

void CPhonesPage::OnUnlink() {
    QZRefPtr<PairedClient> phone = m_selection;
    // A selection whose row is already gone is ignored.
    if (!phone || RowOf(phone.Get()) < 0) return;
    if (QZRefPtr<PairedClientRegistry> registry = GetRegistry()) registry->Unlink(phone.Get());
    if (CTrayApp* app = CTrayApp::GetInstance())
        if (app->GetServer()) app->GetServer()->SaveConfig();
    SelectClient(nullptr);
    Refresh();
}

void CPhonesPage::OpenLinkDialog(PairedClient* phone) {
    if (m_linkDialog || !phone) return;
    // The reference keeps the phone alive through the modal loops, even if the registry drops it
    // meanwhile.
    QZRefPtr<PairedClient> hold(phone);
    if (CTrayApp* app = CTrayApp::GetInstance()) app->RaisePreferences();
    // The user sees the phone's row behind the dialog.
    if (CPreferencesSheet* sheet = GetPreferencesSheet()) {
        sheet->CloseHowToDialog();
        sheet->SetActivePage(this);
    }
    CLinkDeviceDlg dialog(phone);
    // The pointer refers to the stack dialog only while DoModal runs and is cleared right after.
    m_linkDialog = &dialog;
    intptr_t result = dialog.DoModal();
    m_linkDialog = nullptr;
    // After OnDestroy has ended the dialog, no passcode dialog follows.
    if (result == IDOK && !m_destroyed) OpenPasscodeDialog(phone);
}

void CPhonesPage::OpenPasscodeDialog(PairedClient* phone) {
    if (m_passcodeDialog || !phone) return;
    QZRefPtr<PairedClient> hold(phone);
    CConfirmPasscodeDlg dialog(phone);
    m_passcodeDialog = &dialog;
    intptr_t result = dialog.DoModal();
    m_passcodeDialog = nullptr;
    // Only a confirmed passcode saves the configuration.
    if (result == IDOK) {
        if (CTrayApp* app = CTrayApp::GetInstance())
            if (app->GetServer()) app->GetServer()->SaveConfig();
    }
}

// The flag is set first, so that Refresh and OpenLinkDialog do nothing more once the open dialogs
// return from their loops.
void CPhonesPage::OnDestroy() {
    m_destroyed = true;
    QZReleaseTimer(m_timer);
    if (m_linkDialog) m_linkDialog->EndDialog(IDCANCEL);
    if (m_passcodeDialog) m_passcodeDialog->EndDialog(IDCANCEL);
    CPreferencesPage::OnDestroy();
}
