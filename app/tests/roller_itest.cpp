/*
 * Runs the roller control in a test dialog and compares what reaches the screen with the frame
 * RenderFrame draws for the same time. A fake clock sets the running time, so each quarter-turn
 * step comes from clock.Advance, while the control's own timer repaints. CountingRoller counts its
 * paints so the test can wait for fresh frames. The dialog also binds a second roller to
 * kTestEmptyRoller, where loading a picture is expected to fail for want of width.
 */
#include "app/roller.h"

#include <gtest/gtest.h>

#include <cstring>

#include "app/afx_dialog.h"
#include "app/resource_ids.h"
#include "app/tests/ui_testing.h"
#include "foundation/testing/fake_clock.h"
#include "foundation/testing/message_pump.h"

namespace {

class CountingRoller : public QZCRoller1 {
public:
    int paints = 0;
    bool OnPaint(cairo_t* cr, int32_t width, int32_t height) override {
        ++paints;
        return QZCRoller1::OnPaint(cr, width, height);
    }
};

struct RollerDialog : TestDialog {
    explicit RollerDialog(std::function<void(RollerDialog&)> hook)
        : TestDialog(kControlsTestTemplate, [hook](TestDialog& d) { hook(static_cast<RollerDialog&>(d)); }) {
        onInit = [this](TestDialog&) {
            Bind(kTestRoller, roller);
            Bind(kTestEmptyRoller, empty);
        };
    }
    CountingRoller roller;
    QZCRoller1 empty;
};

// What the screen shows of the roller, as blue-green-red triples from the top row down.
std::vector<uint8_t> Shown(QZCRoller1& roller) {
    GtkWidget* widget = roller.GetWidget();
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
    // Captured from the toplevel's window at the widget's offset; if the capture fails, the result
    // is empty.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(top), x, y, a.width, a.height);
    std::vector<uint8_t> out;
    if (!shot) return out;
    int channels = gdk_pixbuf_get_n_channels(shot);
    for (int y = 0; y < a.height; ++y) {
        const guchar* row = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot);
        for (int x = 0; x < a.width; ++x) {
            // Reordered from the pixbuf's RGB order to blue-green-red to match the bitmap. The
            // channel count covers pixbufs with or without alpha.
            out.push_back(row[x * channels + 2]);
            out.push_back(row[x * channels + 1]);
            out.push_back(row[x * channels]);
        }
    }
    g_object_unref(shot);
    return out;
}

std::vector<uint8_t> Expected(QZCRoller1& roller, int64_t t) {
    CRect client;
    roller.GetClientRect(&client);
    QZRefPtr<QZCBitmap2> back = QZCBitmap2::Create(client.Width(), client.Height(), false);
    QZCRoller1::RenderFrame(*roller.GetPicture(), *back, roller.GetBackgroundColor(), t);
    std::vector<uint8_t> out;
    // The bitmap's rows are stored bottom-up, so they are read from last to first to give top-down
    // order; the fourth byte of each pixel is dropped.
    for (int32_t y = client.Height() - 1; y >= 0; --y) {
        const uint8_t* row = back->Dib().MemoryRow(y);
        for (int32_t x = 0; x < client.Width(); ++x) out.insert(out.end(), row + x * 4, row + x * 4 + 3);
    }
    return out;
}

class Roller : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartUiForTests()) << "no display";
        RegisterControlsTestTemplate();
    }
};

TEST_F(Roller, ShowsAQuarterTurnEvery250MsOnAFakeClock) {
    KelvoFakeClock clock;
    RollerDialog dialog([&](RollerDialog& d) {
        EXPECT_FALSE(d.empty.LoadPicture(IDB_SEARCH_BUSY)) << "no width, no picture";
        ASSERT_TRUE(d.roller.LoadPicture(IDB_SEARCH_BUSY));
        CRect client;
        d.roller.GetClientRect(&client);
        int32_t side = std::min(client.Width(), client.Height());
        // The kept picture adds one border pixel on each side of the control's shorter side.
        EXPECT_EQ(d.roller.GetPicture()->Width(), side + 2);
        d.roller.Start();
        for (int64_t quarter = 0; quarter <= 2; ++quarter) {
            // The timer repaints on its own; the clock alone says how far it turned.
            int before = d.roller.paints;
            // Waits for two more paints rather than one, so that at least one frame is drawn after
            // the last Advance.
            ASSERT_TRUE(KelvoPumpUntil([&] { return d.roller.paints >= before + 2; }));
            // The clock moves 250 ms on each pass, so the running time reads 0, 250, then 500.
            EXPECT_EQ(d.roller.GetRunningMs(), 250 * quarter);
            EXPECT_EQ(Shown(d.roller), Expected(d.roller, 250 * quarter)) << "quarter " << quarter;
            std::string path;
            EXPECT_TRUE(TakeScreenshot(d.GetGtkWindow(), "roller_" + std::to_string(250 * quarter) + "ms", &path));
            clock.Advance(250);
        }
        d.roller.Stop();
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
}

}  // namespace
