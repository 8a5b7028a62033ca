/*
 * Tests the bitmap against real cairo image surfaces. The tests cover the size limits, an exact
 * copy and read-back of premultiplied pixels at an offset, and blending compared with an integer
 * OVER formula. Each case draws into its own surface held by owning pointers, which release it at
 * scope end.
 */
#include "platform/gtk/dib.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

Surface MakeSurface(int w, int h) { return Surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h), cairo_surface_destroy); }

// Rounded integer division by 255. For 255 × 128 = 32640, adding 128 gives 32768, then (32768 +
// 128) >> 8 = 128, exactly 32640 / 255.
uint8_t Div255(uint32_t t) {
    t += 128;
    return uint8_t((t + (t >> 8)) >> 8);
}

TEST(DibBitmap, RefusesBadSides) {
    DibBitmap dib;
    EXPECT_FALSE(dib.Create(-1, 4));
    EXPECT_FALSE(dib.Create(4, DibBitmap::kMaxSide + 1));
    // Zero sides are accepted and give an empty bitmap.
    EXPECT_TRUE(dib.Create(0, 0));
    EXPECT_EQ(dib.Width(), 0);
}

TEST(DibBitmap, PremultipliedPixelsSurviveCopyRoundTripExactly) {
    // Every alpha with colours at or below it (valid premultiplied values), bottom-up rows.
    constexpr int kW = 256, kH = 3;
    DibBitmap source;
    ASSERT_TRUE(source.Create(kW, kH));
    for (int row = 0; row < kH; ++row) {
        for (int a = 0; a < kW; ++a) {
            uint8_t* p = source.MemoryRow(row) + a * 4;
            // Blue and green never exceed alpha, so every value is a valid premultiplied one. Row
            // 0 has no blue, and row 2 has blue equal to alpha.
            p[0] = uint8_t(a * row / 2);
            p[1] = uint8_t(a / (row + 1));
            p[2] = uint8_t(a);
            p[3] = uint8_t(a);
        }
    }
    Surface target = MakeSurface(kW + 10, kH + 10);
    Context cr(cairo_create(target.get()), cairo_destroy);
    // The opaque background makes any blending, as opposed to replacing, show up in the read-back.
    cairo_set_source_rgba(cr.get(), 0.2, 0.4, 0.6, 1.0);
    cairo_paint(cr.get());
    // The offset places the 256 × 3 bitmap inside the 266 × 13 target with a margin on every side.
    source.Copy(cr.get(), 5, 7);
    DibBitmap back;
    ASSERT_TRUE(back.Create(kW, kH));
    ASSERT_TRUE(back.ReadFrom(target.get(), 5, 7));
    for (int row = 0; row < kH; ++row) {
        // Whole rows are compared byte for byte, so no pixel may have been converted or rounded.
        ASSERT_EQ(0, memcmp(source.MemoryRow(row), back.MemoryRow(row), kW * 4)) << "row " << row;
    }
    // Memory row 0 is the bottom row on screen.
    cairo_surface_flush(target.get());
    // Surface row 7 + 3 - 1 = 9 is the bottom screen row of the copied rectangle and must hold
    // memory row 0.
    const uint8_t* screenBottom = cairo_image_surface_get_data(target.get()) +
                                  (7 + kH - 1) * cairo_image_surface_get_stride(target.get()) + 5 * 4;
    EXPECT_EQ(0, memcmp(screenBottom, source.MemoryRow(0), kW * 4));
    // x = 256 with width 256 runs past the target's 266 columns, so the read is refused.
    EXPECT_FALSE(back.ReadFrom(target.get(), kW, 0));
}

TEST(DibBitmap, AlphaBlendOfHalfTransparentPixelMatchesOver) {
    // A half-transparent premultiplied pixel (B, G, R, A) over an opaque background: every
    // channel becomes src + dst x (255 - A) / 255, rounded.
    struct Case {
        uint8_t src[4];
        uint8_t dst[4];
    };
    const Case cases[] = {
        {{64, 32, 128, 128}, {200, 100, 50, 255}},
        {{0, 0, 0, 127}, {255, 255, 255, 255}},
        {{127, 127, 127, 127}, {1, 2, 3, 255}},
        {{10, 20, 30, 255}, {99, 99, 99, 255}},
        {{0, 0, 0, 0}, {7, 8, 9, 255}},
    };
    for (const Case& c : cases) {
        DibBitmap pixel;
        ASSERT_TRUE(pixel.Create(1, 1));
        std::copy(c.src, c.src + 4, pixel.Bits());
        DibBitmap background;
        ASSERT_TRUE(background.Create(1, 1));
        std::copy(c.dst, c.dst + 4, background.Bits());
        Surface target = MakeSurface(1, 1);
        Context cr(cairo_create(target.get()), cairo_destroy);
        // Copy lays the background down exactly before the blend.
        background.Copy(cr.get(), 0, 0);
        pixel.AlphaBlend(cr.get(), 0, 0);
        DibBitmap out;
        ASSERT_TRUE(out.Create(1, 1));
        ASSERT_TRUE(out.ReadFrom(target.get(), 0, 0));
        for (int ch = 0; ch < 4; ++ch) {
            // In the first case, 200 × (255 - 128) = 25400, which Div255 turns into 100, so blue
            // is 64 + 100 = 164. Alpha is 128 + 127 = 255. The min caps the sum at 255.
            uint8_t want = uint8_t(std::min(255, c.src[ch] + Div255(uint32_t(c.dst[ch]) * (255 - c.src[3]))));
            EXPECT_EQ(out.Bits()[ch], want) << "channel " << ch << " alpha " << int(c.src[3]);
        }
    }
}

}  // namespace
