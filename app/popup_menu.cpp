/*
 * Builds GTK menus from QZMenuItem objects and tracks them modally. AppendItem makes a widget per
 * item and stores each command item's id on its widget; the activate handler writes that id to
 * m_chosen and the deactivate handler ends the ModalLoop that Track runs. Track then maps m_chosen
 * back to an item with FindItem, which searches sub-menus too. m_loop and m_tracking are set only
 * while Track runs, and Detach ends a running loop before destroying the menu.
 */
#include "app/popup_menu.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cerrno>  // program_invocation_short_name
#include <cstdio>
#include <string>

#include "platform/message_loop.h"

namespace {

// Shared by every menu, so ids stay distinct across menus; NewCommandId skips 0 and -1 should the
// counter wrap, as FindItem treats them as no item.
std::atomic<int32_t> g_nextCommandId{1};

int32_t NewCommandId() {
    for (;;) {
        int32_t id = g_nextCommandId.fetch_add(1);
        if (id != 0 && id != -1) return id;
    }
}

// A menu text's '&' mnemonics become GTK's '_' ones; "&&" stays one '&'.
std::string MnemonicText(const QZString& text) {
    // Works on UTF-8 bytes; '&' and '_' are ASCII, so multibyte sequences pass unchanged. Example:
    // "Save && &Quit_now" becomes "Save & _Quit__now".
    std::string in = QZToUtf8ByUnit(text), out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '&') {
            if (i + 1 < in.size() && in[i + 1] == '&') {
                out += '&';
                ++i;
            } else {
                out += '_';
            }
        } else if (in[i] == '_') {
            out += "__";
        } else {
            out += in[i];
        }
    }
    return out;
}

// Replaces the label's whole attribute list: bold adds one weight attribute, not bold leaves the
// list empty; a child that is not a label is left alone.
void SetBold(GtkWidget* item, bool bold) {
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    if (!label || !GTK_IS_LABEL(label)) return;
    PangoAttrList* attrs = pango_attr_list_new();
    if (bold) pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(GTK_LABEL(label), attrs);
    pango_attr_list_unref(attrs);
}

}  // namespace

void QZMenuItem::Detach() {
    m_command.Clear();
    m_parent.Reset();
}

void QZMenuItem::Invoke(void* argument) { m_command.Fire(this, argument); }

QZPopupMenu::~QZPopupMenu() {
    if (m_menu) {
        gtk_widget_destroy(m_menu);
        g_object_unref(m_menu);
    }
}

// The floating reference is sunk, so the menu belongs to this object until the destructor or
// Detach unrefs it.
bool QZPopupMenu::CreateHandle() {
    if (m_menu) return false;
    m_menu = gtk_menu_new();
    if (!m_menu) return false;
    g_object_ref_sink(m_menu);
    g_signal_connect(m_menu, "deactivate", G_CALLBACK(OnDeactivate), this);
    return true;
}

// Items are detached first, dropping their parent references to this menu; a running Track's loop
// is ended before the widget goes, and m_menu becomes null so Track's checks after the loop see no
// menu.
void QZPopupMenu::Detach() {
    for (int32_t i = 0; i < m_items.Count(); ++i) m_items[i]->Detach();
    m_items.RemoveAll();
    if (m_menu) {
        if (m_loop) static_cast<ModalLoop*>(m_loop)->End();
        gtk_widget_destroy(m_menu);
        g_object_unref(m_menu);
        m_menu = nullptr;
    }
    QZMenuItem::Detach();
}

bool QZPopupMenu::AppendItem(QZMenuItem* item) {
    if (!m_menu || !item) return false;
    // An item that already has an id keeps it.
    if (item->m_id == 0) item->m_id = NewCommandId();
    GtkWidget* widget = nullptr;
    if (item->IsSeparator()) {
        widget = gtk_separator_menu_item_new();
        gtk_widget_set_sensitive(widget, FALSE);
    } else {
        widget = gtk_menu_item_new_with_mnemonic(MnemonicText(item->GetText()).c_str());
        if (item->IsPopup()) {
            auto* sub = static_cast<QZPopupMenu*>(item);
            if (sub->m_menu) gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub->m_menu);
        } else {
            // Command items carry their id on the widget; OnActivate reads it back into m_chosen.
            g_object_set_data(G_OBJECT(widget), "qz-command", GINT_TO_POINTER(item->m_id));
            g_signal_connect(widget, "activate", G_CALLBACK(OnActivate), this);
        }
    }
    if (!widget) return false;
    // Inserted at the current item count, so widgets keep m_items' order.
    gtk_menu_shell_insert(GTK_MENU_SHELL(m_menu), widget, m_items.Count());
    gtk_widget_show(widget);
    item->m_widget = widget;
    item->m_parent = this;
    m_items.Add(QZRefPtr<QZMenuItem>(item));
    return true;
}

QZMenuItem* QZPopupMenu::AddTextItem(const QZString& text) {
    QZRefPtr<QZMenuItem> item(new QZMenuTextItem(text));
    return AppendItem(item.Get()) ? item.Get() : nullptr;
}

QZMenuItem* QZPopupMenu::AddSeparator() {
    QZRefPtr<QZMenuItem> item(new QZMenuSeparator);
    return AppendItem(item.Get()) ? item.Get() : nullptr;
}

QZMenuItem* QZPopupMenu::FindItem(int32_t id) const {
    if (id == 0 || id == -1) return nullptr;
    for (int32_t i = 0; i < m_items.Count(); ++i) {
        QZMenuItem* item = m_items[i].Get();
        if (item->m_id == id) return item;
        if (item->IsPopup()) {
            if (QZMenuItem* found = static_cast<QZPopupMenu*>(item)->FindItem(id)) return found;
        }
    }
    return nullptr;
}

// Unbolds the previous default found by its id, then records the new id, -1 for null.
bool QZPopupMenu::SetDefaultItem(QZMenuItem* item) {
    if (!m_menu) return false;
    if (QZMenuItem* old = FindItem(m_defaultId)) {
        if (old->m_widget) SetBold(old->m_widget, false);
    }
    m_defaultId = item ? item->m_id : -1;
    if (item && item->m_widget) SetBold(item->m_widget, true);
    return true;
}

void QZPopupMenu::OnActivate(GtkWidget* widget, void* self) {
    static_cast<QZPopupMenu*>(self)->m_chosen = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "qz-command"));
}

void QZPopupMenu::OnDeactivate(GtkWidget*, void* self) {
    // GTK deactivates the menu before it activates the chosen item, in the same dispatch, so
    // the choice is in when the loop looks again.
    auto* menu = static_cast<QZPopupMenu*>(self);
    if (menu->m_loop) static_cast<ModalLoop*>(menu->m_loop)->End();
}

QZMenuItem* QZPopupMenu::Track(uint32_t, int32_t x, int32_t y, HWND) {
    if (!m_menu || m_tracking) return nullptr;
    // Keeps the menu alive through the nested loop even if a handler drops its last other
    // reference.
    QZRefPtr<QZPopupMenu> keep(this);
    // Reset so a menu closed without a choice returns null through FindItem(0).
    m_chosen = 0;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return nullptr;
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    GdkRectangle at = {x, y, 1, 1};
    ModalLoop loop;
    m_loop = &loop;
    m_tracking = true;
    auto popUp = [&] {
        // The press that opens the menu, as GTK wants one for the menu's grab of the pointer.
        GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
        trigger->button.window = GDK_WINDOW(g_object_ref(root));
        trigger->button.time = GDK_CURRENT_TIME;
        trigger->button.button = 1;
        trigger->button.x = trigger->button.x_root = x;
        trigger->button.y = trigger->button.y_root = y;
        if (GdkSeat* seat = gdk_display_get_default_seat(display))
            gdk_event_set_device(trigger, gdk_seat_get_pointer(seat));
        gtk_menu_popup_at_rect(GTK_MENU(m_menu), root, &at, GDK_GRAVITY_SOUTH_EAST, GDK_GRAVITY_NORTH_WEST, trigger);
        gdk_event_free(trigger);
        return m_menu && gtk_widget_get_visible(m_menu);
    };
    // A menu that cannot take the pointer and the keyboard (another program holds them for a
    // moment) is not shown, and GTK gives up at once: the click would open nothing. It is asked
    // again for a while, as the user would click again, and said when it never could.
    bool shown = popUp(), quit = false;
    // At most 1500 / 50 = 30 retries, each pumping messages for 50 ms; a quit stops the retries
    // and skips the loop.
    for (int32_t waited = 0; !shown && !quit && m_menu && waited < kQZMenuGrabPatienceMs;
         waited += kQZMenuGrabRetryMs) {
        quit = !PumpMessages(kQZMenuGrabRetryMs);
        shown = !quit && m_menu && popUp();
    }
    if (shown)
        loop.Run();
    else if (!quit && m_menu)
        std::fprintf(stderr, "%s: the menu could not open: another program holds the pointer or the keyboard\n",
                     program_invocation_short_name);
    m_tracking = false;
    m_loop = nullptr;
    if (m_menu && gtk_widget_get_visible(m_menu)) gtk_menu_popdown(GTK_MENU(m_menu));
    return FindItem(m_chosen);
}

QZRefPtr<QZMenuItem> QZPopupMenu::TrackCommand(uint32_t flags, int32_t x, int32_t y, HWND owner) {
    QZRefPtr<QZMenuItem> item(Track(flags, x, y, owner));
    // Separators and sub-menus are filtered out; the returned reference keeps the item alive for
    // the caller.
    if (!item || item->IsPopup() || item->IsSeparator()) return QZRefPtr<QZMenuItem>();
    return item;
}

bool QZPopupMenu::TrackAndInvoke(uint32_t flags, int32_t x, int32_t y, HWND owner) {
    QZRefPtr<QZMenuItem> item = TrackCommand(flags, x, y, owner);
    if (!item) return false;
    item->Invoke(nullptr);
    return true;
}
