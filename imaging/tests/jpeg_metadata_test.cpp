/*
 * Tests the JPEG metadata reader, the whole-JPEG check and the segment stripper on files built
 * from segments placed around one small encoded image. Each test builds a file with Jpeg(...),
 * runs it through Read or Strip, and compares the outputs with values fixed in the test. Read
 * fills the own-segment map with a one-byte block for each wanted key before the call, so
 * BlockText can tell a key the reader never wrote ("<untouched>") from one it filled. Image()
 * encodes that image once, and every test shares it.
 */
#include "imaging/jpeg_metadata.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/value_codec.h"
#include "imaging/limits.h"
#include "foundation/testing/counting_allocator.h"
#include "imaging/testing/jpeg_file_builder.h"

namespace {

using namespace jpegtest;

// The function-local static encodes the 40x24 image on the first call only, so every test uses the
// same bytes and the same dimensions checked in ReadsEverySection.
const std::string& Image() {
    static const std::string image = EncodedImage(40, 24);
    return image;
}

// The encoder's own APP0 JFIF segment: marker, length 16, payload.
constexpr int32_t kEncoderJfifBytes = 18;

// Holds every output a request can fill; ok keeps the reader's return value, and the other fields
// are only meaningful when the test checks them.
struct Result {
    bool ok = false;
    QZJpegInfo info;
    QZRefPtr<QZExifTree> tree;
    QZByteBuffer thumbnail;
    QZArray<QZStringA> xmp;
    QZOwnSegmentMap own;
};

// Reads everything; the own-segment map starts with the given keys, each holding a marker
// block of one byte so that untouched values can be told apart.
void Read(const std::string& file, Result* r, const std::vector<uint16_t>& wanted = {}) {
    // Only the keys in wanted go into the map, which lets tests check that segment numbers nobody
    // asked for (9 in OwnSegmentChunks) never appear in it.
    for (uint16_t key : wanted) r->own.Set(key, QZRefPtr<QZBlock>(QZBlock::Create(1)));
    // The request points at every field of r, so the reader may fill any of them.
    QZRefPtr<QZJpegMetadataRequest> request(
        new QZJpegMetadataRequest(&r->info, &r->tree, &r->thumbnail, &r->xmp, &r->own));
    // The string's size is narrowed to int32_t, so test files must stay below that range.
    QZRefPtr<QZMemoryStream> stream(new QZMemoryStream(file.data(), int32_t(file.size())));
    r->ok = QZReadJpegMetadata(request.Get(), stream.Get());
}

// Gives one of three outcomes: "<missing>" when the key is absent or holds null, "<untouched>" for
// a one-byte block whose byte is zero, else the block's bytes as text. A real one-byte payload of
// zero would also read as untouched.
std::string BlockText(const QZOwnSegmentMap& map, uint16_t key) {
    QZRefPtr<QZBlock> block;
    if (!map.Lookup(key, block) || !block) return "<missing>";
    if (block->Size() == 1 && block->Data()[0] == 0) return "<untouched>";
    return std::string(reinterpret_cast<const char*>(block->Data()), size_t(block->Size()));
}

// Copies by length rather than up to a NUL, so pieces holding a zero byte compare in full.
std::string Str(const QZStringA& s) { return std::string(s.GetText(), size_t(s.GetLength())); }

// With keys null the stripper gets no map and removes no own segments. With keys set, even to an
// empty vector, it gets a map holding each key with a null value, which is what the "an empty set"
// case relies on.
std::string Strip(const std::string& file, bool exif, const std::vector<uint16_t>* keys, bool* ok) {
    QZOwnSegmentMap map;
    if (keys) {
        for (uint16_t key : *keys) map.Set(key, nullptr);
    }
    QZValueWriter out;
    *ok = QZStripJpegSegments(reinterpret_cast<const uint8_t*>(file.data()), int32_t(file.size()), exif,
                              keys ? &map : nullptr, &out);
    return std::string(reinterpret_cast<const char*>(out.GetData()), size_t(out.GetSize()));
}

TEST(JpegMetadataTest, ReadsEverySection) {
    TiffBuilder tiff(true);
    tiff.Short(kIfd0, kQZExifTagOrientation, 8).Ascii(kIfd0, kQZExifTagModel, "Snap").Thumbnail("THUMB");
    const std::string xmpPacket = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    const std::string com = Segment(0xFE, "a comment");
    const std::string app2 = Segment(0xE2, std::string(300, 'p'));
    const std::string exif = ExifSegment(tiff.Build());
    const std::string xmp = XmpSegment("http://ns.adobe.com/xap/1.0/", xmpPacket);
    const std::string own = OwnSegment(5, "phone data", 4);
    // A fill byte before the comment's marker.
    std::string file = Jpeg({exif, xmp, own, std::string(1, char(0xFF)) + com, app2}, Image());

    Result r;
    // Only segment number 5 is wanted, matching the one own segment in the file.
    Read(file, &r, {5});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.info.width, 40);
    EXPECT_EQ(r.info.height, 24);
    // The values below come from the encoder's own JFIF header; the colour image has three
    // components, so the flag is 0.
    EXPECT_EQ(r.info.notThreeComponents, 0);
    EXPECT_EQ(r.info.jfif, 1);
    EXPECT_EQ(r.info.densityUnit, 0);
    EXPECT_EQ(r.info.xDensity, 1);
    EXPECT_EQ(r.info.yDensity, 1);
    // The counters add up to the application and comment segments with their markers.
    int64_t metadataBytes = int64_t(exif.size() + xmp.size() + own.size() + 1 + com.size() + app2.size()) + kEncoderJfifBytes;
    EXPECT_EQ(int64_t(r.info.segmentBytes) + r.info.markerBytes + r.info.otherBytes, metadataBytes);
    // The equality above fixes only the total of the three counters; this line only requires
    // otherBytes to be below zero.
    EXPECT_LT(r.info.otherBytes, 0);

    ASSERT_TRUE(r.tree);
    QZExifEntry entry;
    uint32_t orientation = 0;
    ASSERT_TRUE(r.tree->FindTag(kQZExifTagOrientation, &entry));
    EXPECT_TRUE(entry.GetInteger(0, &orientation));
    EXPECT_EQ(orientation, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.thumbnail.GetData()), size_t(r.thumbnail.GetSize())), "THUMB");
    // The XMP output holds two strings: the namespace text and the packet that follows its NUL.
    ASSERT_EQ(r.xmp.Count(), 2);
    EXPECT_EQ(Str(r.xmp[0]), "http://ns.adobe.com/xap/1.0/");
    EXPECT_EQ(Str(r.xmp[1]), xmpPacket);
    EXPECT_EQ(BlockText(r.own, 5), "phone data");

    // A grey frame sets the component flag.
    QZRefPtr<QZPicture> grey = QZCreatePicture(kQZFormatGray, 8, 8);
    ASSERT_TRUE(grey);
    Result g;
    // No keys are wanted here, so only the info fields matter.
    Read(EncodeToString(grey.Get(), 80), &g);
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(g.info.notThreeComponents, 1);
}

// Chunk indexes count down, with 0 marking the last chunk. Indexes 2, 1, 0 join in file order to
// "abcdef". A gap, an extra chunk after index 0, or a run that never reaches 0 leaves the preset
// block in place.
TEST(JpegMetadataTest, OwnSegmentChunks) {
    struct Case {
        const char* name;
        std::vector<std::string> segments;
        std::map<uint16_t, std::string> want;
    };
    const std::vector<uint16_t> wanted = {1, 2, 3};
    const Case cases[] = {
        {"three chunks in order", {OwnChunk(1, 2, "ab"), OwnChunk(1, 1, "cd"), OwnChunk(1, 0, "ef")}, {{1, "abcdef"}}},
        {"interleaved with another segment",
         {OwnChunk(1, 1, "ab"), OwnChunk(2, 0, "xy"), OwnChunk(1, 0, "cd")},
         {{1, "abcd"}, {2, "xy"}}},
        {"a missing middle chunk", {OwnChunk(1, 2, "ab"), OwnChunk(1, 0, "ef")}, {{1, "<untouched>"}}},
        {"one chunk too many", {OwnChunk(1, 1, "ab"), OwnChunk(1, 0, "cd"), OwnChunk(1, 0, "ef")}, {{1, "<untouched>"}}},
        {"incomplete", {OwnChunk(1, 2, "ab"), OwnChunk(1, 1, "cd")}, {{1, "<untouched>"}}},
        {"a bad checksum drops only its segment",
         {OwnChunk(1, 1, "ab"), OwnChunk(1, 0, "cd", 0x100), OwnChunk(2, 0, "xy")},
         {{1, "<untouched>"}, {2, "xy"}}},
        {"an unwanted number", {OwnChunk(9, 0, "zz"), OwnChunk(3, 0, "")}, {{3, ""}}},
        {"a large first index with little data", {OwnChunk(1, 65535, "ab")}, {{1, "<untouched>"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r;
        Read(Jpeg(c.segments, Image()), &r, wanted);
        ASSERT_TRUE(r.ok);
        // The count never changes from wanted.size(), so the reader only replaces values of keys
        // already in the map and adds none.
        EXPECT_EQ(r.own.Count(), wanted.size());
        for (uint16_t key : wanted) {
            auto it = c.want.find(key);
            EXPECT_EQ(BlockText(r.own, key), it == c.want.end() ? "<untouched>" : it->second) << key;
        }
        // Number 9 appears in a case but was never wanted, so it must stay out of the map.
        EXPECT_FALSE(r.own.Find(9));
    }

    // A chunk index cannot make the reader allocate ahead of the data: 65536 chunks announced
    // by one of 65000 bytes take about one chunk's worth of memory.
    std::string data(65000, 'd');
    // One chunk of 65000 bytes claims index 65535, so 65536 chunks would be expected in all.
    std::string file = Jpeg({OwnChunk(1, 65535, data)}, Image());
    QZOwnSegmentMap map;
    map.Set(1, nullptr);
    // Only the own-segment output is requested; the other outputs are null.
    QZRefPtr<QZJpegMetadataRequest> request(new QZJpegMetadataRequest(nullptr, nullptr, nullptr, nullptr, &map));
    QZRefPtr<QZMemoryStream> stream(new QZMemoryStream(file.data(), int32_t(file.size())));
    size_t biggest = 0;
    {
        // The counting allocator records allocation sizes only while it is in scope, so only the
        // read is measured.
        CountingAllocator counting;
        EXPECT_TRUE(QZReadJpegMetadata(request.Get(), stream.Get()));
        biggest = counting.Largest();
    }
    // A bound of 131072 bytes is far below 65536 chunks times 65000 bytes (about 4.26e9). The
    // reader must not size its buffer from the announced index.
    EXPECT_LT(biggest, size_t(2 * 65536));
}

TEST(JpegMetadataTest, LaterExifSegmentWins) {
    // The builder flag sets byte order: the second block is big-endian, which IsBigEndian confirms
    // below.
    TiffBuilder first(false), second(true);
    first.Ascii(kIfd0, kQZExifTagMake, "First").Thumbnail("T1");
    second.Ascii(kIfd0, kQZExifTagMake, "Second");
    Result r;
    // The third segment is not valid TIFF and must neither replace nor clear the tree taken from
    // the second.
    Read(Jpeg({ExifSegment(first.Build()), ExifSegment(second.Build()), ExifSegment("garbage")}, Image()), &r);
    ASSERT_TRUE(r.ok && r.tree);
    QZExifEntry make;
    QZStringA text;
    ASSERT_TRUE(r.tree->FindTag(kQZExifTagMake, &make));
    ASSERT_TRUE(make.GetText(&text));
    EXPECT_EQ(Str(text), "Second");
    EXPECT_TRUE(r.tree->IsBigEndian());
    // The second block has no thumbnail, so the first one's stays.
    EXPECT_EQ(r.thumbnail.GetSize(), 2);
}

// Payloads are split at NULs. A double NUL yields an empty middle piece, a trailing NUL adds no
// empty last piece, the five-byte "http:" is rejected while the seven-byte "http:/x" is taken as
// one piece, and an "https:" prefix is not XMP.
TEST(JpegMetadataTest, XmpPieces) {
    struct Case {
        std::string payload;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {std::string("http://ns\0<packet/>", 19), {"http://ns", "<packet/>"}},
        {std::string("http://ns\0\0<p/>", 15), {"http://ns", "", "<p/>"}},
        {std::string("http://ns\0<p/>\0", 15), {"http://ns", "<p/>"}},
        {"http:", {}},  // too short to count as XMP
        {"http:/x", {"http:/x"}},
        {std::string("https://ns\0<p/>", 15), {}},
    };
    for (const Case& c : cases) {
        Result r;
        Read(Jpeg({Segment(0xE1, c.payload)}, Image()), &r);
        ASSERT_TRUE(r.ok);
        // The payload is printed on failure to show which case broke.
        ASSERT_EQ(r.xmp.Count(), int32_t(c.want.size())) << c.payload;
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(Str(r.xmp[int32_t(i)]), c.want[i]);
    }
}

TEST(JpegMetadataTest, BrokenStructures) {
    const std::string image = Image();
    const std::string exif = ExifSegment(TiffBuilder(false).Short(kIfd0, kQZExifTagOrientation, 3).Build());
    struct Case {
        const char* name;
        std::string file;
        bool ok;
    };
    const Case cases[] = {
        {"fill bytes before a marker", Jpeg({std::string(5, char(0xFF)) + exif}, image), true},
        {"no SOI", "\xFF\xD9" + image.substr(2), false},
        {"empty", "", false},
        {"EOI before SOS", image.substr(0, 2) + "\xFF\xD9" + image.substr(2), false},
        {"a length below 2", image.substr(0, 2) + std::string("\xFF\xFE\x00\x01", 4) + image.substr(2), false},
        // 120 bytes of garbage: the hundredth is taken as a code, whose length then fails.
        {"garbage between segments", Jpeg({exif, std::string(120, '\0')}, image), false},
    };
    for (const Case& c : cases) {
        Result r;
        Read(c.file, &r);
        EXPECT_EQ(r.ok, c.ok) << c.name;
    }
    // Garbage shorter than a search is passed over.
    Result r;
    // Fifty zero bytes are skipped without error, unlike the 120 above.
    Read(Jpeg({exif, std::string(50, '\0')}, image), &r);
    EXPECT_TRUE(r.ok);

    // Every cut before the image data fails without harm; outputs read before the cut stay.
    std::string file = Jpeg({exif, OwnSegment(4, "xyz", 2)}, image);
    size_t sos = file.find("\xFF\xDA");
    // Each prefix ends before the start-of-scan marker and must fail. The own block stays
    // untouched even when the cut falls after the whole own segment, so own results are not handed
    // out before the walk reaches image data.
    for (size_t n = 0; n < sos; ++n) {
        Result cut;
        Read(file.substr(0, n), &cut, {4});
        EXPECT_FALSE(cut.ok) << n;
        EXPECT_EQ(BlockText(cut.own, 4), "<untouched>");
        // Two SOI bytes plus the whole EXIF segment: from there on, the parsed tree must be kept
        // despite the later failure.
        if (n >= 2 + exif.size()) {
            EXPECT_TRUE(cut.tree) << n;
        }
    }

    // Without any output wanted the walk still reaches the image data.
    QZRefPtr<QZJpegMetadataRequest> none(new QZJpegMetadataRequest(nullptr, nullptr, nullptr, nullptr, nullptr));
    QZRefPtr<QZMemoryStream> stream(new QZMemoryStream(file.data(), int32_t(file.size())));
    EXPECT_TRUE(QZReadJpegMetadata(none.Get(), stream.Get()));
}

// A kept thumbnail is served only when it is a whole JPEG: every cut, anything after its end,
// and damage to its markers show.
TEST(JpegMetadataTest, AWholeJpegIsToldFromADamagedOne) {
    const std::string image = Image();
    QZJpegEncodeOptions progressive;
    progressive.quality = 80;
    progressive.progressive = true;
    QZRefPtr<QZPicture> picture = QZCreatePicture(kQZFormatRGB, 40, 24);
    ASSERT_TRUE(picture);
    // Progressive encoding produces several scans, which the check must accept as one image.
    const std::string scans = EncodeToString(picture.Get(), progressive);
    ASSERT_FALSE(scans.empty());
    auto check = [](const std::string& bytes) {
        return QZIsWholeJpeg(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()));
    };
    // Inverts every bit of the byte at the given offset, breaking whatever marker or length sits
    // there.
    auto flipped = [](std::string bytes, size_t at) {
        bytes[at] = char(bytes[at] ^ 0xFF);
        return bytes;
    };
    // sos is the offset of the first start-of-scan marker, so sos + 1 is its code byte.
    const size_t sos = image.find("\xFF\xDA");
    ASSERT_NE(sos, std::string::npos);
    struct Row {
        const char* name;
        std::string bytes;
        bool whole;
    };
    const std::vector<Row> rows = {
        {"baseline", image, true},
        {"progressive, many scans", scans, true},
        {"fill bytes before a marker", image.substr(0, 2) + "\xFF" + image.substr(2), true},
        {"empty", "", false},
        {"a byte more", image + "x", false},
        {"two images", image + image, false},
        {"SOI damaged", flipped(image, 1), false},
        {"EOI damaged", flipped(image, image.size() - 1), false},
        {"segment length damaged", flipped(image, 4), false},
        {"start of scan damaged", flipped(image, sos + 1), false},
        {"a marker inside the image data",
         image.substr(0, image.size() - 2) + "\xFF\xC4" + image.substr(image.size() - 2), false},
    };
    for (const Row& row : rows) EXPECT_EQ(check(row.bytes), row.whole) << row.name;
    // Every proper prefix, including the empty one, is rejected.
    for (size_t n = 0; n < image.size(); ++n) EXPECT_FALSE(check(image.substr(0, n))) << "cut to " << n;
    // A null pointer with zero length is rejected, not read.
    EXPECT_FALSE(QZIsWholeJpeg(nullptr, 0));
}

TEST(JpegMetadataTest, StripIsByteExact) {
    const std::string image = Image();
    const std::string exif = ExifSegment(TiffBuilder(false).Short(kIfd0, kQZExifTagOrientation, 3).Build());
    const std::string xmp = XmpSegment("http://ns.adobe.com/xap/1.0/", "<x/>");
    const std::string own1 = OwnSegment(1, "first segment", 5), own2 = OwnChunk(2, 0, "second");
    const std::string com = Segment(0xFE, "kept");
    // Three fill bytes sit before the comment marker; tidy is the same file without them, and it
    // is the expected output whenever nothing is removed.
    const std::string file = Jpeg({exif, own1, xmp, own2, std::string(3, char(0xFF)) + com}, image);
    // Fill bytes are not copied.
    const std::string tidy = Jpeg({exif, own1, xmp, own2, com}, image);

    struct Case {
        const char* name;
        bool exif;
        bool withKeys;
        std::vector<uint16_t> keys;
        std::string want;
    };
    // kQZOwnSegmentAll removes every own segment. Key 7 in the last case matches nothing in the
    // file and changes nothing.
    const Case cases[] = {
        {"nothing left out", false, false, {}, tidy},
        {"EXIF", true, false, {}, Jpeg({own1, xmp, own2, com}, image)},
        {"all own segments", false, true, {kQZOwnSegmentAll}, Jpeg({exif, xmp, com}, image)},
        {"own segment 2", false, true, {2}, Jpeg({exif, own1, xmp, com}, image)},
        {"an empty set", false, true, {}, tidy},
        {"EXIF and own segment 1", true, true, {1, 7}, Jpeg({xmp, own2, com}, image)},
    };
    for (const Case& c : cases) {
        bool ok = false;
        // withKeys picks between passing no map and passing the case's set, which may be empty.
        std::string out = Strip(file, c.exif, c.withKeys ? &c.keys : nullptr, &ok);
        EXPECT_TRUE(ok) << c.name;
        EXPECT_TRUE(out == c.want) << c.name;
    }

    // Each input below must fail with EXIF stripping on and no map.
    const std::string broken[] = {
        "",
        "\xFF",
        "\xFF\xD9" + image.substr(2),
        file.substr(0, file.find("\xFF\xDA")),                        // ends before SOS
        file.substr(0, 2 + exif.size() - 1),                          // a segment past the end
        image.substr(0, 2) + std::string("\xFF\xE1\x00\x01", 4) + image.substr(2),  // length below 2
    };
    for (const std::string& b : broken) {
        // ok starts true, so only a stripper that reports failure passes.
        bool ok = true;
        Strip(b, true, nullptr, &ok);
        EXPECT_FALSE(ok) << b.size();
    }
}

}  // namespace
