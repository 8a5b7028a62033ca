// Metadata of 1,000 camera-like JPEGs per pass: our segment reader against Exiv2 opening and
// reading each file, on the same files in the same run. Both take the frame size, orientation,
// make, model, capture date, GPS position and the XMP packet. The files (EXIF with about forty
// tags and a maker-note blob, GPS, an IFD1 thumbnail, an XMP packet) are built once at start-up
// in a temporary folder, so the page cache holds them all, and removed at the end. The run ends
// with our time over Exiv2's.
#include <benchmark/benchmark.h>
#include <exiv2/exiv2.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "imaging/jpeg_metadata.h"
#include "imaging/testing/jpeg_file_builder.h"

namespace {

constexpr int kFiles = 1000;
constexpr int kMakerNoteBytes = 3000;

std::vector<std::string> g_files;

std::string XmpPacket(int i) {
    std::string packet =
        "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
        "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
        "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmlns:dc='http://purl.org/dc/elements/1.1/' xmp:Rating='" +
        std::to_string(i % 6) + "' xmp:CreatorTool='Snap 7 Firmware'><dc:subject><rdf:Bag>";
    for (int k = 0; k < 8; ++k) packet += "<rdf:li>keyword " + std::to_string(k) + "</rdf:li>";
    packet += "</rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>";
    return packet + std::string(1024, ' ') + "<?xpacket end='w'?>";
}

std::string CameraFile(int i, const std::string& image, const std::string& thumbnail) {
    using namespace jpegtest;
    char date[32];
    // The date is built from i. For i = 13 it is "2021:02:14 13:13:31", from month 1 + 13 % 12,
    // day 1 + 13 % 28, hour 13 % 24, minute 13 % 60 and second 91 % 60.
    std::snprintf(date, sizeof date, "2021:%02d:%02d %02d:%02d:%02d", 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60);
    // The builder's flag alternates with i, so even and odd files are built with it set
    // differently.
    TiffBuilder t(i % 2 == 0);
    // Several values vary with i. Orientation runs from 1 to 8. The latitude reference is 'S' only
    // when i % 3 == 0, and the longitude reference is 'W' only when i % 5 == 0. The maker-note
    // bytes are all char(i).
    t.Ascii(kIfd0, kQZExifTagMake, "Acme Optics")
        .Ascii(kIfd0, kQZExifTagModel, "Snap 7 Pro")
        .Short(kIfd0, kQZExifTagOrientation, uint16_t(1 + i % 8))
        .Rationals(kIfd0, 282, {{72, 1}})
        .Rationals(kIfd0, 283, {{72, 1}})
        .Short(kIfd0, 296, 2)
        .Ascii(kIfd0, kQZExifTagSoftware, "Firmware 1.2.3")
        .Ascii(kIfd0, kQZExifTagDateTime, date)
        .Ascii(kIfd0, kQZExifTagArtist, "Ann Example")
        .Short(kIfd0, 531, 1)
        .Rationals(kExif, 33434, {{1, 250}})
        .Rationals(kExif, 33437, {{28, 10}})
        .Short(kExif, 34850, 2)
        .Short(kExif, 34855, uint16_t(100 + i % 1000))
        .Add(kExif, 36864, 7, 4, "0232")
        .Ascii(kExif, kQZExifTagDateTimeOriginal, date)
        .Ascii(kExif, kQZExifTagDateTimeDigitized, date)
        .Ascii(kExif, 36880, "+02:00")
        .Add(kExif, 37121, 7, 4, std::string("\1\2\3\0", 4))
        .Rationals(kExif, 37377, {{8, 1}})
        .Rationals(kExif, 37378, {{28, 10}})
        .Rationals(kExif, 37380, {{0, 1}})
        .Short(kExif, 37383, 5)
        .Short(kExif, 37385, 16)
        .Rationals(kExif, 37386, {{4300, 1000}})
        .Add(kExif, 37500, 7, kMakerNoteBytes, std::string(kMakerNoteBytes, char(i)))
        .Ascii(kExif, kQZExifTagSubSecTimeOriginal, std::to_string(i % 1000))
        .Ascii(kExif, 37522, std::to_string(i % 1000))
        .Add(kExif, 40960, 7, 4, "0100")
        .Short(kExif, 40961, 1)
        .Long(kExif, 40962, 4032)
        .Long(kExif, 40963, 3024)
        .Short(kExif, 41495, 2)
        .Short(kExif, 41986, 0)
        .Short(kExif, 41987, 0)
        .Short(kExif, 41989, 26)
        .Short(kExif, 41990, 0)
        .Ascii(kExif, 42036, "Snap 7 Pro back camera 4.3mm f/2.8")
        .Add(kGps, 0, 1, 4, std::string("\2\3\0\0", 4))
        .GpsCoordinate(true, uint32_t(i % 90), 28, 4012, i % 3 ? 'N' : 'S')
        .GpsCoordinate(false, uint32_t(i % 180), 4, 5525, i % 5 ? 'E' : 'W')
        .Rationals(kGps, 6, {{uint32_t(1000 + i), 10}})
        .Rationals(kGps, 7, {{12, 1}, {30, 1}, {15, 1}})
        .Ascii(kGps, 29, "2021:03:14")
        .Rationals(kIfd1, 282, {{72, 1}})
        .Rationals(kIfd1, 283, {{72, 1}})
        .Short(kIfd1, 296, 2)
        .Thumbnail(thumbnail);
    // Two segments go before the shared image: the EXIF block from the builder and the XMP packet
    // under its namespace string.
    return Jpeg({ExifSegment(t.Build()), XmpSegment("http://ns.adobe.com/xap/1.0/", XmpPacket(i))}, image);
}

// Writes kFiles files into dir and records each path in g_files. Returns false if either encoding
// came back empty or any write failed, and main then runs no benchmark.
bool MakeFiles(const std::string& dir) {
    const std::string image = jpegtest::EncodedImage(320, 240, 85);
    const std::string thumbnail = jpegtest::EncodedImage(160, 120, 70);
    if (image.empty() || thumbnail.empty()) return false;
    for (int i = 0; i < kFiles; ++i) {
        std::string path = dir + "/IMG_" + std::to_string(1000 + i) + ".jpg";
        std::ofstream out(path, std::ios::binary);
        out << CameraFile(i, image, thumbnail);
        // The stream is checked after the write, so a short or failed write stops the whole set-up
        // instead of leaving a broken file in g_files.
        if (!out) return false;
        g_files.push_back(path);
    }
    return true;
}

// What each side takes from a file; summed so neither read can be left out.
struct Fields {
    // Running sums over every file and every iteration, one per value read.
    int64_t width = 0, orientation = 0, textBytes = 0, seconds = 0, xmpBytes = 0;
    double latitude = 0;
};

// Opens the file behind a buffered stream and asks for frame info, the EXIF tree and the XMP list.
// It fails only when the read fails or no EXIF tree came back; a tag that is absent simply adds
// nothing.
bool ReadOurs(const std::string& path, Fields* f) {
    QZRefPtr<QZFileStream> file(new QZFileStream());
    if (!file->Open(path.c_str())) return false;
    QZRefPtr<QZBufferedStream> stream(new QZBufferedStream(file.Get(), 0));
    QZJpegInfo info;
    QZRefPtr<QZExifTree> tree;
    QZArray<QZStringA> xmp;
    QZRefPtr<QZJpegMetadataRequest> request(new QZJpegMetadataRequest(&info, &tree, nullptr, &xmp, nullptr));
    // A file that yields no EXIF tree counts as unread, even if its frame info was read.
    if (!QZReadJpegMetadata(request.Get(), stream.Get()) || !tree) return false;
    f->width += info.width;
    QZExifEntry entry;
    uint32_t orientation = 0;
    // Orientation, make and model are found with FindTag without naming an IFD, while the capture
    // date below is looked up in the Exif IFD.
    if (tree->FindTag(kQZExifTagOrientation, &entry) && entry.GetInteger(0, &orientation)) f->orientation += orientation;
    QZStringA text;
    for (uint16_t tag : {kQZExifTagMake, kQZExifTagModel}) {
        if (tree->FindTag(tag, &entry) && entry.GetText(&text)) f->textBytes += text.GetLength();
    }
    QZDateTime when;
    if (tree->GetEntry(kQZExifIfdExif, kQZExifTagDateTimeOriginal, &entry) && entry.GetDateTime(&when))
        f->seconds += when.GetSecond();
    double lat = 0, lon = 0;
    if (tree->GetGpsPosition(&lat, &lon)) f->latitude += lat;
    // Only the second XMP entry is measured, and only when the list has more than one.
    if (xmp.Count() > 1) f->xmpBytes += xmp[1].GetLength();
    return true;
}

// Returns rational i of the datum as a double. For example {28, 10} gives 2.8, and a zero
// denominator gives 0 instead of a division by zero.
double Rational(const Exiv2::Exifdatum& d, long i) {
    Exiv2::Rational r = d.toRational(i);
    return r.second == 0 ? 0.0 : double(r.first) / double(r.second);
}

// Reads the same values through Exiv2. Any Exiv2 AnyError thrown while opening or reading makes
// the file count as unread.
bool ReadExiv2(const std::string& path, Fields* f) {
    try {
        auto image = Exiv2::ImageFactory::open(path);
        if (!image.get()) return false;
        image->readMetadata();
        f->width += image->pixelWidth();
        const Exiv2::ExifData& exif = image->exifData();
        auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (it != exif.end()) f->orientation += it->toLong();
        for (const char* key : {"Exif.Image.Make", "Exif.Image.Model"}) {
            it = exif.findKey(Exiv2::ExifKey(key));
            if (it != exif.end()) f->textBytes += long(it->toString().size());
        }
        it = exif.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal"));
        if (it != exif.end()) {
            std::string date = it->toString();
            // The seconds sit at characters 17 and 18 of "YYYY:MM:DD HH:MM:SS". From "2021:02:14
            // 13:13:31", atoi reads 31. A string of any other length adds nothing.
            if (date.size() == 19) f->seconds += std::atoi(date.c_str() + 17);
        }
        auto lat = exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"));
        auto ref = exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitudeRef"));
        // Latitude is summed only when the value has three rationals and its reference is present.
        // Degrees are d + m / 60 + s / 3600, made negative for "S".
        if (lat != exif.end() && ref != exif.end() && lat->count() == 3) {
            double degrees = Rational(*lat, 0) + Rational(*lat, 1) / 60 + Rational(*lat, 2) / 3600;
            f->latitude += ref->toString() == "S" ? -degrees : degrees;
        }
        f->xmpBytes += long(image->xmpPacket().size());
        return true;
    } catch (const Exiv2::AnyError&) {
        return false;
    }
}

// Each iteration reads every path in g_files. read counts the successes, and fields keeps
// accumulating across iterations.
template <bool (*Reader)(const std::string&, Fields*)>
void ReadAll(benchmark::State& state) {
    int64_t read = 0;
    Fields fields;
    for (auto _ : state) {
        for (const std::string& path : g_files) read += Reader(path, &fields) ? 1 : 0;
        // Keeps the sums observable, so the reads cannot be dropped as having no effect.
        benchmark::DoNotOptimize(fields);
    }
    // Files read per pass: every one, or the comparison is not fair.
    state.counters["read"] = double(read) / double(state.iterations());
    // The latitude sum per iteration comes from the same files on both sides, so the two
    // benchmarks' figures can be set side by side.
    state.counters["latitude_sum"] = fields.latitude / double(state.iterations());
    // With 3 iterations over 1000 files, read must reach exactly 3000. Any shortfall marks the
    // benchmark as failed.
    if (read != int64_t(state.iterations()) * int64_t(g_files.size())) state.SkipWithError("a file was not read");
}

void BM_JpegMetadata_QZReadJpegMetadata(benchmark::State& state) { ReadAll<ReadOurs>(state); }
BENCHMARK(BM_JpegMetadata_QZReadJpegMetadata)->Unit(benchmark::kMillisecond);

void BM_JpegMetadata_Exiv2(benchmark::State& state) { ReadAll<ReadExiv2>(state); }
BENCHMARK(BM_JpegMetadata_Exiv2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Silences Exiv2's log messages so they do not mix with the benchmark output.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    // mkdtemp replaces the trailing XXXXXX in place, so pattern holds the folder's path
    // afterwards.
    char pattern[] = "/tmp/kelvo-jpeg-metadata-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    std::string dir = pattern;
    int rc = 1;
    // The reporter is given the pair with our benchmark first and Exiv2's second.
    if (MakeFiles(dir))
        rc = KelvoRunBenchmarksWithRatios(argc, argv, {{"BM_JpegMetadata_QZReadJpegMetadata", "BM_JpegMetadata_Exiv2"}});
    else
        std::fprintf(stderr, "jpeg_metadata_bench: the files could not be made\n");
    // The folder is removed whether or not the files were made. The error_code form of remove_all
    // reports a failure instead of throwing.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
