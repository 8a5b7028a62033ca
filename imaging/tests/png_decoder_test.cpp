/*
 * Tests the PNG decoder against reference data. Once per suite, a Python script using PIL writes
 * PNG files for many colour types, depths and interlace methods into a temporary directory,
 * together with PIL's decoding of each and a manifest. The tests decode those files from memory or
 * from a FILE and compare rows, palette entries and formats. They also check header-only size
 * reading, progress callbacks and cancelling, and refusal of null, cut, corrupted, oversized and
 * non-PNG input. A CountingAllocator bounds the largest allocation made for a file whose data is
 * too short for its claimed size.
 */
#include "imaging/png_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "foundation/streams.h"
#include "foundation/testing/counting_allocator.h"
#include "imaging/testing/reference_tools.h"

namespace {

// Writes PNG files of every colour type, bit depth and interlace method (with the Sub filter on
// every other row and tRNS chunks where the format has them), then decodes each with PIL into
// NAME.expect (tight rows in the picture's byte layout) and, for palette images, NAME.pal (four
// bytes a PLTE entry). manifest.txt lists "name colour-type width height entries".
constexpr const char* kPngScript = R"PY(
import os, random, struct, sys, zlib
from PIL import Image

out = sys.argv[1]
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}

def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))

def pack_row(samples, depth):
    if depth == 16:
        return b''.join(struct.pack('>H', s) for s in samples)
    if depth == 8:
        return bytes(samples)
    per = 8 // depth
    row = bytearray()
    for i in range(0, len(samples), per):
        b = 0
        for j, s in enumerate(samples[i:i + per]):
            b |= s << (8 - depth * (j + 1))
        row.append(b)
    return bytes(row)

def write_png(name, w, h, ct, depth, pixels, interlace, plte=None, trns=None):
    bpp = max(1, CHANNELS[ct] * depth // 8)
    raw = bytearray()
    row_number = 0
    for (x0, y0, dx, dy) in (ADAM7 if interlace else [(0, 0, 1, 1)]):
        xs, ys = range(x0, w, dx), range(y0, h, dy)
        if not xs or not ys:
            continue
        for y in ys:
            line = pack_row([s for x in xs for s in pixels[y][x]], depth)
            if row_number % 2:
                raw += b'\x01' + bytes((line[i] - (line[i - bpp] if i >= bpp else 0)) & 255 for i in range(len(line)))
            else:
                raw += b'\x00' + line
            row_number += 1
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, depth, ct, 0, 0, interlace))
    if plte:
        data += chunk(b'PLTE', bytes(v for e in plte for v in e))
    if trns is not None:
        data += chunk(b'tRNS', trns)
    data += chunk(b'IDAT', zlib.compress(bytes(raw))) + chunk(b'IEND', b'')
    with open(os.path.join(out, name + '.png'), 'wb') as f:
        f.write(data)

manifest = []

def expect(name, ct, entries):
    im = Image.open(os.path.join(out, name + '.png'))
    im.load()
    if ct == 0:
        if im.mode == '1':
            body = bytes(255 if v else 0 for v in im.getdata())
        elif im.mode.startswith('I'):
            body = bytes(v >> 8 for v in im.getdata())
        else:
            assert im.mode == 'L', im.mode
            body = im.tobytes()
    elif ct == 3:
        assert im.mode == 'P', im.mode
        body = im.tobytes()
        pal = im.getpalette()
        alpha = [255] * entries
        t = im.info.get('transparency')
        if isinstance(t, int):
            alpha[t] = 0
        elif t is not None:
            alpha[:len(t)] = list(t)[:entries]
        with open(os.path.join(out, name + '.pal'), 'wb') as f:
            f.write(bytes(v for i in range(entries) for v in pal[i * 3:i * 3 + 3] + [alpha[i]]))
    elif ct == 4 and im.mode == 'RGBA':
        # PIL widens 16-bit grey-alpha to (g, g, g, a).
        raw = im.tobytes()
        body = bytes(v for i in range(0, len(raw), 4) for v in (raw[i], raw[i + 3]))
    else:
        assert im.mode == {2: 'RGB', 4: 'LA', 6: 'RGBA'}[ct], im.mode
        body = im.tobytes()
    with open(os.path.join(out, name + '.expect'), 'wb') as f:
        f.write(body)
    manifest.append('%s %d %d %d %d' % (name, ct, im.size[0], im.size[1], entries))

def case(ct, depth, interlace, w=13, h=11, trns=False, name=None, plte=None):
    name = name or 'ct%d_d%d_i%d%s_%dx%d' % (ct, depth, interlace, '_trns' if trns else '', w, h)
    # The same pixels with and without interlacing.
    rng = random.Random('%d-%d-%d-%d-%s' % (ct, depth, w, h, trns))
    top = (1 << depth) - 1
    entries = 0
    t = None
    if ct == 3:
        if plte is None:
            n = rng.randint(2, 1 << depth)
            plte = [tuple(rng.randint(0, 255) for _ in range(3)) for _ in range(n)]
        entries = len(plte)
        pixels = [[(rng.randrange(entries),) for x in range(w)] for y in range(h)]
        if trns is True:
            t = bytes(rng.randint(0, 255) for _ in range(entries // 2 + 1))
        elif trns:
            t = trns
    else:
        pixels = [[tuple(rng.randint(0, top) for _ in range(CHANNELS[ct])) for x in range(w)] for y in range(h)]
        if trns:
            t = b''.join(struct.pack('>H', s) for s in pixels[h // 2][w // 2])
    write_png(name, w, h, ct, depth, pixels, interlace, plte, t)
    expect(name, ct, entries)

for interlace in (0, 1):
    for depth in (1, 2, 4, 8, 16):
        case(0, depth, interlace)
    for ct in (2, 4, 6):
        for depth in (8, 16):
            case(ct, depth, interlace)
    for depth in (1, 2, 4, 8):
        case(3, depth, interlace)
    for depth in (2, 8, 16):
        case(0, depth, interlace, trns=True)
    for depth in (8, 16):
        case(2, depth, interlace, trns=True)
    for depth in (4, 8):
        case(3, depth, interlace, trns=True)
case(2, 8, 1, w=1, h=1)
case(4, 16, 1, w=3, h=2)
case(0, 1, 1, w=9, h=1)
case(6, 8, 0, w=300, h=300)
case(3, 1, 0, name='bw', plte=[(0, 0, 0), (255, 255, 255)])
case(3, 8, 0, name='palette_clear0', plte=[(10, 200, 30), (40, 50, 60), (7, 8, 9)], trns=b'\x00')
case(3, 8, 0, name='palette_grey_clear0', plte=[(10, 10, 10), (90, 90, 90)], trns=b'\x00')

# Headers that promise more pixels than a picture may hold, or a side beyond libpng's limit.
def header_only(name, w, h):
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))
    data += chunk(b'IDAT', zlib.compress(b'\x00' * 64)) + chunk(b'IEND', b'')
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
header_only('over_cap.png', 20000, 20000)
header_only('too_wide.png', 1 << 21, 1)
header_only('claims_huge.png', 16000, 16000)
# As small as deflate can make a picture: every row a filter byte and zeros.
flat = zlib.compress(b'\x00' * (3000 * 4001), 9)
with open(os.path.join(out, 'flat.png'), 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 4000, 3000, 8, 0, 0, 0, 0)) +
            chunk(b'IDAT', flat) + chunk(b'IEND', b''))
Image.new('RGB', (8, 8)).save(os.path.join(out, 'not_png.jpg'))

with open(os.path.join(out, 'manifest.txt'), 'w') as f:
    f.write('\n'.join(manifest) + '\n')
)PY";

// One manifest line: file stem, PNG colour type, size, and palette entry count, which is 0 unless
// the colour type is 3.
struct PngFixture {
    std::string name;
    int colorType, width, height, entries;
};

// Maps the PNG colour type to the format the decoder should produce: 0 grey, 2 RGB, 3 palette, 4
// grey with alpha. Type 6, the only other type written, falls through to RGBA. Bit depth does not
// change the format, because the reference keeps only the high byte of 16-bit samples.
int32_t FormatOfColorType(int colorType) {
    switch (colorType) {
        case 0: return kQZFormatGray;
        case 2: return kQZFormatRGB;
        case 3: return kQZFormatPalette;
        case 4: return kQZFormatGrayAlpha;
        default: return kQZFormatRGBA;
    }
}

class PngDecoderTest : public ::testing::Test {
protected:
    // The script runs once for the whole suite. s_made records whether it succeeded, so each test
    // fails in SetUp instead of reading files that were never written.
    static void SetUpTestSuite() {
        s_dir = new KelvoTempDir();
        s_made = RunReferenceScript(*s_dir, kPngScript);
    }
    // s_dir is allocated in SetUpTestSuite and owned by the suite, so it is deleted here after the
    // last test.
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_made) << "the reference script failed"; }

    static std::string File(const std::string& name) { return ReadWholeFile(s_dir->Join(name)); }
    static std::vector<PngFixture> Fixtures() {
        std::vector<PngFixture> fixtures;
        // Each line was written with "%s %d %d %d %d" and is read back in the same field order.
        for (const std::string& line : ReadLines(s_dir->Join("manifest.txt"))) {
            std::istringstream in(line);
            PngFixture f;
            in >> f.name >> f.colorType >> f.width >> f.height >> f.entries;
            fixtures.push_back(f);
        }
        return fixtures;
    }
    static QZRefPtr<QZPicture> Decode(const std::string& bytes, QZProgressCallback progress = nullptr,
                                      void* argument = nullptr) {
        return QZDecodePngFromMemory(reinterpret_cast<const uint8_t*>(bytes.data()),
                                     int32_t(bytes.size()), progress, argument);
    }

    // Shared by every test through File and Fixtures, and null outside the suite.
    static KelvoTempDir* s_dir;
    static bool s_made;
};

KelvoTempDir* PngDecoderTest::s_dir = nullptr;
bool PngDecoderTest::s_made = false;

// Every pixel row (and every palette entry) equals what PIL decodes from the same file.
TEST_F(PngDecoderTest, PixelsMatchTheReferenceDecoder) {
    std::vector<PngFixture> fixtures = Fixtures();
    // A floor on the count, so a manifest cut short cannot pass with few checks. The script lists
    // 51 images; the header-only and JPEG files are not among them.
    ASSERT_GE(fixtures.size(), 40u);
    for (const PngFixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        QZRefPtr<QZPicture> picture = Decode(File(f.name + ".png"));
        ASSERT_TRUE(picture);
        ASSERT_TRUE(picture->IsValid());
        EXPECT_EQ(picture->Format(), FormatOfColorType(f.colorType));
        EXPECT_EQ(picture->SourceKind(), kQZSourcePng);
        ASSERT_EQ(picture->Width(), f.width);
        ASSERT_EQ(picture->Height(), f.height);
        const std::string expect = File(f.name + ".expect");
        // The reference rows are tight, so rows are compared over Width * BytesPerPixel bytes. The
        // total-size check proves no row is missing.
        const size_t rowBytes = size_t(f.width) * picture->BytesPerPixel();
        ASSERT_EQ(expect.size(), rowBytes * f.height);
        for (int y = 0; y < f.height; ++y)
            ASSERT_EQ(0, std::memcmp(picture->GetRow(y), expect.data() + y * rowBytes, rowBytes))
                << "row " << y;
        // .pal holds four bytes per entry: RGB from PLTE, then alpha from tRNS or 255. That
        // matches the four bytes Entry returns.
        if (f.colorType == 3) {
            const QZPicturePalette* palette = picture->AsPalette();
            ASSERT_EQ(palette->EntryCount(), f.entries);
            const std::string entries = File(f.name + ".pal");
            for (int i = 0; i < f.entries; ++i)
                EXPECT_EQ(0, std::memcmp(palette->Entry(i), entries.data() + i * 4, 4)) << i;
        }
    }
}

TEST_F(PngDecoderTest, PaletteEntryFormatFollowsTheEntries) {
    struct Case {
        const char* name;
        int32_t entryFormat;
    } cases[] = {
        {"bw.png", kQZFormatGray},
        {"palette_clear0.png", kQZFormatRGBA},
        {"palette_grey_clear0.png", kQZFormatGrayAlpha},
    };
    // bw has two opaque grey entries, giving Gray. palette_clear0 has coloured entries with entry
    // 0 transparent, giving RGBA. palette_grey_clear0 is grey with entry 0 transparent, giving
    // GrayAlpha. These are the same choices ReduceEntryFormat makes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QZRefPtr<QZPicture> picture = Decode(File(c.name));
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->AsPalette()->EntryFormat(), c.entryFormat);
    }
}

TEST_F(PngDecoderTest, InterlacedAndPlainGiveTheSamePixels) {
    // The script seeds its generator without the interlace flag, so each i0 and i1 pair holds
    // identical pixels. Any row difference must then come from de-interlacing.
    for (const char* stem : {"ct2_d8", "ct0_d1", "ct4_d16", "ct3_d4", "ct6_d16"}) {
        SCOPED_TRACE(stem);
        QZRefPtr<QZPicture> plain = Decode(File(std::string(stem) + "_i0_13x11.png"));
        QZRefPtr<QZPicture> interlaced = Decode(File(std::string(stem) + "_i1_13x11.png"));
        ASSERT_TRUE(plain && interlaced);
        const size_t rowBytes = size_t(13) * plain->BytesPerPixel();
        for (int y = 0; y < 11; ++y)
            EXPECT_EQ(0, std::memcmp(plain->GetRow(y), interlaced->GetRow(y), rowBytes)) << y;
    }
}

TEST_F(PngDecoderTest, FileSourceGivesTheSamePicture) {
    const std::string name = "ct6_d16_i1_13x11";
    FILE* file = std::fopen(s_dir->Join(name + ".png").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    QZRefPtr<QZPicture> fromFile = QZDecodePng(file, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    QZRefPtr<QZPicture> fromMemory = Decode(File(name + ".png"));
    ASSERT_TRUE(fromFile && fromMemory);
    ASSERT_EQ(fromFile->ByteSize(), fromMemory->ByteSize());
    for (int y = 0; y < fromFile->Height(); ++y)
        EXPECT_EQ(0, std::memcmp(fromFile->GetRow(y), fromMemory->GetRow(y), 13 * 4));
}

TEST_F(PngDecoderTest, ReadsTheSizeFromTheHeader) {
    const std::string png = File("ct2_d8_i0_13x11.png");
    int32_t w = -1, h = -1;
    QZMemoryStream stream(png.data(), int32_t(png.size()));
    EXPECT_TRUE(QZReadPngSize(&stream, &w, &h));
    EXPECT_EQ(w, 13);
    EXPECT_EQ(h, 11);
    // QZReadPngHeader takes a buffer instead of a stream. 41 bytes is the 8-byte signature, plus
    // the 25-byte IHDR chunk (length, type, 13 data bytes, CRC), plus the next chunk's 4-byte
    // length and 4-byte type.
    EXPECT_TRUE(QZReadPngHeader(nullptr, reinterpret_cast<const uint8_t*>(png.data()),
                                int32_t(png.size()), &w, &h));
    EXPECT_EQ(w, 13);
    // Nothing past the first image chunk's length and type is needed.
    EXPECT_TRUE(QZReadPngHeader(nullptr, reinterpret_cast<const uint8_t*>(png.data()), 41, &w, &h));

    const std::string jpeg = File("not_png.jpg");
    QZMemoryStream jpegStream(jpeg.data(), int32_t(jpeg.size()));
    // A JPEG fails the signature check, and the size outputs are reset to 0 rather than left at 13
    // and 11.
    EXPECT_FALSE(QZReadPngSize(&jpegStream, &w, &h));
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_FALSE(QZReadPngSize(nullptr, &w, &h));
}

// Returning false lets decoding continue. CancelAtOnce returns true, which stops it.
bool CountCalls(void* argument) {
    ++*static_cast<int*>(argument);
    return false;
}
bool CancelAtOnce(void*) { return true; }

TEST_F(PngDecoderTest, ProgressIsReportedAndCancelFails) {
    const std::string png = File("ct6_d8_i0_300x300.png");
    int calls = 0;
    // 300 rows in groups of 54 make five full groups and one of 30, so six calls.
    QZRefPtr<QZPicture> picture = Decode(png, CountCalls, &calls);
    ASSERT_TRUE(picture);
    // 300 rows of 1200 bytes in groups of 54 rows.
    EXPECT_EQ(calls, 6);
    const std::string expect = File("ct6_d8_i0_300x300.expect");
    // Row 299 is the last row, which shows the callbacks did not cut decoding short.
    EXPECT_EQ(0, std::memcmp(picture->GetRow(299), expect.data() + 299 * 1200, 1200));
    // Cancelling makes the whole decode fail instead of returning a partial picture.
    EXPECT_FALSE(Decode(png, CancelAtOnce, nullptr));
}

TEST_F(PngDecoderTest, RejectsDamagedAndOversizedFiles) {
    EXPECT_FALSE(QZDecodePngFromMemory(nullptr, 10));
    const std::string png = File("ct2_d16_i1_13x11.png");
    // A zero length fails even though the data is valid. The cut loop stops 12 bytes from the end,
    // the size of the empty IEND chunk, so every cut removes part of an earlier chunk.
    EXPECT_FALSE(QZDecodePngFromMemory(reinterpret_cast<const uint8_t*>(png.data()), 0));
    // Every cut of the file fails without reading past the data.
    for (size_t n = 1; n < png.size() - 12; ++n)
        ASSERT_FALSE(Decode(png.substr(0, n))) << "cut at " << n;
    // Byte 29 follows the 8-byte signature, IHDR's 4-byte length and 4-byte type, and its 13 data
    // bytes. It is therefore the first byte of IHDR's CRC, and flipping it must fail the CRC
    // check.
    std::string badCrc = png;
    badCrc[29] ^= 1;  // inside IHDR
    EXPECT_FALSE(Decode(badCrc));
    // over_cap claims 20000 x 20000 pixels, beyond the picture cap. too_wide has a width of 1 <<
    // 21, past libpng's limit. not_png.jpg is a JPEG.
    EXPECT_FALSE(Decode(File("over_cap.png")));
    EXPECT_FALSE(Decode(File("too_wide.png")));
    EXPECT_FALSE(Decode(File("not_png.jpg")));
}

TEST_F(PngDecoderTest, DataTooShortForTheClaimedSizeIsRefusedBeforeThePicture) {
    // 16000 x 16000 RGB claimed by 64 bytes of deflate data, from memory and from a file.
    const std::string huge = File("claims_huge.png");
    {
        // 16000 x 16000 RGB would need 768,000,000 bytes. Keeping the largest allocation under 1
        // MiB means the decoder must refuse the short data before it allocates the picture.
        CountingAllocator counting;
        EXPECT_FALSE(Decode(huge));
        EXPECT_LT(counting.Largest(), size_t(1) << 20);
    }
    FILE* file = std::fopen(s_dir->Join("claims_huge.png").c_str(), "rb");
    ASSERT_TRUE(file);
    {
        CountingAllocator counting;
        // Reading from a FILE must reach the same refusal before allocating.
        EXPECT_FALSE(QZDecodePng(file, nullptr, 0, nullptr, nullptr));
        EXPECT_LT(counting.Largest(), size_t(1) << 20);
    }
    std::fclose(file);

    // The best deflate can do is still within the bound.
    QZRefPtr<QZPicture> flat = Decode(File("flat.png"));
    // flat.png is 3000 rows, each a filter byte and 4000 zero grey bytes, deflated at level 9. The
    // size check must still accept the densest compression real data can reach.
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->Width(), 4000);
    EXPECT_EQ(flat->Height(), 3000);
    // The last pixel is read to show that every row was decoded.
    EXPECT_EQ(flat->GetRow(2999)[3999], 0);
}

}  // namespace
