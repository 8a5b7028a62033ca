/*
 * Wraps GTK widgets for the dialog controls. Toggle buttons and entries are driven directly. The
 * list keeps its rows in a GtkListStore made when a tree view is attached. The store holds
 * kMaxColumns string columns, then a hidden 64-bit data column and a boolean check column, so text
 * column c always reads store column c. The check column, once added, shifts every view column by
 * one. Every row operation goes through Row, which turns an item index into an iterator and fails
 * for a negative index, an index past the end or an unattached list.
 */
#include "app/afx_controls.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "app/afx_dialog.h"

namespace {

// Store index of the per-row user value, just after the text columns; with kMaxColumns 8 it is 8.
constexpr int32_t kDataColumn = CListCtrl::kMaxColumns;
// Store index of the check state, 9 with kMaxColumns 8; the toggle renderer's active attribute
// reads it.
constexpr int32_t kCheckColumn = CListCtrl::kMaxColumns + 1;

}  // namespace

void CButton::SetCheck(int32_t state) {
    // Any state but BST_CHECKED clears the toggle; a widget that is not a toggle button is left as
    // it is.
    if (m_widget && GTK_IS_TOGGLE_BUTTON(m_widget))
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(m_widget), state == BST_CHECKED);
}

int32_t CButton::GetCheck() const {
    if (m_widget && GTK_IS_TOGGLE_BUTTON(m_widget))
        return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(m_widget)) ? BST_CHECKED : BST_UNCHECKED;
    // Also the answer for an unbound or non-toggle widget, which is how a push button reads as
    // unchecked.
    return BST_UNCHECKED;
}

void CEdit::SetLimitText(int32_t maxChars) {
    // GTK takes a max length of 0 as no limit, so a negative count is clamped to 0 and also lifts
    // the limit.
    if (m_widget && GTK_IS_ENTRY(m_widget)) gtk_entry_set_max_length(GTK_ENTRY(m_widget), maxChars > 0 ? maxChars : 0);
}

void CEdit::SetReadOnly(bool readOnly) {
    if (m_widget && GTK_IS_EDITABLE(m_widget)) gtk_editable_set_editable(GTK_EDITABLE(m_widget), !readOnly);
}

void CEdit::SetSel(int32_t start, int32_t end) {
    // Offsets count characters; GTK takes a negative end as the end of the text.
    if (m_widget && GTK_IS_EDITABLE(m_widget)) gtk_editable_select_region(GTK_EDITABLE(m_widget), start, end);
}

void CListCtrl::OnAttached() {
    // Only a tree view gets a store; for any other widget m_store stays null and every list method
    // returns its failure value.
    if (!GTK_IS_TREE_VIEW(m_widget)) return;
    // Two slots past the text columns for the data and check columns.
    GType types[kMaxColumns + 2];
    for (int32_t i = 0; i < kMaxColumns; ++i) types[i] = G_TYPE_STRING;
    types[kDataColumn] = G_TYPE_UINT64;
    types[kCheckColumn] = G_TYPE_BOOLEAN;
    GtkListStore* store = gtk_list_store_newv(kMaxColumns + 2, types);
    gtk_tree_view_set_model(GTK_TREE_VIEW(m_widget), GTK_TREE_MODEL(store));
    // Dropping the creation reference leaves the view as the store's owner; m_store is a borrowed
    // pointer, valid while the view keeps this model.
    g_object_unref(store);  // the view holds it
    m_store = store;
    m_columnCount = 0;
}

// Forgets the store without unreferencing it, since the view owns it; resetting m_checkBoxes lets
// a later attach add the check column again.
void CListCtrl::OnDetaching() {
    m_store = nullptr;
    m_columnCount = 0;
    m_checkBoxes = false;
}

void CListCtrl::SetCheckBoxes() {
    // A second call adds no second check column.
    if (!m_store || m_checkBoxes) return;
    m_checkBoxes = true;
    GtkCellRenderer* renderer = gtk_cell_renderer_toggle_new();
    g_signal_connect(renderer, "toggled", G_CALLBACK(&CListCtrl::OnToggled), this);
    GtkTreeViewColumn* col = gtk_tree_view_column_new_with_attributes("", renderer, "active", kCheckColumn, nullptr);
    // Inserted at view position 0, which is why ViewColumn adds one to every text column index
    // once check boxes are on.
    gtk_tree_view_insert_column(GTK_TREE_VIEW(m_widget), col, 0);
}

void CListCtrl::OnToggled(void*, char* path, void* self) {
    auto* list = static_cast<CListCtrl*>(self);
    // A list store path string is the row's decimal index, e.g. "3" for the fourth row, so the
    // parsed number is the item.
    int32_t item = int32_t(g_ascii_strtoll(path, nullptr, 10));
    // The toggle renderer does not change the model itself; the flip is written to the check
    // column here.
    list->SetCheck(item, !list->GetCheck(item));
    // Only a dialog parent hears of the change, as an LVN_ITEMCHANGED command under this list's
    // id.
    if (auto* dialog = dynamic_cast<CDialog*>(list->m_parent)) dialog->SendCommand(list->m_id, LVN_ITEMCHANGED);
}

bool CListCtrl::SetCheck(int32_t item, bool checked) {
    GtkTreeIter iter;
    if (!Row(item, &iter)) return false;
    gtk_list_store_set(GTK_LIST_STORE(m_store), &iter, kCheckColumn, gboolean(checked), -1);
    return true;
}

bool CListCtrl::GetCheck(int32_t item) const {
    GtkTreeIter iter;
    if (!Row(item, &iter)) return false;
    gboolean checked = FALSE;
    gtk_tree_model_get(GTK_TREE_MODEL(m_store), &iter, kCheckColumn, &checked, -1);
    return checked;
}

bool CListCtrl::EnsureVisible(int32_t item) {
    if (item < 0 || item >= GetItemCount()) return false;
    GtkTreePath* path = gtk_tree_path_new_from_indices(item, -1);
    // No column is given and use_align is FALSE, so the view scrolls only as far as needed to
    // bring the row in.
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(m_widget), path, nullptr, FALSE, 0, 0);
    gtk_tree_path_free(path);
    return true;
}

void* CListCtrl::ViewColumn(int32_t column) const {
    // Only columns made by InsertColumn are reachable; the check column has no index of its own.
    if (!m_widget || column < 0 || column >= m_columnCount) return nullptr;
    // With check boxes on, text column 0 is view column 1.
    return gtk_tree_view_get_column(GTK_TREE_VIEW(m_widget), column + (m_checkBoxes ? 1 : 0));
}

void CListCtrl::AutoSizeColumn(int32_t column) {
    if (auto* col = static_cast<GtkTreeViewColumn*>(ViewColumn(column))) {
        gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_AUTOSIZE);
        gtk_tree_view_column_queue_resize(col);
    }
}

void CListCtrl::SetColumnWidth(int32_t column, int32_t width) {
    if (auto* col = static_cast<GtkTreeViewColumn*>(ViewColumn(column))) {
        gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
        // Widths below 1 become 1, e.g. 0 or -5 gives a one-pixel column.
        gtk_tree_view_column_set_fixed_width(col, width > 1 ? width : 1);
    }
}

int32_t CListCtrl::GetColumnWidth(int32_t column) const {
    auto* col = static_cast<GtkTreeViewColumn*>(ViewColumn(column));
    return col ? gtk_tree_view_column_get_width(col) : 0;
}

int32_t CListCtrl::CellWidthOf(int32_t column, const QZString& text) const {
    if (!ViewColumn(column)) return 0;
    // A renderer like the column's own, measured against the list for its font; the list adds
    // its separator on each side of a cell's content.
    GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
    // Sinking the floating reference lets the single unref below free the temporary renderer.
    g_object_ref_sink(renderer);
    g_object_set(renderer, "text", WholeUtf8(text).c_str(), nullptr);
    gint minimum = 0, natural = 0;
    // Measured against the list widget so its style and font apply; the natural width is the
    // text's unclipped width.
    gtk_cell_renderer_get_preferred_width(renderer, m_widget, &minimum, &natural);
    g_object_unref(renderer);
    gint separator = 0;
    gtk_widget_style_get(m_widget, "horizontal-separator", &separator, nullptr);
    // Example: text needing 40 pixels with a separator of 4 gives 44.
    return natural + separator;
}

void CListCtrl::FitColumnToTexts(int32_t column, const std::vector<QZString>& texts) {
    auto* col = static_cast<GtkTreeViewColumn*>(ViewColumn(column));
    if (!col) return;
    int32_t width = 0;
    // An empty list of texts leaves the width at 0, so only the heading counts.
    for (const QZString& text : texts) width = std::max(width, CellWidthOf(column, text));
    if (GtkWidget* heading = gtk_tree_view_column_get_button(col)) {
        gint minimum = 0, natural = 0;
        // The heading button's natural width keeps the column title from being cut off.
        gtk_widget_get_preferred_width(heading, &minimum, &natural);
        width = std::max(width, int32_t(natural));
    }
    // SetColumnWidth switches the column to fixed sizing, so later cell contents do not change it.
    SetColumnWidth(column, width);
}

void CListCtrl::SetFillColumn(int32_t column) {
    auto* col = static_cast<GtkTreeViewColumn*>(ViewColumn(column));
    if (!col) return;
    // Fixed at the least width: the list hands all its spare width to its expanding column.
    SetColumnWidth(column, 1);
    gtk_tree_view_column_set_expand(col, TRUE);
}

int32_t CListCtrl::InsertColumn(int32_t column, const QZString& heading, int32_t format, int32_t width) {
    // The requested position only has to be non-negative; it does not choose where the column
    // goes.
    if (!m_store || m_columnCount >= kMaxColumns || column < 0) return -1;
    // Columns are kept in the order they are added; the store column is the column's index.
    int32_t index = m_columnCount;
    GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
    // Any format other than right or center aligns left.
    float xalign = format == LVCFMT_RIGHT ? 1.0f : format == LVCFMT_CENTER ? 0.5f : 0.0f;
    // Text too long for the fixed width ends in an ellipsis instead of widening the column.
    g_object_set(renderer, "xalign", xalign, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
    GtkTreeViewColumn* col =
        gtk_tree_view_column_new_with_attributes(WholeUtf8(heading).c_str(), renderer, "text", index, nullptr);
    gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
    // A width of 0 or less keeps GTK's default width.
    if (width > 0) gtk_tree_view_column_set_fixed_width(col, width);
    gtk_tree_view_column_set_resizable(col, TRUE);
    // Appended after the check column, if there is one.
    gtk_tree_view_append_column(GTK_TREE_VIEW(m_widget), col);
    ++m_columnCount;
    return index;
}

bool CListCtrl::Row(int32_t item, void* iter) const {
    return m_store && item >= 0 &&
           gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(m_store), static_cast<GtkTreeIter*>(iter), nullptr, item);
}

int32_t CListCtrl::InsertItem(int32_t item, const QZString& text) {
    if (!m_store) return -1;
    int32_t count = GetItemCount();
    // Out-of-range positions append: with 5 rows, -1 and 9 both insert at index 5.
    if (item < 0 || item > count) item = count;
    GtkTreeIter iter;
    // The text goes to store column 0 and the data column starts at 0; the check column keeps its
    // default false.
    gtk_list_store_insert_with_values(GTK_LIST_STORE(m_store), &iter, item, 0, WholeUtf8(text).c_str(), kDataColumn,
                                      guint64(0), -1);
    return item;
}

bool CListCtrl::SetItemText(int32_t item, int32_t subItem, const QZString& text) {
    GtkTreeIter iter;
    // subItem is checked against the store's columns, not m_columnCount, so text can be set for a
    // column not yet shown.
    if (subItem < 0 || subItem >= kMaxColumns || !Row(item, &iter)) return false;
    gtk_list_store_set(GTK_LIST_STORE(m_store), &iter, subItem, WholeUtf8(text).c_str(), -1);
    return true;
}

QZString CListCtrl::GetItemText(int32_t item, int32_t subItem) const {
    GtkTreeIter iter;
    if (subItem < 0 || subItem >= kMaxColumns || !Row(item, &iter)) return QZString();
    gchar* text = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(m_store), &iter, subItem, &text, -1);
    // An unset cell reads as null and becomes an empty string; the copy the model returned is
    // freed after conversion.
    QZString out = text ? WideFromGtk(text) : QZString();
    g_free(text);
    return out;
}

bool CListCtrl::SetItemData(int32_t item, uintptr_t data) {
    GtkTreeIter iter;
    if (!Row(item, &iter)) return false;
    // Stored as 64 bits so any pointer-sized value fits.
    gtk_list_store_set(GTK_LIST_STORE(m_store), &iter, kDataColumn, guint64(data), -1);
    return true;
}

uintptr_t CListCtrl::GetItemData(int32_t item) const {
    GtkTreeIter iter;
    // A missing row and a stored 0 both read as 0.
    if (!Row(item, &iter)) return 0;
    guint64 data = 0;
    gtk_tree_model_get(GTK_TREE_MODEL(m_store), &iter, kDataColumn, &data, -1);
    return uintptr_t(data);
}

bool CListCtrl::DeleteItem(int32_t item) {
    GtkTreeIter iter;
    if (!Row(item, &iter)) return false;
    // Later rows move up one index.
    gtk_list_store_remove(GTK_LIST_STORE(m_store), &iter);
    return true;
}

void CListCtrl::DeleteAllItems() {
    if (m_store) gtk_list_store_clear(GTK_LIST_STORE(m_store));
}

int32_t CListCtrl::GetItemCount() const {
    return m_store ? gtk_tree_model_iter_n_children(GTK_TREE_MODEL(m_store), nullptr) : 0;
}

int32_t CListCtrl::GetNextItem(int32_t start, int32_t flags) const {
    int32_t count = GetItemCount();
    GtkTreeSelection* selection = m_widget ? gtk_tree_view_get_selection(GTK_TREE_VIEW(m_widget)) : nullptr;
    // Starts just after start, or at row 0 when start is negative; e.g. start 2 begins at row 3.
    for (int32_t i = start < 0 ? 0 : start + 1; i < count; ++i) {
        // Without LVNI_SELECTED the first row scanned is the answer.
        if (!(flags & LVNI_SELECTED)) return i;
        GtkTreeIter iter;
        // Selection is read from the view, not the store, so the scan goes on until it meets a
        // selected row.
        if (Row(i, &iter) && gtk_tree_selection_iter_is_selected(selection, &iter)) return i;
    }
    return -1;
}

bool CListCtrl::SelectItem(int32_t item, bool selected) {
    GtkTreeIter iter;
    if (!Row(item, &iter)) return false;
    SelectListRow(GTK_TREE_VIEW(m_widget), &iter, selected);
    return true;
}
