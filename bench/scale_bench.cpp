// The two picture scalers against stb_image_resize on the same 4000 x 3000 RGB picture reduced to
// 512 x 384; the run ends with the ratio of each scaler's time to stb's (above 1: ours is slower).
#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "imaging/scale.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop

namespace {

constexpr int32_t kSourceWidth = 4000;
constexpr int32_t kSourceHeight = 3000;
constexpr int32_t kWidth = 512;
constexpr int32_t kHeight = 384;
constexpr int kChannels = 3;

// A photo-like picture: smooth gradients with some fine detail, made once for every benchmark.
const QZPicture* Source() {
    static QZRefPtr<QZPicture> picture = [] {
        QZRefPtr<QZPicture> p = QZCreatePicture(kQZFormatRGB, kSourceWidth, kSourceHeight);
        for (int32_t y = 0; y < kSourceHeight; ++y) {
            uint8_t* row = p->GetRow(y);
            for (int32_t x = 0; x < kSourceWidth; ++x) {
                row[3 * x] = uint8_t(x * 255 / kSourceWidth);
                row[3 * x + 1] = uint8_t(y * 255 / kSourceHeight);
                row[3 * x + 2] = uint8_t((x * 7 + y * 13) ^ (x >> 3));
            }
        }
        return p;
    }();
    return picture.Get();
}

void BM_Scale_QZScalePicture(benchmark::State& state) {
    const QZPicture* src = Source();
    for (auto _ : state) {
        QZRefPtr<QZPicture> out = QZScalePicture(src, kWidth, kHeight);
        benchmark::DoNotOptimize(out.Get());
    }
}
BENCHMARK(BM_Scale_QZScalePicture)->Unit(benchmark::kMillisecond);

void BM_Scale_QZScalePictureAveraged(benchmark::State& state) {
    const QZPicture* src = Source();
    for (auto _ : state) {
        QZRefPtr<QZPicture> out = QZScalePictureAveraged(src, kWidth, kHeight);
        benchmark::DoNotOptimize(out.Get());
    }
}
BENCHMARK(BM_Scale_QZScalePictureAveraged)->Unit(benchmark::kMillisecond);

// The reference writes into a picture of the same layout, made anew each time as ours are.
void BM_Scale_stbir_resize_uint8(benchmark::State& state) {
    const QZPicture* src = Source();
    for (auto _ : state) {
        QZRefPtr<QZPicture> out = QZCreatePicture(kQZFormatRGB, kWidth, kHeight);
        int ok = stbir_resize_uint8(src->GetBits(), src->Width(), src->Height(), src->Stride(),
                                    out->GetBits(), kWidth, kHeight, out->Stride(), kChannels);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_Scale_stbir_resize_uint8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return KelvoRunBenchmarksWithRatios(argc, argv, "BM_Scale_stbir_resize_uint8",
                                        {"BM_Scale_QZScalePicture", "BM_Scale_QZScalePictureAveraged"});
}
