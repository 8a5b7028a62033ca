/*
 * Drives FileAsset's scan over files built byte by byte in memory: JPEGs holding only markers and
 * headers plus EXIF, XMP or own segments, and PNGs and GIFs holding little more than their
 * headers. Each test writes its bytes through the fixture's Put or Scan, so every file has the
 * same last-write time. It then checks the dates, id fields, state flags, sizes, crop, keys and
 * the metadata items the scan leaves in the hdr store. Most tests are row tables run under
 * SCOPED_TRACE, so a failing row names itself.
 */
#include "library/assets/file_asset.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "imaging/exif_tree.h"
#include "imaging/testing/jpeg_file_builder.h"
#include "library/link_text.h"
#include "library/store/metadata_item.h"
#include "library/photo_library.h"
#include "library/tests/file_asset_fixture.h"

namespace {

using namespace jpegtest;

// A link text of the phone app (its payload decodes; see the link text tests).
const char kLinkText[] = "kelvo:AVv087sdgMXJWpBplpmhLcfAuLWIazA45ju5y2vuSvgO69eQC8iYILSTpXYo5y+sQA==";

// Each int is cut to one char, so 0xFF and the other values above 127 become raw bytes.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out += char(b);
    return out;
}

// A JPEG that ends right after its frame header and scan header: all the scan reads.
std::string JpegFile(const std::vector<std::string>& segments, uint32_t width, uint32_t height) {
    // The frame header holds precision 8, then height and width as big-endian 16-bit values
    // (JPEG's order), then three components with their sampling factors and tables.
    std::string sof = Bytes({8}) + Big16(height) + Big16(width) + Bytes({3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    std::string sos = Bytes({3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0});
    std::string out = Bytes({0xFF, 0xD8});
    for (const std::string& s : segments) out += s;
    // The given segments sit between SOI and the frame header, so the scan meets them first. Two
    // entropy bytes and the end-of-image marker follow the scan header.
    return out + Segment(0xC0, sof) + Segment(0xDA, sos) + Bytes({0x12, 0x34, 0xFF, 0xD9});
}

std::string ExifFile(const TiffBuilder& tiff, uint32_t width = 640, uint32_t height = 480) {
    return JpegFile({ExifSegment(tiff.Build())}, width, height);
}

std::string PngChunk(const std::string& type, const std::string& data) {
    std::string body = type + data;
    uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
    // The 32-bit length and CRC are each written as a high and a low 16-bit half, big-endian. The
    // CRC covers the type and the data, as PNG requires.
    return Big16(uint32_t(data.size()) >> 16) + Big16(uint32_t(data.size())) + body + Big16(crc >> 16) + Big16(crc);
}

// The header and the start of the image data: all the size reader looks at.
std::string PngFile(uint32_t width, uint32_t height) {
    // IHDR holds width, height, bit depth 8, color type 2, and compression, filter and interlace
    // all 0. IDAT holds a zlib header and an empty final block.
    std::string ihdr = Big16(width >> 16) + Big16(width) + Big16(height >> 16) + Big16(height) + Bytes({8, 2, 0, 0, 0});
    return Bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}) + PngChunk("IHDR", ihdr) +
           PngChunk("IDAT", Bytes({0x78, 0x9C, 0x03, 0x00})) + PngChunk("IEND", "");
}

// The logical screen and one image descriptor of that size.
std::string GifFile(uint32_t width, uint32_t height) {
    // The screen size is little-endian, with no global color table. Then come the ',' image
    // separator, a descriptor at 0,0 of the same size, LZW code size 2, one sub-block of two
    // bytes, the block terminator and the ';' trailer.
    return std::string("GIF89a") + Little16(width) + Little16(height) + Bytes({0, 0, 0}) + "," + Little16(0) +
           Little16(0) + Little16(width) + Little16(height) + Bytes({0, 2, 2, 0x4C, 0x01, 0, 0x3B});
}

// Seconds since 1970 of a wall-clock date taken as it stands.
int64_t WallSeconds(int y, int mo, int d, int h, int mi, int s) {
    QZDateTime t = QZDateTime::FromParts(y, mo, d, h, mi, s, QZDateTime::kUnspecified);
    return (int64_t(t.GetTicks()) - QZDateTime::kUnixEpochTicks) / QZDateTime::kTicksPerSecond;
}

uint64_t WallTicks(int y, int mo, int d, int h, int mi, int s, int ms) {
    return QZDateTime::FromParts(y, mo, d, h, mi, s, QZDateTime::kUnspecified).AddMilliseconds(ms).GetTicks();
}

using FileAssetTest = FileAssetFixture;

TEST_F(FileAssetTest, ExifDatesAndSubSeconds) {
    struct Row {
        const char* what;
        std::function<void(TiffBuilder&)> fill;
        uint64_t date;
        int64_t idTime;
        int32_t milliseconds;  // -1: field A absent
    };
    // d1 and s1 are the capture date and id time of the rows whose sub-seconds are absent or
    // unusable.
    const uint64_t d1 = WallTicks(2015, 6, 1, 10, 20, 30, 0);
    const int64_t s1 = WallSeconds(2015, 6, 1, 10, 20, 30);
    // Sub-second text is read as milliseconds from its leading digits: "45" gives 45, "07 x" gives
    // 7, and "1234" is capped at 999. With no leading digit, the id's millisecond field stays
    // absent, while "0" sets it to 0. A date tag's own sub-second tag is used: the digitized row
    // takes 120, not the original's 9.
    const Row rows[] = {
        {"sub-seconds 45", [](TiffBuilder& t) { t.Ascii(kExif, kQZExifTagDateTimeOriginal, "2015:06:01 10:20:30").Ascii(kExif, kQZExifTagSubSecTimeOriginal, "45"); },
         WallTicks(2015, 6, 1, 10, 20, 30, 45), s1, 45},
        {"sub-seconds capped", [](TiffBuilder& t) { t.Ascii(kExif, kQZExifTagDateTimeOriginal, "2015:06:01 10:20:30").Ascii(kExif, kQZExifTagSubSecTimeOriginal, "1234"); },
         WallTicks(2015, 6, 1, 10, 20, 30, 999), s1, 999},
        {"leading number only", [](TiffBuilder& t) { t.Ascii(kExif, kQZExifTagDateTimeOriginal, "2015:06:01 10:20:30").Ascii(kExif, kQZExifTagSubSecTimeOriginal, "07 x"); },
         WallTicks(2015, 6, 1, 10, 20, 30, 7), s1, 7},
        {"no digits", [](TiffBuilder& t) { t.Ascii(kExif, kQZExifTagDateTimeOriginal, "2015:06:01 10:20:30").Ascii(kExif, kQZExifTagSubSecTimeOriginal, "x5"); },
         d1, s1, -1},
        {"zero", [](TiffBuilder& t) { t.Ascii(kExif, kQZExifTagDateTimeOriginal, "2015:06:01 10:20:30").Ascii(kExif, kQZExifTagSubSecTimeOriginal, "0"); },
         d1, s1, 0},
        {"no sub-seconds", [](TiffBuilder& t) { t.Ascii(kExif, kQZExifTagDateTimeOriginal, "2015:06:01 10:20:30"); }, d1, s1, -1},
        {"digitized when original is missing", [](TiffBuilder& t) { t.Ascii(kExif, kQZExifTagDateTimeDigitized, "2014:01:02 03:04:05").Ascii(kExif, kExifTagSubSecTimeDigitized, "120").Ascii(kExif, kQZExifTagSubSecTimeOriginal, "9"); },
         WallTicks(2014, 1, 2, 3, 4, 5, 120), WallSeconds(2014, 1, 2, 3, 4, 5), 120},
        {"IFD0 date last", [](TiffBuilder& t) { t.Ascii(kIfd0, kQZExifTagDateTime, "2013:12:31 23:59:59").Ascii(kExif, kExifTagSubSecTime, "5"); },
         WallTicks(2013, 12, 31, 23, 59, 59, 5), WallSeconds(2013, 12, 31, 23, 59, 59), 5},
        {"original wins over IFD0", [](TiffBuilder& t) { t.Ascii(kIfd0, kQZExifTagDateTime, "2013:12:31 23:59:59").Ascii(kExif, kQZExifTagDateTimeOriginal, "2015:06:01 10:20:30"); },
         d1, s1, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TiffBuilder tiff(false);
        tiff.Ascii(kIfd0, kQZExifTagMake, "Canon");
        // Every row also has a make tag, so only the date tags differ between rows.
        row.fill(tiff);
        bool ok = false;
        QZRefPtr<FileAsset> a = Scan("d.jpg", ExifFile(tiff), kAssetFormatJpeg, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(a->GetCaptureDate().GetTicks(), row.date);
        EXPECT_EQ(a->GetUtcOffset(), 0);
        EXPECT_EQ(a->GetId().GetTime(), row.idTime);
        EXPECT_EQ(a->GetId().HasMilliseconds(), row.milliseconds >= 0);
        if (row.milliseconds >= 0) {
            EXPECT_EQ(a->GetId().GetMilliseconds(), uint32_t(row.milliseconds));
        }
        // Each row has some date, so the scan never flags NoExifDate here.
        EXPECT_EQ(a->GetState() & kAssetStateNoExifDate, 0u);
    }
}

TEST_F(FileAssetTest, PhotosWithoutExifDateTakeTheFileTime) {
    TiffBuilder noDate(false);
    noDate.Ascii(kIfd0, kQZExifTagMake, "Canon");
    struct Row {
        const char* what;
        std::string file;
        uint32_t format;
        uint32_t state;
    };
    // A JPEG with no EXIF gets all three "no" flags, while an EXIF block without a date gets only
    // NoExifDate. PNG and GIF get no flags at all.
    const Row rows[] = {
        {"JPEG without EXIF", JpegFile({}, 64, 48), kAssetFormatJpeg,
         kAssetStateNoExifDate | kAssetStateNoExif | kAssetStateNoCamera},
        {"EXIF without a date", ExifFile(noDate, 64, 48), kAssetFormatJpeg, kAssetStateNoExifDate},
        {"PNG", PngFile(64, 48), kAssetFormatPng, 0},
        {"GIF", GifFile(64, 48), kAssetFormatGif, 0},
    };
    // This is the same instant the fixture's Make gives as the file time.
    const QZDateTime mtime = QZDateTime::FromTicks(
        uint64_t(QZDateTime::kUnixEpochTicks + kFixtureMtime * QZDateTime::kTicksPerSecond), QZDateTime::kUtc);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        bool ok = false;
        QZRefPtr<FileAsset> a = Scan("f.bin", row.file, row.format, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(a->GetState(), row.state);
        EXPECT_EQ(a->GetFileOrientation(), 1);
        EXPECT_EQ(a->GetOrientation(), 1);
        // Shown in local time, identified by the UTC instant.
        EXPECT_TRUE(a->GetCaptureDate().IsLocal());
        // The local capture date converts back to the file's UTC instant, and the id's time field
        // holds that instant in seconds.
        EXPECT_EQ(a->GetCaptureDate().LocalToUtc().GetTicks(), mtime.GetTicks());
        EXPECT_EQ(a->GetUtcOffset(), 0);
        EXPECT_EQ(a->GetId().GetTime(), kFixtureMtime);
        EXPECT_FALSE(a->GetId().HasMilliseconds());
        EXPECT_TRUE(a->GetId().HasFileSize());
        EXPECT_EQ(a->GetId().GetFileSize(), uint32_t(row.file.size()));
        EXPECT_TRUE(a->GetId().HasNameHash());
        EXPECT_EQ(a->GetWidth(), 64);
        EXPECT_EQ(a->GetHeight(), 48);
    }
}

TEST_F(FileAssetTest, XmpCropsAreFittedAndKeptFromTheBottom) {
    struct Row {
        int32_t x, y, w, h;
        bool cropped;
        int32_t shownW, shownH, left, bottom;
    };
    // The image is 4000x3000. The first row is 100,200 1000x500: its bottom is 3000 - (200 + 500)
    // = 2300. A crop running past the right or bottom edge is cut to fit, for example 3900 + 200
    // becomes 100 wide. A negative offset, an offset at the edge or a zero side drops the crop
    // entirely, leaving the full size and full-size fields of 0.
    const Row rows[] = {
        {100, 200, 1000, 500, true, 1000, 500, 100, 2300},
        {-100, 200, 1000, 500, false, 4000, 3000, 0, 0},
        {100, -1, 1000, 500, false, 4000, 3000, 0, 0},
        {3900, 200, 200, 500, true, 100, 500, 3900, 2300},
        {100, 2900, 1000, 500, true, 1000, 100, 100, 0},
        {4000, 0, 10, 10, false, 4000, 3000, 0, 0},
        {0, 0, 0, 500, false, 4000, 3000, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.x << "," << r.y << " " << r.w << "x" << r.h);
        // The packet stores the offsets negated, as AffineX and AffineY. CropW and CropH go in as
        // elements.
        std::string packet = std::string("<x:xmpmeta xmlns:aas=\"") + kAppleNamespace + "\" aas:AffineX=\"" +
                             std::to_string(-r.x) + "\" aas:AffineY=\"" + std::to_string(-r.y) + "\"><aas:CropW>" +
                             std::to_string(r.w) + "</aas:CropW><aas:CropH>" + std::to_string(r.h) + "</aas:CropH>";
        bool ok = false;
        QZRefPtr<FileAsset> a = Scan("c.jpg", JpegFile({XmpSegment(kXmpNamespace, packet)}, 4000, 3000), kAssetFormatJpeg, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(a->GetWidth(), r.shownW);
        EXPECT_EQ(a->GetHeight(), r.shownH);
        EXPECT_EQ(a->GetFullWidth(), r.cropped ? 4000 : 0);
        EXPECT_EQ(a->GetFullHeight(), r.cropped ? 3000 : 0);
        EXPECT_EQ(a->GetCropLeft(), r.left);
        EXPECT_EQ(a->GetCropBottom(), r.bottom);
        // Right after a scan, the file needs no rescan.
        EXPECT_FALSE(a->NeedsRescan(nullptr));
    }
}

TEST_F(FileAssetTest, PictureSizesAreBounded) {
    struct Row {
        const char* what;
        std::string file;
        uint32_t format;
        bool ok;
        bool tooSmall;
    };
    // Sides from 1 up to 100000 are accepted and 0 or 100001 fail, per these rows. A side under 8
    // sets TooSmall: 7x500, 500x7 and 2x9 do, 8x8 does not. A cut header, broken markers, an empty
    // file and format 5 all fail.
    const Row rows[] = {
        {"PNG 7x500", PngFile(7, 500), kAssetFormatPng, true, true},
        {"PNG 8x8", PngFile(8, 8), kAssetFormatPng, true, false},
        {"PNG 0 wide", PngFile(0, 500), kAssetFormatPng, false, false},
        {"PNG 100001 wide", PngFile(100001, 5), kAssetFormatPng, false, false},
        {"PNG 100000 high", PngFile(9, 100000), kAssetFormatPng, true, false},
        {"GIF 500x7", GifFile(500, 7), kAssetFormatGif, true, true},
        {"GIF 0 high", GifFile(5, 0), kAssetFormatGif, false, false},
        {"JPEG 0 wide", JpegFile({}, 0, 10), kAssetFormatJpeg, false, false},
        {"JPEG 2x9", JpegFile({}, 2, 9), kAssetFormatJpeg, true, true},
        {"PNG header cut", PngFile(64, 64).substr(0, 20), kAssetFormatPng, false, false},
        {"JPEG markers broken", Bytes({0xFF, 0xD8, 0x00, 0x01, 0x02}), kAssetFormatJpeg, false, false},
        {"empty file", "", kAssetFormatJpeg, false, false},
        {"unknown format", PngFile(64, 64), 5, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Starting ok at the opposite of the expected answer shows that Scan really wrote it.
        bool ok = !row.ok;
        QZRefPtr<FileAsset> a = Scan("s.bin", row.file, row.format, &ok);
        EXPECT_EQ(ok, row.ok);
        // A failed scan sets ScanFailed. TooSmall is checked only for scans that succeeded.
        EXPECT_EQ((a->GetState() & kAssetStateScanFailed) != 0, !row.ok);
        if (row.ok) {
            EXPECT_EQ((a->GetState() & kAssetStateTooSmall) != 0, row.tooSmall);
        }
    }
}

TEST_F(FileAssetTest, CameraOrigin) {
    struct Row {
        const char* make;
        const char* model;
        const char* software;
        uint32_t flags;
    };
    // The capture flag needs the make in its exact case, a model starting with the phone's name,
    // and a version-like software string of at most 10 characters. The app flag needs the exact
    // app name, in case and in length. NoCamera is set only when make and model are both absent,
    // so a lone model counts as a camera.
    const Row rows[] = {
        {"Apple", "iPhone 12", "14.2", kAssetStateIphoneCapture},
        {"Apple", "iPhone", "1", kAssetStateIphoneCapture},
        {"Apple", "iPhone 12", "1234567890", kAssetStateIphoneCapture},
        {"Apple", "iPhone 12", "12345678901", 0},
        {"Apple", "iPhone 12", "Photos 4.0", 0},
        {"Apple", "iPhone 12", nullptr, 0},
        {"Apple", "iPad", "14.2", 0},
        {"apple", "iPhone 12", "14.2", 0},
        {nullptr, nullptr, "Kelvo", kAssetStateNoCamera | kAssetStateFromApp},
        {"Apple", "iPhone 12", "Kelvo", kAssetStateFromApp},
        {"Canon", nullptr, "kelvo", 0},
        {nullptr, "EOS", "Kelvo 2", 0},
        {nullptr, nullptr, nullptr, kAssetStateNoCamera},
    };
    // kOrigin masks out the flags that are not about origin.
    constexpr uint32_t kOrigin = kAssetStateIphoneCapture | kAssetStateNoCamera | kAssetStateFromApp;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << (r.make ? r.make : "-") << "/" << (r.model ? r.model : "-") << "/"
                                        << (r.software ? r.software : "-"));
        TiffBuilder tiff(true);
        tiff.Ascii(kExif, kQZExifTagDateTimeOriginal, "2015:06:01 10:20:30");
        if (r.make) tiff.Ascii(kIfd0, kQZExifTagMake, r.make);
        if (r.model) tiff.Ascii(kIfd0, kQZExifTagModel, r.model);
        if (r.software) tiff.Ascii(kIfd0, kQZExifTagSoftware, r.software);
        bool ok = false;
        QZRefPtr<FileAsset> a = Scan("o.jpg", ExifFile(tiff), kAssetFormatJpeg, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(a->GetState() & kOrigin, r.flags);
        // Every row gets a camera hash other than 0, even the one with no camera tags.
        EXPECT_NE(a->GetCameraHash(), 0);
    }
    EXPECT_TRUE(ClassifyCamera(nullptr).noCamera);
}

TEST_F(FileAssetTest, OrientationGpsSecondSizeAndLink) {
    TiffBuilder tiff(false);
    // The GPS seconds go in as hundredths: 48°51'29.52"N and 2°17'40.20"W work out to 48.8582 and
    // -2.2945 degrees. The link text goes in the Artist tag.
    tiff.Ascii(kIfd0, kQZExifTagMake, "Canon")
        .Short(kIfd0, kQZExifTagOrientation, 6)
        .Ascii(kIfd0, kQZExifTagArtist, kLinkText)
        .Ascii(kExif, kQZExifTagDateTimeOriginal, "2015:06:01 10:20:30")
        .GpsCoordinate(true, 48, 51, 2952, 'N')
        .GpsCoordinate(false, 2, 17, 4020, 'W');
    std::string exif = ExifSegment(tiff.Build());
    std::string file = JpegFile({exif}, 640, 480);
    bool ok = false;
    QZRefPtr<FileAsset> a = Scan("g.jpg", file, kAssetFormatJpeg, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(a->GetFileOrientation(), 6);
    EXPECT_EQ(a->GetOrientation(), 6);
    // Width and height stay as stored; the orientation says how to show them.
    EXPECT_EQ(a->GetWidth(), 640);
    // These values turn degrees, minutes and seconds into decimal degrees. The reference letter W
    // makes the longitude negative.
    const double lat = 48 + 51 / 60.0 + 29.52 / 3600, lon = -(2 + 17 / 60.0 + 40.20 / 3600);
    EXPECT_NEAR(a->GetLatitude(), lat * 2147483647.0 / 90, 2);
    EXPECT_NEAR(a->GetLongitude(), lon * 2147483647.0 / 180, 2);
    // Make and date are present, so the link text is the only flag set.
    EXPECT_EQ(a->GetState(), kAssetStateLinkText);
    // C: the file less its EXIF segment (marker and length included).
    ASSERT_TRUE(a->GetId().HasSecondSize());
    EXPECT_EQ(a->GetId().GetSecondSize(), uint32_t(file.size() - exif.size()));
    EXPECT_EQ(a->GetId().GetFileSize(), uint32_t(file.size()));

    // The item carries the link payload and the tree without its Artist tag.
    QZRefPtr<MetadataItem> item = m_hdr->ReadItem(a->GetHdrRecordId(), kAssetFormatJpeg);
    ASSERT_TRUE(item);
    ASSERT_EQ(item->GetKind(), kMetadataKindJpeg);
    auto* jpeg = static_cast<JpegMetadataItem*>(item.Get());
    // The link text is kept as a payload in the item and must read back as link info.
    EXPECT_TRUE(ReadLinkInfo(jpeg->GetLinkPayload().GetData(), jpeg->GetLinkPayload().GetSize()));
    ASSERT_TRUE(jpeg->GetTree());
    QZExifEntry entry;
    // The Artist tag that held the link is taken out of the stored tree, while the other tags
    // stay.
    EXPECT_FALSE(jpeg->GetTree()->FindTag(kQZExifTagArtist, &entry));
    QZStringA make;
    ASSERT_TRUE(jpeg->GetTree()->FindTag(kQZExifTagMake, &entry) && entry.GetText(&make));
    EXPECT_STREQ(make.GetText(), "Canon");
    EXPECT_STREQ(item->GetPath().GetText(), m_dir.Join("g.jpg").c_str());
}

TEST_F(FileAssetTest, OwnSegmentOfSixteenBytesIsTheId) {
    const std::string sixteen = "0123456789abcdef";
    struct Row {
        std::string data;
        bool isId;
    };
    // Only a payload of exactly 16 bytes is used as the id. 15 or 17 bytes leave the id built from
    // the file.
    const Row rows[] = {{sixteen, true}, {sixteen.substr(0, 15), false}, {sixteen + "!", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.data.size());
        bool ok = false;
        QZRefPtr<FileAsset> a = Scan("own.jpg", JpegFile({OwnSegment(kOwnSegmentAssetId, row.data, 7)}, 64, 48),
                                     kAssetFormatJpeg, &ok);
        ASSERT_TRUE(ok);
        if (row.isId) {
            // The id's 16 bytes are the segment's payload as written.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->GetId().Bytes()), 16), sixteen);
        } else {
            EXPECT_EQ(a->GetId().GetTime(), kFixtureMtime);
            EXPECT_TRUE(a->GetId().HasFileSize());
            // The own segment is metadata too: the image data is smaller than the file.
            EXPECT_TRUE(a->GetId().HasSecondSize());
        }
    }
}

// A second Prepare stores a new record and removes the old one from the hdr store. The last line
// compares "sub/P.png" with "p.PNG", which differ in folder and case, so field D hashes the title
// alone and ignores case.
TEST_F(FileAssetTest, MetadataItemsAreReplacedOnRescan) {
    ASSERT_EQ(mkdir(m_dir.Join("sub").c_str(), 0700), 0);
    QZRefPtr<FileAsset> png = Scan("sub/P.png", PngFile(30, 20), kAssetFormatPng);
    QZRefPtr<MetadataItem> item = m_hdr->ReadItem(png->GetHdrRecordId(), kAssetFormatPng);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->GetKind(), kMetadataKindPng);
    EXPECT_STREQ(item->GetPath().GetText(), m_dir.Join("sub/P.png").c_str());

    // The record id is kept so the old record can be looked for after the rescan.
    uint32_t first = png->GetHdrRecordId();
    ASSERT_TRUE(png->Prepare(nullptr, 0));
    EXPECT_NE(png->GetHdrRecordId(), first);
    EXPECT_FALSE(m_hdr->ReadItem(first, kAssetFormatPng));
    EXPECT_TRUE(m_hdr->ReadItem(png->GetHdrRecordId(), kAssetFormatPng));

    QZRefPtr<FileAsset> gif = Scan("G.gif", GifFile(30, 20), kAssetFormatGif);
    item = m_hdr->ReadItem(gif->GetHdrRecordId(), kAssetFormatGif);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->GetKind(), kMetadataKindGif);

    // Titles that differ in case only share field D.
    EXPECT_EQ(png->GetId().GetNameHash(), Scan("p.PNG", PngFile(30, 20), kAssetFormatPng)->GetId().GetNameHash());
}

TEST_F(FileAssetTest, KeysAndTheExtraPart) {
    const QZUuid source = m_source->GetId();
    const QZDateTime t = QZDateTime::FromParts(2020, 1, 2, 3, 4, 5, QZDateTime::kUtc);
    // MakeKey is built from time, size, source id and path, and must give the same key for the
    // same inputs.
    const QZUuid key = FileAsset::MakeKey(t, 1000, source, QZStringA("/p/a.jpg"));
    // The top nibble of the third field is the UUID version. 5 is the name-based kind.
    EXPECT_EQ(key.GetData3() >> 12, 5);
    EXPECT_EQ(key, FileAsset::MakeKey(t, 1000, source, QZStringA("/p/a.jpg")));
    // A change in size, source, case of the path or one millisecond of time each gives another
    // key.
    EXPECT_NE(key, FileAsset::MakeKey(t, 1001, source, QZStringA("/p/a.jpg")));
    EXPECT_NE(key, FileAsset::MakeKey(t, 1000, QZUuid(), QZStringA("/p/a.jpg")));
    EXPECT_NE(key, FileAsset::MakeKey(t, 1000, source, QZStringA("/p/A.jpg")));
    EXPECT_NE(key, FileAsset::MakeKey(t.AddMilliseconds(1), 1000, source, QZStringA("/p/a.jpg")));

    QZRefPtr<FileAsset> a = Make(Put("k.jpg", JpegFile({}, 8, 8)), kAssetFormatJpeg);
    // A freshly made asset's key comes from the fixture's last-write time, its file size, its
    // source and its path.
    EXPECT_EQ(a->GetKey(), FileAsset::MakeKey(QZDateTime::FromTicks(uint64_t(QZDateTime::kUnixEpochTicks +
                                                                             kFixtureMtime * QZDateTime::kTicksPerSecond),
                                                                    QZDateTime::kUtc),
                                              a->GetFileSize(), source, a->GetPath()));
    EXPECT_EQ(a->GetFileFormat(), kAssetFormatJpeg);
    EXPECT_EQ(a->GetNativeFormat(), kAssetFormatJpeg);

    // For an asset whose path came from the scan, the extra part is a single zero byte, and
    // reading it back keeps the path.
    QZValueWriter w;
    a->WriteExtra(&w);
    ASSERT_EQ(w.GetSize(), 1);
    EXPECT_EQ(w.GetData()[0], 0);
    QZValueReader empty(w.GetData(), w.GetSize());
    EXPECT_TRUE(a->ReadExtra(&empty));
    EXPECT_STREQ(a->GetPath().GetText(), m_dir.Join("k.jpg").c_str());
    // An extra part that carries a string replaces the path with it.
    QZValueWriter other;
    other.WriteString(QZStringA("/elsewhere/k.jpg"));
    QZValueReader named(other.GetData(), other.GetSize());
    EXPECT_TRUE(a->ReadExtra(&named));
    EXPECT_STREQ(a->GetPath().GetText(), "/elsewhere/k.jpg");
    // Three bytes cut the string short, so reading fails.
    QZValueReader cut(other.GetData(), 3);
    EXPECT_FALSE(a->ReadExtra(&cut));
    // The file is gone from there: no stream and a negative size.
    int64_t size = 0;
    // With the path now naming no file, no stream opens and the file size turns negative.
    EXPECT_FALSE(a->OpenStream(&size));
    EXPECT_LT(a->GetFileSize(), 0);
}

TEST_F(FileAssetTest, RescanQuestionFollowsOrientationAndCrop) {
    // This builds a 100x50 JPEG with an EXIF orientation and, when cropW is not 0, an XMP crop at
    // 0,0 of cropW by 10.
    auto file = [](int orientation, int cropW) {
        TiffBuilder tiff(false);
        tiff.Short(kIfd0, kQZExifTagOrientation, uint16_t(orientation));
        std::vector<std::string> segments = {ExifSegment(tiff.Build())};
        if (cropW)
            segments.push_back(XmpSegment(kXmpNamespace, std::string("<r xmlns:aas=\"") + kAppleNamespace +
                                                             "\" aas:AffineX=\"0\" aas:AffineY=\"0\" aas:CropW=\"" +
                                                             std::to_string(cropW) + "\" aas:CropH=\"10\"/>"));
        return JpegFile(segments, 100, 50);
    };
    QZRefPtr<FileAsset> a = Scan("r.jpg", file(1, 0), kAssetFormatJpeg);
    EXPECT_FALSE(a->NeedsRescan(nullptr));
    // The rewrite keeps the size and the last-write time, so only the content tells that the
    // orientation changed.
    Put("r.jpg", file(3, 0));
    EXPECT_TRUE(a->NeedsRescan(nullptr));
    // An adjustment's orientation makes the file's one irrelevant; the library's adjustments say
    // which assets have one.
    EXPECT_FALSE(a->PresentationChanged(6));
    // These adjustments give every asset orientation 6, so the file's own orientation no longer
    // matters to the library.
    struct TurnedAll : LibraryAdjustments {
        int32_t GetOrientation(const Asset&) const override { return 6; }
        void ApplyTo(Asset*) override {}
        bool Save() override { return true; }
    };
    // NeedsRescan takes the library and asks its adjustments. The library has to be open for the
    // loader's adjustments to be in place.
    QZRefPtr<PhotoLibrary> library(new PhotoLibrary(m_env));
    library->SetAdjustmentsLoader([](AppEnvironment*) { return QZRefPtr<LibraryAdjustments>(new TurnedAll()); });
    library->Open(QZMakeRef<SourceList>(m_env.Get()));
    EXPECT_FALSE(a->NeedsRescan(library));
    library->Close();
    // A crop changes what is shown even under an adjustment's orientation.
    Put("r.jpg", file(1, 40));
    EXPECT_TRUE(a->PresentationChanged(6));
    // The rescan fits the 40x10 crop inside the 100x50 picture, so the shown width becomes 40.
    ASSERT_TRUE(a->Prepare(nullptr, 0));
    EXPECT_EQ(a->GetWidth(), 40);
    EXPECT_FALSE(a->NeedsRescan(nullptr));
}

}  // namespace
