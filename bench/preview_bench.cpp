// The preview path against the thumbnail tools, and the GIF decoder against giflib, in one run.
//
// Preview: a 4000 x 3000 JPEG file is read, decoded at the DCT scale chosen for 512 x 384, scaled
// to exactly 512 x 384 with QZScalePicture and encoded at quality 80 (fast DCT, baseline, not
// optimised) into a file; vipsthumbnail and ImageMagick's convert -thumbnail make the same
// thumbnail from the same file (their times include starting the program, which is how they
// are used). GIF: the same files decoded from memory by our decoder and by giflib's DGifSlurp.
// The run ends with the time ratios (above 1: ours is slower).
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/preview_path.h"
#include "bench/ratio_reporter.h"
#include "bench/run_tool.h"
#include "foundation/memory.h"
#include "imaging/gif_decoder.h"
#include "imaging/jpeg_codec.h"
#include "imaging/scale.h"
#include "imaging/testing/jpeg_file_builder.h"

namespace {

constexpr int32_t kPhotoWidth = 4000;
constexpr int32_t kPhotoHeight = 3000;
constexpr int32_t kPreviewWidth = 512;
constexpr int32_t kPreviewHeight = 384;
constexpr int kPreviewQuality = 80;
constexpr int kPhotoQuality = 90;

constexpr const char* kVipsThumbnail = "/usr/bin/vipsthumbnail";
constexpr const char* kConvert = "/usr/bin/convert";

// A folder for the files of this run, removed at exit (the handler needs no destructible state).
char g_folder[] = "/tmp/kelvo-preview-bench-XXXXXX";

void RemoveWorkFolder() {
    char command[sizeof(g_folder) + 16];
    std::snprintf(command, sizeof(command), "rm -rf '%s'", g_folder);
    if (std::system(command) != 0) std::fprintf(stderr, "could not remove %s\n", g_folder);
}

const std::string& WorkFolder() {
    static std::string folder = [] {
        if (!mkdtemp(g_folder)) std::abort();
        std::atexit(RemoveWorkFolder);
        return std::string(g_folder);
    }();
    return folder;
}

void WriteFile(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    std::fseek(f, 0, SEEK_END);
    bytes.resize(size_t(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    std::fclose(f);
    return bytes;
}

// Photo-like content: gradients, texture and a little noise, so the codecs meet real detail.
uint8_t PhotoSample(int32_t x, int32_t y, int channel, uint32_t* seed) {
    *seed = *seed * 1664525u + 1013904223u;
    const int noise = int(*seed >> 28) - 8;
    int v;
    switch (channel) {
        case 0: v = x * 200 / kPhotoWidth + ((x / 40 + y / 40) % 2) * 30; break;
        case 1: v = y * 200 / kPhotoHeight + ((x * y) >> 12) % 40; break;
        default: v = 128 + ((x - 2000) * (x - 2000) + (y - 1500) * (y - 1500)) / 40000; break;
    }
    v += noise;
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Encodes and writes the file; the preview form uses the fast DCT and no optimised coding. False
// when the encode fails.
bool EncodeToFile(const QZPicture* picture, int quality, bool preview, const std::string& path) {
    QZJpegEncodeOptions options;
    options.quality = quality;
    options.progressive = false;
    options.fastDct = preview;
    options.optimize = !preview;
    std::string jpeg = jpegtest::EncodeToString(picture, options);
    if (jpeg.empty()) return false;
    WriteFile(path, jpeg.data(), jpeg.size());
    return true;
}

// The 12-megapixel JPEG file, written once.
const std::string& PhotoPath() {
    static std::string path = [] {
        QZRefPtr<QZPicture> photo = QZCreatePicture(kQZFormatRGB, kPhotoWidth, kPhotoHeight);
        uint32_t seed = 12345;
        for (int32_t y = 0; y < kPhotoHeight; ++y) {
            uint8_t* row = photo->GetRow(y);
            for (int32_t x = 0; x < kPhotoWidth; ++x)
                for (int c = 0; c < 3; ++c) row[x * 3 + c] = PhotoSample(x, y, c, &seed);
        }
        std::string p = WorkFolder() + "/photo.jpg";
        if (!EncodeToFile(photo, kPhotoQuality, false, p)) std::abort();
        return p;
    }();
    return path;
}

void BM_Preview_OurPipeline(benchmark::State& state) {
    const std::string out = WorkFolder() + "/ours.jpg";
    for (auto _ : state) {
        QZRefPtr<QZPicture> preview = DecodeAndScalePreview(ReadFile(PhotoPath()), kPreviewWidth, kPreviewHeight);
        if (!preview) {
            state.SkipWithError("the preview could not be made");
            break;
        }
        if (!EncodeToFile(preview, kPreviewQuality, true, out)) {
            state.SkipWithError("the preview could not be encoded");
            break;
        }
    }
}

void BM_Preview_Vipsthumbnail(benchmark::State& state) {
    const std::string out = WorkFolder() + "/vips.jpg[Q=80]";
    for (auto _ : state)
        KelvoRunTool({kVipsThumbnail, PhotoPath(), "-s",
                 std::to_string(kPreviewWidth) + "x" + std::to_string(kPreviewHeight), "-o", out});
}

void BM_Preview_Convert(benchmark::State& state) {
    const std::string out = WorkFolder() + "/convert.jpg";
    for (auto _ : state)
        KelvoRunTool({kConvert, PhotoPath(), "-thumbnail",
                 std::to_string(kPreviewWidth) + "x" + std::to_string(kPreviewHeight), "-quality",
                 std::to_string(kPreviewQuality), out});
}

// ---- GIF

int WriteToVector(GifFileType* gif, const GifByteType* data, int n) {
    auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

// A GIF written by giflib's own encoder: 256 colours, indices from the generator.
template <class IndexAt>
std::vector<uint8_t> MakeGif(int width, int height, IndexAt indexAt) {
    std::vector<uint8_t> bytes;
    int error = 0;
    GifFileType* gif = EGifOpen(&bytes, WriteToVector, &error);
    ColorMapObject* map = GifMakeMapObject(256, nullptr);
    for (int i = 0; i < 256; ++i)
        map->Colors[i] = {GifByteType(i), GifByteType(255 - i), GifByteType(i * 7)};
    EGifPutScreenDesc(gif, width, height, 8, 0, map);
    EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr);
    std::vector<GifPixelType> line(size_t(width), 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) line[size_t(x)] = indexAt(x, y);
        EGifPutLine(gif, line.data(), width);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return bytes;
}

// 0: a dithered photo-like image (short strings); 1: flat areas (long strings).
const std::vector<uint8_t>& GifFile(int which) {
    static const std::vector<uint8_t> photo = [] {
        uint32_t seed = 99;
        return MakeGif(1600, 1200, [&](int x, int y) {
            seed = seed * 1664525u + 1013904223u;
            return GifPixelType((x / 7 + y / 5 + (seed >> 29)) & 0xFF);
        });
    }();
    static const std::vector<uint8_t> flat =
        MakeGif(1600, 1200, [](int x, int y) { return GifPixelType((x / 100) * 16 + y / 100); });
    return which == 0 ? photo : flat;
}

struct MemoryInput {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int ReadFromMemory(GifFileType* gif, GifByteType* out, int n) {
    auto* in = static_cast<MemoryInput*>(gif->UserData);
    const size_t take = std::min(size_t(n), in->size - in->pos);
    std::memcpy(out, in->data + in->pos, take);
    in->pos += take;
    return int(take);
}

void BM_Gif_OurDecoder(benchmark::State& state, int which) {
    const std::vector<uint8_t>& file = GifFile(which);
    for (auto _ : state) {
        QZRefPtr<QZPicture> picture =
            QZDecodeGifFromMemory(file.data(), int32_t(file.size()), nullptr, nullptr);
        if (!picture) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(picture->GetBits());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

void BM_Gif_Giflib(benchmark::State& state, int which) {
    const std::vector<uint8_t>& file = GifFile(which);
    for (auto _ : state) {
        MemoryInput in{file.data(), file.size(), 0};
        int error = 0;
        GifFileType* gif = DGifOpen(&in, ReadFromMemory, &error);
        if (!gif || DGifSlurp(gif) != GIF_OK) {
            state.SkipWithError("giflib failed");
            break;
        }
        benchmark::DoNotOptimize(gif->SavedImages[0].RasterBits);
        DGifCloseFile(gif, &error);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

}  // namespace

BENCHMARK(BM_Preview_OurPipeline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Preview_Vipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Preview_Convert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Gif_OurDecoder, photo, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Gif_Giflib, photo, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Gif_OurDecoder, flat, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Gif_Giflib, flat, 1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return KelvoRunBenchmarksWithRatios(
        argc, argv,
        {{"BM_Preview_OurPipeline/real_time", "BM_Preview_Vipsthumbnail/real_time"},
         {"BM_Preview_OurPipeline/real_time", "BM_Preview_Convert/real_time"},
         {"BM_Gif_OurDecoder/photo", "BM_Gif_Giflib/photo"},
         {"BM_Gif_OurDecoder/flat", "BM_Gif_Giflib/flat"}});
}
