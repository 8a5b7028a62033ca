// The pages of the set-up wizard: the photos folder, the search for the phone (a busy indicator
// until a phone waits for its passcode to be confirmed), the passcode, the finish page and the
// more-photos page. A page lives inside the wizard's frame, which owns it; Enter reaches the
// frame's Next and Escape does nothing. The search and passcode pages watch the paired phones
// every 250 ms. Main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "app/afx_controls.h"
#include "app/afx_font.h"
#include "app/link_dialogs.h"
#include "app/passcode_confirmation.h"
#include "app/picture_static.h"
#include "app/qzc_dialog.h"
#include "app/roller.h"
#include "foundation/refcount.h"
#include "foundation/timer.h"
#include "server/link/paired_client.h"

class CWizardFrame;

// How often the search and passcode pages look at the phones.
constexpr int32_t kWizardPollMs = 250;
// The search page never moves on before it has been shown this long.
constexpr int64_t kSearchMinShownMs = 1000;
// The search page's second title.
constexpr COLORREF kSearchTextColor = 0x5C5C5C;

class CWizardPageBase : public QZCDialog {
public:
    CWizardPageBase(uint32_t templateId, CWizardFrame* host) : QZCDialog(templateId), m_host(host) {}
    const char* GetRuntimeClassName() const override { return "CWizardPageBase"; }

    virtual void InitContent() = 0;
    // Shows the stored state in the controls.
    virtual void ShowState() = 0;
    // Stores the controls' state.
    virtual void StoreState() = 0;
    void Store() { StoreState(); }
    // Whether the page's first control takes the focus when the page is shown.
    virtual bool TakesFirstFocus() const { return true; }
    CWizardFrame* GetHost() const { return m_host; }

protected:
    friend class CWizardFrame;
    bool OnInitDialog() override;
    // Enter: the host's Next.
    void OnOK() override;
    void OnCancel() override;

    CWizardFrame* m_host;
};

class CWizardPage : public CWizardPageBase {
public:
    using CWizardPageBase::CWizardPageBase;
    // Whether Next may leave the page.
    virtual bool CanAdvance() { return true; }
};

class CWizardFolderPage : public CWizardPage {
public:
    explicit CWizardFolderPage(CWizardFrame* host);
    const char* GetRuntimeClassName() const override { return "CWizardFolderPage"; }

    void InitContent() override;
    void ShowState() override;
    void StoreState() override { m_folder = GetFolder(); }
    // Only with an existing folder chosen.
    bool CanAdvance() override { return !GetFolder().IsEmpty(); }

    // The edit's folder without trailing '/', when it exists; else empty.
    QZString GetFolder() const;
    const QZString& GetKeptFolder() const { return m_folder; }
    QZCEdit& FolderEdit() { return m_edit; }
    CButton& NextButton() { return m_next; }

protected:
    void DoDataExchange() override;

private:
    void OnFolderChanged();
    void OnBrowse();

    QZCPictureStatic2 m_logo;
    CFont m_titleFont;
    CStatic m_title1;
    CStatic m_title2;
    QZCEdit m_edit;
    CButton m_browse;
    CButton m_next;
    CButton m_quit;
    QZString m_folder;
};

// A static whose text has its own colour.
class CColoredStatic : public CStatic {
public:
    void SetTextColor(COLORREF color) { SetLabelColor(true, color); }
};

class CWizardSearchPage : public CWizardPage {
public:
    explicit CWizardSearchPage(CWizardFrame* host);
    ~CWizardSearchPage() override;
    const char* GetRuntimeClassName() const override { return "CWizardSearchPage"; }

    void InitContent() override;
    void ShowState() override {}
    void StoreState() override {}
    // Only once a phone waits for its confirmation.
    bool CanAdvance() override { return m_held.Get() != nullptr; }
    // Quit is the page's only button: Enter must not end the program.
    bool TakesFirstFocus() const override { return false; }

    void OnPoll(void* sender, void* arg);
    PairedClient* GetHeldPhone() const { return m_held.Get(); }
    QZCRoller1& Roller() { return m_roller; }

protected:
    void DoDataExchange() override;
    void OnDestroy() override;

private:
    QZCPictureStatic2 m_logo;
    CFont m_titleFont;
    CStatic m_title1;
    CColoredStatic m_title2;
    CStatic m_title3;
    QZCRoller1 m_roller;
    int64_t m_startMs = 0;
    QZRefPtr<QZTimer> m_timer;
    QZRefPtr<PairedClient> m_held;
};

// The text of the search page's second title: what to do on the phone.
QZString SearchInstructionsText();

class CWizardPasscodePage : public CWizardPage {
public:
    CWizardPasscodePage(CWizardFrame* host, PairedClient* phone);
    ~CWizardPasscodePage() override;
    const char* GetRuntimeClassName() const override { return "CWizardPasscodePage"; }

    void InitContent() override;
    void ShowState() override {}
    void StoreState() override {}
    // Only once the pairing reached the linked state after the user's confirmation.
    bool CanAdvance() override;

    void OnPoll(void* sender, void* arg);
    bool IsConfirmed() const { return m_confirmation && m_confirmation->IsConfirmed(); }
    CStatic& Digits() { return m_view.digits; }
    CStatic& Title1() { return m_view.title1; }

protected:
    void DoDataExchange() override;
    void OnDestroy() override;

private:
    void OnConfirm();

    QZRefPtr<PairedClient> m_phone;
    QZRefPtr<QZTimer> m_timer;
    std::unique_ptr<PasscodeConfirmation> m_confirmation;
    PasscodeView m_view;
    CButton m_confirm;
    // The pairing confirmed was not kept: the page says why until another pairing begins.
    bool m_notKept = false;
};

// A page of two titles and a picture: the finish and more-photos pages.
class CWizardPicturePage : public CWizardPage {
public:
    CWizardPicturePage(uint32_t templateId, CWizardFrame* host, int32_t pictureId)
        : CWizardPage(templateId, host), m_pictureId(pictureId) {}
    void ShowState() override {}
    void StoreState() override {}
    CStatic& Title1() { return m_title1; }

protected:
    void DoDataExchange() override;
    // The first title in the title font, the second, and the PNG resource fitted into the picture.
    void ShowContent(const char16_t* title1, const char16_t* title2, uint32_t pngId);

private:
    int32_t m_pictureId;
    CFont m_titleFont;
    CStatic m_title1;
    CStatic m_title2;
    QZCPictureStatic2 m_picture;
};

class CWizardFinishPage : public CWizardPicturePage {
public:
    explicit CWizardFinishPage(CWizardFrame* host);
    const char* GetRuntimeClassName() const override { return "CWizardFinishPage"; }
    void InitContent() override;
};

class CWizardMorePhotosPage : public CWizardPicturePage {
public:
    explicit CWizardMorePhotosPage(CWizardFrame* host);
    const char* GetRuntimeClassName() const override { return "CWizardMorePhotosPage"; }
    void InitContent() override;

protected:
    bool OnInitDialog() override;
};
