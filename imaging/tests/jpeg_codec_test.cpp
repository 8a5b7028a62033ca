/*
 * Tests the JPEG codec by encoding and decoding pictures in memory, through FILE streams and
 * through raw descriptors, and compares the results with PIL-made reference files. A shared 4000 x
 * 3000 gradient is encoded once in SetUpTestSuite and serves most decode tests. The grey and CMYK
 * references come from a Python script, which runs into a temporary directory before the fixture's
 * first test. SetUp fails each fixture test at once if either shared step went wrong. Helpers
 * build gradient and noise pictures, patch frame headers, insert large segments and measure the
 * largest byte difference between two pictures.
 */
#include "imaging/jpeg_codec.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/memory.h"
#include "foundation/testing/counting_allocator.h"
#include "imaging/testing/reference_tools.h"

namespace {

// Grey and CMYK JPEGs written by PIL, and PIL's own decoding of the grey one.
constexpr const char* kJpegScript = R"PY(
import os, sys
from PIL import Image
out = sys.argv[1]
grey = Image.new('L', (64, 48))
grey.putdata([x * 2 + y * 2 for y in range(48) for x in range(64)])
grey.save(os.path.join(out, 'grey.jpg'), quality=95)
with open(os.path.join(out, 'grey.expect'), 'wb') as f:
    f.write(Image.open(os.path.join(out, 'grey.jpg')).tobytes())
Image.new('CMYK', (32, 16), (10, 20, 30, 40)).save(os.path.join(out, 'cmyk.jpg'))
)PY";

// A memory block made by the encoder, freed through the allocator.
struct EncodedBlock {
    // Filled by QZEncodeJpeg through options.block and options.blockSize, so one encode fills both
    // fields of the same block, and the destructor hands data to QZFreeMemory.
    uint8_t* data = nullptr;
    uint32_t size = 0;
    ~EncodedBlock() { QZFreeMemory(data); }
};

// An RGB picture with smooth gradients, roughly like a photo to the codec.
QZRefPtr<QZPicture> MakeGradient(int32_t width, int32_t height) {
    // Pixels are three bytes, R G B, so column x starts at byte x * 3 of its row. Red rises with x
    // and green with y, so no channel is flat. Example: at 4000 x 3000, x = 3999 gives red 3999 *
    // 255 / 4000 = 254, never 255.
    QZRefPtr<QZPicture> picture = QZCreatePicture(kQZFormatRGB, width, height);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = picture->GetRow(y);
        for (int32_t x = 0; x < width; ++x) {
            row[x * 3 + 0] = uint8_t(x * 255 / width);
            row[x * 3 + 1] = uint8_t(y * 255 / height);
            // Blue follows x + y, and (x + y) * 127 / (width + height) stays below 127, so blue
            // keeps within 64 to 190; a 1 x 1 picture gets exactly 64.
            row[x * 3 + 2] = uint8_t((x + y) * 127 / (width + height) + 64);
        }
    }
    return picture;
}

// Only quality is set, and every other option keeps its default. The round-trip test describes
// those defaults as slow DCT, progressive and optimised, unlike EncodePreview.
bool Encode(const QZPicture* picture, EncodedBlock* out, int quality = 80) {
    QZJpegEncodeOptions options;
    options.block = &out->data;
    options.blockSize = &out->size;
    options.quality = quality;
    return QZEncodeJpeg(picture, options);
}

// Quality 80, fast DCT, baseline and not optimised, as previews are made.
bool EncodePreview(const QZPicture* picture, EncodedBlock* out) {
    QZJpegEncodeOptions options;
    options.block = &out->data;
    options.blockSize = &out->size;
    options.quality = 80;
    options.fastDct = true;
    options.progressive = false;
    options.optimize = false;
    return QZEncodeJpeg(picture, options);
}

QZRefPtr<QZPicture> DecodeBlock(const EncodedBlock& block) {
    // Uses the two-argument call, so no progress callback or scale applies and the picture comes
    // back at full size.
    return QZDecodeJpegFromMemory(block.data, int32_t(block.size));
}

// Largest difference of any pixel byte between two pictures of the same format and size.
int MaxDifference(const QZPicture& a, const QZPicture& b) {
    // Height, width and bytes per pixel come from a alone, so b must be at least as large. Bytes
    // are compared one by one, so each channel counts separately.
    int worst = 0;
    for (int32_t y = 0; y < a.Height(); ++y)
        for (int32_t x = 0; x < a.Width() * a.BytesPerPixel(); ++x)
            worst = std::max(worst, std::abs(int(a.GetRow(y)[x]) - int(b.GetRow(y)[x])));
    return worst;
}

// Each expected word is compared whole, and the case comments give the size a word yields for a
// 4000 x 3000 source. A scale qualifies once either side reaches the wanted size. 501 x 100 keeps
// 0x108, because its 375 rows reach 100 although its 500 columns fall short of 501. 501 x 376
// needs 0x104, since 500 < 501 and 375 < 376. Wanted sizes at or above the source give 0x101.
TEST(JpegScaleTest, ChoosesTheSmallestScaleThatReachesTheWantedSize) {
    struct Case {
        int32_t sw, sh, ww, wh;
        uint32_t word;
    } cases[] = {
        {4000, 3000, 200, 150, 0x108},  // 500 x 375
        {4000, 3000, 501, 100, 0x108},  // the height already reaches 100
        {4000, 3000, 501, 376, 0x104},  // 1000 x 750
        {4000, 3000, 512, 384, 0x104},
        {4000, 3000, 1500, 1125, 0x308},
        {4000, 3000, 2000, 1500, 0x102},
        {4000, 3000, 2600, 1950, 0x304},
        {4000, 3000, 3500, 2625, 0x708},
        {4000, 3000, 3501, 2626, 0x101},
        {4000, 3000, 8000, 6000, 0x101},
        {9, 9, 2, 2, 0x108},  // 9 / 8 rounds up to 2
        {1, 1, 1, 1, 0x108},
        {65500, 65500, 65500, 65500, 0x101},
    };
    // Streams the source and wanted sizes on failure, so the failing row is named.
    for (const Case& c : cases)
        EXPECT_EQ(QZChooseJpegScale(c.sw, c.sh, c.ww, c.wh), c.word)
            << c.sw << "x" << c.sh << " for " << c.ww << "x" << c.wh;
}

// Static members are built once for the whole suite and read by every test. No test may change
// s_photo's bytes, or later tests would see the change.
class JpegCodecTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory must exist before the script runs, since the script writes grey.jpg,
        // grey.expect and cmyk.jpg into it.
        s_dir = new KelvoTempDir();
        s_made = RunReferenceScript(*s_dir, kJpegScript);
        s_photo = new EncodedBlock();
        // The 36,000,000 bytes of source pixels (4000 x 3000 x 3) are held only in this scope.
        // Only the encoded block outlives it, so tests rebuild the gradient when they need to
        // compare.
        QZRefPtr<QZPicture> big = MakeGradient(4000, 3000);
        // Outcomes go into flags rather than assertions, so SetUp can fail each test with its own
        // message.
        s_encoded = EncodePreview(big, s_photo);
    }
    static void TearDownTestSuite() {
        // Deleting s_photo frees the encoded block through EncodedBlock's destructor.
        delete s_photo;
        delete s_dir;
    }
    void SetUp() override {
        // A fatal failure here skips the test body, so no test runs against a missing reference
        // file or an empty photo block.
        ASSERT_TRUE(s_made) << "the reference script failed";
        ASSERT_TRUE(s_encoded);
    }
    static std::string File(const std::string& name) { return ReadWholeFile(s_dir->Join(name)); }
    // The options point into bytes without copying, so the string must outlive every decode made
    // with them.
    static QZJpegDecodeOptions OptionsFor(const std::string& bytes) {
        QZJpegDecodeOptions options;
        options.data = reinterpret_cast<const uint8_t*>(bytes.data());
        options.size = int32_t(bytes.size());
        return options;
    }

    static KelvoTempDir* s_dir;
    static bool s_made;
    static EncodedBlock* s_photo;  // 4000 x 3000 at quality 80
    static bool s_encoded;
};

KelvoTempDir* JpegCodecTest::s_dir = nullptr;
bool JpegCodecTest::s_made = false;
EncodedBlock* JpegCodecTest::s_photo = nullptr;
bool JpegCodecTest::s_encoded = false;

TEST_F(JpegCodecTest, DecodesAtTheScaleChosenForTheWantedSize) {
    struct Case {
        int32_t wanted[2];
        int32_t width, height;
    } cases[] = {
        {{200, 150}, 500, 375}, {{501, 100}, 500, 375}, {{512, 384}, 1000, 750},
        {{4000, 3000}, 4000, 3000},
    };
    for (const Case& c : cases) {
        QZJpegDecodeOptions options;
        options.data = s_photo->data;
        options.size = int32_t(s_photo->size);
        // PickJpegDecodeScale gets c.wanted through scaleArgument. The expected sizes follow the
        // table test: 512 x 384 gives 0x104 and so 1000 x 750, while {4000, 3000}, equal to the
        // source, keeps the full size.
        options.scaleCallback = PickJpegDecodeScale;
        options.scaleArgument = const_cast<int32_t*>(c.wanted);
        QZRefPtr<QZPicture> picture = QZDecodeJpeg(options);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->Width(), c.width);
        EXPECT_EQ(picture->Height(), c.height);
        EXPECT_EQ(picture->Format(), kQZFormatRGB);
        EXPECT_EQ(picture->SourceKind(), kQZSourceJpeg);
    }
}

TEST_F(JpegCodecTest, RoundTripKeepsSizeAndPixels) {
    QZRefPtr<QZPicture> back = DecodeBlock(*s_photo);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Width(), 4000);
    EXPECT_EQ(back->Height(), 3000);
    QZRefPtr<QZPicture> original = MakeGradient(4000, 3000);
    // At quality 80 with the fast DCT, no byte of the decoded photo may move by more than 12 from
    // the rebuilt gradient.
    EXPECT_LE(MaxDifference(*original, *back), 12);

    // The same for a small picture with the slow DCT, progressive and optimised defaults.
    QZRefPtr<QZPicture> small = MakeGradient(37, 23);
    EncodedBlock block;
    // 37 x 23 is a multiple of 8 on neither side, so partial 8 x 8 blocks at the right and bottom
    // edges are round-tripped too.
    ASSERT_TRUE(Encode(small, &block, 95));
    QZRefPtr<QZPicture> smallBack = DecodeBlock(block);
    ASSERT_TRUE(smallBack);
    EXPECT_EQ(smallBack->Width(), 37);
    EXPECT_LE(MaxDifference(*small, *smallBack), 12);
}

TEST_F(JpegCodecTest, CmykFails) {
    const std::string cmyk = File("cmyk.jpg");
    QZJpegDecodeOptions options = OptionsFor(cmyk);
    // The options accumulate: the second try asks for colour, and the third for colour and grey
    // together. All three must return no picture.
    EXPECT_FALSE(QZDecodeJpeg(options));
    options.color = true;
    EXPECT_FALSE(QZDecodeJpeg(options));
    options.gray = true;
    EXPECT_FALSE(QZDecodeJpeg(options));
}

TEST_F(JpegCodecTest, GreyGivesGreyOrColourWhenAsked) {
    const std::string grey = File("grey.jpg");
    const std::string expect = File("grey.expect");
    QZJpegDecodeOptions options = OptionsFor(grey);
    QZRefPtr<QZPicture> picture = QZDecodeJpeg(options);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->Format(), kQZFormatGray);
    // Our decoder always takes the fast DCT, PIL the accurate one.
    int worst = 0;
    // grey.expect holds PIL's decoding at one byte per pixel and 64 per row, so pixel (x, y) sits
    // at byte y * 64 + x.
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            worst = std::max(worst, std::abs(picture->GetRow(y)[x] - uint8_t(expect[y * 64 + x])));
    EXPECT_LE(worst, 3);

    options.color = true;
    QZRefPtr<QZPicture> rgb = QZDecodeJpeg(options);
    ASSERT_TRUE(rgb);
    ASSERT_EQ(rgb->Format(), kQZFormatRGB);
    // Pixel 10 of row 7 starts at byte 30 of the RGB row, so its red and green must both equal the
    // grey value there.
    EXPECT_EQ(rgb->GetRow(7)[30], picture->GetRow(7)[10]);
    EXPECT_EQ(rgb->GetRow(7)[31], picture->GetRow(7)[10]);

    // color stays set, and fourBytes with fillAlpha then gives RGBA whose fourth byte must be 255
    // at every pixel.
    options.fourBytes = true;
    options.fillAlpha = true;
    QZRefPtr<QZPicture> rgba = QZDecodeJpeg(options);
    ASSERT_TRUE(rgba);
    ASSERT_EQ(rgba->Format(), kQZFormatRGBA);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_EQ(rgba->GetRow(y)[x * 4 + 3], 255);

    // A colour image asked for grey.
    QZJpegDecodeOptions toGrey;
    toGrey.data = s_photo->data;
    toGrey.size = int32_t(s_photo->size);
    toGrey.gray = true;
    // At 1/8, 4000 columns become 500, so the width check shows scaling and grey conversion
    // combine.
    toGrey.scale = kQZJpegScaleEighth;
    QZRefPtr<QZPicture> grey2 = QZDecodeJpeg(toGrey);
    ASSERT_TRUE(grey2);
    EXPECT_EQ(grey2->Format(), kQZFormatGray);
    EXPECT_EQ(grey2->Width(), 500);
}

// Progress callbacks take the caller's argument. Returning false lets the work go on, as the full
// decode shows. Returning true, as CancelAtOnce does, stops it with a failure.
bool CountCalls(void* argument) {
    ++*static_cast<int*>(argument);
    return false;
}
bool CancelAtOnce(void*) { return true; }

TEST_F(JpegCodecTest, ProgressAndCancel) {
    int calls = 0;
    // The expected 500 calls is 3000 / 6: rows arrive in pairs, so the count first reaches 5 at 6
    // rows.
    QZRefPtr<QZPicture> picture =
        QZDecodeJpegFromMemory(s_photo->data, int32_t(s_photo->size), CountCalls, &calls);
    ASSERT_TRUE(picture);
    // 3000 rows of 12000 bytes: a call once 5 rows are in, and the library hands out two rows
    // at a time.
    EXPECT_EQ(calls, 500);
    EXPECT_FALSE(QZDecodeJpegFromMemory(s_photo->data, int32_t(s_photo->size), CancelAtOnce, nullptr));

    // The block starts null, and after the cancelled encode it must be null again.
    QZJpegEncodeOptions options;
    EncodedBlock block;
    options.block = &block.data;
    options.blockSize = &block.size;
    options.progress = CancelAtOnce;
    QZRefPtr<QZPicture> small = MakeGradient(300, 200);
    EXPECT_FALSE(QZEncodeJpeg(small, options));
    // The encoder's own block was freed (the leak checker of the sanitizer build sees the rest).
    EXPECT_EQ(block.data, nullptr);
}

TEST_F(JpegCodecTest, MemoryDestinationGrowsFromTinyPictures) {
    // 1 x 1 would make a first block of 0 bytes; 64 x 64 of noise outgrows its first block.
    QZRefPtr<QZPicture> dot = MakeGradient(1, 1);
    EncodedBlock dotBlock;
    // A 1 x 1 picture at the default quality 80 must still encode and decode to one column.
    ASSERT_TRUE(Encode(dot, &dotBlock));
    QZRefPtr<QZPicture> dotBack = DecodeBlock(dotBlock);
    ASSERT_TRUE(dotBack);
    EXPECT_EQ(dotBack->Width(), 1);

    QZRefPtr<QZPicture> noise = QZCreatePicture(kQZFormatRGB, 64, 64);
    // A fixed seed keeps the noise, and so the encoded size, the same on every run. Each step is a
    // linear congruential update whose bits 16 to 23 become one pixel byte.
    uint32_t seed = 1;
    for (size_t i = 0; i < noise->ByteSize(); ++i) {
        seed = seed * 1103515245u + 12345u;
        noise->GetBits()[i] = uint8_t(seed >> 16);
    }
    EncodedBlock noiseBlock;
    ASSERT_TRUE(Encode(noise, &noiseBlock, 100));
    // Noise at quality 100 barely compresses, and the size check confirms the output really is
    // large.
    EXPECT_GT(noiseBlock.size, 4096u);
    ASSERT_TRUE(DecodeBlock(noiseBlock));

    // A caller's block is used as it is and cannot grow.
    uint8_t small[256];
    // When block names a caller buffer, the encoder writes into it and cannot grow it. 256 bytes
    // cannot hold the noise, so the encode fails and the pointer still names the caller's buffer.
    uint8_t* callerBlock = small;
    uint32_t callerSize = sizeof(small);
    QZJpegEncodeOptions options;
    options.block = &callerBlock;
    options.blockSize = &callerSize;
    EXPECT_FALSE(QZEncodeJpeg(noise, options));
    EXPECT_EQ(callerBlock, small);

    uint8_t roomy[8192];
    // options still points at callerBlock and callerSize, so resetting the two variables reuses it
    // unchanged.
    callerBlock = roomy;
    callerSize = sizeof(roomy);
    ASSERT_TRUE(QZEncodeJpeg(dot, options));
    EXPECT_EQ(callerBlock, roomy);
    // callerSize comes back as the number of bytes written, which for a 1 x 1 picture lies between
    // 100 and 8192.
    EXPECT_GT(callerSize, 100u);
    EXPECT_LT(callerSize, sizeof(roomy));
    // 0xFF 0xD8 is the JPEG start-of-image marker, so output starts at byte 0 of the caller's
    // buffer.
    EXPECT_EQ(roomy[0], 0xFF);
    EXPECT_EQ(roomy[1], 0xD8);
}

TEST_F(JpegCodecTest, EncodesEveryPixelFormat) {
    // Each format as a 16 x 16 picture whose top half is light and bottom half dark.
    struct Case {
        int32_t format;
        bool alphaAsGray;
        // The format a decode of the written file gives: RGB for colour sources, grey for grey and
        // alpha-only sources, and grey whenever alphaAsGray is set.
        int32_t decodedFormat;
    } cases[] = {
        {kQZFormatRGB, false, kQZFormatRGB},         {kQZFormatRGBA, false, kQZFormatRGB},
        {kQZFormatAlpha, false, kQZFormatGray},      {kQZFormatGray, false, kQZFormatGray},
        {kQZFormatGrayAlpha, false, kQZFormatGray},  {kQZFormat16, false, kQZFormatRGB},
        {kQZFormatRGBA, true, kQZFormatGray},        {kQZFormatGrayAlpha, true, kQZFormatGray},
        {kQZFormat16, true, kQZFormatGray},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " alpha " << c.alphaAsGray);
        QZRefPtr<QZPicture> picture = QZCreatePicture(c.format, 16, 16);
        const int bpp = picture->BytesPerPixel();
        for (int y = 0; y < 16; ++y) {
            uint8_t* row = picture->GetRow(y);
            const bool top = y < 8;
            for (int x = 0; x < 16; ++x) {
                uint8_t* p = row + x * bpp;
                // Only the first two bytes of each pixel are written, low byte first: 0xFFFF on
                // top and 0 below.
                if (c.format == kQZFormat16) {
                    // Colour light on top; alpha bit set on top only.
                    const uint16_t w = top ? 0xFFFF : 0x0000;
                    p[0] = uint8_t(w);
                    p[1] = uint8_t(w >> 8);
                } else if (c.alphaAsGray) {
                    // The colour is the opposite of the alpha, so a mix-up shows.
                    std::memset(p, top ? 20 : 230, size_t(bpp));
                    // The last byte, the alpha, is light on top while the colour is dark. A light
                    // decoded top therefore shows the alpha was encoded, not the colour.
                    p[bpp - 1] = top ? 230 : 20;
                } else {
                    // Every byte of the pixel, alpha included, gets the same value.
                    std::memset(p, top ? 230 : 20, size_t(bpp));
                }
            }
        }
        QZJpegEncodeOptions options;
        EncodedBlock block;
        options.block = &block.data;
        options.blockSize = &block.size;
        options.alphaAsGray = c.alphaAsGray;
        options.quality = 95;
        ASSERT_TRUE(QZEncodeJpeg(picture, options));
        QZRefPtr<QZPicture> back = DecodeBlock(block);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->Format(), c.decodedFormat);
        // Byte 2 * bpp is the first channel of pixel 2. Rows 2 and 13 sit well away from the
        // boundary at row 8, in the light and dark halves.
        EXPECT_GT(back->GetRow(2)[2 * back->BytesPerPixel()], 200);
        EXPECT_LT(back->GetRow(13)[2 * back->BytesPerPixel()], 50);
    }
    // A palette picture is refused even with a valid destination.
    QZRefPtr<QZPicture> palette = QZCreatePicture(kQZFormatPalette, 4, 4);
    EncodedBlock block;
    QZJpegEncodeOptions options;
    options.block = &block.data;
    options.blockSize = &block.size;
    EXPECT_FALSE(QZEncodeJpeg(palette, options));
}

TEST_F(JpegCodecTest, BottomUpWritesTheRowsReversed) {
    QZRefPtr<QZPicture> picture = QZCreatePicture(kQZFormatGray, 16, 16);
    // Rows 0 to 7 are light (240) and rows 8 to 15 dark (10) in memory.
    for (int y = 0; y < 16; ++y) std::memset(picture->GetRow(y), y < 8 ? 240 : 10, 16);
    QZJpegEncodeOptions options;
    EncodedBlock block;
    options.block = &block.data;
    options.blockSize = &block.size;
    options.bottomUp = true;
    options.shrink = true;
    ASSERT_TRUE(QZEncodeJpeg(picture, options));
    QZRefPtr<QZPicture> back = DecodeBlock(block);
    ASSERT_TRUE(back);
    // The decoded top is dark and the bottom light, so bottomUp wrote the last memory row first;
    // shrink is set as well and must not stop the encode.
    EXPECT_LT(back->GetRow(2)[2], 50);
    EXPECT_GT(back->GetRow(13)[2], 200);
}

TEST_F(JpegCodecTest, FileSourceAndDestination) {
    const std::string path = s_dir->Join("written.jpg");
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    QZJpegEncodeOptions options;
    options.file = out;
    QZRefPtr<QZPicture> picture = MakeGradient(40, 30);
    // The stream is closed before being reopened for reading, so everything buffered reaches the
    // file.
    ASSERT_TRUE(QZEncodeJpeg(picture, options));
    std::fclose(out);

    FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    QZJpegDecodeOptions decode;
    decode.file = in;
    QZRefPtr<QZPicture> back = QZDecodeJpeg(decode);
    std::fclose(in);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Width(), 40);
    // With default encoding, the 40 x 30 gradient must come back within 16 of the source.
    EXPECT_LE(MaxDifference(*picture, *back), 16);
}

TEST_F(JpegCodecTest, RejectsBadInput) {
    // Null data with a nonzero size fails, and so does a valid pointer with zero size.
    EXPECT_FALSE(QZDecodeJpegFromMemory(nullptr, 10));
    EXPECT_FALSE(QZDecodeJpegFromMemory(s_photo->data, 0));
    // A start marker followed by a byte pair that begins no segment.
    const uint8_t junk[] = {0xFF, 0xD8, 0xFF, 0x00, 1, 2, 3};
    EXPECT_FALSE(QZDecodeJpegFromMemory(junk, sizeof(junk)));
    // Every cut inside the headers fails; cuts later decode as far as the data goes.
    const std::string grey = File("grey.jpg");
    // Every prefix of 1 to 199 bytes must fail, so the loop takes the first 199 bytes of grey.jpg
    // to lie in its headers. ASSERT stops at the first length that decodes and reports n.
    for (size_t n = 1; n < 200; ++n)
        ASSERT_FALSE(QZDecodeJpegFromMemory(reinterpret_cast<const uint8_t*>(grey.data()),
                                            int32_t(n)))
            << n;

    // Neither block nor file is set, so there is nowhere to write.
    QZJpegEncodeOptions noDestination;
    QZRefPtr<QZPicture> picture = MakeGradient(8, 8);
    EXPECT_FALSE(QZEncodeJpeg(picture, noDestination));
    EncodedBlock block;
    QZJpegEncodeOptions options;
    options.block = &block.data;
    options.blockSize = &block.size;
    EXPECT_FALSE(QZEncodeJpeg(nullptr, options));
    // A picture given only a format and no size is refused.
    QZRefPtr<QZPicture> empty = QZCreatePictureOfFormat(kQZFormatRGB);
    EXPECT_FALSE(QZEncodeJpeg(empty, options));
}

// Damaged image data that the library gets past decodes to a picture, unless the decode is
// strict: then corrupt data fails it, at any scale.
TEST_F(JpegCodecTest, AStrictDecodeFailsOnCorruptData) {
    const std::string grey = File("grey.jpg");
    // The first FF DA, the start-of-scan marker, so every damaged row keeps the headers before it
    // intact.
    const size_t sos = grey.find("\xFF\xDA");
    ASSERT_NE(sos, std::string::npos);
    struct Row {
        const char* name;
        std::string bytes;
        bool clean;
    };
    // The cut keeps the headers and half the bytes from the scan marker on, then appends an FF D9
    // end marker. Example: a scan marker at 600 in a 2600-byte file keeps 600 + 1000 bytes. The
    // last row drops the file's final two bytes.
    const Row rows[] = {
        {"whole", grey, true},
        {"image data cut before its end marker", grey.substr(0, sos + (grey.size() - sos) / 2) + "\xFF\xD9", false},
        {"end marker missing", grey.substr(0, grey.size() - 2), false},
    };
    for (const Row& row : rows)
    for (uint32_t scale : {kQZJpegScaleFull, kQZJpegScaleEighth}) {
        SCOPED_TRACE(std::string(row.name) + (scale == kQZJpegScaleFull ? "" : ", 1/8"));
        QZJpegDecodeOptions options = OptionsFor(row.bytes);
        options.scale = scale;
        // Without strict, every row decodes. With strict added to the same options, only the whole
        // file does, at both scales.
        EXPECT_TRUE(QZDecodeJpeg(options));
        options.strict = true;
        EXPECT_EQ(bool(QZDecodeJpeg(options)), row.clean);
    }
}

// The file with its frame header (SOF0 or SOF2) claiming another size.
std::string ClaimingSize(const EncodedBlock& block, uint16_t width, uint16_t height) {
    // The first FF C0 or FF C2 is taken as the frame header. After its marker come length (2
    // bytes), precision (1), height (2) and width (2), so height goes big-endian at i + 5 and i +
    // 6 and width at i + 7 and i + 8. Checking i + 9 < size keeps i + 8 inside.
    std::string jpeg(reinterpret_cast<const char*>(block.data), block.size);
    for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
        if (uint8_t(jpeg[i]) == 0xFF && (uint8_t(jpeg[i + 1]) == 0xC0 || uint8_t(jpeg[i + 1]) == 0xC2)) {
            jpeg[i + 5] = char(height >> 8);
            jpeg[i + 6] = char(height);
            jpeg[i + 7] = char(width >> 8);
            jpeg[i + 8] = char(width);
            return jpeg;
        }
    }
    // With no header found the test fails, but the unchanged bytes are still returned.
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

TEST_F(JpegCodecTest, DataTooShortForTheClaimedSizeIsRefusedBeforeThePicture) {
    QZRefPtr<QZPicture> small = MakeGradient(16, 16);
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        EncodedBlock block;
        QZJpegEncodeOptions options;
        options.block = &block.data;
        options.blockSize = &block.size;
        options.progressive = progressive;
        ASSERT_TRUE(QZEncodeJpeg(small, options));
        // A few hundred bytes that claim 16000 x 16000: the library would fill the rest.
        const std::string huge = ClaimingSize(block, 16000, 16000);
        ASSERT_LT(huge.size(), 1000u);
        {
            // The counter watches allocations while it lives. 16000 x 16000 as RGB would need
            // 768,000,000 bytes, so a largest allocation below 1 MiB shows the decode gave up
            // before allocating the picture.
            CountingAllocator counting;
            EXPECT_FALSE(QZDecodeJpeg(OptionsFor(huge)));
            EXPECT_LT(counting.Largest(), size_t(1) << 20);
        }
        // The same bytes through a FILE, rewound so the decoder starts at byte 0, must meet the
        // same allocation limit.
        FILE* file = std::tmpfile();
        ASSERT_TRUE(file);
        std::fwrite(huge.data(), 1, huge.size(), file);
        std::rewind(file);
        QZJpegDecodeOptions fromFile;
        fromFile.file = file;
        {
            CountingAllocator counting;
            EXPECT_FALSE(QZDecodeJpeg(fromFile));
            EXPECT_LT(counting.Largest(), size_t(1) << 20);
        }
        std::fclose(file);
    }

    // A photo cut short decodes at its full size, the missing rows filled; this one is smooth,
    // so it has fewer bytes a block than any real photo.
    for (double kept : {0.5, 0.9, 0.99}) {
        QZJpegDecodeOptions options;
        options.data = s_photo->data;
        // The kept size is truncated by the cast. At 1/8 the full 4000 x 3000 still gives 500 x
        // 375.
        options.size = int32_t(s_photo->size * kept);
        options.scale = kQZJpegScaleEighth;
        QZRefPtr<QZPicture> picture = QZDecodeJpeg(options);
        ASSERT_TRUE(picture) << kept;
        EXPECT_EQ(picture->Width(), 500);
        EXPECT_EQ(picture->Height(), 375);
    }
}

// The bytes with an APP15 segment of that many payload bytes after the start marker.
std::string WithLargeSegment(const std::string& jpeg, size_t payload) {
    // An FF EF marker, then a big-endian length that counts its own 2 bytes plus the payload. For
    // example, 65000 gives 65002, written 0xFD 0xEA. The payload must stay at most 65533 so the
    // length fits 16 bits. The segment goes right after the first 2 bytes, the start marker.
    std::string segment = {char(0xFF), char(0xEF), char((payload + 2) >> 8), char((payload + 2) & 0xFF)};
    segment.append(payload, 'x');
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

// A descriptor, read a block at a time, decodes to exactly what the same bytes decode to from
// memory, and fails where they fail: at every scale, across block ends, cut short, and with
// segments larger than a block to step over.
TEST_F(JpegCodecTest, ADescriptorDecodesAsTheSameBytesInMemory) {
    const std::string photo(reinterpret_cast<const char*>(s_photo->data), s_photo->size);
    // A small progressive file, encoded once here, serves both the progressive case and the
    // oversize claim.
    EncodedBlock progressive;
    {
        QZJpegEncodeOptions options;
        options.block = &progressive.data;
        options.blockSize = &progressive.size;
        options.progressive = true;
        ASSERT_TRUE(QZEncodeJpeg(MakeGradient(300, 200), options));
    }
    struct Case {
        const char* what;
        std::string bytes;
        uint32_t scale;
        bool decodes;
    } cases[] = {
        {"photo at 1/8", photo, kQZJpegScaleEighth, true},
        {"photo at 3/8", photo, 0x308, true},
        {"photo cut at 60%", photo.substr(0, photo.size() * 6 / 10), kQZJpegScaleEighth, true},
        {"photo cut in its headers", photo.substr(0, 100), kQZJpegScaleEighth, false},
        {"photo after a segment larger than a block", WithLargeSegment(photo, 65000), 0x208, true},
        {"progressive", std::string(reinterpret_cast<const char*>(progressive.data), progressive.size),
         kQZJpegScaleFull, true},
        {"grey", File("grey.jpg"), kQZJpegScaleFull, true},
        {"cmyk", File("cmyk.jpg"), kQZJpegScaleFull, false},
        {"claiming 16000 x 16000", ClaimingSize(progressive, 16000, 16000), kQZJpegScaleFull, false},
    };
    // Each case first decodes from memory with color set. That result decides whether the
    // descriptor must decode and, if it does, which exact pixels it must give.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QZJpegDecodeOptions inMemory = OptionsFor(c.bytes);
        inMemory.scale = c.scale;
        inMemory.color = true;
        QZRefPtr<QZPicture> expected = QZDecodeJpeg(inMemory);
        ASSERT_EQ(bool(expected), c.decodes);

        // fflush pushes FILE's buffer down to the descriptor. lseek moves the shared offset back
        // to 0, since the decoder reads the raw descriptor and not the FILE.
        FILE* file = std::tmpfile();
        ASSERT_TRUE(file);
        ASSERT_EQ(std::fwrite(c.bytes.data(), 1, c.bytes.size(), file), c.bytes.size());
        std::fflush(file);
        ASSERT_EQ(::lseek(fileno(file), 0, SEEK_SET), 0);
        QZJpegDecodeOptions fromDescriptor;
        fromDescriptor.descriptor = fileno(file);
        fromDescriptor.scale = c.scale;
        fromDescriptor.color = true;
        QZRefPtr<QZPicture> got = QZDecodeJpeg(fromDescriptor);
        // fclose also closes the descriptor; it comes after the decode.
        std::fclose(file);
        ASSERT_EQ(bool(got), c.decodes);
        if (!expected) continue;
        ASSERT_EQ(got->Width(), expected->Width());
        ASSERT_EQ(got->Height(), expected->Height());
        ASSERT_EQ(got->Format(), expected->Format());
        // Descriptor reads must reproduce the memory decode exactly, byte for byte.
        EXPECT_EQ(MaxDifference(*got, *expected), 0);
    }
}

// A descriptor whose read fails part way (the process's own memory read through /proc, past
// the end of a mapping) fails the decode: unread data is not a photo cut short. The same bytes
// that end in a plain end of file still decode, with the missing rows filled.
TEST_F(JpegCodecTest, ADescriptorThatFailsToReadFailsTheDecode) {
    const std::string photo(reinterpret_cast<const char*>(s_photo->data), s_photo->size);
    const std::string head = photo.substr(0, photo.size() * 6 / 10);
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    // mapped rounds head up to whole pages. With 4096-byte pages and a 10,000-byte head it is
    // 12,288, and start lands at region + 2,288, so head's last byte is the last mapped byte.
    const size_t mapped = (head.size() + page - 1) / page * page;
    // One page more, then that page given back: reads end in an error right after the bytes.
    auto* region = static_cast<char*>(::mmap(nullptr, mapped + page, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region, MAP_FAILED);
    ASSERT_EQ(::munmap(region + mapped, page), 0);
    char* start = region + mapped - head.size();
    std::memcpy(start, head.data(), head.size());

    struct Case {
        const char* what;
        bool failingRead;
        bool decodes;
    } cases[] = {
        {"read error after the bytes", true, false},
        {"end of file after the bytes", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = -1;
        FILE* file = nullptr;
        if (c.failingRead) {
            // Reading /proc/self/mem at start's address yields head and then a read error at the
            // unmapped page.
            fd = ::open("/proc/self/mem", O_RDONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::lseek(fd, off_t(reinterpret_cast<uintptr_t>(start)), SEEK_SET),
                      off_t(reinterpret_cast<uintptr_t>(start)));
        } else {
            // The same bytes in a temporary file end in a plain end of file instead.
            file = std::tmpfile();
            ASSERT_TRUE(file);
            ASSERT_EQ(std::fwrite(head.data(), 1, head.size(), file), head.size());
            std::fflush(file);
            fd = fileno(file);
            ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        }
        QZJpegDecodeOptions options;
        options.descriptor = fd;
        options.scale = kQZJpegScaleEighth;
        options.color = true;
        QZRefPtr<QZPicture> got = QZDecodeJpeg(options);
        // The temporary file's descriptor closes with its FILE, while the /proc descriptor is
        // closed directly.
        if (file)
            std::fclose(file);
        else
            ::close(fd);
        EXPECT_EQ(bool(got), c.decodes);
    }
    ::munmap(region, mapped);
}

}  // namespace
