/*
 * Shows the program's notification-area icon and keeps its artwork, tooltip and menu in step with
 * the host application. CreateTrayIcon must come first. BuildTrayMenu then rebuilds the whole menu
 * whenever the host's set-up state changes. Each menu item, like the balloon, reaches its handler
 * below through a weak delegate.
 */
#include "app/tray_icon.h"

#include "app/resource_ids.h"
#include "app/tray_app.h"
#include "platform/message_loop.h"

CTrayIcon::~CTrayIcon() { RemoveTrayIcon(); }

bool CTrayIcon::CreateTrayIcon() {
    m_icon = new QZNotifyIcon;
    QZNotifyIcon::Options options;
    options.id = kTrayIconId;
    options.tip = QZString(kTrayInitialTip);
    options.balloonTimeout = kTrayBalloonTimeout;
    options.balloonKind = NIIF_NONE;
    options.iconId = IDI_INDEXING;
    options.noSound = true;
    options.visible = true;
    if (!m_icon->Create(options)) {
        // Undoes the partial creation, so a failed call leaves no icon or menu behind.
        RemoveTrayIcon();
        return false;
    }
    m_state = kTrayStateIndexing;
    // The icon does not own us: a plain target, dropped with the icon's subscribers.
    m_icon->BalloonClickEvent() += QZMakeWeakDelegate<&CTrayIcon::OnBalloonClick>(this).Get();
    BuildTrayMenu();
    return true;
}

void CTrayIcon::SetState(int32_t state) {
    if (state == m_state) return;
    m_state = state;
    // Any state other than indexing, such as 1 or 2, shows the ready artwork; with no icon, only
    // the state is kept.
    if (m_icon) m_icon->SetIcon(state == kTrayStateIndexing ? IDI_INDEXING : IDI_READY);
}

bool CTrayIcon::SetTooltip(const QZString& text) { return m_icon && m_icon->SetTip(text); }

template <void (CTrayIcon::*M)(void*, void*)>
QZMenuItem* CTrayIcon::AddCommand(const char16_t* text) {
    QZMenuItem* item = m_menu->AddTextItem(QZString(text));
    if (item) item->CommandEvent() += QZMakeWeakDelegate<M>(this).Get();
    return item;
}

void CTrayIcon::BuildTrayMenu() {
    if (m_menu) {
        // An old menu is detached and released first, so each call starts from an empty menu.
        m_menu->Detach();
        m_menu.Reset();
    }
    QZRefPtr<QZPopupMenu> menu(new QZPopupMenu);
    if (!menu->CreateHandle()) {
        // When no menu can be made, the icon is left with no menu rather than keeping the released
        // one.
        if (m_icon) m_icon->SetMenu(nullptr);
        return;
    }
    m_menu = menu;
    // The short form appears only while the wizard is open and set-up is unfinished; with no host,
    // the full form is built.
    if (m_host && m_host->IsWizardOpen() && !m_host->IsSetupFinished()) {
        m_menu->SetDefaultItem(AddCommand<&CTrayIcon::OnConnect>(u"&Connect to your iPhone..."));
    } else {
        AddCommand<&CTrayIcon::OnAddPhotos>(u"Add Photos to your iPhone...");
        m_menu->SetDefaultItem(AddCommand<&CTrayIcon::OnPreferences>(u"Open Kelvo &Preferences..."));
    }
    m_menu->AddSeparator();
    AddCommand<&CTrayIcon::OnHelp>(u"&Help");
    m_menu->AddSeparator();
    AddCommand<&CTrayIcon::OnExit>(u"&Exit");
    if (m_icon) m_icon->SetMenu(m_menu.Get());
}

void CTrayIcon::RemoveTrayIcon() {
    m_balloon.Clear();
    // Each part is checked before release, so a repeat call, as from the destructor after an
    // earlier removal, does nothing more.
    if (m_icon) {
        m_icon->Remove(true);
        m_icon.Reset();
    }
    if (m_menu) {
        m_menu->Detach();
        m_menu.Reset();
    }
}

void CTrayIcon::OnBalloonClick(void*, void*) { m_balloon.Fire(this, kQZEmptyEventArg); }
void CTrayIcon::OnConnect(void*, void*) {
    if (m_host) m_host->StartWizard();
}
void CTrayIcon::OnAddPhotos(void*, void*) {
    if (m_host) m_host->ShowPreferences(true);
}
void CTrayIcon::OnPreferences(void*, void*) {
    if (m_host) m_host->ShowPreferences(false);
}
void CTrayIcon::OnHelp(void*, void*) {
    // A successful OpenUrl, or no host at all, ends here; only a failed open falls through to the
    // message.
    if (!m_host || m_host->OpenUrl(QZString(kHelpUrl))) return;
    // Nothing here opens web pages: the user still learns where the help is.
    CTrayApp::TellWebPageUnopened(nullptr, kHelpIsAtText, QZString(kHelpUrl));
}
void CTrayIcon::OnExit(void*, void*) { PostQuitMessage(0); }
