/*
 * Implements the three linking dialogs on top of the phone's PairedClient record, which each of
 * the first two holds by counted reference. The link and passcode dialogs start a poll timer in
 * OnInitDialog and release it once a tick decides the outcome, again in OnDestroy and again in the
 * destructor. The link dialog closes with IDCANCEL as soon as the phone no longer has a
 * confirmation pending. The passcode dialog creates its PasscodeConfirmation at init, passes the
 * Confirm button to it, and on each tick turns its outcome into closing, saving server.cfg, or
 * showing why the pairing was not kept.
 */
#include "app/link_dialogs.h"

#include <string>

#include "app/bitmap2.h"
#include "app/drawing_helpers.h"
#include "app/resource_ids.h"
#include "app/tray_app.h"
#include "foundation/shell.h"
#include "imaging/png_decoder.h"
#include "platform/file_io.h"

// Does nothing when there is no application instance or it has no server.
void SaveServerConfig() {
    CTrayApp* app = CTrayApp::GetInstance();
    if (PhotoServer* server = app ? app->GetServer() : nullptr) server->SaveConfig();
}

// The logo and the fonts are set up even when Begin returns false, so the view keeps its look;
// only the digits and the two titles wait for Begin to succeed.
void ShowPasscode(CDialog* dialog, PasscodeConfirmation& confirmation, PasscodeView& view) {
    bool shown = confirmation.Begin();
    LoadPngIntoPicture(IDB_LOGO, &view.logo);
    MakeScaledFont(dialog->GetFont(), kDigitsFontScale, &view.digitsFont);
    // A scaled font is applied only when it could be created; otherwise the control keeps the
    // dialog font.
    if (view.digitsFont.IsCreated()) view.digits.SetFont(&view.digitsFont);
    MakeScaledFont(dialog->GetFont(), kTitleFontScale, &view.titleFont);
    if (view.titleFont.IsCreated()) view.title1.SetFont(&view.titleFont);
    if (!shown) return;
    QZString name = confirmation.GetPhoneName();
    QZString text;
    view.digits.SetWindowText(confirmation.GetDigits());
    text.Format(u"Linking to \"%s\"", name.GetText());
    view.title1.SetWindowText(text);
    text.Format(u"Confirm that this passcode appears on \"%s\"", name.GetText());
    view.title2.SetWindowText(text);
}

void ShowPairingNotKept(const PasscodeConfirmation& confirmation, PasscodeView& view) {
    // The cause may be empty, and the ": " separator is added only when it is not: a cause X gives
    // "...its data folder: X. Link the iPhone again once it can."
    const char* cause = DescribeSaveFailure(GetSaveFailureUnderWay());
    QZString text;
    text.Format(u"\"%s\" was not linked", confirmation.GetPhoneName().GetText());
    view.title1.SetWindowText(text);
    view.title2.SetWindowText(QZFromUtf8ByUnit(std::string("Kelvo for PC cannot save into its data folder") +
                                               (*cause ? ": " : "") + cause + ". Link the iPhone again once it can."));
    // Clearing the digits keeps the old passcode from showing next to the failure message.
    view.digits.SetWindowText(QZString());
}

// ---- Link New Device ----

CLinkDeviceDlg::CLinkDeviceDlg(PairedClient* phone, CWnd* parent) : CDialog(IDD_LINK_DEVICE, parent), m_phone(phone) {
    // m_linked is set before EndDialog so that IsLinked is already true when the modal loop
    // returns.
    OnCommand(IDC_LINK, [this] {
        m_linked = 1;
        EndDialog(IDOK);
    });
}

CLinkDeviceDlg::~CLinkDeviceDlg() { QZReleaseTimer(m_timer); }

void CLinkDeviceDlg::DoDataExchange() {
    DDX_Control(IDC_LINK, m_link);
    DDX_Control(IDC_TITLE2, m_question);
}

bool CLinkDeviceDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    QZString question;
    // A null phone gives an empty name in the question.
    QZString name = m_phone ? m_phone->GetName() : QZString();
    question.Format(u"Do you want to link %s ?", name.GetText());
    m_question.SetWindowText(question);
    StartPollTimer<&CLinkDeviceDlg::OnPoll>(m_timer, this, kLinkPollMs);
    // Makes "&Link" the default button, so Enter links the phone.
    SetDefID(IDC_LINK);
    return true;
}

// Each tick while the phone still waits keeps the dialog open; the first tick where it no longer
// waits, or where there is no phone, stops the timer and cancels.
void CLinkDeviceDlg::OnPoll(void*, void*) {
    if (m_phone && m_phone->IsConfirmationPending()) return;
    QZReleaseTimer(m_timer);
    EndDialog(IDCANCEL);
}

void CLinkDeviceDlg::OnDestroy() {
    QZReleaseTimer(m_timer);
    // Dropping the reference here is what makes GetPhone return null once the window is gone.
    m_phone.Reset();
}

// ---- Confirm the passcode ----

CConfirmPasscodeDlg::CConfirmPasscodeDlg(PairedClient* phone, CWnd* parent)
    : CDialog(IDD_CONFIRM_PASSCODE, parent), m_phone(phone) {
    OnCommand(IDC_CONFIRM, [this] { OnConfirm(); });
}

CConfirmPasscodeDlg::~CConfirmPasscodeDlg() { QZReleaseTimer(m_timer); }

void CConfirmPasscodeDlg::DoDataExchange() {
    DDX_Control(IDC_LOGO, m_view.logo);
    DDX_Control(IDC_TITLE1, m_view.title1);
    DDX_Control(IDC_TITLE2, m_view.title2);
    DDX_Control(IDC_DIGITS, m_view.digits);
    DDX_Control(IDC_CONFIRM, m_confirm);
}

bool CConfirmPasscodeDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // Created here rather than in the constructor, so before init IsConfirmed is false and both
    // OnConfirm and OnPoll find no confirmation.
    m_confirmation = std::make_unique<PasscodeConfirmation>(m_phone.Get());
    ShowPasscode(this, *m_confirmation, m_view);
    StartPollTimer<&CConfirmPasscodeDlg::OnPoll>(m_timer, this, kLinkPollMs);
    return true;
}

void CConfirmPasscodeDlg::OnConfirm() {
    if (m_confirmation) m_confirmation->Confirm();
}

void CConfirmPasscodeDlg::OnPoll(void*, void*) {
    // Without a confirmation the tick counts as refused and the dialog cancels.
    PasscodeConfirmation::Outcome outcome = m_confirmation ? m_confirmation->Poll() : PasscodeConfirmation::kRefused;
    if (outcome == PasscodeConfirmation::kWaiting) return;
    QZReleaseTimer(m_timer);
    if (outcome == PasscodeConfirmation::kLinked) {
        // server.cfg is written before the dialog closes, so the new link is saved whatever the
        // caller does next.
        SaveServerConfig();
        EndDialog(IDOK);
    } else if (outcome == PasscodeConfirmation::kNotKept) {
        ShowPairingNotKept(*m_confirmation, m_view);
        m_confirm.EnableWindow(false);
    } else {
        EndDialog(IDCANCEL);
    }
}

void CConfirmPasscodeDlg::OnDestroy() {
    QZReleaseTimer(m_timer);
    // Unconfirmed, the phone is told the passcode is no longer shown; the copy is wiped.
    m_confirmation.reset();
    m_phone.Reset();
}

// ---- How to import new photos ----

QZString HowToImportText() {
    static const char kText[] =
        "To import new photos from this PC to your iPhone:\r\n"
        "\r\n"
        "1. Start Kelvo on your iPhone\r\n"
        "2. Swipe to the right to reveal the main Menu\r\n"
        "3. Scroll down the Menu (or tap the bottom left arrow)\r\n"
        "4. Tap the \"Settings\" Button on the bottom of the screen\r\n"
        "5. From the \"Settings\" panel, tap \"Start Importing\"\r\n";
    QZString text;
    // sizeof minus one leaves out the terminating NUL of the literal.
    text.AssignAnsi(kText, int32_t(sizeof(kText) - 1));
    return text;
}

CHowToImportDlg::CHowToImportDlg(CWnd* parent) : CDialog(IDD_HOW_TO_IMPORT, parent) {}

void CHowToImportDlg::DoDataExchange() {
    DDX_Control(IDC_TITLE2, m_text);
    DDX_Control(IDC_IMAGE, m_image);
}

bool CHowToImportDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    QZResource resource(IDB_HOW_TO_IMPORT, u"BIN");
    uint32_t size = 0;
    // When the resource cannot be locked or the PNG cannot be decoded, the picture stays empty;
    // the text is set either way.
    if (const uint8_t* data = resource.Lock(&size)) {
        QZRefPtr<QZPicture> picture = QZDecodePngFromMemory(data, int32_t(size));
        QZRefPtr<QZCBitmap2> bitmap = picture ? QZCBitmap2::FromPicture(picture.Get()) : nullptr;
        if (bitmap) m_image.SetBitmap(bitmap.Get());
    }
    m_text.SetWindowText(HowToImportText());
    return true;
}
