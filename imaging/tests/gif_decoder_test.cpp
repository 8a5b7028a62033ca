/*
 * Tests the GIF decoder against PIL's decoding of files made by an embedded Python script. The
 * script writes each file, records PIL's indices and palette plus a manifest line, and runs once
 * per suite into a temporary directory. Each test looks up its fixture in the manifest, decodes
 * the .gif from memory or from a stream, and compares the result or checks a rule. The checked
 * rules cover interlacing, transparency, out-of-table indices, lenient signatures, damaged or
 * oversized data, frame lists, the first image's size, progress and cancelling.
 */
#include "imaging/gif_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "foundation/streams.h"
#include "foundation/testing/counting_allocator.h"
#include "imaging/testing/reference_tools.h"

namespace {

// Writes GIF files with a small LZW encoder of its own (so that it can make what common encoders
// avoid: deferred clears, indices past the colour table, cut data), plus files made by PIL and
// re-interlaced by gifsicle, then decodes each with PIL into NAME.idx (indices, rows from the
// top) and NAME.pal (the first entries' RGB). manifest.txt lists "name width height entries
// pil-ok". For files it wrote itself the script also checks PIL against the indices it encoded.
constexpr const char* kGifScript = R"PY(
import os, random, struct, subprocess, sys
from PIL import Image

out = sys.argv[1]
rng = random.Random(105)

def lzw(indices, minimum, deferred=False, clear_after_full=None):
    clear, end = 1 << minimum, (1 << minimum) + 1
    codes = []
    def reset():
        return {bytes([i]): i for i in range(clear)}, clear + 2, minimum + 1
    table, nxt, size = reset()
    codes.append((clear, size))
    w = b''
    since_full = 0
    for idx in indices:
        wc = w + bytes([idx])
        if wc in table:
            w = wc
            continue
        codes.append((table[w], size))
        w = bytes([idx])
        if nxt < 4096:
            table[wc] = nxt
            nxt += 1
            if nxt - 1 == (1 << size) and size < 12:
                size += 1
        if nxt == 4096:
            since_full += 1
            if not deferred or (clear_after_full is not None and since_full > clear_after_full):
                codes.append((clear, size))
                table, nxt, size = reset()
                since_full = 0
    codes.append((table[w], size))
    if nxt < 4096:
        nxt += 1
        if nxt - 1 == (1 << size) and size < 12:
            size += 1
    codes.append((end, size))
    acc = nbits = 0
    data = bytearray()
    for code, width in codes:
        acc |= code << nbits
        nbits += width
        while nbits >= 8:
            data.append(acc & 255)
            acc >>= 8
            nbits -= 8
    if nbits:
        data.append(acc & 255)
    return bytes(data)

def sub_blocks(data):
    return b''.join(bytes([len(data[i:i + 255])]) + data[i:i + 255] for i in range(0, len(data), 255)) + b'\x00'

def table_bits(n):
    k = 0
    while (2 << k) < n:
        k += 1
    return k

def interlace_order(h):
    return [y for start, step in ((0, 8), (4, 8), (2, 4), (1, 2)) for y in range(start, h, step)]

def image_block(w, h, indices, minimum, table=None, interlace=False, left=0, top=0, **kw):
    rows = [indices[y * w:(y + 1) * w] for y in range(h)]
    stored = [v for y in (interlace_order(h) if interlace else range(h)) for v in rows[y]]
    packed = (0x40 if interlace else 0)
    local = b''
    if table:
        k = table_bits(len(table))
        packed |= 0x80 | k
        local = bytes(v for e in table for v in e) + b'\x00' * (3 * ((2 << k) - len(table)))
    return b',' + struct.pack('<HHHHB', left, top, w, h, packed) + local + bytes([minimum]) + sub_blocks(lzw(stored, minimum, **kw))

def gce(delay=0, transparent=None):
    return b'!\xf9\x04' + bytes([1 if transparent is not None else 0]) + struct.pack('<H', delay) + bytes([transparent or 0]) + b'\x00'

def header(w, h, table=None, signature=b'GIF89a'):
    if not table:
        return signature + struct.pack('<HHBBB', w, h, 0, 0, 0)
    k = table_bits(len(table))
    return signature + struct.pack('<HHBBB', w, h, 0x80 | k, 0, 0) + bytes(v for e in table for v in e) + b'\x00' * (3 * ((2 << k) - len(table)))

def colors(n):
    return [tuple(rng.randint(0, 255) for _ in range(3)) for _ in range(n)]

manifest = []

def reference(name, entries, source=None):
    path = os.path.join(out, name + '.gif')
    try:
        im = Image.open(path)
        im.load()
        assert im.mode == 'P', im.mode
        idx = im.tobytes()
        if source is not None:
            assert list(idx) == source, name + ': PIL disagrees with the encoded indices'
        with open(os.path.join(out, name + '.idx'), 'wb') as f:
            f.write(idx)
        pal = im.getpalette()
        with open(os.path.join(out, name + '.pal'), 'wb') as f:
            f.write(bytes(pal[:3 * entries]))
        manifest.append('%s %d %d %d 1' % (name, im.size[0], im.size[1], entries))
    except (OSError, SyntaxError) as e:
        manifest.append('%s 0 0 %d 0' % (name, entries))

def own(name, w, h, entries, indices, minimum, pre=b'', cut=None, signature=b'GIF89a', expect_source=True, **kw):
    table = colors(entries)
    data = header(w, h, table, signature) + pre + image_block(w, h, indices, minimum, **kw) + b';'
    if cut:
        data = data[:cut(data)]
    with open(os.path.join(out, name + '.gif'), 'wb') as f:
        f.write(data)
    reference(name, entries, indices if expect_source else None)

def randoms(n, top):
    return [rng.randint(0, top) for _ in range(n)]

own('plain', 37, 23, 256, randoms(37 * 23, 255), 8)
own('small_table', 19, 7, 4, randoms(19 * 7, 3), 2)
own('interlaced', 11, 21, 16, randoms(11 * 21, 15), 4, interlace=True)
own('interlaced_1x10', 1, 10, 16, list(range(10)), 4, interlace=True)
own('runs', 64, 64, 4, [(x // 9 + y // 5) % 4 for y in range(64) for x in range(64)], 2)
no3 = [v if v != 3 else 2 for v in randoms(20 * 10, 7)]
own('transparent_used', 20, 10, 8, randoms(20 * 10, 7)[:199] + [3], 3, pre=gce(transparent=3))
own('transparent_unused', 20, 10, 8, no3, 3, pre=gce(transparent=3))
own('past_table', 16, 16, 16, randoms(255, 15) + [200], 8, expect_source=True)
own('deferred_clear', 200, 120, 256, randoms(200 * 120, 255), 8, deferred=True)
own('deferred_then_clear', 200, 120, 256, randoms(200 * 120, 255), 8, deferred=True, clear_after_full=500)
own('truncated', 37, 23, 256, randoms(37 * 23, 255), 8, cut=lambda d: len(d) // 2)
own('big', 400, 330, 4, randoms(400 * 330, 3), 2)
own('flat', 1000, 600, 2, [0] * (1000 * 600), 2)
own('lower_case', 5, 3, 4, randoms(15, 3), 2, signature=b'gif89a', expect_source=False)
own('odd_version', 5, 3, 4, randoms(15, 3), 2, signature=b'GIF89b', expect_source=False)

# A photo-like image quantised and written by PIL, and gifsicle's interlaced copy of it.
grad = Image.new('RGB', (97, 61))
grad.putdata([(x * 2, y * 4, (x * y) % 256) for y in range(61) for x in range(97)])
grad.quantize(colors=200).save(os.path.join(out, 'pil.gif'))
reference('pil', 256)
subprocess.run(['gifsicle', '--interlace', os.path.join(out, 'pil.gif'), '-o', os.path.join(out, 'gifsicle_interlaced.gif')], check=True)
reference('gifsicle_interlaced', 256)

# The screen is 100 x 100, the first image 40 x 30; a comment block comes before it.
comment = b'!\xfe' + sub_blocks(b'made for a test')
with open(os.path.join(out, 'size.gif'), 'wb') as f:
    f.write(header(100, 100, colors(2)) + comment + image_block(40, 30, [0] * 1200, 2) + b';')

# Two frames with delays 5 and 0 at offsets (0, 0) and (3, 4).
with open(os.path.join(out, 'animation.gif'), 'wb') as f:
    f.write(header(10, 10, colors(4)) + gce(delay=5) + image_block(10, 10, [1] * 100, 2) +
            gce(delay=0) + image_block(4, 3, [2] * 12, 2, left=3, top=4) + b';')

with open(os.path.join(out, 'manifest.txt'), 'w') as f:
    f.write('\n'.join(manifest) + '\n')
)PY";

// One manifest line: width, height and entries are 0 when PIL could not open the file, and
// referenceOk is 1 only when PIL decoded it.
struct GifFixture {
    std::string name;
    int width, height, entries, referenceOk;
};

class GifDecoderTest : public ::testing::Test {
protected:
    // The script runs once for the whole suite. Its success is kept in s_made, so each test's
    // SetUp can fail at once if the reference files were never made.
    static void SetUpTestSuite() {
        s_dir = new KelvoTempDir();
        s_made = RunReferenceScript(*s_dir, kGifScript);
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_made) << "the reference script failed"; }

    static std::string File(const std::string& name) { return ReadWholeFile(s_dir->Join(name)); }
    // Reads the manifest afresh on each call and returns the first line whose name matches. An
    // absent name records a failure and returns a zeroed fixture.
    static GifFixture Fixture(const std::string& name) {
        for (const std::string& line : ReadLines(s_dir->Join("manifest.txt"))) {
            std::istringstream in(line);
            GifFixture f;
            in >> f.name >> f.width >> f.height >> f.entries >> f.referenceOk;
            if (f.name == name) return f;
        }
        ADD_FAILURE() << "no fixture " << name;
        return {};
    }
    // Decodes from memory, passing the optional progress callback and its argument through
    // unchanged.
    static QZRefPtr<QZPicture> Decode(const std::string& bytes, QZProgressCallback progress = nullptr,
                                      void* argument = nullptr) {
        return QZDecodeGifFromMemory(reinterpret_cast<const uint8_t*>(bytes.data()),
                                     int32_t(bytes.size()), progress, argument);
    }

    // The picture's indices equal PIL's, an index past the table reading as the last entry, and
    // the table's colours equal PIL's palette.
    static void ExpectMatchesReference(const std::string& name) {
        SCOPED_TRACE(name);
        GifFixture f = Fixture(name);
        ASSERT_EQ(f.referenceOk, 1);
        QZRefPtr<QZPicture> picture = Decode(File(name + ".gif"));
        ASSERT_TRUE(picture);
        ASSERT_EQ(picture->Format(), kQZFormatPalette);
        EXPECT_EQ(picture->SourceKind(), kQZSourceGif);
        ASSERT_EQ(picture->Width(), f.width);
        ASSERT_EQ(picture->Height(), f.height);
        const std::string indices = File(name + ".idx");
        ASSERT_EQ(indices.size(), size_t(f.width) * f.height);
        for (int y = 0; y < f.height; ++y) {
            for (int x = 0; x < f.width; ++x) {
                // PIL keeps an index past the table as it is, while the decoder clamps it to the
                // last entry. For example, 200 with 16 entries reads as 15.
                const int expect = std::min<int>(uint8_t(indices[y * f.width + x]), f.entries - 1);
                ASSERT_EQ(picture->GetRow(y)[x], expect) << "at " << x << "," << y;
            }
        }
        const QZPicturePalette* palette = picture->AsPalette();
        ASSERT_EQ(palette->EntryCount(), f.entries);
        const std::string rgb = File(name + ".pal");
        for (int i = 0; i < f.entries; ++i)
            ASSERT_EQ(0, std::memcmp(palette->Entry(i), rgb.data() + i * 3, 3)) << "entry " << i;
    }

    static KelvoTempDir* s_dir;
    static bool s_made;
};

// Static storage for the suite's directory and the script's result, set in SetUpTestSuite and
// cleared in TearDownTestSuite.
KelvoTempDir* GifDecoderTest::s_dir = nullptr;
bool GifDecoderTest::s_made = false;

// Covers plain, small-table and interlaced files, runs and transparency. It also covers an index
// past the table, a table left full without a clear, one cleared later, and files written by PIL
// and gifsicle.
TEST_F(GifDecoderTest, PixelsMatchTheReferenceDecoder) {
    for (const char* name : {"plain", "small_table", "interlaced", "interlaced_1x10", "runs",
                             "transparent_used", "transparent_unused", "past_table",
                             "deferred_clear", "deferred_then_clear", "pil", "gifsicle_interlaced"})
        ExpectMatchesReference(name);
}

TEST_F(GifDecoderTest, InterlacedRowsGoToTheirPasses) {
    // Decoded rows 0, 1, 2 of a 1 x 10 image land on rows 0, 8, 4; the file stores value v in
    // the v-th stored row.
    QZRefPtr<QZPicture> picture = Decode(File("interlaced_1x10.gif"));
    ASSERT_TRUE(picture);
    // A 10-row interlaced image stores rows in the pass order 0, 8 (step 8), 4 (from 4, step 8),
    // 2, 6 (from 2, step 4), 1, 3, 5, 7, 9 (from 1, step 2). Each of these rows must match PIL's
    // value for the same row.
    const int rowOfStored[] = {0, 8, 4, 2, 6, 1, 3, 5, 7, 9};
    std::string indices = File("interlaced_1x10.idx");
    for (int stored = 0; stored < 10; ++stored)
        EXPECT_EQ(picture->GetRow(rowOfStored[stored])[0], uint8_t(indices[rowOfStored[stored]]));
}

TEST_F(GifDecoderTest, TransparentIndexCountsOnlyWhenItOccurs) {
    // Index 3 is transparent and occurs in the image, so the palette switches to RGBA with entry
    // 3's alpha at 0.
    QZRefPtr<QZPicture> used = Decode(File("transparent_used.gif"));
    ASSERT_TRUE(used);
    EXPECT_EQ(used->AsPalette()->EntryFormat(), kQZFormatRGBA);
    EXPECT_EQ(used->AsPalette()->Entry(3)[3], 0);
    EXPECT_EQ(used->AsPalette()->Entry(2)[3], 255);

    // Same transparent index, but index 3 never occurs, so the palette stays RGB. Each entry's
    // fourth byte is still expected to read 255.
    QZRefPtr<QZPicture> unused = Decode(File("transparent_unused.gif"));
    ASSERT_TRUE(unused);
    EXPECT_EQ(unused->AsPalette()->EntryFormat(), kQZFormatRGB);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(unused->AsPalette()->Entry(i)[3], 255);
}

TEST_F(GifDecoderTest, IndexPastTheTableReadsAsTheLastEntry) {
    QZRefPtr<QZPicture> picture = Decode(File("past_table.gif"));
    ASSERT_TRUE(picture);
    // The 256th index, at row 15 column 15 of the 16 x 16 image, is 200 in the file. With 16
    // entries it reads as 15, while PIL's record keeps 200.
    EXPECT_EQ(picture->GetRow(15)[15], 15);
    EXPECT_EQ(uint8_t(File("past_table.idx")[255]), 200);
}

TEST_F(GifDecoderTest, SignatureLettersAndVersionAreLenient) {
    // PIL refuses both files; the decoder takes them like their standard twins.
    for (const char* name : {"lower_case", "odd_version"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Fixture(name).referenceOk, 0);
        QZRefPtr<QZPicture> picture = Decode(File(std::string(name) + ".gif"));
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->Width(), 5);
        EXPECT_EQ(picture->Height(), 3);
    }
}

TEST_F(GifDecoderTest, CutAndDamagedDataFail) {
    // PIL refuses the cut file too.
    EXPECT_EQ(Fixture("truncated").referenceOk, 0);
    // The file cut to half its length must fail, matching PIL's refusal.
    EXPECT_FALSE(Decode(File("truncated.gif")));
    const std::string plain = File("plain.gif");
    // Every prefix that loses at least three trailing bytes must fail, as must a null pointer or a
    // zero length.
    for (size_t n = 1; n < plain.size() - 2; ++n) ASSERT_FALSE(Decode(plain.substr(0, n))) << n;
    EXPECT_FALSE(QZDecodeGifFromMemory(nullptr, 10, nullptr, nullptr));
    EXPECT_FALSE(QZDecodeGifFromMemory(reinterpret_cast<const uint8_t*>(plain.data()), 0, nullptr,
                                       nullptr));

    // 13-byte header: signature, a 1 x 1 screen, no global table and two zero bytes. Each case
    // appends one image block and the trailer.
    const std::string head = "GIF89a\x01\x00\x01\x00\x00\x00\x00";
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        // 65535 x 65535 is beyond the picture cap: refused before any allocation.
        {"over the cap", head + std::string(",\0\0\0\0\xff\xff\xff\xff\0\x02\x02\x4c\x01\0;", 17)},
        {"empty image", head + std::string(",\0\0\0\0\0\0\x05\0\0\x02\x02\x4c\x01\0;", 17)},
        {"code size past 8", head + std::string(",\0\0\0\0\x01\0\x01\0\0\x0c\x02\x00\x00\0;", 17)},
        // Code 7 names no entry yet (next free is 6).
        {"undefined code", head + std::string(",\0\0\0\0\x02\0\x01\0\0\x02\x01\x07\0;", 16)},
        {"end before pixels", head + std::string(",\0\0\0\0\x02\0\x01\0\0\x02\x01\x05\0;", 16)},
    };
    // Cases must fail: a size over the picture cap, a zero-sized image, a code size above 8, a
    // code beyond the next free table slot, and an end code before any pixel.
    for (const Case& c : cases) EXPECT_FALSE(Decode(c.bytes)) << c.what;
}

TEST_F(GifDecoderTest, DataTooShortForTheClaimedSizeIsRefusedBeforeTheIndices) {
    // 16000 x 16000 claimed by one byte of LZW data, from memory and from a stream.
    const std::string huge = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13) +
                             std::string(",\0\0\0\0\x80\x3e\x80\x3e\0\x02\x01\x4c\0;", 16);
    {
        CountingAllocator counting;
        EXPECT_FALSE(Decode(huge));
        EXPECT_LT(counting.Largest(), size_t(1) << 20);
    }
    {
        // Same check through the stream entry point, with no frame list and an output pointer.
        QZMemoryStream stream(huge.data(), int32_t(huge.size()));
        QZRefPtr<QZPicture> picture;
        CountingAllocator counting;
        EXPECT_FALSE(QZDecodeGif(&stream, nullptr, &picture, nullptr, nullptr));
        EXPECT_LT(counting.Largest(), size_t(1) << 20);
    }
    // A picture of one colour compresses about as well as LZW can, and still decodes.
    QZRefPtr<QZPicture> runs = Decode(File("flat.gif"));
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->Width(), 1000);
}

TEST_F(GifDecoderTest, NoImageIsSuccessWithoutAPicture) {
    const std::string onlyTrailer = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
    QZMemoryStream stream(onlyTrailer.data(), int32_t(onlyTrailer.size()));
    QZRefPtr<QZPicture> picture;
    // From a stream, a file with no image is a success that leaves the picture null. The memory
    // form returns null for the same bytes, so it cannot tell this apart from failure.
    EXPECT_TRUE(QZDecodeGif(&stream, nullptr, &picture, nullptr, nullptr));
    EXPECT_FALSE(picture);
    EXPECT_FALSE(Decode(onlyTrailer));
}

TEST_F(GifDecoderTest, ReadsTheFirstImageSize) {
    const std::string gif = File("size.gif");
    QZMemoryStream stream(gif.data(), int32_t(gif.size()));
    int32_t w = -1, h = -1;
    // The size reported is that of the first image, 40 x 30, and not the 100 x 100 screen. The
    // comment extension before it is skipped.
    EXPECT_TRUE(QZReadGifSize(&stream, &w, &h));
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 30);

    const std::string onlyTrailer = std::string("GIF87a\x64\x00\x64\x00\x00\x00\x00;", 14);
    QZMemoryStream empty(onlyTrailer.data(), int32_t(onlyTrailer.size()));
    // A file with only the trailer succeeds and reports 0 x 0.
    EXPECT_TRUE(QZReadGifSize(&empty, &w, &h));
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);

    QZMemoryStream notGif("\x89PNG\r\n\x1a\n", 8);
    // Non-GIF bytes and a null stream both fail.
    EXPECT_FALSE(QZReadGifSize(&notGif, &w, &h));
    EXPECT_FALSE(QZReadGifSize(nullptr, &w, &h));
}

TEST_F(GifDecoderTest, FrameListCollectsEveryImage) {
    const std::string gif = File("animation.gif");
    QZMemoryStream stream(gif.data(), int32_t(gif.size()));
    QZRefPtr<QZGifFrameList> frames(new QZGifFrameList());
    // When given a frame list, the decoder fills it with every image and their delays and offsets,
    // with no single output picture.
    ASSERT_TRUE(QZDecodeGif(&stream, frames, nullptr, nullptr, nullptr));
    ASSERT_EQ(frames->GetCount(), 2);
    EXPECT_EQ(frames->GetFrame(0).delay, 5);
    // A delay of 0 is stored as 1, so the total is 5 + 1 = 6.
    EXPECT_EQ(frames->GetFrame(1).delay, 1);  // 0 counts as 1
    EXPECT_EQ(frames->GetTotalDelay(), 6);
    EXPECT_EQ(frames->GetFrame(1).left, 3);
    EXPECT_EQ(frames->GetFrame(1).top, 4);
    EXPECT_EQ(frames->GetFrame(1).picture->Width(), 4);
    // Frame 1 is 4 x 3 at offset (3, 4), filled with index 2, so row 2 column 3 is its last pixel.
    EXPECT_EQ(frames->GetFrame(1).picture->GetRow(2)[3], 2);

    // Growing past the first capacity keeps every frame.
    QZRefPtr<QZPicture> one = QZCreatePicture(kQZFormatPalette, 1, 1);
    // Twenty more frames bring the count to 22. The shared picture's count of 21 is one local
    // reference plus one for each added frame, so the list holds a reference per frame.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(frames->AddFrame(one, 2, 0, 0));
    EXPECT_EQ(frames->GetCount(), 22);
    EXPECT_EQ(one->RefCount(), 21);
    // A null picture is refused.
    EXPECT_FALSE(frames->AddFrame(nullptr, 1, 0, 0));
}

// Progress callback that counts calls in the int it is given and returns false, which lets
// decoding continue.
bool CountCalls(void* argument) {
    ++*static_cast<int*>(argument);
    return false;
}
// Returning true cancels decoding, which makes it fail.
bool CancelAtOnce(void*) { return true; }

TEST_F(GifDecoderTest, ProgressEvery65536IndicesAndCancel) {
    int calls = 0;
    // 200 x 120 = 24000 indices stays under 65536, so no call is made.
    EXPECT_TRUE(Decode(File("deferred_clear.gif"), CountCalls, &calls));  // 24000 indices
    EXPECT_EQ(calls, 0);
    const std::string big = File("big.gif");  // 400 x 330: 132000 indices
    ASSERT_TRUE(Decode(big, CountCalls, &calls));
    // 132000 indices pass 65536 and 131072, so two calls are made.
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(Decode(big, CancelAtOnce, nullptr));
}

}  // namespace
