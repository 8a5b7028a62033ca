// Preparing 1,000 camera-like JPEGs per pass as the folder scan does (the asset and its key, the
// scan's metadata, identity and metadata item, stored in the source's "hdr" store), against
// "exiftool -fast -json" reading the same files in one process, as photo servers run it to
// index a folder. The files (an iPhone-like EXIF block with dates, sub-seconds, GPS and an IFD1
// thumbnail, and an XMP packet) are built once at start-up in a temporary folder, so the page
// cache holds them all, and removed at the end. The run ends with our time over exiftool's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "imaging/testing/jpeg_file_builder.h"
#include "library/assets/asset_list.h"
#include "library/assets/file_asset.h"
#include "library/store/metadata_store.h"
#include "library/sources/source.h"
#include "library/sources/source_list.h"

namespace {

constexpr int kFiles = 1000;

std::string g_dir;
std::vector<std::string> g_files;
std::vector<int64_t> g_sizes;

std::string PhoneFile(int i, const std::string& image, const std::string& thumbnail) {
    using namespace jpegtest;
    char date[32];
    std::snprintf(date, sizeof date, "2022:%02d:%02d %02d:%02d:%02d", 1 + i % 12, 1 + i % 28, i % 24, i % 60,
                  (i * 13) % 60);
    TiffBuilder t(true);
    t.Ascii(kIfd0, kQZExifTagMake, "Apple")
        .Ascii(kIfd0, kQZExifTagModel, "iPhone 13 mini")
        .Short(kIfd0, kQZExifTagOrientation, uint16_t(i % 3 ? 1 : 6))
        .Rationals(kIfd0, 282, {{72, 1}})
        .Rationals(kIfd0, 283, {{72, 1}})
        .Ascii(kIfd0, kQZExifTagSoftware, "16.1.2")
        .Ascii(kIfd0, kQZExifTagDateTime, date)
        .Rationals(kExif, 33434, {{1, 120}})
        .Rationals(kExif, 33437, {{16, 10}})
        .Short(kExif, 34855, uint16_t(32 + i % 500))
        .Ascii(kExif, kQZExifTagDateTimeOriginal, date)
        .Ascii(kExif, kQZExifTagDateTimeDigitized, date)
        .Ascii(kExif, 36880, "+01:00")
        .Ascii(kExif, kQZExifTagSubSecTimeOriginal, std::to_string(i % 1000))
        .Ascii(kExif, 37522, std::to_string(i % 1000))
        .Rationals(kExif, 37386, {{514, 100}})
        .Add(kExif, 37500, 7, 1500, std::string(1500, char(i)))
        .Long(kExif, 40962, 4032)
        .Long(kExif, 40963, 3024)
        .Ascii(kExif, 42035, "Apple")
        .Ascii(kExif, 42036, "iPhone 13 mini back dual wide camera 5.1mm f/1.6")
        .GpsCoordinate(true, uint32_t(i % 90), 12, 3456, 'N')
        .GpsCoordinate(false, uint32_t(i % 180), 34, 1234, 'E')
        .Rationals(kGps, 6, {{uint32_t(200 + i), 10}})
        .Rationals(kIfd1, 282, {{72, 1}})
        .Short(kIfd1, 296, 2)
        .Thumbnail(thumbnail);
    std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-"
                      "ns#'><rdf:Description rdf:about='' xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' "
                      "photoshop:DateCreated='2022-01-01T10:00:00'/></rdf:RDF></x:xmpmeta>";
    return Jpeg({ExifSegment(t.Build()), XmpSegment("http://ns.adobe.com/xap/1.0/", xmp)}, image);
}

bool MakeFiles() {
    const std::string image = jpegtest::EncodedImage(320, 240, 85);
    const std::string thumbnail = jpegtest::EncodedImage(160, 120, 70);
    if (image.empty() || thumbnail.empty()) return false;
    for (int i = 0; i < kFiles; ++i) {
        std::string path = g_dir + "/IMG_" + std::to_string(1000 + i) + ".JPG";
        std::string bytes = PhoneFile(i, image, thumbnail);
        std::ofstream out(path, std::ios::binary);
        out << bytes;
        if (!out) return false;
        g_files.push_back(path);
        g_sizes.push_back(int64_t(bytes.size()));
    }
    return true;
}

void BM_FileAsset_Prepare(benchmark::State& state) {
    QZRefPtr<SourceList> sources(new SourceList(nullptr));
    uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    QZRefPtr<FileSource> source(new FileSource(sources, QZUuid::FromBytes(id), QZFromUtf8ByUnit(g_dir)));
    QZRefPtr<AssetList> list(new AssetList(source));
    QZRefPtr<HdrStore> hdr(new HdrStore(QZFromUtf8ByUnit(g_dir + "/src")));
    if (!hdr->Open()) {
        state.SkipWithError("the hdr store does not open");
        return;
    }
    list->SetHdrStore(hdr);
    std::vector<QZString> paths;
    for (const std::string& f : g_files) paths.push_back(QZFromUtf8ByUnit(f));
    const QZDateTime lastWrite = QZDateTime::FromParts(2022, 5, 6, 7, 8, 9, QZDateTime::kUtc);
    // Each pass replaces the items of the pass before, as a rescan does, so the store stays the
    // same size.
    std::vector<uint32_t> records(g_files.size(), 0);
    int64_t prepared = 0, iphone = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < paths.size(); ++i) {
            QZRefPtr<FileAsset> asset(
                new FileAsset(list, kAssetMediaPhoto, kAssetFormatJpeg, paths[i], g_sizes[i], lastWrite));
            asset->SetHdrRecordId(records[i]);
            if (asset->Prepare(nullptr, 1) && asset->GetHdrRecordId() != 0) ++prepared;
            if (asset->GetState() & kAssetStateIphoneCapture) ++iphone;
            records[i] = asset->GetHdrRecordId();
            benchmark::DoNotOptimize(asset->GetId());
        }
    }
    state.counters["prepared"] = double(prepared) / double(state.iterations());
    if (prepared != int64_t(state.iterations()) * int64_t(paths.size()) || iphone != prepared)
        state.SkipWithError("a file was not prepared");
    hdr->Close();
    source->Detach();
}
BENCHMARK(BM_FileAsset_Prepare)->Unit(benchmark::kMillisecond);

void BM_FileAsset_ExiftoolJson(benchmark::State& state) {
    // The files go in through an argument file; the JSON is counted, not kept.
    std::string args = g_dir + "/files.txt";
    {
        std::ofstream out(args);
        for (const std::string& f : g_files) out << f << "\n";
    }
    const std::string command = "exiftool -fast -json -q -@ " + args + " | grep -c '\"SourceFile\"'";
    int64_t read = 0;
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) break;
        long count = 0;
        if (std::fscanf(pipe, "%ld", &count) == 1) read += count;
        pclose(pipe);
    }
    state.counters["read"] = double(read) / double(state.iterations());
    if (read != int64_t(state.iterations()) * int64_t(g_files.size())) state.SkipWithError("exiftool missed files");
}
// One pass takes seconds, so Google Benchmark runs it once.
BENCHMARK(BM_FileAsset_ExiftoolJson)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/kelvo-file-asset-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    g_dir = pattern;
    int rc = 1;
    if (MakeFiles())
        rc = KelvoRunBenchmarksWithRatios(argc, argv, {{"BM_FileAsset_Prepare", "BM_FileAsset_ExiftoolJson"}});
    else
        std::fprintf(stderr, "file_asset_bench: the files could not be made\n");
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return rc;
}
