// The in-house popup menu: reference-counted items, each with a command event, in a GTK menu
// that is tracked modally (Track returns the chosen item, TrackCommand only a command item,
// TrackAndInvoke also fires it). Items get a process-wide command id when appended; 0 and -1
// never name an item. Main thread only.
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/event.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "platform/window.h"

typedef struct _GtkWidget GtkWidget;

class QZPopupMenu;

class QZMenuItem : public QZMTRefClass {
public:
    explicit QZMenuItem(const QZString& text = QZString()) : m_text(text) {}

    virtual bool IsPopup() const { return false; }
    virtual bool IsSeparator() const { return false; }
    // Drops the command event's subscribers and the parent.
    virtual void Detach();
    // Fires the command event with (this item, argument).
    virtual void Invoke(void* argument);

    int32_t GetId() const { return m_id; }
    const QZString& GetText() const { return m_text; }
    QZPopupMenu* GetParentMenu() const { return m_parent.Get(); }
    QZEvent& CommandEvent() { return m_command; }
    // The GTK item once appended (null before).
    GtkWidget* GetWidget() const { return m_widget; }

protected:
    friend class QZPopupMenu;
    QZRefPtr<QZPopupMenu> m_parent;
    int32_t m_id = 0;
    QZString m_text;
    QZEvent m_command;
    GtkWidget* m_widget = nullptr;
};

class QZMenuTextItem : public QZMenuItem {
public:
    using QZMenuItem::QZMenuItem;
};

class QZMenuSeparator : public QZMenuItem {
public:
    bool IsSeparator() const override { return true; }
};

// A menu whose grab of the pointer and keyboard is refused is asked again this often, for this
// long: long enough for another program's short grab (a drag, a key chord) to end, short enough
// that a menu that opens that late still reads as the click's.
constexpr int32_t kQZMenuGrabRetryMs = 50;
constexpr int32_t kQZMenuGrabPatienceMs = 1500;

// Track's flags and what they do here: the chosen item is always returned, nothing is sent.
constexpr uint32_t TPM_RETURNCMD = 0x0100;
constexpr uint32_t TPM_NONOTIFY = 0x0080;

class QZPopupMenu : public QZMenuItem {
public:
    ~QZPopupMenu() override;

    // Makes the menu's handle (a GTK menu); false when it exists or cannot be made.
    bool CreateHandle();
    GtkWidget* GetHandle() const { return m_menu; }

    bool IsPopup() const override { return true; }
    // Detaches and drops every item, destroys the handle, drops the event and the parent.
    void Detach() override;

    // Gives the item an id when it has none and inserts it last; false without a handle.
    bool AppendItem(QZMenuItem* item);
    // Null when it cannot be appended.
    QZMenuItem* AddTextItem(const QZString& text);
    QZMenuItem* AddSeparator();
    // Null for 0 and -1; else the first item with that id, looking into sub-menus.
    QZMenuItem* FindItem(int32_t id) const;
    // The item shown as the default (bold); null clears it.
    bool SetDefaultItem(QZMenuItem* item);
    int32_t GetDefaultItemId() const { return m_defaultId; }
    int32_t GetItemCount() const { return m_items.Count(); }
    QZMenuItem* GetItem(int32_t i) const { return m_items[i].Get(); }

    // Shows the menu at (x, y) on the screen and runs a nested loop until it closes; the chosen
    // item, or null (no handle, nothing chosen, the menu could not be shown within the grab's
    // patience, or a quit).
    QZMenuItem* Track(uint32_t flags, int32_t x, int32_t y, HWND owner);
    // Track, giving only a command item: null for a popup or a separator too.
    QZRefPtr<QZMenuItem> TrackCommand(uint32_t flags, int32_t x, int32_t y, HWND owner);
    // TrackCommand, then Invoke the item with a null argument; true when one was invoked.
    bool TrackAndInvoke(uint32_t flags, int32_t x, int32_t y, HWND owner);
    bool IsTracking() const { return m_tracking; }

private:
    static void OnActivate(GtkWidget* widget, void* self);
    static void OnDeactivate(GtkWidget* widget, void* self);

    GtkWidget* m_menu = nullptr;
    QZArray<QZRefPtr<QZMenuItem>> m_items;
    int32_t m_defaultId = -1;
    int32_t m_chosen = 0;
    bool m_tracking = false;
    void* m_loop = nullptr;  // the running ModalLoop while tracking
};
