// Asset rendering against the bare preview path, and thumbnails over a folder of photos.
//
// Render: a 12-megapixel JPEG file of a File source rendered at 512 x 384, quality 80, through
// the asset's render call (reading the file, decoding at the DCT scale chosen for the size,
// scaling, encoding), against the imaging calls alone on the same file: read, QZDecodeJpeg at the
// chosen scale, QZScalePicture, QZEncodeJpeg into memory (fast DCT, baseline, not optimised). The
// run ends with the ratio (above 1: the asset's render is slower).
//
// Thumbnails: 1,000 camera-like JPEGs (3 megapixels, an EXIF block with its IFD1 thumbnail)
// made into thumbnails through the thumbnail maker and kept in the source's "thumbs" store, on
// as many threads as there are cores; reported as thumbnails per second. Each pass forgets the
// thumbnails of the pass before, outside the timing. The files are made at start-up in a
// temporary folder and removed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_layout.h"
#include "bench/preview_path.h"
#include "bench/ratio_reporter.h"
#include "imaging/jpeg_codec.h"
#include "imaging/testing/jpeg_file_builder.h"
#include "library/app_environment.h"
#include "library/assets/asset_list.h"
#include "library/assets/file_asset.h"
#include "library/render_request.h"
#include "library/sources/source.h"
#include "library/sources/source_list.h"
#include "library/store/dyn_data.h"
#include "library/thumbnail_maker.h"

namespace {

constexpr int32_t kPhotoWidth = 4000;
constexpr int32_t kPhotoHeight = 3000;
constexpr int32_t kPreviewWidth = 512;
constexpr int32_t kPreviewHeight = 384;
constexpr int32_t kPreviewQuality = 80;
constexpr int kFolderFiles = 1000;
// Distinct pictures among the folder's files (each file has its own EXIF block).
constexpr int kFolderPictures = 16;
constexpr int32_t kFolderWidth = 2016;
constexpr int32_t kFolderHeight = 1512;
constexpr int32_t kThumbWidth = 240;
constexpr int32_t kThumbHeight = 180;

std::string g_dir;
std::string g_photo;
std::vector<std::string> g_folder;

// Gradients, a checker texture and noise, so the codecs meet detail.
QZRefPtr<QZPicture> PhotoPicture(int32_t width, int32_t height, uint32_t seed) {
    QZRefPtr<QZPicture> p = QZCreatePicture(kQZFormatRGB, width, height);
    if (!p) return nullptr;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = p->GetRow(y);
        for (int32_t x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 30) - 2;
            const int checker = ((x / 40 + y / 40) % 2) * 30;
            row[3 * x] = uint8_t(std::clamp(x * 200 / width + checker + noise, 0, 255));
            row[3 * x + 1] = uint8_t(std::clamp(y * 200 / height + int((seed >> 8) & 15) + noise, 0, 255));
            row[3 * x + 2] = uint8_t(std::clamp(128 + (x - y) / 64 + noise, 0, 255));
        }
    }
    return p;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return bool(out);
}

std::string CameraFile(int i, const std::string& image, const std::string& thumbnail) {
    using namespace jpegtest;
    char date[32];
    std::snprintf(date, sizeof date, "2023:%02d:%02d %02d:%02d:%02d", 1 + i % 12, 1 + i % 28, i % 24, i % 60,
                  (i * 7) % 60);
    TiffBuilder t(false);
    t.Ascii(kIfd0, kQZExifTagMake, "Canon")
        .Ascii(kIfd0, kQZExifTagModel, "EOS 2000D")
        .Short(kIfd0, kQZExifTagOrientation, uint16_t(i % 4 ? 1 : 6))
        .Ascii(kIfd0, kQZExifTagDateTime, date)
        .Ascii(kExif, kQZExifTagDateTimeOriginal, date)
        .Rationals(kExif, 33434, {{1, 250}})
        .Short(kExif, 34855, uint16_t(100 + i % 1600))
        .Thumbnail(thumbnail);
    return Jpeg({ExifSegment(t.Build())}, image);
}

bool MakeFiles() {
    QZRefPtr<QZPicture> photo = PhotoPicture(kPhotoWidth, kPhotoHeight, 12345);
    g_photo = g_dir + "/photo.jpg";
    if (!photo || !WriteFile(g_photo, jpegtest::EncodeToString(photo.Get(), 90))) return false;
    std::vector<std::string> images(kFolderPictures);
    std::vector<std::thread> makers;
    for (int i = 0; i < kFolderPictures; ++i)
        makers.emplace_back([&images, i] {
            QZRefPtr<QZPicture> p = PhotoPicture(kFolderWidth, kFolderHeight, uint32_t(i + 1));
            if (p) images[size_t(i)] = jpegtest::EncodeToString(p.Get(), 90);
        });
    for (std::thread& t : makers) t.join();
    // The scan adopts this camera thumbnail; every pass forgets it first, so each is made.
    const std::string thumbnail = jpegtest::EncodedImage(160, 120, 70);
    for (int i = 0; i < kFolderFiles; ++i) {
        const std::string& image = images[size_t(i % kFolderPictures)];
        std::string path = g_dir + "/IMG_" + std::to_string(1000 + i) + ".JPG";
        if (image.empty() || !WriteFile(path, CameraFile(i, image, thumbnail))) return false;
        g_folder.push_back(path);
    }
    return true;
}

// A File source over the temporary folder with its list and stores; closed at the end.
class Library {
public:
    Library() {
        m_env = new AppEnvironment();
        m_env->SetDataFolder(QZFromUtf8ByUnit(g_dir + "/data"));
        ok = BuildBenchLayout(m_env.Get());
        m_sources = new SourceList(m_env);
        uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        m_source = new FileSource(m_sources, QZUuid::FromBytes(id), QZFromUtf8ByUnit(g_dir));
        list = new AssetList(m_source);
    }
    ~Library() {
        list->Discard();
        m_source->Detach();
    }
    QZRefPtr<FileAsset> Add(const std::string& path) {
        std::error_code ec;
        int64_t size = int64_t(std::filesystem::file_size(path, ec));
        QZRefPtr<FileAsset> asset(new FileAsset(list, kAssetMediaPhoto, kAssetFormatJpeg, QZFromUtf8ByUnit(path), size,
                                                QZDateTime::FromParts(2023, 1, 2, 3, 4, 5, QZDateTime::kUtc)));
        ok = ok && !ec && asset->Prepare(nullptr, 1);
        list->AddAsset(asset);
        return asset;
    }

    bool ok = false;
    QZRefPtr<AssetList> list;

private:
    QZRefPtr<AppEnvironment> m_env;
    QZRefPtr<SourceList> m_sources;
    QZRefPtr<FileSource> m_source;
};

void BM_Render_AssetRender(benchmark::State& state) {
    Library library;
    QZRefPtr<FileAsset> asset = library.Add(g_photo);
    if (!library.ok) {
        state.SkipWithError("the photo does not scan");
        return;
    }
    for (auto _ : state) {
        QZRefPtr<RenderRequest> request(new RenderRequest());
        request->wantPicture = true;
        request->width = kPreviewWidth;
        request->height = kPreviewHeight;
        request->quality = kPreviewQuality;
        if (!asset->RenderPreview(request) || request->pictureWidth != kPreviewWidth) {
            state.SkipWithError("the render failed");
            break;
        }
        benchmark::DoNotOptimize(request->pictureBytes.GetData());
    }
}

void BM_Render_BarePreview(benchmark::State& state) {
    QZJpegEncodeOptions encode;
    encode.fastDct = true;
    encode.progressive = false;
    encode.optimize = false;
    encode.quality = kPreviewQuality;
    for (auto _ : state) {
        std::ifstream in(g_photo, std::ios::binary);
        std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        QZRefPtr<QZPicture> preview = DecodeAndScalePreview(file, kPreviewWidth, kPreviewHeight);
        std::string jpeg = preview ? jpegtest::EncodeToString(preview.Get(), encode) : std::string();
        if (jpeg.empty()) {
            state.SkipWithError("the preview could not be made");
            break;
        }
        benchmark::DoNotOptimize(jpeg.data());
    }
}

void BM_Render_FolderThumbnails(benchmark::State& state) {
    Library library;
    std::vector<QZRefPtr<FileAsset>> assets;
    for (const std::string& path : g_folder) assets.push_back(library.Add(path));
    library.list->Activate();
    QZRefPtr<DynDataStore> dyn = library.list->GetDynDataStore();
    if (!library.ok || !dyn || !dyn->GetThumbStore()) {
        state.SkipWithError("the folder does not scan or its stores do not open");
        return;
    }
    const int threads = int(std::max(1u, std::thread::hardware_concurrency()));
    int64_t made = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (QZRefPtr<FileAsset>& asset : assets) {
            QZRefPtr<DynRecord> record = asset->FindDynRecord();
            DynThumbRef ref;
            if (record && record->GetThumbRef(&ref) && ref.id != 0) {
                dyn->GetThumbStore()->Remove(ref.id);
                record->SetThumbRef(DynThumbRef());
            }
        }
        std::atomic<size_t> next{0};
        std::atomic<int64_t> fresh{0};
        state.ResumeTiming();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                for (size_t i = next++; i < assets.size(); i = next++) {
                    ThumbnailResult result;
                    if (GetOrMakeThumbnail(assets[i], kThumbWidth, kThumbHeight, nullptr, nullptr, &result) &&
                        result.fresh)
                        ++fresh;
                }
            });
        for (std::thread& w : workers) w.join();
        made += fresh;
    }
    state.counters["threads"] = threads;
    state.counters["thumbnails"] = benchmark::Counter(double(made), benchmark::Counter::kIsRate);
    if (made != int64_t(state.iterations()) * int64_t(assets.size())) state.SkipWithError("a thumbnail was not made");
}

}  // namespace

BENCHMARK(BM_Render_AssetRender)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Render_BarePreview)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Render_FolderThumbnails)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
    char pattern[] = "/tmp/kelvo-asset-render-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    g_dir = pattern;
    int rc = 1;
    if (MakeFiles())
        rc = KelvoRunBenchmarksWithRatios(argc, argv,
                                          {{"BM_Render_AssetRender/real_time", "BM_Render_BarePreview/real_time"}});
    else
        std::fprintf(stderr, "asset_render_bench: the files could not be made\n");
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return rc;
}
