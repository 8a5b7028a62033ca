#include "platform/gtk/common_dialogs.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/gtk/gtk_session.h"
#include "platform/gtk/window_stack.h"
#include "platform/message_loop.h"
#include "platform/user_dirs.h"

namespace {

// Space between the chooser's instruction and the window's edges, in pixels.
constexpr int kInstructionMargin = 12;
// What a message box leaves of its monitor's work area on either side together, in pixels: room
// for a window manager's frame, which is known only once the box is shown.
constexpr int kMessageScreenMargin = 32;
// A message box's lines hold at least this many characters, however narrow the screen.
constexpr int kFewestCharsPerLine = 10;

// Holds a dialog for its whole run and ends it once, however its window is closed. GTK destroys a
// window on its own on a delete event (the window's close button, Escape in a dialog), and a
// caller may destroy it; the reference held here keeps the object valid for the answer and the
// end, and a delete event only answers (GTK_RESPONSE_DELETE_EVENT), as the dialog's own handler
// says, without destroying the window under the run.
class ModalDialog {
public:
    explicit ModalDialog(GtkWidget* dialog) : m_dialog(GTK_WIDGET(g_object_ref_sink(dialog))) {
        g_signal_connect(m_dialog, "destroy", G_CALLBACK(OnDestroy), this);
    }
    ~ModalDialog() {
        if (!m_destroyed) {
            g_signal_handlers_disconnect_by_data(m_dialog, this);
            gtk_widget_destroy(m_dialog);
        }
        g_object_unref(m_dialog);
    }
    ModalDialog(const ModalDialog&) = delete;
    ModalDialog& operator=(const ModalDialog&) = delete;

    GtkWidget* Get() const { return m_dialog; }

    // Shows the dialog and waits in a nested loop for its answer: GTK_RESPONSE_DELETE_EVENT when
    // closed, GTK_RESPONSE_NONE after a quit or when the window was destroyed from elsewhere.
    gint Run() {
        if (m_destroyed) return GTK_RESPONSE_NONE;
        m_response = GTK_RESPONSE_NONE;
        gulong answered = g_signal_connect(m_dialog, "response", G_CALLBACK(OnResponse), this);
        gulong deleted = g_signal_connect(m_dialog, "delete-event", G_CALLBACK(OnDelete), this);
        gtk_window_set_modal(GTK_WINDOW(m_dialog), TRUE);
        gtk_widget_show(m_dialog);
        m_loop.Run();
        // A destroyed window has dropped its handlers already.
        if (!m_destroyed) {
            g_signal_handler_disconnect(m_dialog, answered);
            g_signal_handler_disconnect(m_dialog, deleted);
        }
        return m_response;
    }

private:
    static void OnResponse(GtkDialog*, gint response, gpointer p) {
        auto* self = static_cast<ModalDialog*>(p);
        self->m_response = response;
        self->m_loop.End();
    }
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }
    static void OnDestroy(GtkWidget*, gpointer p) {
        auto* self = static_cast<ModalDialog*>(p);
        self->m_destroyed = true;
        if (self->m_loop.IsRunning()) self->m_loop.End();
    }

    GtkWidget* m_dialog;
    ModalLoop m_loop;
    gint m_response = GTK_RESPONSE_NONE;
    bool m_destroyed = false;
};

// GTK takes valid UTF-8 only; a message may name a file by its bytes on disk, which need not be.
// Each byte that does not decode is shown as U+FFFD.
std::string ValidUtf8(const std::string& text) {
    if (g_utf8_validate(text.data(), gssize(text.size()), nullptr)) return text;
    gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

bool IsFolder(const std::string& path) { return !path.empty() && g_file_test(path.c_str(), G_FILE_TEST_IS_DIR); }

// Never GTK's own start, its list of recent files: it holds no folder to choose, so a new user
// would meet an empty list.
std::string ChooserStart(const std::string& start) {
    if (IsFolder(start)) return start;
    std::string pictures = GetUserSpecialFolder("XDG_PICTURES_DIR", "Pictures");
    if (IsFolder(pictures)) return pictures;
    return GetHomeFolder();
}

// The monitor the window shows on; before it is shown, its owner's, else the primary one.
GdkMonitor* MonitorOf(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GtkWindow* owner = gtk_window_get_transient_for(window);
    GdkWindow* shown = gtk_widget_get_mapped(GTK_WIDGET(window)) ? gtk_widget_get_window(GTK_WIDGET(window))
                       : owner && gtk_widget_get_mapped(GTK_WIDGET(owner)) ? gtk_widget_get_window(GTK_WIDGET(owner))
                                                                          : nullptr;
    GdkMonitor* monitor = shown ? gdk_display_get_monitor_at_window(display, shown) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    return monitor;
}

// Shrinks the window, whose frame adds the given size, to fit the work area of its monitor and
// centres it there. GTK sizes a file chooser from its font (about 1100 x 820 pixels), more than a
// screen of 800 lines holds.
void FitIntoWorkArea(GtkWindow* window, int frameWidth, int frameHeight) {
    GdkMonitor* monitor = MonitorOf(window);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= frameWidth || area.height <= frameHeight) return;
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    width = std::min(width, area.width - frameWidth);
    height = std::min(height, area.height - frameHeight);
    gtk_window_resize(window, width, height);
    gtk_window_move(window, area.x + (area.width - width - frameWidth) / 2,
                    area.y + (area.height - height - frameHeight) / 2);
}

// The message boxes that are up (made, and not yet destroyed), oldest first.
std::vector<GtkWindow*>& MessageBoxes() {
    static std::vector<GtkWindow*> boxes;
    return boxes;
}

void ForgetMessageBox(GtkWidget* box, gpointer) {
    std::vector<GtkWindow*>& boxes = MessageBoxes();
    boxes.erase(std::remove(boxes.begin(), boxes.end(), GTK_WINDOW(box)), boxes.end());
}

// The message's labels: the text and the secondary text (hidden unless set).
std::vector<GtkLabel*> MessageLabels(GtkMessageDialog* box) {
    std::vector<GtkLabel*> labels;
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(box)));
    for (GList* l = children; l; l = l->next) {
        if (GTK_IS_LABEL(l->data)) labels.push_back(GTK_LABEL(l->data));
    }
    g_list_free(children);
    return labels;
}

// A message may name a file by a path longer than a screen is wide, and GTK breaks lines only
// between words: the path's line made the box as wide as the path (1,670 pixels for a name of
// 200 characters), cut at the screen's edge. A word that no line holds is broken between its
// characters instead (other texts wrap as before), and the box's lines are shortened when even
// GTK's usual 60 characters are more than the monitor's work area holds. Pango marks a word it
// breaks so with a hyphen, which would read as part of the path: it adds none. Before the box is
// shown: GTK keeps a label's layout, and with it the old way of breaking, once measured.
void FitMessageIntoWorkArea(GtkMessageDialog* box) {
    std::vector<GtkLabel*> labels = MessageLabels(box);
    for (GtkLabel* label : labels) {
        gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
        PangoAttrList* given = gtk_label_get_attributes(label);
        PangoAttrList* attributes = given ? pango_attr_list_copy(given) : pango_attr_list_new();
        pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
        gtk_label_set_attributes(label, attributes);
        pango_attr_list_unref(attributes);
    }
    GdkMonitor* monitor = MonitorOf(GTK_WINDOW(box));
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int room = area.width - kMessageScreenMargin;
    gint minimum = 0, width = 0;
    gtk_widget_get_preferred_width(GTK_WIDGET(box), &minimum, &width);
    for (GtkLabel* label : labels) {
        int chars = gtk_label_get_max_width_chars(label);
        while (width > room && chars > kFewestCharsPerLine) {
            gint labelMinimum = 0, labelWidth = 0;
            gtk_widget_get_preferred_width(GTK_WIDGET(label), &labelMinimum, &labelWidth);
            if (labelWidth <= 0) break;
            // Fewer characters by the share of the label's width the box has too much, and at
            // least one fewer.
            int fitting = int(int64_t(chars) * std::max(0, labelWidth - (width - room)) / labelWidth);
            chars = std::max(kFewestCharsPerLine, std::min(fitting, chars - 1));
            gtk_label_set_max_width_chars(label, chars);
            gtk_widget_get_preferred_width(GTK_WIDGET(box), &minimum, &width);
        }
    }
}

// A window manager's frame is known only once the window is shown: fitted again with it when the
// frame would leave the work area.
gboolean OnChooserMapped(GtkWidget* widget, GdkEvent*, gpointer) {
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkMonitor* monitor = MonitorOf(GTK_WINDOW(widget));
    if (!window || !monitor) return FALSE;
    GdkRectangle frame{}, area{};
    gdk_window_get_frame_extents(window, &frame);
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    bool inside = frame.x >= area.x && frame.y >= area.y && frame.x + frame.width <= area.x + area.width &&
                  frame.y + frame.height <= area.y + area.height;
    if (!inside) FitIntoWorkArea(GTK_WINDOW(widget), frame.width - width, frame.height - height);
    return FALSE;
}

// A message box of that type, not yet shown. It does not go with its owner, nor with the window it
// is opened over: a window the user may close (the preferences, by Escape or the frame's close
// button) would take along a message that is still to be read.
GtkWidget* NewMessageBox(GtkWindow* owner, const std::string& text, const std::string& caption, uint32_t type) {
    GtkMessageType kind = GTK_MESSAGE_OTHER;
    switch (type & 0xF0) {
        case kMessageBoxIconError: kind = GTK_MESSAGE_ERROR; break;
        case kMessageBoxIconQuestion: kind = GTK_MESSAGE_QUESTION; break;
        case kMessageBoxIconWarning: kind = GTK_MESSAGE_WARNING; break;
        case kMessageBoxIconInformation: kind = GTK_MESSAGE_INFO; break;
        default: break;
    }
    uint32_t buttons = type & 0x0F;
    GtkButtonsType set = buttons == kMessageBoxOkCancel ? GTK_BUTTONS_OK_CANCEL
                         : buttons == kMessageBoxYesNo  ? GTK_BUTTONS_YES_NO
                                                        : GTK_BUTTONS_OK;
    GtkWidget* box = gtk_message_dialog_new(owner, GtkDialogFlags(0), kind, set, "%s", ValidUtf8(text).c_str());
    gtk_window_set_title(GTK_WINDOW(box), ValidUtf8(caption).c_str());
    StackOverTopmostWindow(GTK_WINDOW(box));
    FitMessageIntoWorkArea(GTK_MESSAGE_DIALOG(box));
    MessageBoxes().push_back(GTK_WINDOW(box));
    g_signal_connect(box, "destroy", G_CALLBACK(ForgetMessageBox), nullptr);
    return box;
}

}  // namespace

GtkWidget* ShowMessageBox(GtkWindow* owner, const std::string& text, const std::string& caption, uint32_t type) {
    if (!IsGtkStarted() || !IsMainThread()) return nullptr;
    GtkWidget* box = NewMessageBox(owner, text, caption, (type & 0xF0) | kMessageBoxOk);
    // A modal dialog's grab keeps the pointer's input to every other window of its window group
    // from it: the box shown over the wizard or the link dialog (a pairing's save is what fails
    // there) would take no click until the dialog ended. In a group of its own, either is answered.
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, GTK_WINDOW(box));
    g_object_unref(group);
    // Any answer, closing it among them, ends it; GTK holds the window until it is destroyed.
    g_signal_connect_swapped(box, "response", G_CALLBACK(gtk_widget_destroy), box);
    gtk_widget_show(box);
    return box;
}

int32_t RunMessageBox(GtkWindow* owner, const std::string& text, const std::string& caption, uint32_t type) {
    if (!IsGtkStarted() || !IsMainThread()) return 0;
    uint32_t buttons = type & 0x0F;
    ModalDialog box(NewMessageBox(owner, text, caption, type));
    gint response = box.Run();
    switch (response) {
        case GTK_RESPONSE_OK: return kAnswerOk;
        case GTK_RESPONSE_YES: return kAnswerYes;
        case GTK_RESPONSE_NO: return kAnswerNo;
        default: break;
    }
    if (buttons == kMessageBoxYesNo) return kAnswerNo;
    return buttons == kMessageBoxOk ? kAnswerOk : kAnswerCancel;
}

bool IsMessageBoxShown() {
    for (GtkWindow* box : MessageBoxes())
        if (gtk_widget_get_visible(GTK_WIDGET(box))) return true;
    return false;
}

bool PresentMessageBoxes() {
    std::vector<GtkWindow*> shown;
    for (GtkWindow* box : MessageBoxes())
        if (gtk_widget_get_visible(GTK_WIDGET(box))) shown.push_back(box);
    // What a message stands over comes forward with it, below it, the outermost window first: the
    // user sees what the message is about. (Not a window that was closed and is not yet destroyed,
    // as a dialog that ended under a message that is waited for: presenting shows it again.) Then
    // the messages one after the other, oldest first: the window manager stacks each over the last.
    for (GtkWindow* box : shown) {
        std::vector<GtkWindow*> owners;
        for (GtkWindow* owner = gtk_window_get_transient_for(box); owner; owner = gtk_window_get_transient_for(owner))
            if (gtk_widget_get_visible(GTK_WIDGET(owner))) owners.insert(owners.begin(), owner);
        for (GtkWindow* owner : owners) PresentWindow(owner);
    }
    for (GtkWindow* box : shown) gtk_window_present(box);
    return !shown.empty();
}

bool RunFolderChooser(GtkWindow* owner, const std::string& title, const std::string& instruction,
                      const std::string& start, std::string* folder) {
    if (!IsGtkStarted() || !IsMainThread() || !folder) return false;
    ModalDialog dialog(gtk_file_chooser_dialog_new(title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                     "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT,
                                                   nullptr));
    GtkWidget* chooser = dialog.Get();
    StackOverTopmostWindow(GTK_WINDOW(chooser));
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    std::string opening = ChooserStart(start);
    if (!opening.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), opening.c_str());
    if (!instruction.empty()) {
        // Above the location bar and the folders, where the user reads first.
        GtkWidget* label = gtk_label_new(instruction.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        g_object_set(label, "margin", kInstructionMargin, "margin-bottom", 0, nullptr);
        GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(chooser));
        gtk_box_pack_start(GTK_BOX(content), label, FALSE, FALSE, 0);
        gtk_box_reorder_child(GTK_BOX(content), label, 0);
        gtk_widget_show(label);
    }
    // Realized, the chooser has taken the size GTK gives it; shrunk from there before it shows.
    gtk_widget_realize(chooser);
    FitIntoWorkArea(GTK_WINDOW(chooser), 0, 0);
    g_signal_connect(chooser, "map-event", G_CALLBACK(OnChooserMapped), nullptr);
    bool chosen = false;
    if (dialog.Run() == GTK_RESPONSE_ACCEPT) {
        if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            *folder = path;
            g_free(path);
            chosen = true;
        }
    }
    return chosen;
}
