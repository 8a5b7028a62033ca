// QZNotifyIcon: the program's icon in the system tray, owned by a hidden window of the window
// layer. The icon is a GtkStatusIcon (XEmbed); it counts as added as soon as the icon object
// exists, before a tray embeds it. Mouse input reaches the window as the tray callback message
// (WM_USER, wParam the icon id, lParam the event): a single click only after the desktop's
// double-click time has passed without a second one, so that a double click is never also a
// single click. When a tray appears (the icon becomes embedded) the window gets the registered
// message "TaskbarCreated"; the icon the tray has embedded already shows its current icon, tip and
// visibility, and stays, as a click on it would be lost with it. A tray that already runs when
// the icon is made embeds it at once: no news.
//
// A single click with either button shows the popup menu; a double click runs the menu's
// default item. While a message box is up either brings it forward instead (common_dialogs.h).
// While the menu is open the icon shows no tooltip: a status change under a resting pointer would
// pop it over the menu's first items; the tip set meanwhile shows once it closes.
// Main thread only.
#pragma once

#include <cstdint>

#include "app/popup_menu.h"
#include "app/window_layer.h"
#include "foundation/event.h"
#include "foundation/strings.h"

typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _GdkPixbuf GdkPixbuf;

// The tray callback's events.
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT NIN_BALLOONUSERCLICK = 0x0405;

// Balloon kinds.
constexpr uint32_t NIIF_NONE = 0;
constexpr uint32_t NIIF_INFO = 1;
constexpr uint32_t NIIF_WARNING = 2;
constexpr uint32_t NIIF_ERROR = 3;
constexpr uint32_t NIIF_USER = 4;

// The callback version the icon's events are decoded with.
constexpr uint32_t kNotifyIconVersion = 3;
// Button-ups this soon after a double click belong to it and show no menu.
constexpr int64_t kDoubleClickQuietMs = 800;
// Field sizes of the tip and the balloon texts, terminator included.
constexpr int32_t kTipCapacity = 128;
constexpr int32_t kBalloonTextCapacity = 256;
constexpr int32_t kBalloonTitleCapacity = 64;

// An icon of the program's resources (type "ICON", PNG data) as a pixbuf; null when missing.
GdkPixbuf* LoadIconResource(uint32_t resourceId);

class QZNotifyIcon : public QZPopupWindow {
public:
    struct Options {
        uint32_t id = 1;
        QZString tip;
        QZString balloonText;
        QZString balloonTitle;
        uint32_t balloonTimeout = 0;
        uint32_t balloonKind = NIIF_NONE;  // 0 warning, 1 error, 2 info, 3 none, 4 user
        uint32_t iconId = 0;
        bool noSound = false;
        bool largeIcon = false;
        bool realTime = false;
        uint32_t userIconId = 0;
        bool respectQuietTime = false;
        bool visible = true;
    };

    QZNotifyIcon() { m_visible = false; }
    ~QZNotifyIcon() override;

    // Creates the hidden window and adds the icon; returns whether it was added.
    bool Create(const Options& options);
    // Only while added: the tip cut to 127 characters (shown once the menu is closed).
    bool SetTip(const QZString& text);
    // Loads the icon; shown at once while added.
    bool SetIcon(uint32_t resourceId);
    void SetMenu(QZPopupMenu* menu) { m_menu = menu; }
    QZPopupMenu* GetMenu() const { return m_menu.Get(); }
    // Drops the balloon event's subscribers and takes the icon away; with closeWindow the
    // window goes too. True when the icon was not there or is gone.
    bool Remove(bool closeWindow);

    // The tray callback: true (1) for every event of this icon.
    virtual LRESULT OnTrayNotify(WPARAM wParam, LPARAM lParam);
    bool HandleMessageEx(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result,
                         uintptr_t reserved) override;

    // Fired with (this icon, an empty argument) when the user clicks the balloon.
    QZEvent& BalloonClickEvent() { return m_balloonClick; }

    bool IsAdded() const { return m_added; }
    bool IsShown() const { return m_shown; }
    bool IsEmbedded() const;
    const QZString& GetTip() const { return m_tip; }
    uint32_t GetIconId() const { return m_iconId; }
    uint32_t GetId() const { return m_id; }
    GtkStatusIcon* GetStatusIcon() const { return m_status; }
    // The registered message number of "TaskbarCreated".
    static UINT TaskbarCreatedMessage();

private:
    // The icon object with the current icon, tip and visibility; false when it cannot be made.
    bool AddIcon(bool announceFirstEmbed);
    void DeleteIcon();
    void CancelPendingClick();
    void PostEvent(UINT event);
    static int OnButtonPress(GtkStatusIcon* icon, void* event, void* self);
    static int OnButtonRelease(GtkStatusIcon* icon, void* event, void* self);
    static void OnEmbeddedChanged(GtkStatusIcon* icon, void* spec, void* self);
    static int OnSingleClickDue(void* self);
    // Tracks the menu with the tooltip held back; the chosen command item, or null.
    QZRefPtr<QZMenuItem> TrackMenu(int x, int y);
    // Gives the status icon the tip, or no tooltip at all while the menu is open.
    void ApplyTip();

    uint32_t m_id = 0;
    QZString m_tip;
    QZString m_balloonText;
    QZString m_balloonTitle;
    uint32_t m_balloonTimeout = 0;
    uint32_t m_balloonFlags = 0;
    uint32_t m_iconId = 0;
    uint32_t m_version = 0;
    bool m_added = false;
    bool m_shown = true;
    QZRefPtr<QZPopupMenu> m_menu;
    HWND m_owner = nullptr;
    QZEvent m_balloonClick;

    GtkStatusIcon* m_status = nullptr;
    bool m_embedded = false;
    // An icon made while a tray runs is embedded by that tray at once; that first embedding is no
    // news.
    bool m_announceEmbed = true;
    unsigned m_pendingClick = 0;  // GLib source of a single click waiting out the double-click time
    UINT m_pendingEvent = 0;
    bool m_menuOpen = false;
};
