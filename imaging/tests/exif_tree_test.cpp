/*
 * Tests the EXIF reader and tree: TIFF blocks from the test builder or hand-made bytes are parsed,
 * then queried for text, dates, integers, GPS and thumbnail bytes. Damaged offsets, cycles and
 * deep chains are expected to drop only the part they touch, or the whole tree when IFD0 keeps
 * nothing. Each parsed or hand-built tree is also written to its stored form and read back. The
 * stored form must reproduce the same bytes, and any cut, bad size or excess nesting in it must be
 * refused. The helpers below wrap the parse, lookup and round-trip calls so that each test states
 * only its cases and expectations.
 */
#include "imaging/exif_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/value_codec.h"
#include "imaging/limits.h"
#include "imaging/testing/jpeg_file_builder.h"

namespace {

using jpegtest::TiffBuilder;

// Parses a whole TIFF block and, when a buffer is given, takes the thumbnail from the same reader
// after Parse, since the thumbnail fields stay with the reader and not in the tree.
QZRefPtr<QZExifTree> ParseBlock(const std::string& block, QZByteBuffer* thumbnail = nullptr) {
    QZRefPtr<QZTiffReader> reader(new QZTiffReader(reinterpret_cast<const uint8_t*>(block.data()), int32_t(block.size())));
    QZRefPtr<QZExifTree> tree = reader->Parse();
    if (thumbnail) reader->GetThumbnail(thumbnail);
    return tree;
}

std::string Text(const QZExifTree* tree, uint32_t ifd, uint16_t tag) {
    QZExifEntry entry;
    QZStringA text;
    if (!tree->GetEntry(ifd, tag, &entry) || !entry.GetText(&text)) return "<none>";
    return std::string(text.GetText(), size_t(text.GetLength()));
}

// Fails the calling test through EXPECT_TRUE if Write refuses the tree, but still returns whatever
// bytes the writer holds.
std::string Serialize(const QZExifTree* tree) {
    QZValueWriter writer;
    EXPECT_TRUE(tree->Write(&writer));
    return std::string(reinterpret_cast<const char*>(writer.GetData()), size_t(writer.GetSize()));
}

// Returns null when the stored bytes are refused, which the round-trip tests check for cut or
// malformed input.
QZRefPtr<QZExifTree> Deserialize(const std::string& bytes) {
    QZValueReader reader(bytes.data(), int32_t(bytes.size()));
    return QZExifTree::Read(&reader);
}

// Camera-like block used by several tests: IFD0 text and orientation, EXIF dates, a user comment
// and a padding entry that the reader is expected to drop, a GPS position and a thumbnail. The
// same content is built in either byte order.
TiffBuilder CameraBlock(bool bigEndian) {
    TiffBuilder b(bigEndian);
    b.Ascii(jpegtest::kIfd0, kQZExifTagMake, "Acme")
        .Ascii(jpegtest::kIfd0, kQZExifTagModel, "Snap 7")
        .Short(jpegtest::kIfd0, kQZExifTagOrientation, 6)
        .Ascii(jpegtest::kIfd0, kQZExifTagSoftware, "Firmware 1.2")
        .Ascii(jpegtest::kIfd0, kQZExifTagDateTime, "2014:07:05 10:11:12")
        .Ascii(jpegtest::kIfd0, kQZExifTagArtist, "Ann Example")
        .Ascii(jpegtest::kExif, kQZExifTagDateTimeOriginal, "2014:07:05 08:09:10")
        .Ascii(jpegtest::kExif, kQZExifTagSubSecTimeOriginal, "042")
        .Add(jpegtest::kExif, kQZExifTagUserComment, 7, 12, std::string("ASCII\0\0\0hi!!", 12))
        .Add(jpegtest::kExif, kQZExifTagPadding, 7, 8, std::string(8, '\0'))
        .GpsCoordinate(true, 48, 30, 0, 'N')
        .GpsCoordinate(false, 2, 15, 1800, 'E')
        .Thumbnail("\xFF\xD8thumbnail\xFF\xD9");
    return b;
}

// Runs each check once per byte order: false gives the "II" block and true gives the "MM" block.
TEST(ExifTreeTest, ReadsCameraTagsInBothByteOrders) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        QZByteBuffer thumbnail;
        QZRefPtr<QZExifTree> tree = ParseBlock(CameraBlock(big).Build(), &thumbnail);
        ASSERT_TRUE(tree);
        EXPECT_EQ(tree->IsBigEndian(), big);
        EXPECT_EQ(tree->GetIfdTag(), kQZExifIfd0);

        QZExifEntry orientation;
        ASSERT_TRUE(tree->FindTag(kQZExifTagOrientation, &orientation));
        uint32_t value = 0;
        EXPECT_TRUE(orientation.GetInteger(0, &value));
        EXPECT_EQ(value, 6u);
        // Orientation holds one SHORT, so index 1 is past its count and must fail.
        EXPECT_FALSE(orientation.GetInteger(1, &value));
        EXPECT_EQ(Text(tree.Get(), kQZExifIfd0, kQZExifTagMake), "Acme");
        EXPECT_EQ(Text(tree.Get(), kQZExifIfd0, kQZExifTagModel), "Snap 7");
        EXPECT_EQ(Text(tree.Get(), kQZExifIfd0, kQZExifTagSoftware), "Firmware 1.2");
        EXPECT_EQ(Text(tree.Get(), kQZExifIfd0, kQZExifTagArtist), "Ann Example");
        EXPECT_EQ(Text(tree.Get(), kQZExifIfdExif, kQZExifTagSubSecTimeOriginal), "042");

        QZExifEntry date;
        QZDateTime when;
        ASSERT_TRUE(tree->GetEntry(kQZExifIfdExif, kQZExifTagDateTimeOriginal, &date));
        ASSERT_TRUE(date.GetDateTime(&when));
        // The EXIF date carries no zone, so it reads back with the unspecified kind and not as
        // local or UTC time.
        EXPECT_EQ(when, QZDateTime::FromParts(2014, 7, 5, 8, 9, 10, QZDateTime::kUnspecified));
        EXPECT_EQ(when.GetKind(), QZDateTime::kUnspecified);
        // FindTag looks at IFD0 only.
        EXPECT_FALSE(tree->FindTag(kQZExifTagDateTimeOriginal, &date));

        double lat = 0, lon = 0;
        ASSERT_TRUE(tree->GetGpsPosition(&lat, &lon));
        EXPECT_DOUBLE_EQ(lat, 48.5);
        // 48 degrees 30 minutes gives 48 + 30/60 = 48.5, and 2 degrees 15 minutes gives 2.25, plus
        // the builder's seconds field, for 2.255 in total.
        EXPECT_DOUBLE_EQ(lon, 2.255);

        // Left out: the user comment and the padding; the thumbnail fields go to the reader.
        EXPECT_FALSE(tree->FindEntry(kQZExifIfdExif, kQZExifTagUserComment));
        EXPECT_FALSE(tree->FindEntry(kQZExifIfdExif, kQZExifTagPadding));
        // IFD1 holds the thumbnail, so it follows IFD0 as its next directory and is not one of its
        // children.
        ASSERT_TRUE(tree->GetNext());
        EXPECT_EQ(tree->GetNext()->GetIfdTag(), kQZExifIfd1);
        EXPECT_FALSE(tree->FindEntry(kQZExifIfd1, kQZExifTagThumbnailOffset));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(thumbnail.GetData()), size_t(thumbnail.GetSize())),
                  "\xFF\xD8thumbnail\xFF\xD9");

        // Pointer entries hold the child's position, little-endian.
        ASSERT_EQ(tree->GetChildren().Count(), 2);
        // Children keep the order EXIF then GPS, the order in which the builder places their
        // pointers.
        EXPECT_EQ(tree->GetChildren()[0]->GetIfdTag(), kQZExifIfdExif);
        EXPECT_EQ(tree->GetChildren()[1]->GetIfdTag(), kQZExifIfdGps);
        QZExifEntry gpsPointer;
        // Pointer entries are found under the child directory's IFD tag. Their four bytes hold the
        // child's index among the children, so the GPS child at index 1 reads as 1.
        ASSERT_TRUE(tree->FindTag(uint16_t(kQZExifIfdGps), &gpsPointer));
        EXPECT_EQ(std::memcmp(gpsPointer.GetData(), "\1\0\0\0", 4), 0);
    }
}

// Each case stores its text as an ASCII entry with a trailing NUL. The "ok" flag says whether
// GetDateTime must succeed, and the six numbers give the expected fields.
TEST(ExifTreeTest, DateTexts) {
    struct Case {
        std::string text;
        bool ok;
        int y, mo, d, h, mi, s;
    };
    // Out-of-range times are expected to read back, with hour 25 as 1 and minutes or seconds of 61
    // as 59. Impossible dates, non-leap February 29, leading spaces, short texts, wrong separators
    // and non-digits are refused. Text after an embedded NUL is ignored.
    const Case cases[] = {
        {"2014:07:05 25:61:61", true, 2014, 7, 5, 1, 59, 59},
        {"2016:02:29 23:00:00", true, 2016, 2, 29, 23, 0, 0},
        {"2014: 7: 5  1: 2: 3", true, 2014, 7, 5, 1, 2, 3},
        {std::string("2014:07:05 10:00:00\0junk", 24), true, 2014, 7, 5, 10, 0, 0},
        {"0000:00:00 00:00:00", false},
        {"2014:02:30 10:00:00", false},
        {"2015:02:29 10:00:00", false},
        {"2014:13:01 10:00:00", false},
        {" 2014:07:05 10:00:00", false},
        {"2014:07:05 10:00", false},
        {"201a:07:05 10:00:00", false},
        {"2014-07-05 10:00:00", false},
        {"2014:07:05 1x:00:00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QZRefPtr<QZExifTree> node(new QZExifTree(kQZExifIfd0, false));
        // The count includes the terminating NUL, so a 19-character date has count 20.
        node->AddEntry(kQZExifTagDateTime, kQZTiffAscii, uint32_t(c.text.size() + 1), (c.text + '\0').data());
        QZExifEntry entry;
        ASSERT_TRUE(node->FindTag(kQZExifTagDateTime, &entry));
        QZDateTime when;
        ASSERT_EQ(entry.GetDateTime(&when), c.ok);
        if (c.ok) {
            EXPECT_EQ(when, QZDateTime::FromParts(c.y, c.mo, c.d, c.h, c.mi, c.s, QZDateTime::kUnspecified));
        }
    }
    // The same text as bytes of another type is no date.
    QZRefPtr<QZExifTree> node(new QZExifTree(kQZExifIfd0, false));
    // Same 19 characters plus NUL as the cases above, but typed UNDEFINED, so only the type
    // decides the refusal.
    node->AddEntry(kQZExifTagDateTime, kQZTiffUndefined, 20, "2014:07:05 10:00:00");
    QZExifEntry entry;
    QZDateTime when;
    ASSERT_TRUE(node->FindTag(kQZExifTagDateTime, &entry));
    EXPECT_FALSE(entry.GetDateTime(&when));
}

// GPS cases give latitude and longitude as degree, minute and second rationals with one-letter
// references. S and W make the value negative, a zero denominator drops that part, and values
// above 90 or 180 fail. A wrong count, a two-letter reference or a missing reference also fail.
TEST(ExifTreeTest, GpsPositions) {
    using R = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        const char* name;
        R lat;
        std::string latRef;
        R lon;
        std::string lonRef;
        bool ok;
        double wantLat, wantLon;
    };
    // Southwest longitude: 122 + 45/60 + 36/3600 = 122.76, negated by W. With zero denominators,
    // only the degrees count, giving 48.0 and 10.0.
    const Case cases[] = {
        {"north east", {{48, 1}, {30, 1}, {0, 1}}, "N", {{2, 1}, {15, 1}, {0, 1}}, "E", true, 48.5, 2.25},
        {"south west", {{48, 1}, {30, 1}, {0, 1}}, "S", {{122, 1}, {45, 1}, {36, 1}}, "W", true, -48.5, -122.76},
        {"zero denominators", {{48, 1}, {30, 0}, {0, 0}}, "N", {{10, 1}, {0, 0}, {0, 0}}, "E", true, 48.0, 10.0},
        {"latitude above 90", {{91, 1}, {0, 1}, {0, 1}}, "N", {{2, 1}, {0, 1}, {0, 1}}, "E", false, 0, 0},
        {"longitude above 180", {{1, 1}, {0, 1}, {0, 1}}, "N", {{180, 1}, {1, 1}, {0, 1}}, "E", false, 0, 0},
        {"two values", {{48, 1}, {30, 1}}, "N", {{2, 1}, {0, 1}, {0, 1}}, "E", false, 0, 0},
        {"reference of two letters", {{48, 1}, {0, 1}, {0, 1}}, "NN", {{2, 1}, {0, 1}, {0, 1}}, "E", false, 0, 0},
        {"no longitude reference", {{48, 1}, {0, 1}, {0, 1}}, "N", {{2, 1}, {0, 1}, {0, 1}}, "", false, 0, 0},
    };
    for (bool big : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (big ? " MM" : " II"));
            TiffBuilder b(big);
            // An IFD0 entry is added so the directory is never empty, since an empty IFD0 makes
            // the whole parse fail.
            b.Short(jpegtest::kIfd0, kQZExifTagOrientation, 1)
                .Ascii(jpegtest::kGps, kQZGpsTagLatitudeRef, c.latRef)
                .Rationals(jpegtest::kGps, kQZGpsTagLatitude, c.lat)
                .Rationals(jpegtest::kGps, kQZGpsTagLongitude, c.lon);
            if (!c.lonRef.empty()) b.Ascii(jpegtest::kGps, kQZGpsTagLongitudeRef, c.lonRef);
            QZRefPtr<QZExifTree> tree = ParseBlock(b.Build());
            ASSERT_TRUE(tree);
            // Both outputs start at 7, and the failing cases expect 0, so GetGpsPosition must also
            // write zeros when it returns false.
            double lat = 7, lon = 7;
            EXPECT_EQ(tree->GetGpsPosition(&lat, &lon), c.ok);
            EXPECT_NEAR(lat, c.wantLat, 1e-9);
            EXPECT_NEAR(lon, c.wantLon, 1e-9);
        }
    }
}

// A hand-made little-endian directory: entries of (tag, type, count, value-or-offset).
struct RawEntry {
    // Field widths follow one 12-byte TIFF directory entry: 2 + 2 + 4 + 4.
    uint16_t tag, type;
    uint32_t count, field;
};
// Layout is a 16-bit entry count, 12 bytes per entry, then the 32-bit offset of the next
// directory, where 0 means none.
std::string RawDirectory(const std::vector<RawEntry>& entries, uint32_t next) {
    using jpegtest::Little16;
    using jpegtest::Little32;
    std::string out = Little16(uint32_t(entries.size()));
    for (const RawEntry& e : entries) out += Little16(e.tag) + Little16(e.type) + Little32(e.count) + Little32(e.field);
    return out + Little32(next);
}
// Little-endian TIFF header whose IFD0 offset is 8, right after the header.
const std::string kLittleHeader = std::string("II*\0\x08\0\0\0", 8);

// Only a pointer of type LONG, count 1 and an offset inside the block past the header keeps the
// EXIF child. Every other pointer case must drop the child and its pointer entry but keep
// Orientation.
TEST(ExifTreeTest, DamagedPartsLoseOnlyThemselves) {
    // IFD0 at 8 (3 entries: 6 + 36 bytes, ends at 50); the EXIF directory at 50.
    std::string exif = RawDirectory({{kQZExifTagDateTimeOriginal, 3, 1, 7}}, 0);
    struct Case {
        const char* name;
        RawEntry pointer;
        bool child;
    };
    // Tag 34665 is the EXIF pointer, which tree lookups name as kQZExifIfdExif.
    const Case cases[] = {
        {"long pointer", {34665, 4, 1, 50}, true},
        {"short pointer", {34665, 3, 1, 50}, false},
        {"pointer of two values", {34665, 4, 2, 50}, false},
        {"pointer past the block", {34665, 4, 1, 5000}, false},
        {"pointer into the header", {34665, 4, 1, 2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string block = kLittleHeader +
                            RawDirectory({{kQZExifTagOrientation, 3, 1, 3}, c.pointer,
                                          {kQZExifTagMake, 2, 100, 1000}},  // value past the end: left out
                                         0) +
                            exif;
        QZRefPtr<QZExifTree> tree = ParseBlock(block);
        ASSERT_TRUE(tree);
        EXPECT_EQ(tree->GetChildren().Count(), c.child ? 1 : 0);
        QZExifEntry pointer;
        EXPECT_EQ(tree->FindTag(uint16_t(kQZExifIfdExif), &pointer), c.child);
        // Make claims 100 bytes at offset 1000, past the block's end, so the entry is dropped
        // while its neighbours stay.
        EXPECT_FALSE(tree->FindEntry(kQZExifIfd0, kQZExifTagMake));
        EXPECT_TRUE(tree->FindEntry(kQZExifIfd0, kQZExifTagOrientation));
    }
}

// Each block below must make the parse return null. The cases are an empty block, a header only, a
// wrong byte-order mark, a wrong magic number and an IFD0 offset inside the header. The rest are
// an IFD0 with no entries, a directory cut 5 bytes short and an IFD0 whose only entry is dropped.
TEST(ExifTreeTest, RefusesBadHeadersAndEmptyDirectories) {
    const std::string dir = RawDirectory({{kQZExifTagOrientation, 3, 1, 1}}, 0);
    const std::string blocks[] = {
        "",
        "II*\0",
        std::string("XX*\0\x08\0\0\0", 8) + dir,
        std::string("II+\0\x08\0\0\0", 8) + dir,
        std::string("II*\0\x04\0\0\0", 8) + dir,
        kLittleHeader + RawDirectory({}, 0),
        kLittleHeader + dir.substr(0, dir.size() - 5),
        // Only the padding tag: nothing kept, so IFD0 is dropped and the tree with it.
        kLittleHeader + RawDirectory({{kQZExifTagPadding, 7, 2, 0}}, 0),
    };
    for (const std::string& block : blocks) EXPECT_FALSE(ParseBlock(block)) << block.size();

    // An EXIF directory with nothing kept is dropped, and the tree still stores and reads back.
    std::string block = kLittleHeader + RawDirectory({{kQZExifTagOrientation, 3, 1, 1}, {34665, 4, 1, 38}}, 0) +
                        RawDirectory({{kQZExifTagUserComment, 7, 4, 0}}, 0);
    QZRefPtr<QZExifTree> tree = ParseBlock(block);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->GetChildren().Count(), 0);
    // A root whose children were all dropped must still survive a write and read.
    EXPECT_TRUE(Deserialize(Serialize(tree.Get())));
}

// Every pointer and the next-directory offset lead back to offset 8. The directory already being
// read must not be entered again, so the tree ends with no children and no next.
TEST(ExifTreeTest, CyclicAndDeepDirectoriesEndQuickly) {
    // IFD0 points to itself through every pointer tag and as its next directory.
    std::string selfLoop = kLittleHeader + RawDirectory({{kQZExifTagOrientation, 3, 1, 1},
                                                         {34665, 4, 1, 8},
                                                         {34853, 4, 1, 8},
                                                         {40965, 4, 1, 8}},
                                                        8);
    QZRefPtr<QZExifTree> tree = ParseBlock(selfLoop);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->GetChildren().Count(), 0);
    EXPECT_FALSE(tree->GetNext());

    // A chain of directories, each pointing to the next through three tags: without tracking
    // the directories read this is 3^n work.
    constexpr int kChain = 200;
    // Each chain directory has 4 entries: 2 + 48 + 4 = 54 bytes.
    constexpr uint32_t kDirSize = 2 + 12 * 4 + 4;
    std::string chain = kLittleHeader;
    for (int i = 0; i < kChain; ++i) {
        // Directory i starts at 8 + 54 * i, so its pointers name the directory right after it.
        uint32_t next = 8 + kDirSize * uint32_t(i + 1);
        chain += RawDirectory({{kQZExifTagOrientation, 3, 1, 1}, {34665, 4, 1, next}, {34853, 4, 1, next}, {40965, 4, 1, next}}, 0);
    }
    tree = ParseBlock(chain);
    ASSERT_TRUE(tree);
    int depth = 0, nodes = 0;
    // Counts every node reachable through children with an explicit stack, so the count stays
    // bounded even if the tree grew larger than expected.
    std::vector<const QZExifTree*> pending = {tree.Get()};
    while (!pending.empty()) {
        const QZExifTree* node = pending.back();
        pending.pop_back();
        ++nodes;
        for (int32_t i = 0; i < node->GetChildren().Count(); ++i) pending.push_back(node->GetChildren()[i].Get());
    }
    // Follows the first child down to measure depth. The parser must stop at kQZMaxExifDepth
    // levels even though the chain is 200 directories long.
    for (const QZExifTree* node = tree.Get(); node->GetChildren().Count() > 0; node = node->GetChildren()[0].Get()) ++depth;
    EXPECT_EQ(depth, kQZMaxExifDepth);
    EXPECT_LE(nodes, kQZMaxExifDirectories);
    // The deepest tree the reader makes reads back from its stored form.
    QZRefPtr<QZExifTree> back = Deserialize(Serialize(tree.Get()));
    ASSERT_TRUE(back);
    EXPECT_EQ(Serialize(back.Get()), Serialize(tree.Get()));
}

// The stored form must reproduce itself byte for byte after one round trip. It keeps the byte
// order, entry count, both children, the next directory, text and GPS.
TEST(ExifTreeTest, StoredFormRoundTrips) {
    for (bool big : {false, true}) {
        QZRefPtr<QZExifTree> tree = ParseBlock(CameraBlock(big).Build());
        ASSERT_TRUE(tree);
        std::string stored = Serialize(tree.Get());
        QZRefPtr<QZExifTree> back = Deserialize(stored);
        ASSERT_TRUE(back);
        EXPECT_EQ(Serialize(back.Get()), stored);
        EXPECT_EQ(back->IsBigEndian(), big);
        EXPECT_EQ(back->GetEntryCount(), tree->GetEntryCount());
        EXPECT_EQ(back->GetChildren().Count(), 2);
        ASSERT_TRUE(back->GetNext());
        EXPECT_EQ(Text(back.Get(), kQZExifIfd0, kQZExifTagModel), "Snap 7");
        double lat = 0, lon = 0;
        EXPECT_TRUE(back->GetGpsPosition(&lat, &lon));
        EXPECT_DOUBLE_EQ(lat, 48.5);

        // The optional form: 1 and the tree; a null tree is one byte 0.
        QZValueWriter writer;
        // Writes a present tree and then a null one into the same stream, so the two reads that
        // follow must consume exactly those bytes and leave 0 remaining.
        ASSERT_TRUE(QZExifTree::WriteOptional(tree.Get(), &writer));
        ASSERT_TRUE(QZExifTree::WriteOptional(nullptr, &writer));
        QZValueReader reader(writer.GetData(), writer.GetSize());
        EXPECT_TRUE(QZExifTree::ReadOptional(&reader));
        EXPECT_FALSE(QZExifTree::ReadOptional(&reader));
        EXPECT_EQ(reader.GetRemaining(), 0);

        // Every cut of the stored form is refused.
        for (size_t n = 0; n < stored.size(); ++n) EXPECT_FALSE(Deserialize(stored.substr(0, n))) << n;
    }
}

// A stored node: IFD tag 0, little-endian, the entry bytes, then what follows them.
std::string StoredNode(const std::string& entries, const std::string& tail) {
    // A stored node is a 16-bit IFD tag, a byte-order byte with 0 for little-endian, and a
    // one-byte size of the entry bytes. Then come the entries and the tail; in the cases below,
    // the tail's first byte announces children and the next byte announces a next directory.
    return jpegtest::Little16(0) + '\0' + char(entries.size()) + entries + tail;
}

TEST(ExifTreeTest, StoredFormRefusesBadSizesAndNesting) {
    using jpegtest::Little16;
    // One stored Orientation entry: tag 274, type SHORT, count 1 and two data bytes.
    const std::string orientation = Little16(274) + '\x03' + '\x01' + std::string("\0\x01", 2);
    // Each case must be refused. The cases are an unknown type 13, a count needing more data than
    // is present, a size that overflows 32 bits, and children or a next directory announced
    // without their bytes.
    const std::string cases[] = {
        StoredNode(Little16(274) + '\x0D' + '\x01' + std::string(2, '\0'), std::string(2, '\0')),  // type 13
        StoredNode(Little16(274) + '\x03' + '\x02' + std::string(1, '\0'), std::string(2, '\0')),  // 4 bytes, 1 there
        // A count of 2^31 SHORT values: the size only fits 64 bits.
        StoredNode(Little16(274) + '\x03' + std::string("\x80\x80\x80\x80\x08", 5), std::string(2, '\0')),
        StoredNode(orientation, "\x05"),  // five children announced, none there
        StoredNode(orientation, std::string("\0\x02", 2)),  // a next directory announced, none there
    };
    for (const std::string& bytes : cases) EXPECT_FALSE(Deserialize(bytes)) << bytes.size();
    // Control case: the same entry with a tail of two zero bytes reads back, so each refusal above
    // comes from its one change.
    EXPECT_TRUE(Deserialize(StoredNode(orientation, std::string(2, '\0'))));
    // A directory left with no entries (its last tag removed) reads back empty.
    EXPECT_TRUE(Deserialize(StoredNode("", std::string(2, '\0'))));

    // Nesting beyond the depth the parser makes is refused before it can exhaust the stack.
    std::string deep;
    // Each node announces one child, and the next node is that child, giving 100000 levels of
    // nesting. Read must refuse this near the parser's depth limit instead of recursing through
    // all of them.
    for (int i = 0; i < 100000; ++i) deep += StoredNode(orientation, "\x01");
    EXPECT_FALSE(Deserialize(deep));
}

// AddEntry returns the entry's data size in bytes, or -1 for an unknown type. Adding a tag that is
// already present replaces its entry, so three distinct tags remain.
TEST(ExifTreeTest, EntriesAreReplacedAndRemoved) {
    QZRefPtr<QZExifTree> node(new QZExifTree(kQZExifIfd0, true));
    EXPECT_EQ(node->AddEntry(kQZExifTagMake, kQZTiffAscii, 5, "Acme"), 5);
    // Big-endian node: the bytes 00 03 hold orientation 3, and one SHORT is 2 bytes.
    EXPECT_EQ(node->AddEntry(kQZExifTagOrientation, kQZTiffShort, 1, "\0\x03"), 2);
    EXPECT_EQ(node->AddEntry(kQZExifTagModel, kQZTiffAscii, 4, "One"), 4);
    EXPECT_EQ(node->AddEntry(kQZExifTagMake, kQZTiffAscii, 6, "Other"), 6);  // the last one wins
    EXPECT_EQ(node->AddEntry(1, 13, 1, "x"), -1);
    EXPECT_EQ(node->GetEntryCount(), 3);
    EXPECT_EQ(Text(node.Get(), kQZExifIfd0, kQZExifTagMake), "Other");

    EXPECT_TRUE(node->RemoveTag(kQZExifTagOrientation));
    EXPECT_FALSE(node->RemoveTag(kQZExifTagOrientation));
    EXPECT_EQ(Text(node.Get(), kQZExifIfd0, kQZExifTagModel), "One");
    EXPECT_EQ(Text(node.Get(), kQZExifIfd0, kQZExifTagMake), "Other");
    // Each remaining entry costs 4 bytes plus its data, here Model at 4 + 4 and Make at 4 + 6, so
    // removal must also free the bytes of the removed entry.
    EXPECT_EQ(node->GetEntryBytes().GetSize(), (4 + 4) + (4 + 6));

    // Removing every entry leaves a directory that still stores and reads back.
    EXPECT_TRUE(node->RemoveTag(kQZExifTagModel));
    EXPECT_TRUE(node->RemoveTag(kQZExifTagMake));
    EXPECT_EQ(node->GetEntryCount(), 0);
    QZRefPtr<QZExifTree> back = Deserialize(Serialize(node.Get()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetEntryCount(), 0);
    EXPECT_EQ(Serialize(back.Get()), Serialize(node.Get()));

    // Integers by type, big-endian: sign extension where the type is signed.
    struct Case {
        uint8_t type;
        std::string bytes;
        bool ok;
        uint32_t want;
    };
    // Signed types are sign-extended into the 32-bit result, so SByte 0xFE becomes 0xFFFFFFFE
    // while Byte 0xFE stays 0xFE. Rational and ASCII are not integers and must fail with the
    // output set to 0.
    const Case cases[] = {
        {kQZTiffByte, "\xFE", true, 0xFE},         {kQZTiffSByte, "\xFE", true, 0xFFFFFFFE},
        {kQZTiffShort, "\xFF\xFE", true, 0xFFFE},  {kQZTiffSShort, "\xFF\xFE", true, 0xFFFFFFFE},
        {kQZTiffLong, "\x01\x02\x03\x04", true, 0x01020304}, {kQZTiffSLong, "\xFF\xFF\xFF\xFE", true, 0xFFFFFFFE},
        {kQZTiffRational, std::string(8, '\1'), false, 0},   {kQZTiffAscii, "A", false, 0},
    };
    for (const Case& c : cases) {
        // Reuses tag 7 for every case, so each AddEntry replaces the entry from the previous case.
        node->AddEntry(7, c.type, 1, c.bytes.data());
        QZExifEntry entry;
        ASSERT_TRUE(node->FindTag(7, &entry));
        uint32_t v = 1;
        EXPECT_EQ(entry.GetInteger(entry.GetData(), &v), c.ok) << int(c.type);
        EXPECT_EQ(v, c.want) << int(c.type);
    }
}

TEST(ExifTreeTest, ThumbnailMustLieInsideTheBlock) {
    struct Case {
        uint32_t offset, length;
        bool ok;
    };
    // IFD0 has 1 entry, 2 + 12 + 4 = 18 bytes from offset 8, so IFD1 starts at 26. IFD1 is 30
    // bytes, so the 100 trailing bytes start at 56 and the block is 156 bytes long.
    std::string block = kLittleHeader + RawDirectory({{kQZExifTagOrientation, 3, 1, 1}}, 26);
    block += RawDirectory({{kQZExifTagThumbnailOffset, 4, 1, 0}, {kQZExifTagThumbnailLength, 4, 1, 0}}, 0);
    // Value fields sit 8 bytes into each 12-byte entry, after the 2-byte count: at 36 for the
    // offset and at 48 for the length.
    const size_t offsetField = 26 + 2 + 8, lengthField = 26 + 2 + 12 + 8;
    block += std::string(100, 'T');
    const uint32_t size = uint32_t(block.size());
    // Only offset 56 with length 100 lies wholly inside the block. The other cases expect no
    // thumbnail: one byte past the end, starting at the end, starting inside the header, or zero
    // length. The parse still succeeds in each.
    const Case cases[] = {
        {size - 100, 100, true}, {size - 100, 101, false}, {size, 1, false}, {0, 10, false}, {60, 0, false},
    };
    for (const Case& c : cases) {
        std::string b = block;
        b.replace(offsetField, 4, jpegtest::Little32(c.offset));
        b.replace(lengthField, 4, jpegtest::Little32(c.length));
        QZByteBuffer thumbnail;
        ASSERT_TRUE(ParseBlock(b, &thumbnail));
        EXPECT_EQ(thumbnail.GetSize(), c.ok ? int32_t(c.length) : 0) << c.offset << " " << c.length;
    }
    // Longer than one segment can carry.
    std::string big = block + std::string(70000, 'T');
    big.replace(offsetField, 4, jpegtest::Little32(size));
    // 65536 bytes do fit in the enlarged block, so the thumbnail is refused only for its length.
    big.replace(lengthField, 4, jpegtest::Little32(65536));
    QZByteBuffer thumbnail;
    ASSERT_TRUE(ParseBlock(big, &thumbnail));
    EXPECT_TRUE(thumbnail.IsEmpty());
}

}  // namespace
