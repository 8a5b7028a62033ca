// The General page of the preferences: start at logon, and the about information (logo,
// version, a link to the web site). Main thread only.
#pragma once

#include "app/link_label.h"
#include "app/picture_static.h"
#include "app/preferences_sheet.h"
#include "app/qzc_dialog.h"

// The web site: the link shows the about page's address and opens the home page.
constexpr char16_t kAboutPageText[] = u"https://www.kelvo.app/about";
constexpr char16_t kHomePageUrl[] = u"https://www.kelvo.app/";
// Where the message that no program opens web pages says the web site is.
constexpr char16_t kWebSiteIsAtText[] = u"Kelvo's web site is at %s";

class CGeneralPage : public CPreferencesPage {
public:
    CGeneralPage();

    void Init() override;
    void Refresh() override;
    // Writes or removes the logon entry as the check box says.
    void Apply() override;

    QZCCheck& StartAtLogon() { return m_startAtLogon; }
    QZCPictureStatic2& Logo() { return m_logo; }
    CStatic& Version() { return m_version; }
    QZCLinkLabel& WebLink() { return m_webLink; }

protected:
    void BindControls() override;
    bool OnInitDialog() override;

private:
    QZCCheck m_startAtLogon;
    QZCPictureStatic2 m_logo;
    CStatic m_version;
    QZCLinkLabel m_webLink;
};
