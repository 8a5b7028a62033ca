/*
 * Tests the halving kernels and the picture scalers on small hand-built pictures whose expected
 * bytes can be worked out by hand. Helpers fill gray or RGB pictures and wrap a QZPicture in the
 * QZPixelSource and QZPixelTarget views that the kernels take. The tests cover truncating
 * averages, separate channels, size checks, in-place halving, progress calls, bilinear and
 * area-averaged scaling, and the refusal of unsupported formats and sizes. Counting allocators
 * check that cancels, bad sizes and injected allocation failures leave no live allocation behind.
 */
#include "imaging/scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "foundation/testing/counting_allocator.h"

namespace {

// Copies only the Width() * BytesPerPixel() pixel bytes of row y, so any padding up to the stride
// never enters a comparison.
std::vector<uint8_t> RowBytes(const QZPicture* p, int32_t y) {
    const uint8_t* r = p->GetRow(y);
    return {r, r + size_t(p->Width()) * p->BytesPerPixel()};
}

// Takes values row-major with exactly w bytes a row, so values needs w * h entries and the format
// must be one byte a pixel; rows go through GetRow so the picture's own stride is respected.
QZRefPtr<QZPicture> MakeGray(int32_t w, int32_t h, const std::vector<uint8_t>& values) {
    QZRefPtr<QZPicture> p = QZCreatePicture(kQZFormatGray, w, h);
    for (int32_t y = 0; y < h; ++y) std::memcpy(p->GetRow(y), &values[size_t(y) * w], size_t(w));
    return p;
}

// Red x / 4, green y / 4 and blue a 100/200 checkerboard: 2 x 2 and 10 x 10 averages of it are
// all exact, so the scaled values below can be worked out by hand.
QZRefPtr<QZPicture> MakeRamp(int32_t w, int32_t h) {
    QZRefPtr<QZPicture> p = QZCreatePicture(kQZFormatRGB, w, h);
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = p->GetRow(y);
        for (int32_t x = 0; x < w; ++x) {
            row[3 * x] = uint8_t(x / 4);
            row[3 * x + 1] = uint8_t(y / 4);
            row[3 * x + 2] = (x + y) % 2 ? 200 : 100;
        }
    }
    return p;
}

// The source view carries the bytes per pixel but the target view does not, so the kernels take
// the pixel size from the source alone.
QZPixelSource SourceOf(const QZPicture* p) {
    return {p->Width(), p->Height(), p->BytesPerPixel(), p->Stride(), p->GetBits()};
}
QZPixelTarget TargetOf(QZPicture* p) { return {p->Width(), p->Height(), p->Stride(), p->GetBits()}; }

TEST(Halving, KernelsAverageAndTruncate) {
    // 3 x 3: the odd last column and row are dropped.
    QZRefPtr<QZPicture> src = MakeGray(3, 3, {10, 21, 99, 30, 40, 99, 99, 99, 99});
    QZRefPtr<QZPicture> one = QZCreatePicture(kQZFormatGray, 1, 1);
    ASSERT_TRUE(QZHalve2x2(SourceOf(src), TargetOf(one)));
    // The 3 x 3 source halves to 1 x 1, and 101 / 4 = 25.25 truncates to 25.
    EXPECT_EQ(one->GetBits()[0], (10 + 21 + 30 + 40) / 4);  // 25, truncated

    QZRefPtr<QZPicture> cols = QZCreatePicture(kQZFormatGray, 1, 3);
    ASSERT_TRUE(QZHalveColumns(SourceOf(src), TargetOf(cols)));
    // Column halving pairs columns 0 and 1 of each row: (10 + 21) / 2 = 15 and (30 + 40) / 2 = 35,
    // while column 2 is dropped.
    EXPECT_EQ(cols->GetRow(0)[0], 15);
    EXPECT_EQ(cols->GetRow(1)[0], 35);
    EXPECT_EQ(cols->GetRow(2)[0], 99);

    QZRefPtr<QZPicture> rows = QZCreatePicture(kQZFormatGray, 3, 1);
    ASSERT_TRUE(QZHalveRows(SourceOf(src), TargetOf(rows)));
    // Row halving pairs rows 0 and 1 only: (21 + 40) / 2 = 30.5 truncates to 30.
    EXPECT_EQ(RowBytes(rows, 0), (std::vector<uint8_t>{20, 30, 99}));
}

TEST(Halving, KernelsKeepChannelsApart) {
    QZRefPtr<QZPicture> src = QZCreatePicture(kQZFormatRGBA, 2, 2);
    const uint8_t px[4][4] = {{0, 255, 1, 9}, {4, 255, 2, 9}, {8, 255, 3, 9}, {12, 255, 5, 10}};
    // Eight bytes are two RGBA pixels, so px[0] and px[1] form row 0 and px[2] and px[3] form row
    // 1.
    std::memcpy(src->GetRow(0), px[0], 8);
    std::memcpy(src->GetRow(1), px[2], 8);
    QZRefPtr<QZPicture> dst = QZCreatePicture(kQZFormatRGBA, 1, 1);
    ASSERT_TRUE(QZHalve2x2(SourceOf(src), TargetOf(dst)));
    // Channel by channel: (0 + 4 + 8 + 12) / 4 = 6, (1 + 2 + 3 + 5) / 4 = 2 after truncation, and
    // (9 + 9 + 9 + 10) / 4 = 9.
    EXPECT_EQ(RowBytes(dst, 0), (std::vector<uint8_t>{6, 255, 2, 9}));
}

TEST(Halving, KernelsRefuseBadSizes) {
    QZRefPtr<QZPicture> src = MakeGray(3, 3, std::vector<uint8_t>(9, 0));
    QZRefPtr<QZPicture> dst = QZCreatePicture(kQZFormatGray, 2, 2);
    EXPECT_FALSE(QZHalve2x2(SourceOf(src), TargetOf(dst)));  // not the halved size
    // A one-pixel-wide source halves to width 0, and both kernels refuse the empty target.
    QZPixelSource thin{1, 3, 1, 4, src->GetBits()};
    QZPixelTarget none{0, 1, 4, dst->GetBits()};
    EXPECT_FALSE(QZHalve2x2(thin, none));
    EXPECT_FALSE(QZHalveColumns(thin, none));
    QZPixelSource narrowStride{3, 3, 2, 4, src->GetBits()};  // a row of 6 bytes in 4
    QZPixelTarget one{1, 1, 4, dst->GetBits()};
    EXPECT_FALSE(QZHalve2x2(narrowStride, one));
    // Five bytes a pixel is refused even though 3 x 5 = 15 bytes fit within the stride of 16.
    QZPixelSource fiveBytes{3, 3, 5, 16, src->GetBits()};
    EXPECT_FALSE(QZHalve2x2(fiveBytes, one));
}

TEST(Halving, PictureHalvesInPlace) {
    QZRefPtr<QZPicture> p = QZCreatePicture(kQZFormatRGB, 5, 3);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 15; ++x) p->GetRow(y)[x] = uint8_t(y * 100 + x);
    ASSERT_TRUE(p->Halve());
    EXPECT_EQ(p->Width(), 2);
    EXPECT_EQ(p->Height(), 1);
    // Two RGB pixels take 6 bytes, kept here in a row of 8.
    EXPECT_EQ(p->Stride(), 8);
    // (a + a+3 + a+100 + a+103) / 4 = a + 51 for each byte a of row 0's even pixels.
    EXPECT_EQ(RowBytes(p, 0), (std::vector<uint8_t>{51, 52, 53, 57, 58, 59}));

    QZRefPtr<QZPicture> thin = QZCreatePicture(kQZFormatRGB, 1, 5);
    // Width 1 would halve to 0, so Halve refuses.
    EXPECT_FALSE(thin->Halve());
    for (int32_t format : {kQZFormatPalette, kQZFormat16}) {
        QZRefPtr<QZPicture> packed = QZCreatePicture(format, 4, 4);
        // Palette and 16-bit formats are refused, and the picture keeps its size.
        EXPECT_FALSE(packed->Halve()) << format;
        EXPECT_EQ(packed->Width(), 4);
    }
}

TEST(Halving, ProgressComesEvery256KiBOfSourceRows) {
    // 1024 one-byte pixels a row: a call before output row 256, then every 257 rows.
    struct Case {
        int32_t outputRows;
        int calls;
    } cases[] = {{256, 0}, {257, 1}, {513, 1}, {514, 2}};
    for (const Case& c : cases) {
        // The source is 2 * outputRows rows of 1024 bytes, and the target shares the buffer:
        // output row j starts at byte 512 j while its source rows start at 2048 j, so writes never
        // reach input that is still unread.
        std::vector<uint8_t> bits(size_t(1024) * 2 * c.outputRows);
        QZPixelSource s{1024, 2 * c.outputRows, 1, 1024, bits.data()};
        QZPixelTarget d{512, c.outputRows, 512, bits.data()};  // in place
        int calls = 0;
        // The comma operator counts the call and then returns false, which lets the halving go on.
        auto count = [](void* n) { return ++*static_cast<int*>(n), false; };
        EXPECT_TRUE(QZHalve2x2(s, d, count, &calls));
        EXPECT_EQ(calls, c.calls) << c.outputRows;
    }
}

TEST(Scale, BilinearHalvesThreeTimesThenInterpolates) {
    QZRefPtr<QZPicture> src = MakeRamp(1000, 1000);
    QZRefPtr<QZPicture> out = QZScalePicture(src, 100, 100);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Width(), 100);
    EXPECT_EQ(out->Height(), 100);
    // Three halvings make red 2 * (x / 8) over 125 columns; a step of 124 / 100 = 1.24 then reads
    // it at 1.24 i, so red is 2.48 i rounded (never a tie), green likewise down the rows.
    for (int32_t j = 0; j < 100; ++j) {
        for (int32_t i = 0; i < 100; ++i) {
            const uint8_t* px = out->GetRow(j) + 3 * i;
            ASSERT_EQ(px[0], int(std::lround(2.48 * i))) << i << "," << j;
            ASSERT_EQ(px[1], int(std::lround(2.48 * j))) << i << "," << j;
            // Every 2 x 2 block of the 100/200 checkerboard averages to 150, so blue stays 150
            // through each halving and the interpolation.
            ASSERT_EQ(px[2], 150) << i << "," << j;
        }
    }
}

TEST(Scale, AveragedTakesTenByTenBlocksWithoutHalving) {
    QZRefPtr<QZPicture> src = MakeRamp(1000, 1000);
    QZRefPtr<QZPicture> out = QZScalePictureAveraged(src, 100, 100);
    ASSERT_TRUE(out);
    for (int32_t j = 0; j < 100; ++j) {
        for (int32_t i = 0; i < 100; ++i) {
            int red = 0, green = 0;
            // Red depends only on x, so the 10 x 10 average is the average of the block's ten
            // columns; for i = 0 they give 0,0,0,0,1,1,1,1,2,2, a sum of 8, and 8 / 10 truncates
            // to 0.
            for (int k = 0; k < 10; ++k) {
                red += (10 * i + k) / 4;
                green += (10 * j + k) / 4;
            }
            const uint8_t* px = out->GetRow(j) + 3 * i;
            ASSERT_EQ(px[0], red / 10) << i << "," << j;
            ASSERT_EQ(px[1], green / 10) << i << "," << j;
            ASSERT_EQ(px[2], 150) << i << "," << j;
        }
    }
}

TEST(Scale, AveragedUpscaleRepeatsEachPixel) {
    QZRefPtr<QZPicture> src = MakeGray(2, 2, {10, 20, 30, 40});
    // A 2x enlargement by averaging gives each source pixel a 2 x 2 block of copies.
    QZRefPtr<QZPicture> out = QZScalePictureAveraged(src, 4, 4);
    ASSERT_TRUE(out);
    EXPECT_EQ(RowBytes(out, 0), (std::vector<uint8_t>{10, 10, 20, 20}));
    EXPECT_EQ(RowBytes(out, 1), (std::vector<uint8_t>{10, 10, 20, 20}));
    EXPECT_EQ(RowBytes(out, 2), (std::vector<uint8_t>{30, 30, 40, 40}));
    EXPECT_EQ(RowBytes(out, 3), (std::vector<uint8_t>{30, 30, 40, 40}));
}

TEST(Scale, BilinearReadsNoNeighbourPastASingleRow) {
    // The source block is exactly one row long, so a read of a second row would be caught.
    std::vector<uint8_t> row{0, 100, 200};
    QZPixelSource s{3, 1, 1, 3, row.data()};
    std::vector<uint8_t> out(5 * 2);
    ASSERT_TRUE(QZResampleBilinear(s, {5, 2, 5, out.data()}));
    // As in the test above, the step is (3 - 1) / 5 = 0.4, so output i reads at 0.4 i: i = 3 reads
    // 100 + 0.2 * 100 = 120. Both output rows come from the single source row.
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 40, 80, 120, 160, 0, 40, 80, 120, 160}));
}

TEST(Scale, UnchangedSizeClonesAndOtherFormatsAreRefused) {
    QZRefPtr<QZPicture> src = MakeGray(3, 2, {1, 2, 3, 4, 5, 6});
    QZRefPtr<QZPicture> same = QZScalePicture(src, 3, 2);
    ASSERT_TRUE(same);
    // The same size still yields a separate picture with equal bytes.
    EXPECT_NE(same.Get(), src.Get());
    EXPECT_EQ(RowBytes(same, 1), RowBytes(src, 1));

    for (int32_t format : {kQZFormatAlpha, kQZFormatPalette, kQZFormat16}) {
        QZRefPtr<QZPicture> p = QZCreatePicture(format, 4, 4);
        std::memset(p->GetBits(), 0, p->ByteSize());
        EXPECT_FALSE(QZScalePicture(p, 2, 2)) << format;
        EXPECT_FALSE(QZScalePictureAveraged(p, 2, 2)) << format;
    }
    EXPECT_FALSE(QZScalePicture(nullptr, 2, 2));
    EXPECT_FALSE(QZScalePicture(QZCreatePictureOfFormat(kQZFormatRGB), 2, 2));
}

TEST(Scale, SizesPastTheCapFailCleanly) {
    QZRefPtr<QZPicture> src = MakeGray(2, 2, {10, 20, 30, 40});
    struct Size {
        int32_t w, h;
    } sizes[] = {{20000, 20000}, {INT32_MAX, 1}, {1, INT32_MAX}, {0, 5}, {-2, 5}};
    for (const Size& s : sizes) {
        CountingAllocator counter;
        EXPECT_FALSE(QZScalePicture(src, s.w, s.h)) << s.w << "x" << s.h;
        EXPECT_FALSE(QZScalePictureAveraged(src, s.w, s.h)) << s.w << "x" << s.h;
        // Each counter is scoped to one size, so Live() checks that this size's two failed calls
        // freed all they allocated.
        EXPECT_EQ(counter.Live(), 0);
    }
    // An enlargement past 65536 times would give the averaging a step of 0.
    uint8_t one = 7;
    std::vector<uint8_t> wide(70000);
    // 65536 / 70000 is below 1, which is why the step would be 0 here; the one-pixel source is
    // valid in itself.
    EXPECT_FALSE(QZResampleAreaAverage({1, 1, 1, 4, &one}, {70000, 1, 70000, wide.data()}));
}

// Answers true from the n-th call on.
struct CancelAt {
    int at;
    int calls = 0;
    // The void* is the CancelAt passed with the callback. calls counts every call, including the
    // one that cancels, so a test can check that no call follows a cancel.
    static bool Call(void* self) {
        auto* c = static_cast<CancelAt*>(self);
        return ++c->calls >= c->at;
    }
};

TEST(Scale, CancelReturnsNullAndFreesEverything) {
    using Scaler = QZRefPtr<QZPicture> (*)(const QZPicture*, int32_t, int32_t, QZProgressCallback, void*);
    struct Case {
        const char* what;
        Scaler scale;
        int32_t w, h;
    } cases[] = {
        {"bilinear with halving", QZScalePicture, 100, 100},
        {"bilinear upscale", QZScalePicture, 1500, 1200},
        {"averaged with halving", QZScalePictureAveraged, 30, 20},
        {"averaged", QZScalePictureAveraged, 100, 100},
    };
    QZRefPtr<QZPicture> src = MakeRamp(1000, 1000);
    for (const Case& c : cases) {
        // Count the calls of a run that is not cancelled, then cancel at each of them.
        CancelAt never{INT32_MAX};
        // A threshold of INT32_MAX is never reached, so this run only counts the calls.
        ASSERT_TRUE(c.scale(src, c.w, c.h, CancelAt::Call, &never)) << c.what;
        ASSERT_GE(never.calls, 1) << c.what;
        for (int at = 1; at <= never.calls; ++at) {
            SCOPED_TRACE(testing::Message() << c.what << ", cancel at call " << at);
            CountingAllocator counter;
            CancelAt cancel{at};
            EXPECT_FALSE(c.scale(src, c.w, c.h, CancelAt::Call, &cancel));
            // Exactly at calls means the scaler stopped at the first true answer.
            EXPECT_EQ(cancel.calls, at);
            EXPECT_EQ(counter.Live(), 0);
        }
    }
}

TEST(Scale, FailedAllocationsFreeEverything) {
    QZRefPtr<QZPicture> src = MakeRamp(200, 200);
    for (auto scale : {QZScalePicture, QZScalePictureAveraged}) {
        int64_t needed;
        {
            CountingAllocator counter;
            ASSERT_TRUE(scale(src, 10, 10, nullptr, nullptr));
            // Count() is read inside the scope, before this counter goes away and ahead of the
            // failing runs.
            needed = counter.Count();
        }
        for (int64_t failAt = 1; failAt <= needed; ++failAt) {
            // Each run makes the allocation numbered failAt fail, so every allocation of the
            // successful run gets its own failing run.
            CountingAllocator counter(failAt);
            EXPECT_FALSE(scale(src, 10, 10, nullptr, nullptr)) << failAt;
            EXPECT_EQ(counter.Live(), 0) << failAt;
        }
    }
}

}  // namespace
