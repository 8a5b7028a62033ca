// A dialog built from a template: a GTK window (or, for a page of a sheet, only its content)
// whose controls sit at the template's places, converted to pixels with the dialog's own font.
// The layer reports what happens to the controls to one events object and knows nothing of the
// program's types. Main thread only.
//
// Keys follow the dialog manager: Enter presses the focused push button, else the default
// button, else IDOK; Escape is IDCANCEL; closing the window from its frame is IDCANCEL too.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <vector>

#include "platform/gtk/dialog_template.h"

constexpr int32_t kIdOk = 1;
constexpr int32_t kIdCancel = 2;

// Notification codes passed with a control's command.
constexpr int32_t kNotifyClicked = 0;          // buttons and check boxes
constexpr int32_t kNotifyEditChange = 0x0300;  // edits
constexpr int32_t kNotifyItemChanged = -101;   // list views: the selection moved
constexpr int32_t kNotifyDoubleClick = -3;     // list views: a row was activated

struct ControlMouseEvent {
    enum Kind { Press, Release, Move, Leave };
    Kind kind;
    double x, y;     // in the control, pixels
    bool leftHeld;   // the left button is down during a move
    int32_t button;  // 1 = left, for presses and releases
};

class DialogEvents {
public:
    virtual void OnControlCommand(int32_t id, int32_t code) = 0;
    // Paints a picture control; false leaves it blank.
    virtual bool OnPaintControl(int32_t id, cairo_t* cr, int32_t width, int32_t height) { return false; }
    // True when the program took the event (nothing else then happens with it).
    virtual bool OnControlMouse(int32_t id, const ControlMouseEvent& event) { return false; }
    virtual void OnControlResized(int32_t id, int32_t width, int32_t height) {}

protected:
    ~DialogEvents() = default;
};

class DialogWindow {
public:
    DialogWindow() = default;
    ~DialogWindow() { Destroy(); }
    DialogWindow(const DialogWindow&) = delete;
    DialogWindow& operator=(const DialogWindow&) = delete;

    // A window of its own, transient for the owner when one is given, hidden until Show. False
    // when one exists, GTK is not started, the font cannot be measured or a control kind is
    // unknown.
    bool Create(const DialogTemplate& dialog, GtkWindow* owner, DialogEvents* events);
    // Only the content (a fixed layout of the template's client size) for a sheet to hold.
    bool CreateContent(const DialogTemplate& dialog, DialogEvents* events);
    void Destroy();
    bool IsCreated() const { return m_content != nullptr; }

    void Show();
    void Hide();
    GtkWindow* Window() const { return m_window; }
    GtkWidget* Content() const { return m_content; }

    // The widget a wrapper talks to: the label, button, entry, tree view or drawing area.
    GtkWidget* Control(int32_t id) const;
    // The widget placed in the layout (an event box, a scrolled window or the control itself).
    GtkWidget* ControlFrame(int32_t id) const;
    ControlKind KindOf(int32_t id) const;
    // Where the template puts the control, in pixels of the content.
    bool TemplateRect(int32_t id, PixelRect* out) const;
    const DialogBaseUnits& BaseUnits() const { return m_units; }
    const char* FontDescription() const { return m_font; }
    uint32_t TemplateId() const { return m_templateId; }

    // The default push button (0: none, Enter then means IDOK).
    void SetDefaultId(int32_t id);
    int32_t GetDefaultId() const { return m_defaultId; }

    // What Enter or Escape does in this dialog; true when the key was used. A sheet hands the
    // keys of its window to its dialog this way.
    bool HandleKey(guint keyval);

private:
    struct Entry {
        int32_t id;
        ControlKind kind;
        GtkWidget* frame;
        GtkWidget* widget;
        PixelRect rect;
    };
    bool Build(const DialogTemplate& dialog, DialogEvents* events);
    GtkWidget* MakeControl(const ControlTemplate& control, GtkWidget** frame);
    const Entry* Find(int32_t id) const;
    void Command(int32_t id, int32_t code);

    static gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
    static void OnClicked(GtkWidget* widget, gpointer self);
    static void OnEditChanged(GtkWidget* widget, gpointer self);
    static void OnSelectionChanged(GtkTreeSelection* selection, gpointer self);
    static void OnRowActivated(GtkTreeView* view, GtkTreePath*, GtkTreeViewColumn*, gpointer self);
    static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
    static void OnSizeAllocate(GtkWidget* widget, GdkRectangle* area, gpointer self);
    static gboolean OnMouse(GtkWidget* widget, GdkEvent* event, gpointer self);

    GtkWindow* m_window = nullptr;
    GtkWidget* m_content = nullptr;  // held by a reference of ours
    DialogEvents* m_events = nullptr;
    std::vector<Entry> m_controls;
    DialogBaseUnits m_units;
    char m_font[128] = {};
    uint32_t m_templateId = 0;
    int32_t m_defaultId = 0;
};

// The control id a widget of a dialog carries (0 for none).
int32_t GetControlId(GtkWidget* widget);

// A list view's rows are selected by the user's clicks and keys, and by the program through
// this; GTK's own selections (the first row when the list takes the focus, the next row when the
// selected one is deleted) are refused, as a list view leaves the selection to the user.
void SelectListRow(GtkTreeView* view, GtkTreeIter* row, bool selected);
