// The control wrappers: a static text or picture, a push button or check box, a one-line edit
// and a list in report view. Each is bound to its template control by its dialog.
#pragma once

#include <cstdint>
#include <vector>

#include "app/afx_wnd.h"
#include "foundation/array.h"

class CStatic : public CWnd {
public:
    const char* GetRuntimeClassName() const override { return "CStatic"; }
};

constexpr int32_t BST_UNCHECKED = 0;
constexpr int32_t BST_CHECKED = 1;

class CButton : public CWnd {
public:
    const char* GetRuntimeClassName() const override { return "CButton"; }
    // Check boxes only; a push button is always unchecked.
    void SetCheck(int32_t state);
    int32_t GetCheck() const;
};

class CEdit : public CWnd {
public:
    const char* GetRuntimeClassName() const override { return "CEdit"; }
    // 0: no limit.
    void SetLimitText(int32_t maxChars);
    void SetReadOnly(bool readOnly);
    void SetSel(int32_t start, int32_t end);
};

// Column alignment.
constexpr int32_t LVCFMT_LEFT = 0;
constexpr int32_t LVCFMT_RIGHT = 1;
constexpr int32_t LVCFMT_CENTER = 2;
// GetNextItem flags.
constexpr int32_t LVNI_ALL = 0;
constexpr int32_t LVNI_SELECTED = 2;

class CListCtrl : public CWnd {
public:
    // Columns a list can have (the store is made with this many text columns).
    static constexpr int32_t kMaxColumns = 8;

    const char* GetRuntimeClassName() const override { return "CListCtrl"; }

    // The column's index, or -1 (not bound, index out of range, or kMaxColumns reached).
    int32_t InsertColumn(int32_t column, const QZString& heading, int32_t format, int32_t width);
    int32_t GetColumnCount() const { return m_columnCount; }
    // The new item's index (the index is clamped to the item count), or -1.
    int32_t InsertItem(int32_t item, const QZString& text);
    bool SetItemText(int32_t item, int32_t subItem, const QZString& text);
    QZString GetItemText(int32_t item, int32_t subItem) const;
    bool SetItemData(int32_t item, uintptr_t data);
    uintptr_t GetItemData(int32_t item) const;
    bool DeleteItem(int32_t item);
    void DeleteAllItems();
    int32_t GetItemCount() const;
    // The next item after `start` (-1: from the first) that matches the flags, or -1.
    int32_t GetNextItem(int32_t start, int32_t flags) const;
    // The first selected item, or -1.
    int32_t GetSelectionMark() const { return GetNextItem(-1, LVNI_SELECTED); }
    bool SelectItem(int32_t item, bool selected);
    // A check box before each row (shown in a first column of its own); a click on one flips it
    // and reports LVN_ITEMCHANGED to the dialog.
    void SetCheckBoxes();
    bool SetCheck(int32_t item, bool checked);
    bool GetCheck(int32_t item) const;
    // Scrolls the row into view.
    bool EnsureVisible(int32_t item);
    // Sizes the column to its content (GTK does so for an autosized column).
    void AutoSizeColumn(int32_t column);
    void SetColumnWidth(int32_t column, int32_t width);
    int32_t GetColumnWidth(int32_t column) const;
    // The width a cell of the column needs to show the text whole, in the list's font.
    int32_t CellWidthOf(int32_t column, const QZString& text) const;
    // Fixes the column's width to the widest of the texts and its heading, so it keeps one width
    // whichever of them its cells show.
    void FitColumnToTexts(int32_t column, const std::vector<QZString>& texts);
    // The column takes the width the other columns leave.
    void SetFillColumn(int32_t column);

protected:
    void OnAttached() override;
    void OnDetaching() override;

private:
    bool Row(int32_t item, void* iter) const;
    void* ViewColumn(int32_t column) const;
    static void OnToggled(void* renderer, char* path, void* self);
    void* m_store = nullptr;  // GtkListStore, owned through the tree view
    int32_t m_columnCount = 0;
    bool m_checkBoxes = false;
};
