/*
 * Unit tests of turning pictures into bitmaps. QZCBitmap2::FromPicture makes four-byte pixels in
 * blue, green, red, alpha order, with rows stored bottom row first. RGB and gray pictures get
 * alpha 255. RGBA colour is premultiplied by alpha with rounding. Negative sizes, a null picture
 * and a picture with no pixels give no bitmap.
 */
#include "app/bitmap2.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Copies tightly packed rows: row = w * bytes per pixel, so a 2-pixel RGB row is 6 bytes.
QZRefPtr<QZPicture> MakePicture(int32_t format, int32_t w, int32_t h, const uint8_t* pixels) {
    QZRefPtr<QZPicture> p = QZCreatePicture(format, w, h);
    int32_t row = w * QZBytesPerPixel(format);
    for (int32_t y = 0; y < h; ++y) std::memcpy(p->GetRow(y), pixels + y * row, size_t(row));
    return p;
}

TEST(QZCBitmap2, RgbBecomesOpaqueBgraRowsBottomUp) {
    const uint8_t rgb[] = {1, 2, 3, 4, 5, 6,  // top row
                           7, 8, 9, 10, 11, 12};
    QZRefPtr<QZPicture> picture = MakePicture(kQZFormatRGB, 2, 2, rgb);
    QZRefPtr<QZCBitmap2> bitmap = QZCBitmap2::FromPicture(picture.Get());
    ASSERT_TRUE(bitmap);
    EXPECT_FALSE(bitmap->HasAlpha());
    // The bottom source row comes first. Its pixel 7,8,9 becomes 9,8,7,255.
    const uint8_t bottomFirst[] = {9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255};
    EXPECT_EQ(0, std::memcmp(bitmap->Dib().Bits(), bottomFirst, sizeof(bottomFirst)));
}

TEST(QZCBitmap2, RgbaIsPremultipliedWithRounding) {
    struct Case {
        uint8_t r, g, b, a;
        uint8_t pb, pg, pr;
    };
    // Traced: a = 128 with blue 1 gives (128+127)/255 = 1; green 128 gives 16511/255 = 64; red 255
    // gives 32767/255 = 128.
    const Case cases[] = {
        {255, 255, 255, 255, 255, 255, 255},
        {200, 100, 50, 255, 50, 100, 200},  // opaque: only red and blue swap
        {200, 100, 50, 0, 0, 0, 0},
        {255, 128, 1, 128, 1, 64, 128},
        {10, 20, 30, 1, 0, 0, 0},
        {255, 254, 253, 254, 252, 253, 254},
    };
    for (const Case& c : cases) {
        const uint8_t rgba[] = {c.r, c.g, c.b, c.a};
        QZRefPtr<QZPicture> picture = MakePicture(kQZFormatRGBA, 1, 1, rgba);
        QZRefPtr<QZCBitmap2> bitmap = QZCBitmap2::FromPicture(picture.Get());
        ASSERT_TRUE(bitmap);
        // An RGBA source counts as having alpha even when every pixel is opaque.
        EXPECT_TRUE(bitmap->HasAlpha()) << "drawn blended even when opaque";
        const uint8_t* p = bitmap->Dib().Bits();
        EXPECT_EQ(p[0], c.pb);
        EXPECT_EQ(p[1], c.pg);
        EXPECT_EQ(p[2], c.pr);
        EXPECT_EQ(p[3], c.a);
    }
    // The rounding is exact division by 255 for every pair.
    for (int a = 0; a < 256; ++a) {
        for (int c = 0; c < 256; ++c) {
            ASSERT_EQ(QZPremultiply(uint8_t(c), uint8_t(a)), (c * a + 127) / 255) << c << " " << a;
        }
    }
}

TEST(QZCBitmap2, RefusesWhatCannotBeMade) {
    EXPECT_FALSE(QZCBitmap2::Create(-1, 1, false));
    EXPECT_FALSE(QZCBitmap2::Create(1, -1, true));
    EXPECT_FALSE(QZCBitmap2::FromPicture(nullptr));
    // Has a format but no size, so there is nothing to convert.
    QZRefPtr<QZPicture> empty = QZCreatePictureOfFormat(kQZFormatRGB);
    EXPECT_FALSE(QZCBitmap2::FromPicture(empty.Get()));
    const uint8_t grey[] = {77};
    QZRefPtr<QZPicture> gray = MakePicture(kQZFormatGray, 1, 1, grey);
    QZRefPtr<QZCBitmap2> fromGray = QZCBitmap2::FromPicture(gray.Get());
    ASSERT_TRUE(fromGray);
    // Gray 77 lands in the first byte and alpha is 255.
    EXPECT_EQ(fromGray->Dib().Bits()[0], 77);
    EXPECT_EQ(fromGray->Dib().Bits()[3], 255);
}

}  // namespace
