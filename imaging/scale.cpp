/*
 * Scales pixel buffers and the pictures built on them. ScaleWith checks the picture and its
 * format, clones it when the size is unchanged, creates the output picture, wraps both as a
 * QZPixelSource and QZPixelTarget, and hands them to one of two resamplers. Each resampler first
 * halves the source through HalveTowards into one scratch block, with 2 x 2, column or row
 * averages, then runs a final bilinear or 16.16 fixed-point area-average pass into the target. A
 * true answer from the progress callback makes every step return false, and ScaleWith then gives
 * null.
 */
#include "imaging/scale.h"

#include <algorithm>
#include <cstring>

namespace {

// Progress is reported about once per this many bytes of source rows.
constexpr int64_t kHalvingProgressBytes = 262144;
// The same pacing for the final bilinear or averaging pass, counted in rows of the already halved
// source.
constexpr int64_t kFinalProgressBytes = 65536;
// The halving phase goes on while a side is at least this many times the wanted one.
constexpr float kBilinearHalvingRatio = 2.0f;
// Halving stops once each side is below these ratios. After it, each area-average step is below 16
// x 65536, so a sum of 8-bit values weighted by the step stays far inside 32 bits. Each bilinear
// step stays below 2 source pixels.
constexpr float kAveragingHalvingRatio = 16.0f;
// 16.16 fixed point; a fraction of the span end this small is treated as none.
constexpr uint32_t kFixedOne = 65536;
constexpr uint32_t kFixedShift = 16;
// Because the step is rounded from a float, the last span can end a few units past the last source
// column or row. A fraction this small adds nothing, so that column or row is not read.
constexpr uint32_t kFixedSlack = 16;

// Calls the callback before every (period + 1)th row, the first time before row `period`.
class ProgressPacer {
public:
    // The period is at least 1. For example, 262144 bytes per call with rows of 1000 bytes gives a
    // period of 262.
    ProgressPacer(QZProgressCallback progress, void* argument, int64_t bytesPerCall, int64_t rowBytes)
        : m_progress(progress), m_argument(argument),
          m_period(std::max<int64_t>(1, bytesPerCall / std::max<int64_t>(1, rowBytes))),
          m_countdown(m_period) {}

    // True when the caller cancelled; ask before each row.
    bool Cancelled() {
        if (!m_progress) return false;
        // The countdown runs from period down to 0 without calling. The call that finds it at 0
        // resets it and asks the callback.
        if (m_countdown-- > 0) return false;
        m_countdown = m_period;
        return m_progress(m_argument);
    }

private:
    QZProgressCallback m_progress;
    void* m_argument;
    int64_t m_period;
    int64_t m_countdown;
};

// A block from the in-house allocator, released on every way out.
class ScratchBlock {
public:
    ScratchBlock() = default;
    ~ScratchBlock() { QZFreeMemory(m_bits); }
    ScratchBlock(const ScratchBlock&) = delete;
    ScratchBlock& operator=(const ScratchBlock&) = delete;

    // Allocates only when Bits is null in HalveTowards, and once in QZResampleAreaAverage, so each
    // block holds at most one allocation here.
    uint8_t* Allocate(int64_t bytes) {
        if (bytes < 1 || uint64_t(bytes) > SIZE_MAX) return nullptr;
        m_bits = static_cast<uint8_t*>(QZMemAlloc(size_t(bytes)));
        return m_bits;
    }
    uint8_t* Bits() const { return m_bits; }

private:
    uint8_t* m_bits = nullptr;
};

// Bytes per pixel is limited to 1 to 4 because the row helpers and the four-slot working values of
// AverageAcross have no wider case.
bool SourceUsable(const QZPixelSource& s) {
    return s.bits && s.width >= 1 && s.height >= 1 && s.bytesPerPixel >= 1 && s.bytesPerPixel <= 4 &&
           int64_t(s.stride) >= int64_t(s.width) * s.bytesPerPixel;
}

// QZPixelTarget has no pixel size of its own, so the source's size is passed in.
bool TargetUsable(const QZPixelTarget& d, int32_t bytesPerPixel) {
    return d.bits && d.width >= 1 && d.height >= 1 &&
           int64_t(d.stride) >= int64_t(d.width) * bytesPerPixel;
}

// A halved side must be exactly half, rounded down, so an odd last column or row is dropped. For
// example, 7 x 5 halved both ways must be 3 x 2.
bool HalvingSizesFit(const QZPixelSource& s, const QZPixelTarget& d, bool columns, bool rows) {
    return SourceUsable(s) && TargetUsable(d, s.bytesPerPixel) &&
           d.width == (columns ? s.width / 2 : s.width) &&
           d.height == (rows ? s.height / 2 : s.height);
}

// Rows padded to a multiple of 4 bytes, as in pictures.
int32_t RowStride(int32_t width, int32_t bytesPerPixel) {
    // For example, 5 pixels of 3 bytes is 15 bytes, and (15 + 3) & ~3 gives 16.
    return int32_t((int64_t(width) * bytesPerPixel + 3) & ~int64_t(3));
}

// y is 64-bit so that y x stride cannot overflow 32 bits on large pictures.
const uint8_t* SourceRow(const QZPixelSource& s, int64_t y) { return s.bits + y * s.stride; }
uint8_t* TargetRow(const QZPixelTarget& d, int64_t y) { return d.bits + y * d.stride; }

// One output row of 2 x 2 averages; the byte count per pixel is fixed so the inner loop unrolls.
template <int B>
void Halve2x2Row(const uint8_t* a, const uint8_t* b, uint8_t* out, int32_t width) {
    // a and b are two source rows. Output pixel x averages pixels 2x and 2x + 1 of both and
    // truncates: 1, 2, 2 and 2 give 7 >> 2 = 1.
    for (int32_t x = 0; x < width; ++x, a += 2 * B, b += 2 * B, out += B)
        for (int c = 0; c < B; ++c) out[c] = uint8_t((a[c] + a[B + c] + b[c] + b[B + c]) >> 2);
}

template <int B>
void HalveColumnsRow(const uint8_t* a, uint8_t* out, int32_t width) {
    for (int32_t x = 0; x < width; ++x, a += 2 * B, out += B)
        for (int c = 0; c < B; ++c) out[c] = uint8_t((a[c] + a[B + c]) >> 1);
}

// The default case serves 4 bytes; SourceUsable admits nothing wider.
void Halve2x2AnyRow(int32_t bpp, const uint8_t* a, const uint8_t* b, uint8_t* out, int32_t width) {
    switch (bpp) {
        case 1: Halve2x2Row<1>(a, b, out, width); break;
        case 2: Halve2x2Row<2>(a, b, out, width); break;
        case 3: Halve2x2Row<3>(a, b, out, width); break;
        default: Halve2x2Row<4>(a, b, out, width); break;
    }
}

void HalveColumnsAnyRow(int32_t bpp, const uint8_t* a, uint8_t* out, int32_t width) {
    switch (bpp) {
        case 1: HalveColumnsRow<1>(a, out, width); break;
        case 2: HalveColumnsRow<2>(a, out, width); break;
        case 3: HalveColumnsRow<3>(a, out, width); break;
        default: HalveColumnsRow<4>(a, out, width); break;
    }
}

// Halves the source while either side is at least `ratio` times the wanted one. The result is the
// source itself or rows in `scratch`, which is allocated at the first step and reused in place.
bool HalveTowards(const QZPixelSource& source, int32_t width, int32_t height, float ratio,
                  QZProgressCallback progress, void* argument, ScratchBlock* scratch,
                  QZPixelSource* result) {
    QZPixelSource cur = source;
    for (;;) {
        // Each side is tested on its own. For example, 1000 x 300 towards 100 x 100 at ratio 2
        // halves to 500 x 150, then columns only to 250 x 150 and 125 x 150, then stops at ratios
        // 1.25 and 1.5.
        bool columns = float(cur.width) / float(width) >= ratio;
        bool rows = float(cur.height) / float(height) >= ratio;
        if (!columns && !rows) break;
        // Asked once per halving step, besides the pacing inside each halving.
        if (progress && progress(argument)) return false;
        // Halving only rows keeps the current stride. Halving columns recomputes a padded stride
        // for the narrower row.
        QZPixelTarget next{columns ? cur.width / 2 : cur.width, rows ? cur.height / 2 : cur.height,
                           cur.stride, scratch->Bits()};
        if (columns) next.stride = RowStride(next.width, cur.bytesPerPixel);
        // Only the first step allocates, sized for its own result. Later steps write into the same
        // block over the rows they read.
        if (!next.bits && !(next.bits = scratch->Allocate(int64_t(next.stride) * next.height)))
            return false;
        bool ok = columns && rows ? QZHalve2x2(cur, next, progress, argument)
                  : columns       ? QZHalveColumns(cur, next, progress, argument)
                                  : QZHalveRows(cur, next, progress, argument);
        if (!ok) return false;
        // The pixel size never changes. Only the size, stride and bits move to the new rows.
        cur = {next.width, next.height, cur.bytesPerPixel, next.stride, next.bits};
    }
    *result = cur;
    return true;
}

void BilinearRows(const QZPixelSource& s, const QZPixelTarget& d, int32_t j, float ystep) {
    const int32_t bpp = s.bytesPerPixel;
    // With ystep = (source height - 1) / target height, a 3-row source and a 4-row target give y =
    // 0, 0.5, 1 and 1.5.
    const float y = float(j) * ystep;
    const int32_t iy = std::min(int32_t(y), s.height - 1);
    const float wy = y - float(iy);
    // A neighbour past the last row only arises for a one-row source, where its weight is 0.
    const uint8_t* row0 = SourceRow(s, iy);
    const uint8_t* row1 = SourceRow(s, std::min(iy + 1, s.height - 1));
    uint8_t* out = TargetRow(d, j);
    // Equal widths need only the vertical blend, which runs straight over the row bytes.
    if (d.width == s.width) {
        const int64_t n = int64_t(s.width) * bpp;
        for (int64_t k = 0; k < n; ++k)
            out[k] = uint8_t(float(row0[k]) * (1.0f - wy) + float(row1[k]) * wy + 0.5f);
        return;
    }
    // For example, 5 source columns into 3 give a step of 4/3, so samples fall at x = 0, 1.33 and
    // 2.67.
    const float xstep = float(s.width - 1) / float(d.width);
    float x = 0.0f;
    for (int32_t i = 0; i < d.width; ++i, x += xstep, out += bpp) {
        // The clamp guards against the float sum of x drifting past the last column.
        const int32_t ix = std::min(int32_t(x), s.width - 1);
        const float wx = x - float(ix);
        const int64_t x0 = int64_t(ix) * bpp;
        const int64_t x1 = int64_t(std::min(ix + 1, s.width - 1)) * bpp;
        // These are the expanded bilinear weights (1 - wx)(1 - wy), wx(1 - wy), (1 - wx)wy and wx
        // wy, which sum to 1. The 0.5 added below rounds to nearest.
        const float w00 = (1.0f - wy) - wx * (1.0f - wy);
        const float w10 = wx * (1.0f - wy);
        const float w01 = wy - wx * wy;
        const float w11 = wx * wy;
        for (int c = 0; c < bpp; ++c)
            out[c] = uint8_t(w00 * float(row0[x0 + c]) + w10 * float(row0[x1 + c]) +
                             w01 * float(row1[x0 + c]) + w11 * float(row1[x1 + c]) + 0.5f);
    }
}

// One source row averaged across to the destination width: four 32-bit values per pixel.
void AverageAcross(const uint8_t* row, int32_t bpp, int32_t width, uint32_t xstep, uint32_t* out) {
    // s and e are the start and end of a pixel's span in 16.16 source columns. With xstep 2.5
    // (163840), pixel 0 spans 0 to 2.5 and gets (p0 x 65536 + p1 x 65536 + p2 x 32768) / 163840.
    uint64_t s = 0;
    for (int32_t i = 0; i < width; ++i, out += 4) {
        const uint64_t e = s + xstep;
        const uint64_t first = s >> kFixedShift;
        const uint64_t last = e >> kFixedShift;
        const uint32_t fs = uint32_t(s & (kFixedOne - 1));
        const uint32_t fe = uint32_t(e & (kFixedOne - 1));
        const uint8_t* p = row + first * bpp;
        // The span lies inside one source column, as in an enlargement, so that column's value is
        // copied.
        if (last < first + 1) {
            for (int c = 0; c < bpp; ++c) out[c] = p[c];
        } else {
            for (int c = 0; c < bpp; ++c) {
                uint32_t sum = p[c] * (kFixedOne - fs);
                for (uint64_t k = first + 1; k < last; ++k) sum += uint32_t(row[k * bpp + c]) << kFixedShift;
                if (fe > kFixedSlack) sum += row[last * bpp + c] * fe;
                // Each slot holds a plain 0 to 255 average. The vertical pass weights these again.
                out[c] = sum / xstep;
            }
        }
        s = e;
    }
}

// The source row whose across-averages are in a working row, kept between destination rows.
class AcrossRow {
public:
    // Holds a reference to the source, so the source must outlive it, as the local s in
    // QZResampleAreaAverage does.
    AcrossRow(const QZPixelSource& s, int32_t width, uint32_t xstep, uint32_t* values)
        : m_s(s), m_width(width), m_xstep(xstep), m_values(values) {}
    const uint32_t* Load(int64_t y) {
        // The row that ends one target row's span often starts the next, so the cached values are
        // reused. The initial -1 forces the first load.
        if (y != m_current) {
            AverageAcross(SourceRow(m_s, y), m_s.bytesPerPixel, m_width, m_xstep, m_values);
            m_current = y;
        }
        return m_values;
    }

private:
    const QZPixelSource& m_s;
    int32_t m_width;
    uint32_t m_xstep;
    uint32_t* m_values;
    int64_t m_current = -1;
};

}  // namespace

// Target row r averages source rows 2r and 2r + 1. Pacing counts source row bytes.
bool QZHalve2x2(const QZPixelSource& s, const QZPixelTarget& d, QZProgressCallback progress,
                void* argument) {
    if (!HalvingSizesFit(s, d, true, true)) return false;
    ProgressPacer pacer(progress, argument, kHalvingProgressBytes, int64_t(s.width) * s.bytesPerPixel);
    for (int32_t r = 0; r < d.height; ++r) {
        if (pacer.Cancelled()) return false;
        Halve2x2AnyRow(s.bytesPerPixel, SourceRow(s, 2 * int64_t(r)), SourceRow(s, 2 * int64_t(r) + 1),
                       TargetRow(d, r), d.width);
    }
    return true;
}

bool QZHalveColumns(const QZPixelSource& s, const QZPixelTarget& d, QZProgressCallback progress,
                    void* argument) {
    if (!HalvingSizesFit(s, d, true, false)) return false;
    ProgressPacer pacer(progress, argument, kHalvingProgressBytes, int64_t(s.width) * s.bytesPerPixel);
    for (int32_t r = 0; r < d.height; ++r) {
        if (pacer.Cancelled()) return false;
        HalveColumnsAnyRow(s.bytesPerPixel, SourceRow(s, r), TargetRow(d, r), d.width);
    }
    return true;
}

// Halving only rows keeps every column in place, so the rows average byte by byte with no
// per-pixel template.
bool QZHalveRows(const QZPixelSource& s, const QZPixelTarget& d, QZProgressCallback progress,
                 void* argument) {
    if (!HalvingSizesFit(s, d, false, true)) return false;
    ProgressPacer pacer(progress, argument, kHalvingProgressBytes, int64_t(s.width) * s.bytesPerPixel);
    const int64_t n = int64_t(s.width) * s.bytesPerPixel;
    for (int32_t r = 0; r < d.height; ++r) {
        if (pacer.Cancelled()) return false;
        const uint8_t* a = SourceRow(s, 2 * int64_t(r));
        const uint8_t* b = SourceRow(s, 2 * int64_t(r) + 1);
        uint8_t* out = TargetRow(d, r);
        for (int64_t k = 0; k < n; ++k) out[k] = uint8_t((a[k] + b[k]) >> 1);
    }
    return true;
}

bool QZResampleBilinear(const QZPixelSource& source, const QZPixelTarget& d,
                        QZProgressCallback progress, void* argument) {
    if (!SourceUsable(source) || !TargetUsable(d, source.bytesPerPixel)) return false;
    ScratchBlock scratch;
    QZPixelSource s;
    if (!HalveTowards(source, d.width, d.height, kBilinearHalvingRatio, progress, argument, &scratch, &s))
        return false;
    ProgressPacer pacer(progress, argument, kFinalProgressBytes, int64_t(s.width) * s.bytesPerPixel);
    const float ystep = float(s.height - 1) / float(d.height);
    for (int32_t j = 0; j < d.height; ++j) {
        if (pacer.Cancelled()) return false;
        BilinearRows(s, d, j, ystep);
    }
    return true;
}

bool QZResampleAreaAverage(const QZPixelSource& source, const QZPixelTarget& d,
                           QZProgressCallback progress, void* argument) {
    if (!SourceUsable(source) || !TargetUsable(d, source.bytesPerPixel)) return false;
    ScratchBlock scratch;
    QZPixelSource s;
    if (!HalveTowards(source, d.width, d.height, kAveragingHalvingRatio, progress, argument, &scratch, &s))
        return false;
    // Source pixels per target pixel in 16.16. For example, 300 to 100 gives 196608, and 100 to
    // 300 gives 21845.
    const auto xstep = uint32_t(float(s.width) / float(d.width) * float(kFixedOne));
    const auto ystep = uint32_t(float(s.height) / float(d.height) * float(kFixedOne));
    // A step of 0 would never advance through the source: such an enlargement is refused.
    if (xstep == 0 || ystep == 0) return false;
    ScratchBlock work;
    // One block holds 4 values per target pixel for the across row, then 4 more for the vertical
    // sum.
    auto* across = reinterpret_cast<uint32_t*>(work.Allocate(int64_t(d.width) * 8 * sizeof(uint32_t)));
    if (!across) return false;
    uint32_t* acc = across + int64_t(d.width) * 4;
    AcrossRow rows(s, d.width, xstep, across);
    const int32_t bpp = s.bytesPerPixel;
    ProgressPacer pacer(progress, argument, kFinalProgressBytes, int64_t(s.width) * bpp);
    uint64_t ys = 0;
    for (int32_t j = 0; j < d.height; ++j) {
        if (pacer.Cancelled()) return false;
        const uint64_t ye = ys + ystep;
        const uint64_t first = ys >> kFixedShift;
        const uint64_t last = ye >> kFixedShift;
        const uint32_t fs = uint32_t(ys & (kFixedOne - 1));
        const uint32_t fe = uint32_t(ye & (kFixedOne - 1));
        uint8_t* out = TargetRow(d, j);
        // The span lies inside one source row, so its across averages are copied.
        if (first + 1 > last) {
            const uint32_t* v = rows.Load(int64_t(first));
            for (int32_t i = 0; i < d.width; ++i, v += 4, out += bpp)
                for (int c = 0; c < bpp; ++c) out[c] = uint8_t(v[c]);
        } else {
            const int64_t n = int64_t(d.width) * 4;
            const uint32_t* v = rows.Load(int64_t(first));
            // With ystep 1.5 (98304), target row 1 spans 1.5 to 3.0 and gets v1 x 32768 + v2 x
            // 65536. fe is 0, so row 3 is not loaded, and the sum is divided by 98304.
            for (int64_t k = 0; k < n; ++k) acc[k] = v[k] * (kFixedOne - fs);
            for (uint64_t y = first + 1; y < last; ++y) {
                v = rows.Load(int64_t(y));
                for (int64_t k = 0; k < n; ++k) acc[k] += v[k] << kFixedShift;
            }
            if (fe > kFixedSlack) {
                v = rows.Load(int64_t(last));
                for (int64_t k = 0; k < n; ++k) acc[k] += v[k] * fe;
            }
            const uint32_t* a = acc;
            for (int32_t i = 0; i < d.width; ++i, a += 4, out += bpp)
                for (int c = 0; c < bpp; ++c) out[c] = uint8_t(a[c] / ystep);
        }
        ys = ye;
    }
    return true;
}

namespace {

using Resampler = bool (*)(const QZPixelSource&, const QZPixelTarget&, QZProgressCallback, void*);

// Shared by both public scalers, which differ only in the resampler passed.
QZRefPtr<QZPicture> ScaleWith(Resampler resample, const QZPicture* picture, int32_t width,
                              int32_t height, QZProgressCallback progress, void* argument) {
    if (!picture || !picture->IsValid()) return nullptr;
    // The same size gives a clone, with its source kind and palette. The scaled result below is a
    // new picture that gets neither the source kind nor the metadata.
    if (width == picture->Width() && height == picture->Height()) return picture->Clone();
    switch (picture->Format()) {
        case kQZFormatRGB:
        case kQZFormatRGBA:
        case kQZFormatGray:
        // Formats 1, 2, 4 and 5 are admitted, whose 1 to 4 bytes are channels of their own; any
        // other format gives null.
        case kQZFormatGrayAlpha: break;
        default: return nullptr;
    }
    // QZCreatePicture refuses a size below 1 or above the picture limit, so such a size gives
    // null.
    QZRefPtr<QZPicture> out = QZCreatePicture(picture->Format(), width, height);
    if (!out) return nullptr;
    QZPixelSource s{picture->Width(), picture->Height(), picture->BytesPerPixel(), picture->Stride(),
                    picture->GetBits()};
    QZPixelTarget d{out->Width(), out->Height(), out->Stride(), out->GetBits()};
    // On failure or cancel, out releases the new picture as it goes out of scope.
    if (!resample(s, d, progress, argument)) return nullptr;
    return out;
}

}  // namespace

QZRefPtr<QZPicture> QZScalePicture(const QZPicture* picture, int32_t width, int32_t height,
                                   QZProgressCallback progress, void* argument) {
    // Bilinear resampling after halving while a side is at least twice the wanted one.
    return ScaleWith(QZResampleBilinear, picture, width, height, progress, argument);
}

QZRefPtr<QZPicture> QZScalePictureAveraged(const QZPicture* picture, int32_t width, int32_t height,
                                           QZProgressCallback progress, void* argument) {
    // Area averaging after halving while a side is at least 16 times the wanted one.
    return ScaleWith(QZResampleAreaAverage, picture, width, height, progress, argument);
}
