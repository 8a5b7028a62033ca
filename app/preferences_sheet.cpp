/*
 * Ties each added page back to the sheet, remembers the Photos and iPhones pages so the sheet can
 * pass calls on to them, and in close-button mode turns the buttons into one Close button when the
 * dialog opens.
 */
#include "app/preferences_sheet.h"

void CPreferencesPage::DoDataExchange() {
    // The flag is never cleared, so every exchange after the first does nothing.
    if (m_exchanged) return;
    m_exchanged = true;
    BindControls();
}

void CPreferencesSheet::AddPhotosPage(CPreferencesPage* page) {
    m_photos = page;
    AddPage(page);
}

void CPreferencesSheet::AddPhonesPage(CPreferencesPage* page) {
    m_phones = page;
    AddPage(page);
}

void CPreferencesSheet::AddPage(CPreferencesPage* page) {
    if (!page) return;
    page->m_preferences = this;
    CPropertySheet::AddPage(page);
}

void CPreferencesSheet::ShowAddFolder() {
    if (!m_photos) return;
    SetActivePage(m_photos);
    m_photos->AddFolder();
}

void CPreferencesSheet::CloseHowToDialog() {
    if (m_photos) m_photos->CloseHowToDialog();
}

bool CPreferencesSheet::OnInitDialog() {
    bool result = CPropertySheet::OnInitDialog();
    if (!m_closeButtonMode) return result;
    CWnd* ok = GetDlgItem(IDOK);
    CWnd* cancel = GetDlgItem(IDCANCEL);
    if (!ok || !cancel) return result;
    CRect okBox, cancelBox;
    ok->GetWindowRect(&okBox);
    cancel->GetWindowRect(&cancelBox);
    // OK keeps its top and its size, and moves so that its right edge meets Cancel's right edge.
    ok->MoveWindow(cancelBox.right - okBox.Width(), okBox.top, okBox.Width(), okBox.Height());
    cancel->ShowWindow(false);
    ok->SetWindowText(u"Close");
    return result;
}
