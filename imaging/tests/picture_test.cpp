/*
 * Exercises QZPicture and its per-format subclasses. It covers creation rules: stride rounded to
 * four bytes, refused formats, sizes and overflowing byte counts, and no allocation left live
 * after a refusal. It also covers resizing, cloning, cropping, clipped blitting, filling, and
 * QZConvertToRGB, which swaps the picture a holder points to for an RGB or RGBA one. The palette
 * tests cover the entry table: its default, clamping of counts and indices, ReduceEntryFormat
 * choosing Gray, GrayAlpha, RGB or RGBA from the entries in use, and ToRGB and Expand following
 * that choice.
 */
#include "imaging/picture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "foundation/testing/counting_allocator.h"

namespace {

// Pixel bytes of one row, padding left out.
std::vector<uint8_t> RowBytes(const QZPicture* p, int32_t y) {
    // Copies Width * BytesPerPixel bytes, so padding up to Stride stays out of comparisons.
    const uint8_t* r = p->GetRow(y);
    return {r, r + size_t(p->Width()) * p->BytesPerPixel()};
}

// Sets every pixel byte of a Gray picture from a list, row by row.
QZRefPtr<QZPicture> MakeGray(int32_t w, int32_t h, std::vector<uint8_t> values) {
    QZRefPtr<QZPicture> p = QZCreatePicture(kQZFormatGray, w, h);
    // Rows are copied one at a time because Stride can exceed the width. values is read row-major
    // and must hold at least w * h bytes.
    for (int32_t y = 0; y < h; ++y) std::memcpy(p->GetRow(y), &values[size_t(y) * w], size_t(w));
    return p;
}

TEST(Picture, StrideRoundsRowsUpToFourBytes) {
    struct Case {
        // Stride is the row's pixel bytes rounded up to a multiple of four. RGB 5 wide is 15
        // bytes, giving 16. 16-bit 5 wide is 10, giving 12. RGB 4 wide is already 12.
        int32_t format, width, stride;
    } cases[] = {
        {kQZFormatRGB, 5, 16},   {kQZFormatGray, 5, 8},    {kQZFormatRGBA, 3, 12},
        {kQZFormatAlpha, 1, 4},  {kQZFormatGrayAlpha, 3, 8}, {kQZFormatPalette, 4, 4},
        {kQZFormat16, 5, 12},    {kQZFormatRGB, 4, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " width " << c.width);
        QZRefPtr<QZPicture> p = QZCreatePicture(c.format, c.width, 2);
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->IsValid());
        EXPECT_EQ(p->Stride(), c.stride);
        // ByteSize is Stride times the height.
        EXPECT_EQ(p->ByteSize(), size_t(c.stride) * 2);
        EXPECT_EQ(p->Format(), c.format);
    }
}

TEST(Picture, EachFormatHasItsClass) {
    // An empty picture already has its format's subclass before it is given any size.
    EXPECT_NE(dynamic_cast<QZPictureRGB*>(QZCreatePictureOfFormat(kQZFormatRGB).Get()), nullptr);
    EXPECT_NE(dynamic_cast<QZPictureRGBA*>(QZCreatePictureOfFormat(kQZFormatRGBA).Get()), nullptr);
    EXPECT_NE(dynamic_cast<QZPicture16*>(QZCreatePictureOfFormat(kQZFormat16).Get()), nullptr);
    EXPECT_NE(dynamic_cast<QZPicturePalette*>(QZCreatePictureOfFormat(kQZFormatPalette).Get()), nullptr);
    QZRefPtr<QZPicture> empty = QZCreatePictureOfFormat(kQZFormatGray);
    // Without a size a picture has no pixel block and is not valid.
    EXPECT_FALSE(empty->IsValid());
    EXPECT_EQ(empty->GetBits(), nullptr);
}

TEST(Picture, BadFormatsAndSizesGiveNull) {
    struct Case {
        int32_t format, width, height;
    } cases[] = {
        {8, 4, 4}, {0, 4, 4}, {-1, 4, 4},
        {kQZFormatRGB, 0, 10}, {kQZFormatRGB, 10, -1}, {kQZFormatRGB, -5, -5},
        // Past the pixel cap, and sizes whose byte count would wrap 32 or 64 bits.
        {kQZFormatRGBA, 16384, 16385}, {kQZFormatRGB, 1 << 15, 1 << 15},
        {kQZFormatRGBA, INT32_MAX, INT32_MAX}, {kQZFormatRGBA, INT32_MAX, 1},
    };
    // Formats 8, 0 and -1 fall outside the accepted formats. 16384 x 16385 is one row past 16384
    // squared.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.width << "x" << c.height);
        // The counter must see no live allocation after each refused call. A check that fails
        // partway must therefore free whatever it has already allocated.
        CountingAllocator counter;
        EXPECT_FALSE(QZCreatePicture(c.format, c.width, c.height));
        EXPECT_EQ(counter.Live(), 0);
    }
}

TEST(Picture, SetSizeKeepsPixelsOnlyWhileTheSizeIsTheSame) {
    QZRefPtr<QZPicture> p = QZCreatePicture(kQZFormatRGB, 4, 4);
    uint8_t* bits = p->GetBits();
    // Setting the same size keeps the existing pixel block, as the unchanged address shows.
    EXPECT_TRUE(p->SetSize(4, 4));
    EXPECT_EQ(p->GetBits(), bits);
    // A failed resize is not a no-op: the width drops to 0, the pixels are released and the
    // picture becomes invalid.
    EXPECT_FALSE(p->SetSize(-3, 4));
    EXPECT_EQ(p->Width(), 0);
    EXPECT_EQ(p->GetBits(), nullptr);
    EXPECT_FALSE(p->IsValid());
    // A later good size recovers the picture. Two RGB pixels are 6 bytes, rounded to a stride of
    // 8.
    EXPECT_TRUE(p->SetSize(2, 3));
    EXPECT_EQ(p->Stride(), 8);
}

TEST(Picture, FailedAllocationsLeaveNothingBehind) {
    // The first allocation is the picture object, the second its pixel block's holder, the third
    // the pixels themselves.
    for (int64_t failAt = 1; failAt <= 3; ++failAt) {
        // failAt picks the allocation that fails. Every allocation made before it must be released
        // again.
        CountingAllocator counter(failAt);
        EXPECT_FALSE(QZCreatePicture(kQZFormatRGB, 10, 10)) << failAt;
        EXPECT_EQ(counter.Live(), 0) << failAt;
    }
}

TEST(Picture, CloneCopiesPixelsPaddingAndPalette) {
    QZRefPtr<QZPicture> p = QZCreatePicture(kQZFormatPalette, 3, 2);
    // Writes all ByteSize bytes, padding included. A 3-wide palette row has stride 4, so bytes 3
    // and 7 are padding, and the full-size memcmp proves Clone copies them.
    for (size_t i = 0; i < p->ByteSize(); ++i) p->GetBits()[i] = uint8_t(i * 7);
    p->SetSourceKind(kQZSourceGif);
    const uint8_t entries[] = {1, 2, 3, 4, 5, 6, 7, 8};
    p->AsPalette()->SetEntriesRGBA(2, entries);

    QZRefPtr<QZPicture> c = p->Clone();
    ASSERT_TRUE(c);
    // The clone has its own pixel block rather than sharing the source's.
    EXPECT_NE(c->GetBits(), p->GetBits());
    EXPECT_EQ(std::memcmp(c->GetBits(), p->GetBits(), p->ByteSize()), 0);
    EXPECT_EQ(c->SourceKind(), kQZSourceGif);
    // Setting RGBA entries makes the entry format RGBA, and the clone keeps that format.
    EXPECT_EQ(c->AsPalette()->EntryFormat(), kQZFormatRGBA);
    EXPECT_EQ(c->AsPalette()->EntryCount(), 2);
    EXPECT_EQ(std::memcmp(c->AsPalette()->Entry(1), entries + 4, 4), 0);

    // Cloning a picture that has no pixels gives null.
    EXPECT_FALSE(QZCreatePictureOfFormat(kQZFormatRGB)->Clone());
}

TEST(Picture, CropNeedsTheWholeRectangleInside) {
    QZRefPtr<QZPicture> p = MakeGray(4, 3, {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23});
    // The arguments are x, y, width, height: columns 1-3 of rows 1-2. That traces to 11 12 13 and
    // 21 22 23.
    QZRefPtr<QZPicture> c = QZCropPicture(p, 1, 1, 3, 2);
    ASSERT_TRUE(c);
    EXPECT_EQ(RowBytes(c, 0), (std::vector<uint8_t>{11, 12, 13}));
    EXPECT_EQ(RowBytes(c, 1), (std::vector<uint8_t>{21, 22, 23}));

    struct Rect {
        int32_t x, y, w, h;
    } outside[] = {{2, 0, 3, 1}, {0, 1, 1, 3}, {-1, 0, 2, 2}, {0, 0, 0, 1},
                   {1, 0, INT32_MAX, 1}, {INT32_MAX, 0, 2, 1}};
    // Each rectangle is refused for its own reason. 2+3 passes the width of 4. 1+3 passes the
    // height of 3. One has a negative x, one a zero width, and two have an x + w that does not fit
    // in int32.
    for (const Rect& r : outside)
        EXPECT_FALSE(QZCropPicture(p, r.x, r.y, r.w, r.h)) << r.x << "," << r.y << " " << r.w << "x" << r.h;
    EXPECT_FALSE(QZCropPicture(nullptr, 0, 0, 1, 1));
}

TEST(Picture, BlitClipsToTheDestination) {
    QZRefPtr<QZPicture> src = MakeGray(8, 2, {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17});
    struct Case {
        const char* what;
        // x and y place the copy in the destination; sx, sy, w and h pick the source rectangle.
        int32_t x, y, sx, sy, w, h;
        std::vector<uint8_t> row0, row1;  // the 4 x 2 destination afterwards, cleared to 99
    } cases[] = {
        {"negative x", -3, 0, 1, 0, 5, 1, {4, 5, 99, 99}, {99, 99, 99, 99}},
        {"negative y", 1, -1, 0, 0, 2, 2, {99, 10, 11, 99}, {99, 99, 99, 99}},
        {"cut at right and bottom", 2, 1, 3, 0, 5, 2, {99, 99, 99, 99}, {99, 99, 3, 4}},
        {"nothing left", 4, 0, 0, 0, 2, 2, {99, 99, 99, 99}, {99, 99, 99, 99}},
        {"nothing left above", 0, -2, 0, 0, 2, 2, {99, 99, 99, 99}, {99, 99, 99, 99}},
    };
    // Tracing "negative x": destination columns -3 to 1 take source columns 1 to 5. Clipping drops
    // the first three, so source values 4 and 5 land in columns 0 and 1. "Cut at right and bottom"
    // keeps only columns 2-3 of row 1, which take source row 0, columns 3-4.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QZRefPtr<QZPicture> dst = QZCreatePicture(kQZFormatGray, 4, 2);
        std::memset(dst->GetBits(), 99, dst->ByteSize());
        // A blit that clips away every pixel still reports success.
        EXPECT_TRUE(QZBlitPicture(dst, c.x, c.y, src, c.sx, c.sy, c.w, c.h));
        EXPECT_EQ(RowBytes(dst, 0), c.row0);
        EXPECT_EQ(RowBytes(dst, 1), c.row1);
    }
}

TEST(Picture, BlitRefusesBadSources) {
    QZRefPtr<QZPicture> src = QZCreatePicture(kQZFormatGray, 8, 2);
    QZRefPtr<QZPicture> dst = QZCreatePicture(kQZFormatGray, 4, 2);
    QZRefPtr<QZPicture> rgb = QZCreatePicture(kQZFormatRGB, 4, 2);
    EXPECT_FALSE(QZBlitPicture(dst, 0, 0, src, 4, 0, 5, 1));  // source rectangle past its edge
    // The source rectangle, unlike the destination, is never clipped. It must lie wholly inside
    // the source and have a positive size.
    EXPECT_FALSE(QZBlitPicture(dst, 0, 0, src, -1, 0, 2, 1));
    EXPECT_FALSE(QZBlitPicture(dst, 0, 0, src, 0, 0, 2, 0));
    EXPECT_FALSE(QZBlitPicture(rgb, 0, 0, src, 0, 0, 2, 1));  // formats differ
    EXPECT_FALSE(QZBlitPicture(nullptr, 0, 0, src, 0, 0, 2, 1));
    // A source with no pixels is refused.
    EXPECT_FALSE(QZBlitPicture(dst, 0, 0, QZCreatePictureOfFormat(kQZFormatGray), 0, 0, 1, 1));
    // Offsets at the int32 limits must clip to nothing without the arithmetic wrapping.
    EXPECT_TRUE(QZBlitPicture(dst, INT32_MIN, INT32_MAX, src, 0, 0, 8, 2));  // far away: nothing
}

TEST(Picture, FillSetsRowsAndGreyFillsPaddingToo) {
    QZRefPtr<QZPicture> p = QZCreatePicture(kQZFormatRGB, 5, 2);  // 15 pixel bytes, stride 16
    // With three equal channels the whole block is set, each row's padding byte included: 32
    // bytes, which is stride 16 times 2.
    p->Fill(7, 7, 7);
    EXPECT_EQ(std::vector<uint8_t>(p->GetBits(), p->GetBits() + 32), std::vector<uint8_t>(32, 7));

    // Unequal channels are written pixel by pixel, so only the pixel bytes are checked.
    p->Fill(1, 2, 3);
    for (int32_t y = 0; y < 2; ++y) {
        std::vector<uint8_t> expected;
        for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {1, 2, 3});
        EXPECT_EQ(RowBytes(p, y), expected);
    }

    p->FillRect(3, -1, 10, 2, 9, 8, 7);  // clipped to columns 3-4 of row 0
    EXPECT_EQ(RowBytes(p, 0), (std::vector<uint8_t>{1, 2, 3, 1, 2, 3, 1, 2, 3, 9, 8, 7, 9, 8, 7}));
    // Byte 9 of row 1 is the red of column 3. It is still 1 because the rectangle's only surviving
    // row was row 0.
    EXPECT_EQ(RowBytes(p, 1)[9], 1);

    QZRefPtr<QZPicture> gray = MakeGray(2, 1, {5, 6});
    gray->Fill(0, 0, 0);  // only for RGB pictures
    EXPECT_EQ(RowBytes(gray, 0), (std::vector<uint8_t>{5, 6}));
}

TEST(Picture, SixteenBitWordsExpandToRgba) {
    struct Case {
        // Each word packs 5 bits each of red, green and blue from the top down, plus one alpha bit
        // at the bottom. A channel becomes its 5 bits shifted left by 3, so 31 gives 248, not 255.
        // 0x8421 holds 16 in each channel, giving 128, and its low bit gives alpha 255.
        uint16_t word;
        uint8_t rgba[4];
    } cases[] = {
        {0x0001, {0, 0, 0, 255}},    {0xFFFE, {248, 248, 248, 0}}, {0xF800, {248, 0, 0, 0}},
        {0x07C0, {0, 248, 0, 0}},    {0x003E, {0, 0, 248, 0}},     {0x8421, {128, 128, 128, 255}},
    };
    // One row holds one pixel per case.
    QZRefPtr<QZPicture> p = QZCreatePicture(kQZFormat16, int32_t(std::size(cases)), 1);
    for (size_t i = 0; i < std::size(cases); ++i) {  // little-endian words
        p->GetBits()[2 * i] = uint8_t(cases[i].word);
        p->GetBits()[2 * i + 1] = uint8_t(cases[i].word >> 8);
    }
    p->SetSourceKind(kQZSourcePng);
    p->SetMetaWord(0, 11);
    p->SetMetaWord(1, 22);
    p->SetMetaText(0, QZString(u"caption"));
    p->SetMetaText(1, QZString(u"place"));

    QZRefPtr<QZPicture> held = p;
    // QZConvertToRGB points held at a new RGBA picture, while p keeps the 16-bit one.
    ASSERT_TRUE(QZConvertToRGB(&held));
    ASSERT_EQ(held->Format(), kQZFormatRGBA);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(std::memcmp(held->GetRow(0) + 4 * i, cases[i].rgba, 4), 0) << std::hex << cases[i].word;
    // The 16-bit conversion carries the metadata along.
    EXPECT_EQ(held->SourceKind(), kQZSourcePng);
    EXPECT_EQ(held->MetaWord(0), 11u);
    EXPECT_EQ(held->MetaWord(1), 22u);
    EXPECT_TRUE(held->MetaText(0) == QZString(u"caption"));
    EXPECT_TRUE(held->MetaText(1) == QZString(u"place"));
}

TEST(Picture, ConvertToRgbExpandsEachFormat) {
    struct Case {
        int32_t format;
        std::vector<uint8_t> pixels;  // two pixels
        int32_t toFormat;
        std::vector<uint8_t> expected;
    } cases[] = {
        {kQZFormatGray, {7, 200}, kQZFormatRGB, {7, 7, 7, 200, 200, 200}},
        {kQZFormatAlpha, {7, 200}, kQZFormatRGBA, {255, 255, 255, 7, 255, 255, 255, 200}},
        {kQZFormatGrayAlpha, {7, 8, 9, 10}, kQZFormatRGBA, {7, 7, 7, 8, 9, 9, 9, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        QZRefPtr<QZPicture> p = QZCreatePicture(c.format, 2, 1);
        p->SetSourceKind(kQZSourceJpeg);
        std::memcpy(p->GetBits(), c.pixels.data(), c.pixels.size());
        // Gray goes to RGB by repeating the value. Alpha becomes white carrying that alpha.
        // GrayAlpha repeats the grey into RGB and keeps its alpha.
        ASSERT_TRUE(QZConvertToRGB(&p));
        EXPECT_EQ(p->Format(), c.toFormat);
        EXPECT_EQ(RowBytes(p, 0), c.expected);
        EXPECT_EQ(p->SourceKind(), kQZSourceOther);  // only the 16-bit conversion carries it
    }

    QZRefPtr<QZPicture> rgb = QZCreatePicture(kQZFormatRGB, 2, 1);
    QZPicture* before = rgb.Get();
    // An RGB picture is already in the target format, so the holder keeps the same object and the
    // call succeeds.
    EXPECT_TRUE(QZConvertToRGB(&rgb));
    EXPECT_EQ(rgb.Get(), before);

    QZRefPtr<QZPicture> none;
    // An empty holder, a null holder pointer and a picture without pixels all fail. In the last
    // case, what the holder points to is left as it was.
    EXPECT_FALSE(QZConvertToRGB(&none));
    EXPECT_FALSE(QZConvertToRGB(nullptr));
    QZRefPtr<QZPicture> empty = QZCreatePictureOfFormat(kQZFormatGray);
    before = empty.Get();
    EXPECT_FALSE(QZConvertToRGB(&empty));
    EXPECT_EQ(empty.Get(), before);
}

TEST(Picture, ConvertToRgbKeepsTheOldPictureForOtherHolders) {
    QZRefPtr<QZPicture> gray = MakeGray(2, 1, {1, 2});
    QZRefPtr<QZPicture> holder = gray;
    ASSERT_TRUE(QZConvertToRGB(&holder));
    // Only gray refers to the old picture now, so its count is back to 1. Its pixels are unchanged
    // because the conversion built a new picture instead of rewriting this one.
    EXPECT_EQ(gray->RefCount(), 1);
    EXPECT_EQ(RowBytes(gray, 0), (std::vector<uint8_t>{1, 2}));
}

// ---- Palettes

QZRefPtr<QZPicture> MakePalette(std::vector<uint8_t> indices) {
    // One row whose width is the index count, so index i is pixel i.
    QZRefPtr<QZPicture> p = QZCreatePicture(kQZFormatPalette, int32_t(indices.size()), 1);
    std::memcpy(p->GetBits(), indices.data(), indices.size());
    return p;
}

TEST(Palette, NewPaletteIsOneOpaqueBlackRgbEntry) {
    QZRefPtr<QZPicture> p = MakePalette({0, 255});
    QZPicturePalette* pal = p->AsPalette();
    EXPECT_EQ(pal->EntryFormat(), kQZFormatRGB);
    EXPECT_EQ(pal->EntryCount(), 1);
    // Entry 255 lies past the single defined entry, yet it reads the same opaque black. An index
    // beyond the count still leaves the picture valid.
    for (int i : {0, 255}) EXPECT_EQ(std::memcmp(pal->Entry(i), "\0\0\0\xff", 4), 0);
    EXPECT_TRUE(p->IsValid());
}

TEST(Palette, SettingEntriesClampsCountAndIndex) {
    QZRefPtr<QZPicture> p = MakePalette({0});
    QZPicturePalette* pal = p->AsPalette();
    std::vector<uint8_t> rgb(300 * 3);
    // Entry i is (i, i, i) for i up to 299. After the count is clamped to 256, entry 255 is 255 in
    // every channel, alpha included, since RGB entries are opaque.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i / 3);
    pal->SetEntriesRGB(300, rgb.data());
    EXPECT_EQ(pal->EntryCount(), 256);
    EXPECT_EQ(std::memcmp(pal->Entry(255), "\xff\xff\xff\xff", 4), 0);

    // A zero count and null data both leave the count and entry format as they were.
    pal->SetEntriesRGB(0, rgb.data());
    pal->SetEntriesRGBA(5, nullptr);
    EXPECT_EQ(pal->EntryCount(), 256);
    EXPECT_EQ(pal->EntryFormat(), kQZFormatRGB);

    // Out-of-range indices clamp: -4 sets entry 0, and 1000 sets entry 255.
    pal->SetEntryAlpha(-4, 1);
    pal->SetEntryAlpha(1000, 2);
    EXPECT_EQ(pal->Entry(0)[3], 1);
    EXPECT_EQ(pal->Entry(255)[3], 2);
}

TEST(Palette, ReduceEntryFormatChoosesTheSmallestThatFits) {
    struct Case {
        const char* what;
        int32_t format;
        std::vector<uint8_t> rgba;  // entries
        int32_t reduced;
    } cases[] = {
        {"grey RGB", kQZFormatRGB, {10, 10, 10, 255, 20, 20, 20, 255}, kQZFormatGray},
        {"RGB with alpha", kQZFormatRGB, {10, 20, 30, 255, 1, 2, 3, 128}, kQZFormatRGBA},
        {"grey RGB with alpha", kQZFormatRGB, {10, 10, 10, 128}, kQZFormatGrayAlpha},
        {"opaque RGBA", kQZFormatRGBA, {10, 20, 30, 255}, kQZFormatRGB},
        {"RGBA stays", kQZFormatRGBA, {10, 20, 30, 0}, kQZFormatRGBA},
        {"grey RGBA with alpha", kQZFormatRGBA, {9, 9, 9, 3}, kQZFormatGrayAlpha},
        {"grey RGBA opaque", kQZFormatRGBA, {9, 9, 9, 255}, kQZFormatGray},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QZRefPtr<QZPicture> p = MakePalette({0});
        QZPicturePalette* pal = p->AsPalette();
        const int32_t count = int32_t(c.rgba.size() / 4);
        if (c.format == kQZFormatRGBA) {
            pal->SetEntriesRGBA(count, c.rgba.data());
        } else {  // an RGB palette whose alphas were set one by one afterwards
            std::vector<uint8_t> rgb;
            // Keeps the first three bytes of each group of four.
            for (int32_t i = 0; i < count; ++i) rgb.insert(rgb.end(), &c.rgba[i * 4], &c.rgba[i * 4 + 3]);
            pal->SetEntriesRGB(count, rgb.data());
            for (int32_t i = 0; i < count; ++i) pal->SetEntryAlpha(i, c.rgba[i * 4 + 3]);
        }
        // The rules, as the cases show them: grey (r = g = b) and opaque gives Gray; grey with
        // some alpha below 255 gives GrayAlpha; coloured and opaque gives RGB; anything else gives
        // RGBA. The format the entries were set in does not matter.
        pal->ReduceEntryFormat();
        EXPECT_EQ(pal->EntryFormat(), c.reduced);
    }
}

TEST(Palette, EntriesBeyondTheCountDoNotCount) {
    QZRefPtr<QZPicture> p = MakePalette({0});
    const uint8_t rgb[] = {10, 10, 10, 1, 2, 3};
    p->AsPalette()->SetEntriesRGB(2, rgb);
    p->AsPalette()->SetEntryAlpha(5, 0);  // outside the two entries
    // Only entries 0 and 1 are examined. Entry 1 is coloured and both are opaque, so the result is
    // RGB, not RGBA.
    p->AsPalette()->ReduceEntryFormat();
    EXPECT_EQ(p->AsPalette()->EntryFormat(), kQZFormatRGB);
}

TEST(Palette, ToRgbAndExpandFollowTheEntryFormat) {
    struct Case {
        std::vector<uint8_t> entries;  // two RGBA entries, reduced before use
        int32_t entryFormat;
        int32_t rgbFormat;
        std::vector<uint8_t> rgb;       // ToRGB of the indices {1, 0}
        std::vector<uint8_t> expanded;  // Expand of the indices {1, 0}
    } cases[] = {
        {{10, 20, 30, 40, 50, 60, 70, 80}, kQZFormatRGBA, kQZFormatRGBA,
         {50, 60, 70, 80, 10, 20, 30, 40}, {50, 60, 70, 80, 10, 20, 30, 40}},
        {{10, 20, 30, 255, 50, 60, 70, 255}, kQZFormatRGB, kQZFormatRGB,
         {50, 60, 70, 10, 20, 30}, {50, 60, 70, 10, 20, 30}},
        {{10, 10, 10, 40, 50, 50, 50, 80}, kQZFormatGrayAlpha, kQZFormatRGBA,
         {50, 50, 50, 80, 10, 10, 10, 40}, {50, 80, 10, 40}},
        {{10, 10, 10, 255, 50, 50, 50, 255}, kQZFormatGray, kQZFormatRGB,
         {50, 50, 50, 10, 10, 10}, {50, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entryFormat);
        // Indices 1 then 0, so both outputs start with entry 1.
        QZRefPtr<QZPicture> p = MakePalette({1, 0});
        p->AsPalette()->SetEntriesRGBA(2, c.entries.data());
        p->AsPalette()->ReduceEntryFormat();
        ASSERT_EQ(p->AsPalette()->EntryFormat(), c.entryFormat);
        // ToRGB gives RGBA when the entry format carries alpha and RGB otherwise.
        QZRefPtr<QZPicture> rgb = p->AsPalette()->ToRGB();
        ASSERT_TRUE(rgb);
        EXPECT_EQ(rgb->Format(), c.rgbFormat);
        EXPECT_EQ(RowBytes(rgb, 0), c.rgb);
        // Expand keeps the entry format, so grey palettes expand to one or two bytes a pixel.
        QZRefPtr<QZPicture> expanded = p->AsPalette()->Expand();
        ASSERT_TRUE(expanded);
        EXPECT_EQ(expanded->Format(), c.entryFormat);
        EXPECT_EQ(RowBytes(expanded, 0), c.expanded);

        QZRefPtr<QZPicture> held = p;  // the general conversion goes the same way
        ASSERT_TRUE(QZConvertToRGB(&held));
        EXPECT_EQ(RowBytes(held, 0), c.rgb);
    }
}

}  // namespace
