/*
 * Runs the General page of the preferences. Its constructor names the tab and wires the check
 * box's command to Apply, so a click writes or removes the logon entry at once. OnInitDialog runs
 * the base first, then fills the logo, version text and link, then sets the check box from the
 * current entry.
 */
#include "app/general_page.h"

#include "app/drawing_helpers.h"
#include "app/install_actions.h"
#include "app/resource_ids.h"
#include "foundation/shell.h"
#include "app/tray_app.h"

CGeneralPage::CGeneralPage() : CPreferencesPage(IDD_GENERAL_PAGE) {
    SetTitle(u"General");
    // No separate Apply step is needed for this box, because each click takes effect immediately.
    OnCommand(IDC_START_AT_LOGON, [this] { Apply(); });
}

void CGeneralPage::BindControls() {
    DDX_Control(IDC_START_AT_LOGON, m_startAtLogon);
    DDX_Control(IDC_LOGO, m_logo);
    DDX_Control(IDC_VERSION, m_version);
    DDX_Control(IDC_WEB_LINK, m_webLink);
}

bool CGeneralPage::OnInitDialog() {
    CPreferencesPage::OnInitDialog();
    Init();
    Refresh();
    return true;
}

void CGeneralPage::Init() {
    LoadPngIntoPicture(IDB_LOGO, &m_logo);
    QZString version(u"Kelvo for PC ");
    version.Append(QZFormatVersion(CTrayApp::GetAppVersion()));
    m_version.SetWindowText(version);
    QZString about(kAboutPageText);
    while (about.GetLength() > 0 && about[about.GetLength() - 1] == u'/') about = about.Left(about.GetLength() - 1);
    m_webLink.SetWindowText(about);
    m_webLink.SetBackgroundColor(GetDialogBackgroundColor());
    // A click on the link goes to the home page address. When no web page can be opened, the user
    // is shown where the web site is.
    m_webLink.SetLink(true, kHomePageUrl, [this](const QZString& target) {
        // Nothing here opens web pages: the user still learns where the site is, as Help tells.
        if (!CTrayApp::OpenWebPage(target)) CTrayApp::TellWebPageUnopened(GetGtkWindow(), kWebSiteIsAtText, target);
    });
    m_webLink.SetCursor("pointer");
}

// The box is checked when the autostart entry has any Exec line, wherever that line points.
void CGeneralPage::Refresh() { m_startAtLogon.SetCheck(GetRunValue().IsEmpty() ? BST_UNCHECKED : BST_CHECKED); }

void CGeneralPage::Apply() {
    if (m_startAtLogon.GetCheck() == BST_CHECKED) AddRunValue();
    else RemoveRunValue();
}
