// The small dialogs of linking a phone: "Link New Device" asks whether a phone that asked to
// pair may be linked, "Confirm the passcode" shows its four digits until the user confirms and
// the pairing ends, and "How to import new photos" shows where the phone starts an import. The
// dialogs never touch the network: they drive the phone's PairedClient record and watch it
// every 250 ms. Main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "app/afx_controls.h"
#include "app/afx_dialog.h"
#include "app/afx_font.h"
#include "app/passcode_confirmation.h"
#include "app/picture_static.h"
#include "foundation/refcount.h"
#include "foundation/timer.h"
#include "server/link/paired_client.h"

// How often the dialogs look at the pairing.
constexpr int32_t kLinkPollMs = 250;
// Title fonts are the dialog font this much taller; the passcode's digits this much.
constexpr double kTitleFontScale = 1.75;
constexpr double kDigitsFontScale = 7.0;

// Ends with IDOK when the user pressed "&Link", with IDCANCEL otherwise (also when the phone
// stops waiting for an answer).
class CLinkDeviceDlg : public CDialog {
public:
    explicit CLinkDeviceDlg(PairedClient* phone, CWnd* parent = nullptr);
    ~CLinkDeviceDlg() override;

    bool IsLinked() const { return m_linked != 0; }
    // Null once the window is gone.
    PairedClient* GetPhone() const { return m_phone.Get(); }
    CStatic& Question() { return m_question; }

    void OnPoll(void* sender, void* arg);

protected:
    void DoDataExchange() override;
    bool OnInitDialog() override;
    void OnDestroy() override;

private:
    QZRefPtr<PairedClient> m_phone;
    QZRefPtr<QZTimer> m_timer;
    CButton m_link;
    CStatic m_question;
    int32_t m_linked = 0;
};

// The passcode's controls and fonts, as the passcode dialog and the wizard's passcode page hold
// them.
struct PasscodeView {
    QZCPictureStatic2 logo;
    CStatic title1;
    CStatic title2;
    CStatic digits;
    CFont digitsFont;
    CFont titleFont;
};
// Begins the confirmation and fills the view: the logo, the scaled fonts and, when the phone
// sent a passcode, its digits and the titles naming the phone.
void ShowPasscode(CDialog* dialog, PasscodeConfirmation& confirmation, PasscodeView& view);
// Shows in the passcode's place that the pairing the user confirmed was not kept, and why: its
// keys could not be saved into the data folder, for the cause its failed saves are told by.
void ShowPairingNotKept(const PasscodeConfirmation& confirmation, PasscodeView& view);

// Ends with IDOK once the user confirmed and the phone is linked (server.cfg then saved), with
// IDCANCEL when the pairing ends any other way or the user cancels. A confirmed pairing whose keys
// could not be saved is told in the dialog, which then stays until the user closes it.
class CConfirmPasscodeDlg : public CDialog {
public:
    explicit CConfirmPasscodeDlg(PairedClient* phone, CWnd* parent = nullptr);
    ~CConfirmPasscodeDlg() override;

    bool IsConfirmed() const { return m_confirmation && m_confirmation->IsConfirmed(); }
    CStatic& Digits() { return m_view.digits; }
    CStatic& Title1() { return m_view.title1; }
    CStatic& Title2() { return m_view.title2; }
    QZCPictureStatic2& Logo() { return m_view.logo; }
    CButton& ConfirmButton() { return m_confirm; }

    void OnPoll(void* sender, void* arg);

protected:
    void DoDataExchange() override;
    bool OnInitDialog() override;
    void OnDestroy() override;

private:
    void OnConfirm();

    QZRefPtr<PairedClient> m_phone;
    QZRefPtr<QZTimer> m_timer;
    std::unique_ptr<PasscodeConfirmation> m_confirmation;
    PasscodeView m_view;
    CButton m_confirm;
};

// server.cfg written again by the running application (a phone was linked).
void SaveServerConfig();

// The steps on the phone that start an import of this computer's photos.
QZString HowToImportText();

class CHowToImportDlg : public CDialog {
public:
    explicit CHowToImportDlg(CWnd* parent = nullptr);
    CStatic& Text() { return m_text; }
    QZCPictureStatic2& Image() { return m_image; }

protected:
    void DoDataExchange() override;
    bool OnInitDialog() override;

private:
    CStatic m_text;
    QZCPictureStatic2 m_image;
};
