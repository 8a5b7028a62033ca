/*
 * Tests the drawing helpers: fitting a picture into a box while keeping its aspect ratio, loading
 * a PNG resource into a picture control, and the dialog background colour and screen DPI.
 */
#include "app/drawing_helpers.h"

#include <gtest/gtest.h>

#include "app/resource_ids.h"
#include "app/resources.h"

namespace {

TEST(DrawingHelpers, FitsPicturesIntoBoxesKeepingTheirAspect) {
    struct Case {
        int32_t w, h, boxW, boxH;
        bool ok;
        int32_t fw, fh;
    };
    // Worked case: 640x480 in 100x80 takes the full width, 100, and height 100 x 480 / 640 = 75,
    // which fits under 80. A zero input side, or a side that rounds to zero, must fail.
    const Case cases[] = {
        {100, 50, 40, 40, true, 40, 20},
        {50, 100, 40, 40, true, 20, 40},
        {640, 480, 100, 80, true, 100, 75},
        {3, 2, 3, 2, true, 3, 2},
        {1, 1, 1, 1, true, 1, 1},
        {1000, 3, 10, 10, false, 0, 0},  // height round(10 / 333.3) = 0
        {3, 1000, 10, 10, false, 0, 0},  // width round(10 x 0.003) = 0
        {10, 10, 0, 10, false, 0, 0},
        {0, 10, 10, 10, false, 0, 0},
    };
    for (const Case& c : cases) {
        int32_t fw = 0, fh = 0;
        bool ok = FitPictureSize(c.w, c.h, c.boxW, c.boxH, &fw, &fh);
        EXPECT_EQ(ok, c.ok) << c.w << "x" << c.h << " in " << c.boxW << "x" << c.boxH;
        // The sizes are checked only on success; a failing call's outputs are left unchecked.
        if (ok) {
            EXPECT_EQ(fw, c.fw);
            EXPECT_EQ(fh, c.fh);
        }
    }
}

TEST(DrawingHelpers, LoadingNeedsTheResourceAndABox) {
    ASSERT_TRUE(RegisterAppResources());
    QZCPictureStatic2 unbound;
    EXPECT_FALSE(LoadPngIntoPicture(IDB_LOGO, &unbound)) << "an empty box";
    EXPECT_FALSE(LoadPngIntoPicture(4242, &unbound)) << "no such resource";
    EXPECT_FALSE(LoadPngIntoPicture(IDB_LOGO, nullptr));
    // None of the failed loads may leave a bitmap in the uncreated control.
    EXPECT_EQ(unbound.GetBitmap(), nullptr);
}

TEST(DrawingHelpers, DialogsAreWhiteOnACompositingDesktop) {
    EXPECT_EQ(GetDialogBackgroundColor(), RGB(255, 255, 255));
    // Asking twice checks that the answer stays the same between calls.
    EXPECT_EQ(GetScreenDpi(), GetScreenDpi());
    EXPECT_GT(GetScreenDpi(), 0);
}

}  // namespace
