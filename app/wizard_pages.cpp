#include "app/wizard_pages.h"

#include "app/drawing_helpers.h"
#include "app/link_dialogs.h"
#include "app/photos_page.h"
#include "app/resource_ids.h"
#include "app/setup_wizard.h"
#include "app/tray_app.h"
#include "app/ui_library.h"
#include "foundation/clock.h"
#include "foundation/files.h"
#include "platform/message_loop.h"
#include "server/link/paired_client.h"

namespace {

// The dialog font of the page scaled into `font`, given to the static when it could be made.
void SetScaledFont(CDialog* page, CStatic& text, CFont& font, double factor) {
    MakeScaledFont(page->GetFont(), factor, &font);
    if (font.IsCreated()) text.SetFont(&font);
}

}  // namespace

// ---- the page base ----

bool CWizardPageBase::OnInitDialog() {
    QZCDialog::OnInitDialog();
    InitContent();
    ShowState();
    return true;
}

void CWizardPageBase::OnOK() {
    if (m_host) m_host->NextPressed();
}

void CWizardPageBase::OnCancel() {
    if (m_host) m_host->OnCancel();
}

// ---- step 1: the photos folder ----

CWizardFolderPage::CWizardFolderPage(CWizardFrame* host) : CWizardPage(IDD_WIZARD_FOLDER, host) {
    OnCommandCode(IDC_WIZARD_FOLDER, EN_CHANGE, [this] { OnFolderChanged(); });
    OnCommand(IDC_WIZARD_BROWSE, [this] { OnBrowse(); });
    OnCommand(IDC_WIZARD_NEXT, [this] { m_host->NextPressed(); });
    OnCommand(IDC_WIZARD_QUIT, [] { PostQuitMessage(0); });
}

void CWizardFolderPage::DoDataExchange() {
    DDX_Control(IDC_LOGO, m_logo);
    DDX_Control(IDC_TITLE1, m_title1);
    DDX_Control(IDC_TITLE2, m_title2);
    DDX_Control(IDC_WIZARD_FOLDER, m_edit);
    DDX_Control(IDC_WIZARD_BROWSE, m_browse);
    DDX_Control(IDC_WIZARD_NEXT, m_next);
    DDX_Control(IDC_WIZARD_QUIT, m_quit);
}

void CWizardFolderPage::InitContent() {
    LoadPngIntoPicture(IDB_LOGO, &m_logo);
    SetScaledFont(this, m_title1, m_titleFont, kTitleFontScale);
    m_title1.SetWindowText(u"Where are your photos?");
    m_title2.SetWindowText(u"Select the folder containing the photos you want to transfer to your iPhone:");
    m_folder = CTrayApp::GetPicturesFolder();
}

void CWizardFolderPage::ShowState() {
    m_edit.SetWindowText(m_folder);
    OnFolderChanged();
}

QZString CWizardFolderPage::GetFolder() const {
    QZString text = m_edit.GetWindowText();
    if (text.IsEmpty()) return QZString();
    QZString folder = FolderKey(text);
    return !folder.IsEmpty() && QZDirectoryExists(folder) ? folder : QZString();
}

void CWizardFolderPage::OnFolderChanged() { m_next.EnableWindow(!GetFolder().IsEmpty()); }

void CWizardFolderPage::OnBrowse() {
    // The folder the user typed comes first: it is where they look.
    QZString initial = GetFolder();
    if (initial.IsEmpty())
        initial = !m_folder.IsEmpty() && QZDirectoryExists(m_folder) ? m_folder : CTrayApp::GetPicturesFolder();
    QZString chosen = BrowseForPhotosFolder(m_host, initial);
    if (chosen.IsEmpty()) return;
    m_folder = chosen;
    m_edit.SetWindowText(chosen);
    OnFolderChanged();
}

// ---- step 2: the search for the phone ----

QZString SearchInstructionsText() {
    static const char kText[] =
        "To Import your photos from this PC to your iPhone, follow the steps below on your iPhone:\r\n"
        "1. On your iPhone, Download && Install from the App Store the free app \"Kelvo - Photo Journal\".\r\n"
        "2. Start the \"Kelvo - Photo Journal\" app on your iPhone.\r\n"
        "3. Scroll down the Main View.\r\n"
        "4. Press the \"+\" button named \"import your photos from a Mac or a PC\", then follow the "
        "instructions.\r\n";
    QZString text;
    text.AssignAnsi(kText, int32_t(sizeof(kText) - 1));
    return text;
}

CWizardSearchPage::CWizardSearchPage(CWizardFrame* host) : CWizardPage(IDD_WIZARD_SEARCH, host) {
    OnCommand(IDC_WIZARD_QUIT, [] { PostQuitMessage(0); });
}

CWizardSearchPage::~CWizardSearchPage() { QZReleaseTimer(m_timer); }

void CWizardSearchPage::DoDataExchange() {
    DDX_Control(IDC_LOGO, m_logo);
    DDX_Control(IDC_TITLE1, m_title1);
    DDX_Control(IDC_TITLE2, m_title2);
    DDX_Control(IDC_TITLE3, m_title3);
    DDX_Control(IDC_WIZARD_ROLLER, m_roller);
}

void CWizardSearchPage::InitContent() {
    LoadPngIntoPicture(IDB_LOGO, &m_logo);
    SetScaledFont(this, m_title1, m_titleFont, kTitleFontScale);
    m_title1.SetWindowText(u"Unlock your iPhone && Start \"Kelvo\" on your iPhone");
    m_title2.SetTextColor(kSearchTextColor);
    m_title2.SetWindowText(SearchInstructionsText());
    m_title3.SetWindowText(u"Kelvo is searching for your iPhone...");
    m_roller.LoadPicture(IDB_SEARCH_BUSY);
    m_roller.SetBackgroundColor(GetSysColor(COLOR_BTNFACE));
    m_roller.Start();
    m_held.Reset();
    m_startMs = QZGetElapsedMs();
    StartPollTimer<&CWizardSearchPage::OnPoll>(m_timer, this, kWizardPollMs);
}

void CWizardSearchPage::OnPoll(void*, void*) {
    // Looked for at every poll, not at the registry's changes: a pairing phone is recorded a
    // moment before its session waits for the user, and nothing in the registry changes then.
    m_held = CSetupWizardDlg::FindPairingClient();
    // The page is replaced by the move; nothing of it may be touched afterwards.
    if (m_held && QZGetElapsedMs() - m_startMs > kSearchMinShownMs) m_host->NextPressed();
}

void CWizardSearchPage::OnDestroy() {
    m_roller.Stop();
    QZReleaseTimer(m_timer);
}

// ---- step 3: the passcode ----

CWizardPasscodePage::CWizardPasscodePage(CWizardFrame* host, PairedClient* phone)
    : CWizardPage(IDD_WIZARD_PASSCODE, host), m_phone(phone) {
    OnCommand(IDC_WIZARD_CONFIRM, [this] { OnConfirm(); });
    OnCommand(IDC_WIZARD_QUIT, [] { PostQuitMessage(0); });
}

CWizardPasscodePage::~CWizardPasscodePage() { QZReleaseTimer(m_timer); }

void CWizardPasscodePage::DoDataExchange() {
    DDX_Control(IDC_LOGO, m_view.logo);
    DDX_Control(IDC_TITLE1, m_view.title1);
    DDX_Control(IDC_TITLE2, m_view.title2);
    DDX_Control(IDC_DIGITS, m_view.digits);
    DDX_Control(IDC_WIZARD_CONFIRM, m_confirm);
}

void CWizardPasscodePage::InitContent() {
    m_confirmation = std::make_unique<PasscodeConfirmation>(m_phone.Get());
    ShowPasscode(this, *m_confirmation, m_view);
    StartPollTimer<&CWizardPasscodePage::OnPoll>(m_timer, this, kWizardPollMs);
}

bool CWizardPasscodePage::CanAdvance() {
    return m_confirmation && m_confirmation->Poll() == PasscodeConfirmation::kLinked;
}

void CWizardPasscodePage::OnConfirm() {
    if (m_confirmation) m_confirmation->Confirm();
}

void CWizardPasscodePage::OnPoll(void*, void*) {
    if (m_notKept) {
        // The next pairing, once the disk takes writes, starts again from the search page, which
        // takes it (also when a phone that waited already skipped it); the page is replaced by the
        // move.
        if (!CSetupWizardDlg::FindPairingClient()) return;
        QZReleaseTimer(m_timer);
        m_host->GoToStep(kStepSearch);
        return;
    }
    PasscodeConfirmation::Outcome outcome = m_confirmation ? m_confirmation->Poll() : PasscodeConfirmation::kRefused;
    if (outcome == PasscodeConfirmation::kWaiting) return;
    if (outcome == PasscodeConfirmation::kNotKept) {
        // Said in the passcode's place, until another pairing begins.
        m_notKept = true;
        ShowPairingNotKept(*m_confirmation, m_view);
        m_confirm.EnableWindow(false);
        return;
    }
    QZReleaseTimer(m_timer);
    // Either move replaces the page; nothing of it may be touched afterwards.
    if (outcome == PasscodeConfirmation::kLinked) {
        SaveServerConfig();
        m_host->NextPressed();
    } else {
        m_host->BackPressed();
    }
}

void CWizardPasscodePage::OnDestroy() {
    QZReleaseTimer(m_timer);
    // Unconfirmed, the phone is told the passcode is no longer shown; the copy is wiped.
    m_confirmation.reset();
    m_phone.Reset();
}

// ---- steps 5 and 6: two titles and a picture ----

void CWizardPicturePage::DoDataExchange() {
    DDX_Control(IDC_TITLE1, m_title1);
    DDX_Control(IDC_TITLE2, m_title2);
    DDX_Control(m_pictureId, m_picture);
}

void CWizardPicturePage::ShowContent(const char16_t* title1, const char16_t* title2, uint32_t pngId) {
    SetScaledFont(this, m_title1, m_titleFont, kTitleFontScale);
    m_title1.SetWindowText(title1);
    m_title2.SetWindowText(title2);
    LoadPngIntoPicture(pngId, &m_picture);
}

CWizardFinishPage::CWizardFinishPage(CWizardFrame* host)
    : CWizardPicturePage(IDD_WIZARD_FINISH, host, IDC_WIZARD_FINISH_PICTURE) {
    OnCommand(IDC_WIZARD_FINISH, [this] { m_host->NextPressed(); });
}

void CWizardFinishPage::InitContent() {
    ShowContent(u"Your iPhone has been successfully linked\r\nto this PC.",
                u"The photos you have selected are now ready to be transfered to your iPhone.", IDB_FINISHED);
    if (auto* wizard = dynamic_cast<CSetupWizardDlg*>(m_host)) wizard->SetLinked();
}

CWizardMorePhotosPage::CWizardMorePhotosPage(CWizardFrame* host)
    : CWizardPicturePage(IDD_WIZARD_MORE_PHOTOS, host, IDC_WIZARD_MORE_PICTURE) {
    OnCommand(IDC_WIZARD_CLOSE, [this] { m_host->NextPressed(); });
}

bool CWizardMorePhotosPage::OnInitDialog() {
    // The tray menu takes its normal form from here on.
    if (CTrayApp* app = CTrayApp::GetInstance()) app->MarkSetupFinished();
    return CWizardPicturePage::OnInitDialog();
}

void CWizardMorePhotosPage::InitContent() {
    // The flat picture matches the desktops this program runs on.
    ShowContent(u"Add More Photos?",
                u"If you need to add more photos from an External Hard Drive or a separate Folder, click the Kelvo "
                u"icon in the task bar and select \"Add Photos to your iPhone...\"",
                IDB_MORE_PHOTOS_FLAT);
}
