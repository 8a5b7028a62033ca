// CPropertySheet and CPropertyPage: a window of tabs, one page each, with OK, Cancel and Apply
// buttons below. A page's controls are made when the page is first shown. The sheet runs
// modally (DoModal) or modeless (Create); OK and Cancel reach every page that was made. Run
// modally with no parent window, it goes over the program's topmost open window, as a dialog
// does; a modeless sheet (the preferences) is a window of its own, never kept above another.
#pragma once

#include <cstdint>
#include <vector>

#include "app/afx_controls.h"
#include "app/afx_dialog.h"

typedef struct _GtkWidget GtkWidget;

class CPropertySheet;

class CPropertyPage : public CDialog {
public:
    explicit CPropertyPage(uint32_t templateId) : CDialog(templateId) {}
    const char* GetRuntimeClassName() const override { return "CPropertyPage"; }

    // The tab's title; the template's caption when none is set.
    void SetPageTitle(const QZString& title) { m_title = title; }
    QZString GetPageTitle() const;
    // Marks the page changed: the sheet enables Apply.
    void SetModified(bool modified = true);
    bool IsModified() const { return m_modified; }
    CPropertySheet* GetSheet() const { return m_sheet; }

    // Shown: true to accept. Leaving: false keeps the page. Apply: true when applied.
    virtual bool OnSetActive() { return true; }
    virtual bool OnKillActive() { return true; }
    virtual bool OnApply() { return true; }
    // OK and Cancel of the sheet.
    void OnOK() override {}
    void OnCancel() override {}

private:
    friend class CPropertySheet;
    QZString m_title;
    CPropertySheet* m_sheet = nullptr;
    bool m_modified = false;
};

// Ids of the sheet's buttons.
constexpr int32_t ID_APPLY_NOW = 0x3021;
// Sheet flags.
constexpr uint32_t PSH_NOAPPLYNOW = 0x0080;

class CPropertySheet : public CWnd {
public:
    explicit CPropertySheet(const QZString& caption, CWnd* parent = nullptr, int32_t selectPage = 0);
    ~CPropertySheet() override;
    const char* GetRuntimeClassName() const override { return "CPropertySheet"; }

    struct Header {
        uint32_t dwFlags = 0;
    } m_psh;

    // The sheet does not own its pages; they must outlive it.
    void AddPage(CPropertyPage* page);
    int32_t GetPageCount() const { return int32_t(m_pages.size()); }
    CPropertyPage* GetPage(int32_t index) const;
    CPropertyPage* GetActivePage() const;
    int32_t GetActiveIndex() const { return m_active; }
    // Makes the page (and its controls) when needed and shows it; false when the index is bad,
    // the page cannot be made or the page left before refuses.
    bool SetActivePage(int32_t index);
    bool SetActivePage(CPropertyPage* page);

    intptr_t DoModal();
    // Modeless, shown. False when it exists or cannot be made.
    bool Create(CWnd* parent = nullptr);
    void DestroyWindow();
    bool IsWindow() const { return m_window != nullptr; }
    void EndDialog(intptr_t result);
    // The buttons IDOK, IDCANCEL and ID_APPLY_NOW.
    CWnd* GetDlgItem(int32_t id);
    GtkWindow* GetGtkWindow() const { return reinterpret_cast<GtkWindow*>(m_window); }
    void SetWindowText(const QZString& text) override;
    void PageChanged();

protected:
    // After the sheet and its first page are made; true.
    virtual bool OnInitDialog() { return true; }
    virtual void OnDestroy() {}

private:
    bool Build(CWnd* parent);
    void Teardown();
    void Press(int32_t id);
    static void OnButton(GtkWidget* button, gpointer self);
    static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
    static void OnSwitchPage(GtkWidget*, GtkWidget*, guint index, gpointer self);

    CWnd* m_parentWnd;
    int32_t m_startPage;
    std::vector<CPropertyPage*> m_pages;
    std::vector<GtkWidget*> m_tabs;  // one holder per page, the page's content inside once made
    GtkWidget* m_window = nullptr;
    GtkWidget* m_notebook = nullptr;
    CButton m_buttons[3];  // OK, Cancel, Apply
    int32_t m_active = -1;
    bool m_switching = false;
    ModalRun m_run;
};
