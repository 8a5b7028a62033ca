/*
 * Builds dialogs from compiled templates as GTK widgets. Build measures the dialog base units of
 * the template's font, makes a fixed layout of the template's client size and puts each control's
 * outer widget at its template rectangle converted to pixels. Create wraps that content in a
 * non-resizable toplevel window, while CreateContent leaves it to be embedded elsewhere. Every
 * control and its frame carry the template id as object data, so the signal handlers recover the
 * id and forward clicks, edits, selection changes, painting, resizes and mouse input to the
 * DialogEvents given at creation. Enter, Escape and closing the window become commands by id.
 */
#include "platform/gtk/dialog_window.h"

#include "platform/gtk/font_metrics.h"
#include "platform/gtk/gtk_session.h"
#include "platform/gtk/gtk_text.h"

namespace {

// TagWithId stores a control's id under this key and GetControlId reads it back, so both must use
// the same key.
constexpr char kControlIdKey[] = "kelvo-control-id";
// Asked for by the statics' event boxes and the picture areas, so OnMouse gets presses, releases,
// motion and crossings.
constexpr gint kMouseEvents = GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                              GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK;

// Null text gives an empty string; otherwise the text up to its terminating zero goes to
// ControlTextToGtk, with mnemonic true for labels and buttons and false for captions, edits and
// group boxes.
std::string TextOf(const char16_t* text, bool mnemonic) {
    if (!text) return {};
    return ControlTextToGtk(text, std::char_traits<char16_t>::length(text), mnemonic);
}

// The id is stored as a pointer-sized integer, so an id of 0 cannot be told from no tag at all:
// GetControlId returns 0 for both.
void TagWithId(GtkWidget* widget, int32_t id) {
    g_object_set_data(G_OBJECT(widget), kControlIdKey, GINT_TO_POINTER(id));
}

void ApplyFont(GtkWidget* widget, const char* face, int32_t pointSize) {
    // Font properties inherit in GTK's CSS, so the content's rule reaches every control.
    char css[200];
    g_snprintf(css, sizeof(css), "* { font-family: \"%s\"; font-size: %dpt; }", face, int(pointSize));
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context keeps its own reference to the provider, so dropping ours leaves the rule
    // in force for the widget's life.
    g_object_unref(provider);
}

// A dialog's layout: a fixed container that asks for no more than its minimum, so a control's
// natural size (a label's whole text on one line) never widens the dialog past its template.
struct DialogLayout {
    GtkFixed parent;
};
struct DialogLayoutClass {
    GtkFixedClass parentClass;
};
// Defines dialog_layout_get_type and dialog_layout_parent_class, which Build and the size queries
// below use.
G_DEFINE_TYPE(DialogLayout, dialog_layout, GTK_TYPE_FIXED)

void DialogLayoutWidth(GtkWidget* widget, gint* minimum, gint* natural) {
    // The parent's minimum comes from the children's positions and size requests; clamping natural
    // to it keeps, say, a label whose whole text would need 600 pixels inside the 200 pixels its
    // template gives.
    GTK_WIDGET_CLASS(dialog_layout_parent_class)->get_preferred_width(widget, minimum, natural);
    *natural = *minimum;
}

void DialogLayoutHeight(GtkWidget* widget, gint* minimum, gint* natural) {
    GTK_WIDGET_CLASS(dialog_layout_parent_class)->get_preferred_height(widget, minimum, natural);
    *natural = *minimum;
}

// Only the two size queries are replaced; everything else is GtkFixed's own behaviour.
void dialog_layout_class_init(DialogLayoutClass* klass) {
    GTK_WIDGET_CLASS(klass)->get_preferred_width = DialogLayoutWidth;
    GTK_WIDGET_CLASS(klass)->get_preferred_height = DialogLayoutHeight;
}

void dialog_layout_init(DialogLayout*) {}

// Set while the program itself selects a list row.
int g_programSelecting = 0;

// Tab, Shift+Tab (ISO_Left_Tab) and keypad Tab only move the focus, so MaySelectRow does not let
// them choose a row when the focus lands on a list.
bool IsTabKey(guint keyval) {
    return keyval == GDK_KEY_Tab || keyval == GDK_KEY_ISO_Left_Tab || keyval == GDK_KEY_KP_Tab;
}

// A list view's row is selected by the user's click on the rows or key in the list, or by the
// program; never by GTK alone, which selects the first row when the list takes the focus and
// the next row when the selected one is deleted. Unselecting is always allowed.
gboolean MaySelectRow(GtkTreeSelection* selection, GtkTreeModel*, GtkTreePath*, gboolean selected, gpointer) {
    // selected is the row's current state, so TRUE means it is being unselected, which always
    // passes; so does any change made inside SelectListRow.
    if (selected || g_programSelecting > 0) return TRUE;
    // With no event in progress, as in a change made from a timer, GTK's own selection is refused.
    GdkEvent* event = gtk_get_current_event();
    if (!event) return FALSE;
    GtkTreeView* view = gtk_tree_selection_get_tree_view(selection);
    GdkWindow* window = gdk_event_get_window(event);
    bool user = false;
    switch (event->type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
        // Only clicks on the rows' own window count; a click on a column heading arrives on
        // another window.
        user = window && window == gtk_tree_view_get_bin_window(view);
        break;
    case GDK_KEY_PRESS: {
        // A key counts only when it went to the list's own toplevel while the list holds the focus
        // and is not a Tab key.
        GdkWindow* toplevel = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view)));
        user = window && toplevel && gdk_window_get_toplevel(window) == toplevel &&
               gtk_widget_has_focus(GTK_WIDGET(view)) && !IsTabKey(event->key.keyval);
        break;
    }
    default:
        break;
    }
    // gtk_get_current_event returns a copy, which is freed on every path past the null check.
    gdk_event_free(event);
    return user;
}

}  // namespace

void SelectListRow(GtkTreeView* view, GtkTreeIter* row, bool selected) {
    GtkTreeSelection* selection = gtk_tree_view_get_selection(view);
    // A counter rather than a flag, so a selection "changed" handler that selects another row is
    // still allowed until the outermost call returns.
    ++g_programSelecting;
    if (selected) gtk_tree_selection_select_iter(selection, row);
    else gtk_tree_selection_unselect_iter(selection, row);
    --g_programSelecting;
}

// A null widget and an untagged one both give 0.
int32_t GetControlId(GtkWidget* widget) {
    return widget ? GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kControlIdKey)) : 0;
}

// Fails when content is already built or GTK is not started; the content is built first so a
// failure leaves no window behind.
bool DialogWindow::Create(const DialogTemplate& dialog, GtkWindow* owner, DialogEvents* events) {
    if (m_content || !IsGtkStarted()) return false;
    if (!Build(dialog, events)) return false;
    InstallDialogStyle();
    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(m_window)), kDialogStyleClass);
    gtk_window_set_title(m_window, TextOf(dialog.caption, false).c_str());
    gtk_window_set_resizable(m_window, FALSE);
    gtk_window_set_type_hint(m_window, GDK_WINDOW_TYPE_HINT_DIALOG);
    // With an owner the dialog stays above it and is centred on it; without one it is centred on
    // the screen.
    if (owner) {
        gtk_window_set_transient_for(m_window, owner);
        gtk_window_set_position(m_window, GTK_WIN_POS_CENTER_ON_PARENT);
    } else {
        gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
    }
    gtk_container_add(GTK_CONTAINER(m_window), m_content);
    // Keys reach HandleKey before the focused control; a close request is turned into a cancel
    // command by OnDelete.
    g_signal_connect(m_window, "key-press-event", G_CALLBACK(OnKeyPress), this);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(OnDelete), this);
    // Applied again now that the content sits in a window, so gtk_window_set_default has a window
    // to act on.
    if (m_defaultId) SetDefaultId(m_defaultId);
    // Only the content is shown; the window stays hidden until Show, and controls marked
    // no-show-all stay hidden.
    gtk_widget_show_all(m_content);
    return true;
}

// Builds the same content without a window, for a caller that places it in a container of its own;
// the style class goes on the content instead.
bool DialogWindow::CreateContent(const DialogTemplate& dialog, DialogEvents* events) {
    if (m_content || !IsGtkStarted()) return false;
    if (!Build(dialog, events)) return false;
    InstallDialogStyle();
    gtk_style_context_add_class(gtk_widget_get_style_context(m_content), kDialogStyleClass);
    gtk_widget_show_all(m_content);
    return true;
}

bool DialogWindow::Build(const DialogTemplate& dialog, DialogEvents* events) {
    FormatFontDescription(dialog.fontFace, dialog.pointSize, m_font, sizeof(m_font));
    // If the font cannot be measured nothing is built and m_events is left unset.
    if (!MeasureDialogBaseUnits(m_font, GetGtkScreenDpi(), &m_units)) return false;
    m_events = events;
    m_templateId = dialog.id;
    GtkWidget* fixed = GTK_WIDGET(g_object_new(dialog_layout_get_type(), nullptr));
    // Taking the floating reference makes m_content an owner of the layout, a reference Destroy
    // drops even after a window or sheet has taken its own.
    g_object_ref_sink(fixed);
    ApplyFont(fixed, dialog.fontFace ? dialog.fontFace : "Sans", dialog.pointSize);
    // Template units become pixels here: a cx of 100 with a base x of 7 pixels per 4 units
    // requests 175 pixels.
    gtk_widget_set_size_request(fixed, DialogUnitsToPixelsX(dialog.cx, m_units),
                                DialogUnitsToPixelsY(dialog.cy, m_units));
    // Set before the loop so Destroy, on a control that fails, releases the layout and the
    // controls already placed in it.
    m_content = fixed;
    for (int32_t i = 0; i < dialog.controlCount; ++i) {
        const ControlTemplate& c = dialog.controls[i];
        GtkWidget* frame = nullptr;
        GtkWidget* widget = MakeControl(c, &frame);
        if (!widget) {
            Destroy();
            return false;
        }
        PixelRect r = ControlRectInPixels(c, m_units);
        // The size and place go on the frame, the widget actually inside the layout: the event box
        // for a static, the scroller for a list.
        gtk_widget_set_size_request(frame, r.width, r.height);
        gtk_fixed_put(GTK_FIXED(fixed), frame, r.x, r.y);
        // Both are tagged because handlers are connected on either: the event box of a static, the
        // button itself, the list view inside its scroller.
        TagWithId(widget, c.id);
        TagWithId(frame, c.id);
        // Disabling acts on the inner widget; hiding marks the frame so the show_all calls skip
        // it.
        if (c.style & kControlDisabled) gtk_widget_set_sensitive(widget, FALSE);
        if (c.style & kControlHidden) gtk_widget_set_no_show_all(frame, TRUE);
        // The first DefaultButton in template order becomes the default while no default is set.
        if (c.kind == ControlKind::DefaultButton && m_defaultId == 0) m_defaultId = c.id;
        m_controls.push_back(Entry{c.id, c.kind, frame, widget, r});
    }
    return true;
}

// Returns the control's own widget and, through frame, the widget the layout holds; the two differ
// for statics and lists.
GtkWidget* DialogWindow::MakeControl(const ControlTemplate& c, GtkWidget** frame) {
    GtkWidget* widget = nullptr;
    switch (c.kind) {
        case ControlKind::Static: {
            widget = gtk_label_new(nullptr);
            GtkLabel* label = GTK_LABEL(widget);
            gtk_label_set_text_with_mnemonic(label, TextOf(c.text, true).c_str());
            // Text wraps unless NoWrap is set, breaking a word longer than the line between
            // characters; NoWrap keeps one line and ends it with an ellipsis.
            bool wrap = !(c.style & kControlNoWrap);
            gtk_label_set_line_wrap(label, wrap);
            if (wrap) gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
            else gtk_label_set_ellipsize(label, PANGO_ELLIPSIZE_END);
            // Center wins when both Center and Right are set.
            float xalign = (c.style & kControlCenter) ? 0.5f : (c.style & kControlRight) ? 1.0f : 0.0f;
            gtk_label_set_xalign(label, xalign);
            // Text starts at the top of its rectangle, whatever its height.
            gtk_label_set_yalign(label, 0.0f);
            gtk_label_set_justify(label, (c.style & kControlCenter) ? GTK_JUSTIFY_CENTER
                                         : (c.style & kControlRight) ? GTK_JUSTIFY_RIGHT : GTK_JUSTIFY_LEFT);
            // The event box gives the label mouse events (a link label needs them).
            GtkWidget* box = gtk_event_box_new();
            // With no window of its own the box draws nothing yet still receives the events it
            // asks for.
            gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
            gtk_widget_add_events(box, kMouseEvents);
            gtk_container_add(GTK_CONTAINER(box), widget);
            // These handlers get the box, not the label, which is why the frame is tagged as well.
            g_signal_connect(box, "button-press-event", G_CALLBACK(OnMouse), this);
            g_signal_connect(box, "button-release-event", G_CALLBACK(OnMouse), this);
            g_signal_connect(box, "motion-notify-event", G_CALLBACK(OnMouse), this);
            g_signal_connect(box, "leave-notify-event", G_CALLBACK(OnMouse), this);
            g_signal_connect(box, "enter-notify-event", G_CALLBACK(OnMouse), this);
            *frame = box;
            return widget;
        }
        case ControlKind::Picture:
            // The program paints it through OnDraw and learns its size through OnSizeAllocate.
            widget = gtk_drawing_area_new();
            gtk_widget_add_events(widget, kMouseEvents);
            g_signal_connect(widget, "draw", G_CALLBACK(OnDraw), this);
            g_signal_connect(widget, "size-allocate", G_CALLBACK(OnSizeAllocate), this);
            g_signal_connect(widget, "button-press-event", G_CALLBACK(OnMouse), this);
            g_signal_connect(widget, "button-release-event", G_CALLBACK(OnMouse), this);
            g_signal_connect(widget, "motion-notify-event", G_CALLBACK(OnMouse), this);
            g_signal_connect(widget, "leave-notify-event", G_CALLBACK(OnMouse), this);
            break;
        case ControlKind::Button:
        case ControlKind::DefaultButton:
            widget = gtk_button_new_with_mnemonic(TextOf(c.text, true).c_str());
            // Every push button may be made the window's default, so SetDefaultId can choose any
            // of them.
            gtk_widget_set_can_default(widget, TRUE);
            g_signal_connect(widget, "clicked", G_CALLBACK(OnClicked), this);
            break;
        case ControlKind::CheckBox:
            widget = gtk_check_button_new_with_mnemonic(TextOf(c.text, true).c_str());
            // A check box emits "clicked" on each toggle, so every change is reported as
            // kNotifyClicked.
            g_signal_connect(widget, "clicked", G_CALLBACK(OnClicked), this);
            break;
        case ControlKind::Edit:
            widget = gtk_entry_new();
            // The text is set before "changed" is connected, so the template's own text sends no
            // edit notification.
            gtk_entry_set_text(GTK_ENTRY(widget), TextOf(c.text, false).c_str());
            // One character keeps the entry's own width request from pushing past its template
            // rectangle.
            gtk_entry_set_width_chars(GTK_ENTRY(widget), 1);
            gtk_editable_set_editable(GTK_EDITABLE(widget), !(c.style & kControlReadOnly));
            g_signal_connect(widget, "changed", G_CALLBACK(OnEditChanged), this);
            break;
        case ControlKind::ListView: {
            widget = gtk_tree_view_new();
            GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
            // Scroll bars appear only when the rows or columns overflow.
            gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
            gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
            gtk_container_add(GTK_CONTAINER(scroller), widget);
            GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(widget));
            // This function governs every selection change on the list, by GTK or by the program.
            gtk_tree_selection_set_select_function(selection, MaySelectRow, nullptr, nullptr);
            g_signal_connect(selection, "changed", G_CALLBACK(OnSelectionChanged), this);
            g_signal_connect(widget, "row-activated", G_CALLBACK(OnRowActivated), this);
            *frame = scroller;
            return widget;
        }
        case ControlKind::GroupBox:
            widget = gtk_frame_new(TextOf(c.text, false).c_str());
            break;
    }
    *frame = widget;
    return widget;
}

// Each part is guarded, so a second call finds nothing left to release.
void DialogWindow::Destroy() {
    m_controls.clear();
    if (m_window) {
        GtkWindow* window = m_window;
        // Cleared before the destroy so Show, Hide and HandleKey see no window while it goes;
        // destroying the window drops only the window's hold on the content.
        m_window = nullptr;
        gtk_widget_destroy(GTK_WIDGET(window));
    }
    if (m_content) {
        GtkWidget* content = m_content;
        m_content = nullptr;
        // A page's content may sit in a sheet; the sheet lets go of it, then our reference goes.
        if (GtkWidget* parent = gtk_widget_get_parent(content)) gtk_container_remove(GTK_CONTAINER(parent), content);
        g_object_unref(content);
    }
    // With no events set, handlers that still arrive return without calling out.
    m_events = nullptr;
    m_defaultId = 0;
}

void DialogWindow::Show() {
    if (m_window) gtk_widget_show(GTK_WIDGET(m_window));
}

void DialogWindow::Hide() {
    if (m_window) gtk_widget_hide(GTK_WIDGET(m_window));
}

// Linear search; with duplicate ids the first in template order wins.
const DialogWindow::Entry* DialogWindow::Find(int32_t id) const {
    for (const Entry& e : m_controls) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

GtkWidget* DialogWindow::Control(int32_t id) const {
    const Entry* e = Find(id);
    return e ? e->widget : nullptr;
}

GtkWidget* DialogWindow::ControlFrame(int32_t id) const {
    const Entry* e = Find(id);
    return e ? e->frame : nullptr;
}

ControlKind DialogWindow::KindOf(int32_t id) const {
    const Entry* e = Find(id);
    // An unknown id reports Static, indistinguishable from a real static.
    return e ? e->kind : ControlKind::Static;
}

bool DialogWindow::TemplateRect(int32_t id, PixelRect* out) const {
    const Entry* e = Find(id);
    if (!e || !out) return false;
    *out = e->rect;
    return true;
}

// The id is stored even when it names no button, and HandleKey will still send Enter to it.
void DialogWindow::SetDefaultId(int32_t id) {
    m_defaultId = id;
    const Entry* e = Find(id);
    if (e && (e->kind == ControlKind::Button || e->kind == ControlKind::DefaultButton)) {
        gtk_widget_set_can_default(e->widget, TRUE);
        // A window from Create is used directly; embedded content uses whatever toplevel holds it,
        // and before it is embedded only the id is kept.
        GtkWidget* top = gtk_widget_get_toplevel(e->widget);
        if (m_window) gtk_window_set_default(m_window, e->widget);
        else if (GTK_IS_WINDOW(top)) gtk_window_set_default(GTK_WINDOW(top), e->widget);
    }
}

void DialogWindow::Command(int32_t id, int32_t code) {
    if (m_events) m_events->OnControlCommand(id, code);
}

// Escape always sends cancel. Enter goes to a focused push button, else to the default id, else to
// kIdOk: with no default set, Enter in an edit sends kIdOk clicked.
bool DialogWindow::HandleKey(guint keyval) {
    if (keyval == GDK_KEY_Escape) {
        Command(kIdCancel, kNotifyClicked);
        return true;
    }
    if (keyval != GDK_KEY_Return && keyval != GDK_KEY_KP_Enter && keyval != GDK_KEY_ISO_Enter) return false;
    GtkWidget* focus = m_window ? gtk_window_get_focus(m_window) : nullptr;
    if (!focus && m_content) {
        GtkWidget* top = gtk_widget_get_toplevel(m_content);
        if (GTK_IS_WINDOW(top)) focus = gtk_window_get_focus(GTK_WINDOW(top));
    }
    // A multi-line text view keeps Enter for new lines.
    if (focus && GTK_IS_TEXT_VIEW(focus)) return false;
    int32_t focusId = GetControlId(focus);
    const Entry* focused = focusId ? Find(focusId) : nullptr;
    // Comparing with the widget itself rules out a tagged frame holding the focus.
    if (focused && focused->widget == focus &&
        (focused->kind == ControlKind::Button || focused->kind == ControlKind::DefaultButton)) {
        Command(focused->id, kNotifyClicked);
        return true;
    }
    int32_t id = m_defaultId ? m_defaultId : kIdOk;
    // A default button that is disabled takes no Enter.
    if (const Entry* e = Find(id); e && !gtk_widget_is_sensitive(e->widget)) return true;
    Command(id, kNotifyClicked);
    return true;
}

gboolean DialogWindow::OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer self) {
    return static_cast<DialogWindow*>(self)->HandleKey(event->keyval);
}

// Returning TRUE keeps the window; whoever handles the cancel command decides whether to hide or
// destroy it.
gboolean DialogWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<DialogWindow*>(self)->Command(kIdCancel, kNotifyClicked);
    return TRUE;
}

void DialogWindow::OnClicked(GtkWidget* widget, gpointer self) {
    static_cast<DialogWindow*>(self)->Command(GetControlId(widget), kNotifyClicked);
}

void DialogWindow::OnEditChanged(GtkWidget* widget, gpointer self) {
    static_cast<DialogWindow*>(self)->Command(GetControlId(widget), kNotifyEditChange);
}

// Selections made through SelectListRow are reported here too.
void DialogWindow::OnSelectionChanged(GtkTreeSelection* selection, gpointer self) {
    GtkWidget* view = GTK_WIDGET(gtk_tree_selection_get_tree_view(selection));
    static_cast<DialogWindow*>(self)->Command(GetControlId(view), kNotifyItemChanged);
}

void DialogWindow::OnRowActivated(GtkTreeView* view, GtkTreePath*, GtkTreeViewColumn*, gpointer self) {
    static_cast<DialogWindow*>(self)->Command(GetControlId(GTK_WIDGET(view)), kNotifyDoubleClick);
}

// Without events FALSE lets GTK's own drawing go on.
gboolean DialogWindow::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
    auto* dialog = static_cast<DialogWindow*>(self);
    if (!dialog->m_events) return FALSE;
    return dialog->m_events->OnPaintControl(GetControlId(widget), cr, gtk_widget_get_allocated_width(widget),
                                            gtk_widget_get_allocated_height(widget));
}

void DialogWindow::OnSizeAllocate(GtkWidget* widget, GdkRectangle* area, gpointer self) {
    auto* dialog = static_cast<DialogWindow*>(self);
    if (dialog->m_events) dialog->m_events->OnControlResized(GetControlId(widget), area->width, area->height);
}

// Entering is reported as a move; a press counts as pressed, while motion and crossings take the
// pressed flag from the first button's state. The events' answer decides whether the event goes on
// to other handlers.
gboolean DialogWindow::OnMouse(GtkWidget* widget, GdkEvent* event, gpointer self) {
    auto* dialog = static_cast<DialogWindow*>(self);
    if (!dialog->m_events) return FALSE;
    ControlMouseEvent e{};
    switch (event->type) {
        case GDK_BUTTON_PRESS:
            e = {ControlMouseEvent::Press, event->button.x, event->button.y, true, int32_t(event->button.button)};
            break;
        case GDK_BUTTON_RELEASE:
            e = {ControlMouseEvent::Release, event->button.x, event->button.y, false, int32_t(event->button.button)};
            break;
        case GDK_MOTION_NOTIFY:
            e = {ControlMouseEvent::Move, event->motion.x, event->motion.y,
                 (event->motion.state & GDK_BUTTON1_MASK) != 0, 0};
            break;
        case GDK_ENTER_NOTIFY:
            e = {ControlMouseEvent::Move, event->crossing.x, event->crossing.y,
                 (event->crossing.state & GDK_BUTTON1_MASK) != 0, 0};
            break;
        case GDK_LEAVE_NOTIFY:
            e = {ControlMouseEvent::Leave, event->crossing.x, event->crossing.y,
                 (event->crossing.state & GDK_BUTTON1_MASK) != 0, 0};
            break;
        default:
            return FALSE;
    }
    return dialog->m_events->OnControlMouse(GetControlId(widget), e);
}
