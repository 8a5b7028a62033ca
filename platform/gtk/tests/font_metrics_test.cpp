/*
 * Tests unit conversion with fixed base units, and measurement with a real font at two sizes and
 * two resolutions.
 */
#include "platform/gtk/font_metrics.h"

#include <gtest/gtest.h>

namespace {

TEST(DialogUnits, ConvertWithRounding) {
    const DialogBaseUnits base{7, 15};
    struct Case {
        int32_t units, x, y;
    };
    // With base (7, 15), 7 units give 12.25, rounded to 12, and 13.125, rounded to 13. 398 units
    // give 696.5, rounded to 697, and 746.25, rounded to 746. -4 rounds away from zero to -7 and
    // -8.
    const Case cases[] = {{0, 0, 0}, {1, 2, 2}, {2, 4, 4}, {4, 7, 8}, {7, 12, 13}, {398, 697, 746}, {-4, -7, -8}};
    for (const Case& c : cases) {
        EXPECT_EQ(DialogUnitsToPixelsX(c.units, base), c.x) << c.units;
        EXPECT_EQ(DialogUnitsToPixelsY(c.units, base), c.y) << c.units;
    }
    // A control's size is the difference of its converted edges, so neighbours never overlap.
    const ControlTemplate control{ControlKind::Button, 1, u"OK", 7, 7, 50, 14, 0};
    PixelRect r = ControlRectInPixels(control, base);
    // The right edge at 57 units gives 100 pixels, so the width is 88. The bottom edge at 21 units
    // gives 39 pixels, so the height is 26.
    EXPECT_EQ(r, (PixelRect{12, 13, DialogUnitsToPixelsX(57, base) - 12, DialogUnitsToPixelsY(21, base) - 13}));
}

TEST(DialogUnits, MeasuredFromTheFontWithoutADisplay) {
    DialogBaseUnits small, large;
    ASSERT_TRUE(MeasureDialogBaseUnits("Sans 9", 96, &small));
    ASSERT_TRUE(MeasureDialogBaseUnits("Sans 18", 96, &large));
    EXPECT_GT(small.x, 3);
    EXPECT_GT(small.y, small.x);
    // Twice the size, about twice the units.
    EXPECT_NEAR(large.x, 2 * small.x, 2);
    EXPECT_NEAR(large.y, 2 * small.y, 3);
    DialogBaseUnits hiDpi;
    ASSERT_TRUE(MeasureDialogBaseUnits("Sans 9", 192, &hiDpi));
    // 9 points at 192 dpi span as many pixels as 18 points at 96 dpi.
    EXPECT_NEAR(hiDpi.y, large.y, 2);
    EXPECT_FALSE(MeasureDialogBaseUnits(nullptr, 96, &small));
}

}  // namespace
