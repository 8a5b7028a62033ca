#include "app/roller.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/testing/fake_clock.h"

namespace {

// An RGB square whose top-left quadrant is red, the rest grey-blue: its turn is easy to see.
QZRefPtr<QZPicture> Marked(int32_t side) {
    QZRefPtr<QZPicture> p = QZCreatePicture(kQZFormatRGB, side, side);
    for (int32_t y = 0; y < side; ++y) {
        for (int32_t x = 0; x < side; ++x) {
            uint8_t* px = p->GetRow(y) + x * 3;
            bool mark = x < side / 2 && y < side / 2;
            px[0] = mark ? 250 : 40;
            px[1] = mark ? 10 : 60;
            px[2] = mark ? 10 : 200;
        }
    }
    return p;
}

// The blue-green-red triple on screen at (x, y) (the bitmap's rows run bottom-up).
const uint8_t* ScreenPixel(QZCBitmap2& b, int32_t x, int32_t y) { return b.Dib().MemoryRow(b.Height() - 1 - y) + x * 4; }

QZRefPtr<QZCBitmap2> Frame(const QZPicture& picture, int32_t side, int64_t t) {
    QZRefPtr<QZCBitmap2> back = QZCBitmap2::Create(side, side, false);
    QZCRoller1::RenderFrame(picture, *back, RGB(1, 2, 3), t);
    return back;
}

TEST(QZCRoller1, KeepsThePictureWithATransparentRepeatingBorder) {
    const uint8_t rgb[] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    QZRefPtr<QZPicture> p = QZCreatePicture(kQZFormatRGB, 2, 2);
    std::memcpy(p->GetRow(0), rgb, 6);
    std::memcpy(p->GetRow(1), rgb + 6, 6);
    QZCRoller1 roller;
    ASSERT_TRUE(roller.SetPicture(p.Get()));
    const QZPicture* kept = roller.GetPicture();
    ASSERT_EQ(kept->Width(), 4);
    ASSERT_EQ(kept->Height(), 4);
    ASSERT_EQ(kept->Format(), kQZFormatRGBA);
    // Rows as (b, g, r, a): the inside opaque, the border the edge colour with alpha 0.
    const uint8_t expected[4][16] = {
        {30, 20, 10, 0, 30, 20, 10, 0, 60, 50, 40, 0, 60, 50, 40, 0},
        {30, 20, 10, 0, 30, 20, 10, 255, 60, 50, 40, 255, 60, 50, 40, 0},
        {90, 80, 70, 0, 90, 80, 70, 255, 120, 110, 100, 255, 120, 110, 100, 0},
        {90, 80, 70, 0, 90, 80, 70, 0, 120, 110, 100, 0, 120, 110, 100, 0},
    };
    for (int32_t y = 0; y < 4; ++y) EXPECT_EQ(0, std::memcmp(kept->GetRow(y), expected[y], 16)) << "row " << y;
    EXPECT_FALSE(roller.SetPicture(nullptr));
    EXPECT_EQ(roller.GetPicture(), nullptr);
}

TEST(QZCRoller1, TurnsAQuarterClockwiseEvery250Ms) {
    constexpr int32_t kSide = 12;
    QZCRoller1 roller;
    ASSERT_TRUE(roller.SetPicture(Marked(kSide).Get()));
    const QZPicture& kept = *roller.GetPicture();
    QZRefPtr<QZCBitmap2> upright = Frame(kept, kSide, 0);
    // Upright at 0: the red mark at the top left.
    EXPECT_GT(ScreenPixel(*upright, 1, 1)[2], 200);
    EXPECT_LT(ScreenPixel(*upright, kSide - 2, kSide - 2)[2], 100);
    for (int64_t quarter = 1; quarter <= 4; ++quarter) {
        QZRefPtr<QZCBitmap2> turned = Frame(kept, kSide, 250 * quarter);
        QZRefPtr<QZCBitmap2> previous = Frame(kept, kSide, 250 * (quarter - 1));
        // A clockwise quarter on screen: what stood at (x, y) now stands at (side-1-y, x).
        for (int32_t y = 0; y < kSide; ++y) {
            for (int32_t x = 0; x < kSide; ++x) {
                ASSERT_EQ(0, std::memcmp(ScreenPixel(*turned, kSide - 1 - y, x), ScreenPixel(*previous, x, y), 3))
                    << "quarter " << quarter << " at " << x << "," << y;
            }
        }
    }
    // One turn a second.
    QZRefPtr<QZCBitmap2> later = Frame(kept, kSide, 1250);
    QZRefPtr<QZCBitmap2> quarter = Frame(kept, kSide, 250);
    EXPECT_EQ(0, std::memcmp(later->Dib().Bits(), quarter->Dib().Bits(), size_t(kSide * kSide * 4)));
}

TEST(QZCRoller1, BlendsOverTheBackgroundOutsideThePicture) {
    QZCRoller1 roller;
    ASSERT_TRUE(roller.SetPicture(Marked(4).Get()));
    QZRefPtr<QZCBitmap2> back = Frame(*roller.GetPicture(), 16, 0);
    // A corner far from the small picture keeps the background, opaque.
    const uint8_t* corner = ScreenPixel(*back, 0, 0);
    EXPECT_EQ(corner[0], 3);
    EXPECT_EQ(corner[1], 2);
    EXPECT_EQ(corner[2], 1);
    EXPECT_EQ(corner[3], 255);
}

TEST(QZCRoller1, RunningTimeCarriesOverStops) {
    KelvoFakeClock clock;
    QZCRoller1 roller;
    EXPECT_EQ(roller.GetRunningMs(), 0);
    roller.Start();
    EXPECT_TRUE(roller.IsRunning());
    clock.Advance(1250);
    roller.Stop();
    EXPECT_FALSE(roller.IsRunning());
    EXPECT_EQ(roller.GetRunningMs(), 1250);
    clock.Advance(700);
    EXPECT_EQ(roller.GetRunningMs(), 1250) << "stopped time does not count";
    roller.Start();
    roller.Start();
    EXPECT_EQ(roller.GetRunningMs(), 1250) << "a restart goes on from a quarter turn";
    clock.Advance(100);
    EXPECT_EQ(roller.GetRunningMs(), 1350);
    roller.Stop();
}

TEST(QZCRoller1, WithoutAClientAreaItCannotLoadItsPicture) {
    QZCRoller1 roller;
    EXPECT_FALSE(roller.LoadPicture(1036));
    EXPECT_EQ(roller.GetPicture(), nullptr);
}

}  // namespace
