// The set-up wizard: a frame dialog that shows one page at a time in its page area and moves
// along a list of step numbers (CWizardFrame), and the host that decides which steps the list
// holds, makes the page of each step and does a step's work when the step is left
// (CSetupWizardDlg). The steps: 1 the photos folder (first run only), 2 the search for the phone,
// 3 the passcode, 5 the finish page, 6 the more-photos page. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/qzc_dialog.h"
#include "foundation/array.h"
#include "foundation/refcount.h"
#include "server/link/paired_client.h"

class CWizardPageBase;

// Step numbers and the codes a move is asked with.
constexpr int32_t kStepFolder = 1;
constexpr int32_t kStepSearch = 2;
constexpr int32_t kStepPasscode = 3;
constexpr int32_t kStepFinish = 5;
constexpr int32_t kStepMorePhotos = 6;
constexpr int32_t kMoveNext = -3;
constexpr int32_t kMoveBack = -2;
constexpr int32_t kMoveFinish = -1;

class CWizardFrame : public QZCDialog {
public:
    explicit CWizardFrame(uint32_t templateId, CWnd* parent = nullptr);
    ~CWizardFrame() override;
    const char* GetRuntimeClassName() const override { return "CWizardFrame"; }

    // The page object of the current step (its template is its own), or null.
    virtual CWizardPageBase* CreatePage() = 0;
    virtual void Finish();
    virtual void NextPressed();
    virtual void BackPressed();
    // Asked before every move; false keeps the current step.
    virtual bool OnStepDone(bool forward, int32_t code);
    virtual void Next();
    virtual void Back();
    virtual void GoToStep(int32_t step);
    virtual void OnEnd(bool ok) = 0;

    int32_t GetCurrentStep() const { return m_step; }
    CWizardPageBase* GetCurrentPage() const { return m_page.get(); }
    std::vector<int32_t> GetSteps() const;

protected:
    bool OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    void OnDestroy() override;
    void ShowPage();

    // The index of the step in the list, or -1.
    int32_t IndexOf(int32_t step) const;

    QZTArray<int32_t> m_steps;
    int32_t m_step = 0;

private:
    friend class CWizardPageBase;  // a page's Cancel is the frame's
    static int OnKeyEvent(void* widget, void* event, void* self);
    static int DeleteRetired(void* self);

    CStatic m_area;
    CRect m_pageRect;
    bool m_hasPageRect = false;
    std::unique_ptr<CWizardPageBase> m_page;
    // Pages replaced while one of their own handlers may still run: deleted at the next idle.
    std::vector<std::unique_ptr<CWizardPageBase>> m_retired;
    uint32_t m_retireSource = 0;
};

class CSetupWizardDlg : public CWizardFrame {
public:
    explicit CSetupWizardDlg(CWnd* parent = nullptr);
    ~CSetupWizardDlg() override;
    const char* GetRuntimeClassName() const override { return "CSetupWizardDlg"; }

    CWizardPageBase* CreatePage() override;
    bool OnStepDone(bool forward, int32_t code) override;
    void NextPressed() override;
    // Going back never lands on the passcode step.
    void Back() override;
    void OnEnd(bool) override {}

    void BuildSteps();
    // The first phone of the registry whose pairing waits for the user's confirmation, or null.
    // A pairing phone is recorded a moment before its session waits: until then it has no
    // passcode to show, and a passcode page opened for it would go back at once.
    static QZRefPtr<PairedClient> FindPairingClient();

    bool IsFirstRun() const { return m_firstRun; }
    bool IsLinked() const { return m_linked; }
    void SetLinked() { m_linked = true; }
    PairedClient* GetPhone() const { return m_phone.Get(); }
    const QZString& GetFolder() const { return m_folder; }

protected:
    bool OnInitDialog() override;

private:
    // The chosen folder becomes the first File source, enabled; false when no server runs.
    bool MakeFolderFirstSource(const QZString& folder);

    bool m_firstRun = false;
    QZRefPtr<PairedClient> m_phone;
    bool m_linked = false;
    QZString m_folder;
};
