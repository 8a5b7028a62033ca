/*
 * Checks that a dialog closed with OK stores its window position in a shared placement record, and
 * that the next dialog given that record opens at the same spot. PlacedDialog runs a hook once its
 * window is drawn, from a task posted during initialisation so that the hook runs inside DoModal's
 * loop. Afterwards it cancels the dialog if the hook left it visible, so the modal loop ends even
 * when the hook did not close it.
 */
#include "app/qzc_dialog.h"

#include <gtest/gtest.h>

#include "app/resource_ids.h"
#include "app/tests/ui_testing.h"
#include "foundation/testing/message_pump.h"

namespace {

class PlacedDialog : public QZCDialog {
public:
    explicit PlacedDialog(std::function<void(PlacedDialog&)> hook) : QZCDialog(IDD_LINK_DEVICE), m_hook(std::move(hook)) {}

protected:
    bool OnInitDialog() override {
        QZCDialog::OnInitDialog();
        // Deferred to the message loop so the hook runs after initialisation has returned and the
        // dialog is up.
        RunLater(0, [this] {
            if (WaitUntilDrawn(GetGtkWindow())) m_hook(*this);
            // The first hook closes the dialog with OK itself; only a window still visible is
            // cancelled, which is why the second dialog returns IDCANCEL.
            if (gtk_widget_get_visible(GTK_WIDGET(GetGtkWindow()))) EndDialog(IDCANCEL);
        });
        return true;
    }

private:
    std::function<void(PlacedDialog&)> m_hook;
};

bool PositionIs(GtkWindow* window, int x, int y) {
    int px = 0, py = 0;
    gtk_window_get_position(window, &px, &py);
    return px == x && py == y;
}

TEST(QZCDialog, CarriesItsOkClosedPlacementToTheNextOpening) {
    ASSERT_TRUE(StartUiForTests()) << "no display";
    QZWindowPlacement placement;
    PlacedDialog first([](PlacedDialog& d) {
        // gtk_window_move only requests the move, so the position is polled until it reads 100,120
        // before OK records it.
        gtk_window_move(d.GetGtkWindow(), 100, 120);
        ASSERT_TRUE(KelvoPumpUntil([&] { return PositionIs(d.GetGtkWindow(), 100, 120); }));
        d.SendCommand(IDOK, BN_CLICKED);
    });
    first.SetPlacementRecord(&placement);
    EXPECT_EQ(first.DoModal(), IDOK);
    EXPECT_TRUE(placement.valid);
    EXPECT_EQ(placement.x, 100);
    EXPECT_EQ(placement.y, 120);

    bool placed = false;
    PlacedDialog second([&](PlacedDialog& d) {
        // Waits up to 2000 ms for the saved 100,120 to be applied; the result goes into placed
        // because the hook runs inside the modal loop.
        placed = KelvoPumpUntil([&] { return PositionIs(d.GetGtkWindow(), 100, 120); }, 2000);
    });
    second.SetPlacementRecord(&placement);
    EXPECT_EQ(second.DoModal(), IDCANCEL);
    EXPECT_TRUE(placed);
    EXPECT_EQ(second.GetHelpId(), IDD_LINK_DEVICE);
}

}  // namespace
