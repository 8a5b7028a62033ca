/*
 * Checks QZApplyOrientation and QZRotateUpright on small pictures whose bytes are all distinct, so
 * Pixels shows exactly where each source byte ended up. One test fixes the expected layout for
 * each orientation from 1 to 8. Another checks that rotating upright undoes applying an
 * orientation, across formats, sizes and values that include ones outside 1 to 8. The remaining
 * tests cover metadata and palettes copied to new pictures, and null or empty input. Orientations
 * 1 to 4 return the same picture changed in place, so the round-trip tests work on clones.
 */
#include "imaging/orientation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Every pixel byte of every row, padding left out.
std::vector<uint8_t> Pixels(const QZPicture* p) {
    // Only Width * BytesPerPixel bytes are taken from each row. MakeNumbered never writes the
    // stride padding, so that padding must stay out of comparisons.
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < p->Height(); ++y) {
        const uint8_t* r = p->GetRow(y);
        out.insert(out.end(), r, r + size_t(p->Width()) * p->BytesPerPixel());
    }
    return out;
}

// Bytes all different, so any misplaced pixel or channel shows.
QZRefPtr<QZPicture> MakeNumbered(int32_t format, int32_t w, int32_t h) {
    QZRefPtr<QZPicture> p = QZCreatePicture(format, w, h);
    // Numbering starts at 1 and wraps after 255. A 5 x 6 picture at four bytes a pixel needs 120
    // values, which stays below the wrap, so each byte is unique.
    uint8_t n = 1;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t i = 0; i < w * p->BytesPerPixel(); ++i) p->GetRow(y)[i] = n++;
    return p;
}

TEST(Orientation, EachOrientationMapsPixels) {
    // The 3 x 2 source    1 2 3
    //                     4 5 6
    struct Case {
        // width is the expected width after the orientation: 3 for the four values that keep the
        // shape, 2 for the four that swap width and height.
        int32_t orientation, width;
        std::vector<uint8_t> upright;
    } cases[] = {
        {1, 3, {1, 2, 3, 4, 5, 6}},
        {2, 3, {3, 2, 1, 6, 5, 4}},
        {3, 3, {6, 5, 4, 3, 2, 1}},
        {4, 3, {4, 5, 6, 1, 2, 3}},
        {5, 2, {1, 4, 2, 5, 3, 6}},
        {6, 2, {4, 1, 5, 2, 6, 3}},
        {7, 2, {6, 3, 5, 2, 4, 1}},
        {8, 2, {3, 6, 2, 5, 1, 4}},
    };
    // How to read the table. 2 mirrors each row (3 2 1). 3 is a half turn (6 5 4 / 3 2 1). 4 swaps
    // the rows. 5 transposes, so the column 1 4 becomes the first row. 6 is a clockwise quarter
    // turn, so the first row is the left column read upward (4 1). 8 turns the other way (3 6). 7
    // is a transpose plus a half turn (6 3).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        // Each case needs a fresh source, because orientations 1 to 4 rewrite the picture they are
        // given.
        QZRefPtr<QZPicture> p = MakeNumbered(kQZFormatGray, 3, 2);
        QZRefPtr<QZPicture> upright = QZApplyOrientation(p, c.orientation);
        ASSERT_TRUE(upright);
        EXPECT_EQ(upright->Width(), c.width);
        EXPECT_EQ(Pixels(upright), c.upright);
        // 2 to 4 work on the picture itself, 5 to 8 leave it as it was.
        if (c.orientation <= 4) EXPECT_EQ(upright.Get(), p.Get());
        else EXPECT_EQ(Pixels(p), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    }
}

TEST(Orientation, QuarterTurnOfFourByTwo) {
    QZRefPtr<QZPicture> p = MakeNumbered(kQZFormatGray, 4, 2);  // 1 2 3 4 / 5 6 7 8
    // 6 turns the picture clockwise. The 4 x 2 becomes 2 x 4, and each new row is a source column
    // read bottom to top: 5 then 1.
    QZRefPtr<QZPicture> turned = QZApplyOrientation(p, 6);
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->Width(), 2);
    EXPECT_EQ(turned->Height(), 4);
    EXPECT_EQ(Pixels(turned), (std::vector<uint8_t>{5, 1, 6, 2, 7, 3, 8, 4}));
    // QZRotateUpright with the same value is the inverse and restores the 4 x 2 layout.
    QZRefPtr<QZPicture> back = QZRotateUpright(turned, 6);
    EXPECT_EQ(back->Width(), 4);
    EXPECT_EQ(Pixels(back), Pixels(p));
}

TEST(Orientation, RotateUprightUndoesEveryOrientationInEveryFormat) {
    for (int32_t format = kQZFormatRGB; format <= kQZFormat16; ++format) {
        for (int32_t w : {1, 4, 5}) {
            for (int32_t h : {1, 3, 6}) {
                // -1, 0 and 9 lie outside 1 to 8, yet they must still round-trip.
                for (int32_t o = -1; o <= 9; ++o) {
                    SCOPED_TRACE(testing::Message() << "format " << format << ", " << w << "x" << h
                                                    << ", orientation " << o);
                    QZRefPtr<QZPicture> original = MakeNumbered(format, w, h);
                    // Clone keeps original untouched, because orientations 1 to 4 change the
                    // picture they receive.
                    QZRefPtr<QZPicture> upright = QZApplyOrientation(original->Clone(), o);
                    ASSERT_TRUE(upright);
                    QZRefPtr<QZPicture> back = QZRotateUpright(upright, o);
                    ASSERT_TRUE(back);
                    // Only the width is checked directly. A wrong height would change the byte
                    // count that Pixels returns.
                    EXPECT_EQ(back->Width(), w);
                    EXPECT_EQ(Pixels(back), Pixels(original));

                    // Now the reverse order: rotating a stored picture upright and then applying
                    // the orientation must also restore it.
                    QZRefPtr<QZPicture> stored = QZRotateUpright(original->Clone(), o);
                    EXPECT_EQ(Pixels(QZApplyOrientation(stored, o)), Pixels(original));
                }
            }
        }
    }
}

TEST(Orientation, NewPicturesCarryMetadataAndPalette) {
    QZRefPtr<QZPicture> p = MakeNumbered(kQZFormatPalette, 3, 2);
    p->SetSourceKind(kQZSourceGif);
    p->SetMetaWord(0, 5);
    p->SetMetaWord(1, 6);
    p->SetMetaText(0, QZString(u"caption"));
    p->SetMetaText(1, QZString(u"place"));
    const uint8_t entries[] = {1, 2, 3, 4, 5, 6, 7, 8};
    p->AsPalette()->SetEntriesRGBA(2, entries);
    // Orientation 8 builds a new picture, so source kind, both metadata words, both texts and the
    // palette all have to be copied into it.
    QZRefPtr<QZPicture> turned = QZApplyOrientation(p, 8);
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->SourceKind(), kQZSourceGif);
    EXPECT_EQ(turned->MetaWord(0), 5u);
    EXPECT_EQ(turned->MetaWord(1), 6u);
    EXPECT_TRUE(turned->MetaText(0) == QZString(u"caption"));
    EXPECT_TRUE(turned->MetaText(1) == QZString(u"place"));
    ASSERT_TRUE(turned->AsPalette());
    EXPECT_EQ(turned->AsPalette()->EntryCount(), 2);
    // Entry 1 is the second group of four bytes, 5 6 7 8.
    EXPECT_EQ(std::memcmp(turned->AsPalette()->Entry(1), entries + 4, 4), 0);
}

TEST(Orientation, NullAndInvalidPictures) {
    EXPECT_FALSE(QZApplyOrientation(nullptr, 6));
    EXPECT_FALSE(QZRotateUpright(nullptr, 6));
    // This picture has a format but no size: it is not valid and has no pixels.
    QZRefPtr<QZPicture> empty = QZCreatePictureOfFormat(kQZFormatRGB);
    EXPECT_FALSE(QZApplyOrientation(empty, 1));
    EXPECT_FALSE(QZRotateUpright(empty, 3));
    EXPECT_EQ(QZRotateUpright(empty, 9).Get(), empty.Get());  // above 8: returned unchanged
}

}  // namespace
