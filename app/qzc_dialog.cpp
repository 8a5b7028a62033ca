/*
 * Moves the dialog to the placement saved at its last OK close, and saves a new placement on each
 * OK close.
 */
#include "app/qzc_dialog.h"

#include <gtk/gtk.h>

bool QZCDialog::OnInitDialog() {
    if (m_placement && m_placement->valid) {
        if (GtkWindow* window = GetGtkWindow()) {
            // Drops any centring set on the window, so only the move decides where it opens.
            gtk_window_set_position(window, GTK_WIN_POS_NONE);
            gtk_window_move(window, m_placement->x, m_placement->y);
        }
    }
    return CDialog::OnInitDialog();
}

void QZCDialog::OnOK() {
    if (m_placement) {
        GtkWindow* window = GetGtkWindow();
        // A window that is not shown clears the record, so the next opening uses its default
        // place.
        m_placement->valid = window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window));
        if (m_placement->valid) {
            gtk_window_get_position(window, &m_placement->x, &m_placement->y);
            gtk_window_get_size(window, &m_placement->width, &m_placement->height);
        }
    }
    CDialog::OnOK();
}
