#include "app/notify_icon.h"

#include <gtk/gtk.h>

#include <string>

#include "foundation/clock.h"
#include "foundation/shell.h"
#include "platform/gtk/common_dialogs.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <gdk/gdkx.h>

// GtkStatusIcon is the XEmbed tray icon this desktop layer is built on; GTK marks it old.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// When the last double click happened (-1: never). Process-wide: a double click belongs to the
// pointer, not to one icon, and the button-up after it must open no menu whichever icon gets it.
int64_t g_lastDoubleClickMs = -1;

// The desktop's double-click time, GTK's default when the settings say nothing.
constexpr int kDefaultDoubleClickMs = 400;

int DoubleClickMs() {
    int ms = kDefaultDoubleClickMs;
    if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-double-click-time", &ms, nullptr);
    return ms > 0 ? ms : kDefaultDoubleClickMs;
}

std::string Utf8Without(const QZString& text, char16_t dropped) {
    std::string out = QZToUtf8ByUnit(text);
    std::erase(out, char(dropped));
    return out;
}

QZString Cut(const QZString& text, int32_t capacity) {
    return text.GetLength() < capacity ? text : text.Left(capacity - 1);
}

// Whether a system tray runs on the default screen: the XEmbed tray protocol's manager owns the
// screen's _NET_SYSTEM_TRAY_Sn selection.
bool IsTrayRunning() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
    return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
}

}  // namespace

GdkPixbuf* LoadIconResource(uint32_t resourceId) {
    QZResource resource(resourceId, u"ICON");
    uint32_t size = 0;
    const uint8_t* data = resource.Lock(&size);
    if (!data || size == 0) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, data, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) g_object_ref(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

UINT QZNotifyIcon::TaskbarCreatedMessage() {
    static UINT message = RegisterWindowMessage("TaskbarCreated");
    return message;
}

QZNotifyIcon::~QZNotifyIcon() {
    if (m_added && m_shown && m_status) {
        gtk_status_icon_set_visible(m_status, FALSE);
        m_shown = false;
    }
    Remove(true);
    m_menu.Reset();
    Destroy();
}

bool QZNotifyIcon::Create(const Options& options) {
    // The window is a message window: it carries the icon's callbacks and is never shown.
    if (!CreatePopup(nullptr, -10, -10, 1, 1)) return false;
    m_owner = GetHandle();
    m_id = options.id;
    m_tip = Cut(options.tip, kTipCapacity);
    m_balloonText = Cut(options.balloonText, kBalloonTextCapacity);
    m_balloonTitle = Cut(options.balloonTitle, kBalloonTitleCapacity);
    m_balloonTimeout = options.balloonTimeout;
    m_balloonFlags = options.balloonKind;
    m_iconId = options.iconId;
    TaskbarCreatedMessage();
    m_shown = options.visible;
    // A tray that runs now embeds the icon at once; only a tray that comes later is news.
    m_added = AddIcon(!IsTrayRunning());
    if (m_added) m_version = kNotifyIconVersion;
    return m_added;
}

bool QZNotifyIcon::AddIcon(bool announceFirstEmbed) {
    GdkPixbuf* pixbuf = LoadIconResource(m_iconId);
    m_status = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
    if (pixbuf) g_object_unref(pixbuf);
    if (!m_status) return false;
    m_embedded = false;
    m_announceEmbed = announceFirstEmbed;
    gtk_status_icon_set_title(m_status, "Kelvo");
    ApplyTip();
    gtk_status_icon_set_visible(m_status, m_shown);
    g_signal_connect(m_status, "button-press-event", G_CALLBACK(OnButtonPress), this);
    g_signal_connect(m_status, "button-release-event", G_CALLBACK(OnButtonRelease), this);
    g_signal_connect(m_status, "notify::embedded", G_CALLBACK(OnEmbeddedChanged), this);
    return true;
}

void QZNotifyIcon::DeleteIcon() {
    CancelPendingClick();
    if (!m_status) return;
    g_signal_handlers_disconnect_by_data(m_status, this);
    gtk_status_icon_set_visible(m_status, FALSE);
    g_object_unref(m_status);
    m_status = nullptr;
    m_embedded = false;
}

bool QZNotifyIcon::IsEmbedded() const { return m_status && gtk_status_icon_is_embedded(m_status); }

bool QZNotifyIcon::SetTip(const QZString& text) {
    if (!m_added || !m_status) return false;
    m_tip = Cut(text, kTipCapacity);
    ApplyTip();
    return true;
}

void QZNotifyIcon::ApplyTip() {
    if (!m_status) return;
    // Setting a text turns the tooltip on again and shows it at once under a resting pointer.
    if (m_menuOpen) gtk_status_icon_set_has_tooltip(m_status, FALSE);
    else gtk_status_icon_set_tooltip_text(m_status, Utf8Without(m_tip, u'\r').c_str());
}

QZRefPtr<QZMenuItem> QZNotifyIcon::TrackMenu(int x, int y) {
    QZRefPtr<QZPopupMenu> menu(m_menu);
    m_menuOpen = true;
    ApplyTip();
    QZRefPtr<QZMenuItem> item = menu->TrackCommand(0, x, y, m_owner);
    m_menuOpen = false;
    ApplyTip();
    return item;
}

bool QZNotifyIcon::SetIcon(uint32_t resourceId) {
    GdkPixbuf* pixbuf = LoadIconResource(resourceId);
    if (!pixbuf) return false;
    m_iconId = resourceId;
    bool set = m_added && m_status;
    if (set) gtk_status_icon_set_from_pixbuf(m_status, pixbuf);
    g_object_unref(pixbuf);
    return set;
}

bool QZNotifyIcon::Remove(bool closeWindow) {
    m_balloonClick.Clear();
    if (m_added) {
        DeleteIcon();
        m_added = false;
    }
    if (closeWindow && GetHandle()) Destroy();
    return true;
}

bool QZNotifyIcon::HandleMessageEx(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result,
                                   uintptr_t reserved) {
    if (message == TaskbarCreatedMessage() && message != 0) {
        // A tray (re)appeared. It has embedded the icon as it stands (the status icon docks into
        // each new tray by itself, with its icon, tip and visibility), and that icon is kept:
        // replaced, it would take along a click the user has just made on it. Only the icon's
        // own embedding posts the message, so there is always an icon by then.
        m_balloonClick.Clear();
        *result = 0;
        return true;
    }
    if (message == WM_USER && hwnd == m_owner) {
        *result = OnTrayNotify(wParam, lParam);
        return true;
    }
    return QZPopupWindow::HandleMessageEx(hwnd, message, wParam, lParam, result, reserved);
}

LRESULT QZNotifyIcon::OnTrayNotify(WPARAM wParam, LPARAM lParam) {
    UINT event;
    uint32_t id;
    if (m_version >= 4) {
        event = UINT(lParam & 0xFFFF);
        id = uint32_t((lParam >> 16) & 0xFFFF);
    } else {
        event = UINT(lParam);
        id = uint32_t(wParam);
    }
    if (id != m_id) return 0;
    QZRefPtr<QZNotifyIcon> keep(this);
    if (event == NIN_BALLOONUSERCLICK) {
        m_balloonClick.Fire(this, kQZEmptyEventArg);
    } else if (event == WM_LBUTTONDBLCLK) {
        g_lastDoubleClickMs = QZGetElapsedMs();
        // A message up is answered first (common_dialogs.h): the icon brings it forward, and
        // neither the menu nor its command runs a loop of its own inside the message's.
        if (m_menu && !PresentMessageBoxes()) {
            if (QZRefPtr<QZMenuItem> item = m_menu->FindItem(m_menu->GetDefaultItemId())) item->Invoke(nullptr);
        }
    } else if (event == WM_LBUTTONUP || event == WM_RBUTTONUP) {
        int64_t now = QZGetElapsedMs();
        bool partOfDoubleClick =
            g_lastDoubleClickMs >= 0 && (now < g_lastDoubleClickMs || now - g_lastDoubleClickMs < kDoubleClickQuietMs);
        if (!partOfDoubleClick && m_menu && !PresentMessageBoxes()) {
            int x = 0, y = 0;
            GdkDisplay* display = gdk_display_get_default();
            GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
            // The command runs once the menu is closed and the tooltip is back.
            if (QZRefPtr<QZMenuItem> item = TrackMenu(x, y)) item->Invoke(nullptr);
            if (m_owner) PostMessage(m_owner, WM_NULL, 0, 0);
        }
    }
    return 1;
}

void QZNotifyIcon::PostEvent(UINT event) {
    if (m_owner) PostMessage(m_owner, WM_USER, WPARAM(m_id), LPARAM(event));
}

void QZNotifyIcon::CancelPendingClick() {
    if (m_pendingClick) g_source_remove(m_pendingClick);
    m_pendingClick = 0;
}

int QZNotifyIcon::OnButtonPress(GtkStatusIcon*, void* event, void* self) {
    auto* icon = static_cast<QZNotifyIcon*>(self);
    auto* button = static_cast<GdkEventButton*>(event);
    if (button->type == GDK_2BUTTON_PRESS && button->button == 1) {
        icon->CancelPendingClick();
        icon->PostEvent(WM_LBUTTONDBLCLK);
    }
    return TRUE;
}

int QZNotifyIcon::OnButtonRelease(GtkStatusIcon*, void* event, void* self) {
    auto* icon = static_cast<QZNotifyIcon*>(self);
    auto* button = static_cast<GdkEventButton*>(event);
    if (button->button != 1 && button->button != 3) return TRUE;
    icon->CancelPendingClick();
    icon->m_pendingEvent = button->button == 1 ? WM_LBUTTONUP : WM_RBUTTONUP;
    icon->m_pendingClick = g_timeout_add(guint(DoubleClickMs()), OnSingleClickDue, icon);
    return TRUE;
}

int QZNotifyIcon::OnSingleClickDue(void* self) {
    auto* icon = static_cast<QZNotifyIcon*>(self);
    icon->m_pendingClick = 0;
    icon->PostEvent(icon->m_pendingEvent);
    return G_SOURCE_REMOVE;
}

void QZNotifyIcon::OnEmbeddedChanged(GtkStatusIcon* status, void*, void* self) {
    auto* icon = static_cast<QZNotifyIcon*>(self);
    bool embedded = gtk_status_icon_is_embedded(status);
    bool appeared = embedded && !icon->m_embedded;
    icon->m_embedded = embedded;
    if (!appeared) return;
    if (!icon->m_announceEmbed) {
        icon->m_announceEmbed = true;
        return;
    }
    if (icon->m_owner) PostMessage(icon->m_owner, QZNotifyIcon::TaskbarCreatedMessage(), 0, 0);
}
