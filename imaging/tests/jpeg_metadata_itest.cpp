// JPEG files built here with EXIF in both byte orders, an IFD1 thumbnail, XMP and own segments,
// read by our metadata reader and by Debian's exiftool; the fields must agree.
#include "imaging/jpeg_metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/testing/temp_dir.h"
#include "imaging/testing/jpeg_file_builder.h"
#include "imaging/testing/reference_tools.h"

namespace {

using namespace jpegtest;

// Fixed path of the reference tool; the test is skipped when it is absent.
constexpr const char* kExiftool = "/usr/bin/exiftool";

// exiftool's values of the tags, one per line, numbers unformatted; "-" for a missing tag.
std::vector<std::string> Exiftool(const std::string& path, const std::vector<std::string>& tags) {
    // -n gives unformatted numbers, -f prints "-" for a missing tag, -s3 prints bare values and -m
    // lets minor errors pass. Each tag becomes -Tag, and stderr is dropped.
    std::string command = std::string(kExiftool) + " -n -f -s3 -m";
    for (const std::string& t : tags) command += " -" + t;
    std::string text = CaptureOutput(command + " '" + path + "' 2>/dev/null");
    std::vector<std::string> lines;
    size_t at = 0;
    // Splits on newlines, one value per line. A final newline adds no empty entry, since at then
    // equals text.size().
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string EntryText(const QZExifTree* tree, uint32_t ifd, uint16_t tag) {
    QZExifEntry entry;
    QZStringA text;
    // Returns "-" when the tag is missing or not text, the same mark exiftool's -f prints, so both
    // sides compare as plain strings.
    if (!tree->GetEntry(ifd, tag, &entry) || !entry.GetText(&text)) return "-";
    return std::string(text.GetText(), size_t(text.GetLength()));
}

std::string DateText(const QZExifTree* tree, uint32_t ifd, uint16_t tag) {
    QZExifEntry entry;
    QZDateTime when;
    if (!tree->GetEntry(ifd, tag, &entry) || !entry.GetDateTime(&when)) return "-";
    char text[32];
    // Formats in exiftool's YYYY:MM:DD HH:MM:SS form, so dates compare as text with its -n output.
    std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", when.GetYear(), when.GetMonth(), when.GetDay(),
                  when.GetHour(), when.GetMinute(), when.GetSecond());
    return text;
}

// bigEndian picks the TIFF byte order, checked against exiftool's MM or II. latRef and lonRef are
// the hemisphere letters written with the GPS coordinates.
struct Sample {
    const char* name;
    bool bigEndian;
    char latRef, lonRef;
    uint16_t orientation;
};

TEST(JpegMetadataReferenceTest, FieldsAgreeWithExiftool) {
    if (!std::ifstream(kExiftool).good()) GTEST_SKIP() << "exiftool is not installed";
    KelvoTempDir dir;
    const std::string image = EncodedImage(64, 48);
    const std::string thumbnail = EncodedImage(16, 12, 60);
    const std::string packet =
        "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
        "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
        "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='4'/></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
    const Sample samples[] = {
        {"motorola order, north and east", true, 'N', 'E', 6},
        {"intel order, south and west", false, 'S', 'W', 3},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.name);
        TiffBuilder tiff(s.bigEndian);
        tiff.Ascii(kIfd0, kQZExifTagMake, "Acme Optics")
            .Ascii(kIfd0, kQZExifTagModel, "Snap 7 Pro")
            .Short(kIfd0, kQZExifTagOrientation, s.orientation)
            .Ascii(kIfd0, kQZExifTagSoftware, "Firmware 1.2.3")
            .Ascii(kIfd0, kQZExifTagDateTime, "2021:03:14 15:09:26")
            .Ascii(kIfd0, kQZExifTagArtist, "Ann Example")
            .Ascii(kExif, kQZExifTagDateTimeOriginal, "2021:03:14 15:09:26")
            .Ascii(kExif, kQZExifTagDateTimeDigitized, "2021:03:14 15:09:27")
            .Ascii(kExif, kQZExifTagSubSecTimeOriginal, "535")
            .Add(kGps, 0, 1, 4, std::string("\2\3\0\0", 4))
            .GpsCoordinate(true, 51, 28, 4012, s.latRef)
            .GpsCoordinate(false, 122, 4, 5525, s.lonRef)
            .Thumbnail(thumbnail);
        // Wraps the TIFF block in an EXIF segment, the packet in an XMP segment and a payload in
        // own segment 3, all ahead of the image data.
        const std::string file = Jpeg({ExifSegment(tiff.Build()), XmpSegment("http://ns.adobe.com/xap/1.0/", packet),
                                       OwnSegment(3, "the phone's own record", 7)},
                                      image);
        const std::string path = dir.WriteFile(std::string(s.bigEndian ? "mm" : "ii") + ".jpg", file);

        QZJpegInfo info;
        QZRefPtr<QZExifTree> tree;
        QZByteBuffer thumb;
        QZArray<QZStringA> xmp;
        QZOwnSegmentMap own;
        // Slot 3 is set empty before the read, and the test expects a record under it afterwards.
        own.Set(3, nullptr);
        QZRefPtr<QZJpegMetadataRequest> request(new QZJpegMetadataRequest(&info, &tree, &thumb, &xmp, &own));
        QZRefPtr<QZFileStream> stream(new QZFileStream());
        ASSERT_TRUE(stream->Open(path.c_str()));
        QZRefPtr<QZBufferedStream> buffered(new QZBufferedStream(stream.Get(), 0));
        ASSERT_TRUE(QZReadJpegMetadata(request.Get(), buffered.Get()));
        ASSERT_TRUE(tree);

        std::vector<std::string> ref =
            Exiftool(path, {"File:ImageWidth", "File:ImageHeight", "IFD0:Orientation", "IFD0:Make", "IFD0:Model",
                            "IFD0:Software", "IFD0:Artist", "ExifIFD:DateTimeOriginal", "ExifIFD:SubSecTimeOriginal",
                            "ExifIFD:CreateDate", "IFD0:ModifyDate", "Composite:GPSLatitude", "Composite:GPSLongitude",
                            "IFD1:ThumbnailLength", "XMP:Rating", "ExifByteOrder"});
        // The count must match the 16 tags asked for, and on a mismatch exiftool's full output is
        // printed. ref[i] follows the order of the tag list.
        ASSERT_EQ(ref.size(), 16u) << CaptureOutput(std::string(kExiftool) + " '" + path + "'");
        // Every tag must be found, so no comparison below ever matches two "-" marks.
        for (size_t i = 0; i < ref.size(); ++i) ASSERT_NE(ref[i], "-") << "exiftool found no tag " << i;
        EXPECT_EQ(std::to_string(info.width), ref[0]);
        EXPECT_EQ(std::to_string(info.height), ref[1]);
        QZExifEntry orientation;
        uint32_t value = 0;
        // Orientation is found with FindTag across the tree rather than in a named IFD.
        ASSERT_TRUE(tree->FindTag(kQZExifTagOrientation, &orientation));
        ASSERT_TRUE(orientation.GetInteger(0, &value));
        EXPECT_EQ(std::to_string(value), ref[2]);
        EXPECT_EQ(EntryText(tree.Get(), kQZExifIfd0, kQZExifTagMake), ref[3]);
        EXPECT_EQ(EntryText(tree.Get(), kQZExifIfd0, kQZExifTagModel), ref[4]);
        EXPECT_EQ(EntryText(tree.Get(), kQZExifIfd0, kQZExifTagSoftware), ref[5]);
        EXPECT_EQ(EntryText(tree.Get(), kQZExifIfd0, kQZExifTagArtist), ref[6]);
        EXPECT_EQ(DateText(tree.Get(), kQZExifIfdExif, kQZExifTagDateTimeOriginal), ref[7]);
        EXPECT_EQ(EntryText(tree.Get(), kQZExifIfdExif, kQZExifTagSubSecTimeOriginal), ref[8]);
        EXPECT_EQ(DateText(tree.Get(), kQZExifIfdExif, kQZExifTagDateTimeDigitized), ref[9]);
        EXPECT_EQ(DateText(tree.Get(), kQZExifIfd0, kQZExifTagDateTime), ref[10]);
        double lat = 0, lon = 0;
        ASSERT_TRUE(tree->GetGpsPosition(&lat, &lon));
        // Both readers must agree to 1e-9, and the signs must follow the letters, S and W giving
        // negative values.
        EXPECT_NEAR(lat, std::stod(ref[11]), 1e-9);
        EXPECT_NEAR(lon, std::stod(ref[12]), 1e-9);
        EXPECT_EQ(lat < 0, s.latRef == 'S');
        EXPECT_EQ(lon < 0, s.lonRef == 'W');
        EXPECT_EQ(std::to_string(thumb.GetSize()), ref[13]);
        // The byte order reported by exiftool and the one kept by the tree must both match the
        // sample.
        EXPECT_EQ(ref[15], s.bigEndian ? "MM" : "II");
        EXPECT_EQ(tree->IsBigEndian(), s.bigEndian);

        // The thumbnail's bytes and the XMP packet, as exiftool extracts them.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(thumb.GetData()), size_t(thumb.GetSize())),
                  CaptureOutput(std::string(kExiftool) + " -b -ThumbnailImage '" + path + "'"));
        // Two XMP entries are expected, and the second must equal the packet exiftool extracts.
        ASSERT_EQ(xmp.Count(), 2);
        EXPECT_EQ(std::string(xmp[1].GetText(), size_t(xmp[1].GetLength())),
                  CaptureOutput(std::string(kExiftool) + " -b -XMP '" + path + "'"));
        EXPECT_EQ(ref[14], "4");

        QZRefPtr<QZBlock> record;
        // Segment 3's record must hold exactly the payload given to OwnSegment.
        ASSERT_TRUE(own.Lookup(3, record) && record);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->Data()), size_t(record->Size())),
                  "the phone's own record");
    }
}

}  // namespace
