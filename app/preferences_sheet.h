// The preferences window: a property sheet of three tabs (Photos, iPhones, General) with one
// "Close" button where Cancel would stand and no Apply button, and CPreferencesPage, the base of
// its pages. The sheet owns none of its pages. A page binds its controls on its first data
// exchange only, so switching tabs never re-reads a page. Main thread only.
#pragma once

#include <cstdint>

#include "app/afx_sheet.h"

class CPreferencesSheet;

class CPreferencesPage : public CPropertyPage {
public:
    explicit CPreferencesPage(uint32_t templateId) : CPropertyPage(templateId), m_templateId(templateId) {}

    // Fills the page's controls once, after they are bound.
    virtual void Init() = 0;
    // Shows the stored state.
    virtual void Refresh() = 0;
    // Stores what the user set.
    virtual void Apply() = 0;
    virtual void Reserved() {}
    // The Photos page's actions the sheet passes on; nothing for other pages.
    virtual void AddFolder() {}
    virtual void CloseHowToDialog() {}

    void SetTitle(const QZString& title) { SetPageTitle(title); }
    // Marks the page modified for the sheet, whatever it is given.
    void SetChanged(bool) { SetModified(true); }
    CPreferencesSheet* GetPreferencesSheet() const { return m_preferences; }
    bool HasExchanged() const { return m_exchanged; }

protected:
    friend class CPreferencesSheet;
    // Binds the controls (BindControls) on the first call only.
    void DoDataExchange() final;
    virtual void BindControls() {}
    bool OnSetActive() override { return true; }

private:
    uint32_t m_templateId;
    CPreferencesSheet* m_preferences = nullptr;
    bool m_exchanged = false;
};

class CPreferencesSheet : public CPropertySheet {
public:
    explicit CPreferencesSheet(const QZString& caption) : CPropertySheet(caption, nullptr, 0) {}

    // In close-button mode the sheet shows one "Close" button in Cancel's place.
    void SetCloseButtonMode(bool on) { m_closeButtonMode = on; }
    void AddPhotosPage(CPreferencesPage* page);
    void AddPhonesPage(CPreferencesPage* page);
    // A page of no special kind (the General page).
    void AddPage(CPreferencesPage* page);
    CPreferencesPage* GetPhotosPage() const { return m_photos; }
    CPreferencesPage* GetPhonesPage() const { return m_phones; }

    // Shows the Photos page and starts adding a folder; nothing without one.
    void ShowAddFolder();
    void CloseHowToDialog();

protected:
    bool OnInitDialog() override;

private:
    bool m_closeButtonMode = false;
    CPreferencesPage* m_photos = nullptr;
    CPreferencesPage* m_phones = nullptr;
};
