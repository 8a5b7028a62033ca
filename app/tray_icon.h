// CTrayIcon: the program's tray icon with its artwork, its two states (indexing, ready), its
// tooltip and its menu, whose commands call the application. The menu has two forms, rebuilt
// whole on every change: while the set-up wizard runs and set-up has not finished, only
// "&Connect to your iPhone..." (the default) with Help and Exit; otherwise "Add Photos to your
// iPhone...", "Open Kelvo &Preferences..." (the default), Help and Exit. Help opens the web help,
// or, where nothing opens web pages, says in a message box where it is. Main thread only.
#pragma once

#include <cstdint>

#include "app/notify_icon.h"
#include "foundation/event.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"

// What the tray menu asks of the application.
class TrayMenuHost {
public:
    virtual bool IsWizardOpen() const = 0;
    virtual bool IsSetupFinished() const = 0;
    virtual void StartWizard() = 0;
    virtual void ShowPreferences(bool photos) = 0;
    virtual bool OpenUrl(const QZString& url) = 0;

protected:
    ~TrayMenuHost() = default;
};

// Tray states.
constexpr int32_t kTrayStateIndexing = 0;
constexpr int32_t kTrayStateReady = 1;

// The icon's id and the tooltip it starts with.
constexpr uint32_t kTrayIconId = 1;
constexpr char16_t kTrayInitialTip[] = u"Kelvo";
constexpr uint32_t kTrayBalloonTimeout = 10;
// The web help page, and where the message that no program opens web pages says it is.
constexpr char16_t kHelpUrl[] = u"https://www.kelvo.app/pc/help/";
constexpr char16_t kHelpIsAtText[] = u"The help is at %s";

class CTrayIcon : public QZMTRefClass {
public:
    explicit CTrayIcon(TrayMenuHost* host) : m_host(host) {}
    ~CTrayIcon() override;

    // Adds the icon (indexing artwork, tip "Kelvo") and builds the menu; false when the icon
    // cannot be added (the icon is then removed again).
    bool CreateTrayIcon();
    // 0 shows the indexing icon, 1 and 2 the ready icon; nothing when unchanged.
    void SetState(int32_t state);
    bool SetTooltip(const QZString& text);
    // Rebuilds the menu in the form the application's state asks for.
    void BuildTrayMenu();
    void RemoveTrayIcon();

    // Fired with (this, an empty argument) when the user clicks the icon's balloon.
    QZEvent& BalloonEvent() { return m_balloon; }

    int32_t GetState() const { return m_state; }
    QZNotifyIcon* GetNotifyIcon() const { return m_icon.Get(); }
    QZPopupMenu* GetMenu() const { return m_menu.Get(); }

private:
    void OnBalloonClick(void* sender, void* arg);
    void OnConnect(void* sender, void* arg);
    void OnAddPhotos(void* sender, void* arg);
    void OnPreferences(void* sender, void* arg);
    void OnHelp(void* sender, void* arg);
    void OnExit(void* sender, void* arg);
    // Appends a command item bound to one of the handlers above; null when it cannot be added.
    template <void (CTrayIcon::*M)(void*, void*)>
    QZMenuItem* AddCommand(const char16_t* text);

    TrayMenuHost* m_host;
    QZRefPtr<QZNotifyIcon> m_icon;
    QZRefPtr<QZPopupMenu> m_menu;
    int32_t m_state = kTrayStateIndexing;
    QZEvent m_balloon;
};
