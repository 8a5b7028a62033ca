#include "library/assets/asset_render.h"

#include <algorithm>
#include <cmath>

#include "imaging/gif_decoder.h"
#include "imaging/png_decoder.h"
#include "library/assets/asset_formats.h"
#include "library/limits.h"

namespace {

// Scaling and encoding take RGB, RGBA, Gray and GrayAlpha; the decoders may give palette (GIF,
// PNG), alpha-only or 16-bit pictures, which become RGB or RGBA.
bool NormalizeFormat(QZRefPtr<QZPicture>* picture) {
    // A null picture gives false. The four accepted formats pass unchanged; any other format is
    // replaced in place, so afterwards the caller's pointer may hold a new picture.
    QZPicture* p = picture->Get();
    if (!p) return false;
    switch (p->Format()) {
        case kQZFormatRGB:
        case kQZFormatRGBA:
        case kQZFormatGray:
        case kQZFormatGrayAlpha: return true;
        // A palette picture that fails to convert gives false; the indexed picture is never kept.
        case kQZFormatPalette: {
            QZRefPtr<QZPicture> rgb = p->AsPalette()->ToRGB();
            if (!rgb) return false;
            *picture = rgb;
            return true;
        }
        default: return QZConvertToRGB(picture);
    }
}

}  // namespace

void ComputeAspectCrop(double ratio, int32_t width, int32_t height, bool inset, float zoom, int32_t out[4]) {
    int32_t w = width;
    int32_t h = height;
    // Worked case: a 1000x800 box with zoom 1 and inset. The shorter side is 800, and 800 × 0.035
    // = 28, so d is 56 and the box becomes 944x744. If the margin leaves either side under 4, the
    // full box is used again.
    if (inset && double(zoom) * 0.035 != 0) {
        int32_t d = 2 * ClampToInt(RoundHalf(double(std::min(width, height)) * double(zoom) * 0.035));
        w -= d;
        h -= d;
        if (w < 4 || h < 4) {
            w = width;
            h = height;
        }
    }
    // Continuing with ratio 1.5: 944 / 1.5 rounds to 629, which fits within 744, so the height
    // becomes 629. With ratio 0.5 the fitted height is 1888, which exceeds 744, so the width
    // becomes 372 instead. Both sides stay at least 1.
    if (std::isfinite(ratio) && ratio > 0) {
        double fitted = RoundHalf(double(w) / ratio);
        if (fitted > double(h))
            w = std::max(std::min(ClampToInt(RoundHalf(double(h) * ratio)), w), 1);
        else
            h = std::max(ClampToInt(fitted), 1);
    }
    // The leftover space is halved with integer division: left is (1000-944)/2 = 28 and top is
    // (800-629)/2 = 85.
    out[0] = (width - w) / 2;
    out[1] = (height - h) / 2;
    out[2] = w;
    out[3] = h;
}

bool EncodeJpegToBuffer(const QZPicture* picture, int32_t quality, QZByteBuffer* out, QZProgressCallback cancel,
                        void* cancelArg) {
    // The buffer is emptied before any early return, so a failed call never leaves earlier bytes
    // in out.
    out->Free();
    // The encoder asks its progress test only now and then, so a small picture would go through.
    if (!picture || (cancel && cancel(cancelArg))) return false;
    uint8_t* block = nullptr;
    uint32_t size = 0;
    QZJpegEncodeOptions options;
    options.fastDct = true;
    options.progressive = false;
    options.optimize = false;
    options.quality = quality;
    options.block = &block;
    options.blockSize = &size;
    options.progress = cancel;
    options.progressArgument = cancelArg;
    bool ok = QZEncodeJpeg(picture, options);
    // The size bound makes the cast to int32 hold. Whatever the outcome, a block that the encoder
    // filled is released below.
    if (ok && block && size > 0 && size <= uint32_t(kQZMaxByteBufferSize)) ok = out->SetData(block, int32_t(size));
    else ok = false;
    if (block) QZMemFree(block);
    if (!ok) out->Free();
    return ok;
}

bool EncodeJpegToBuffer(const QZPicture* picture, QZByteBuffer* out, QZProgressCallback cancel, void* cancelArg) {
    return EncodeJpegToBuffer(picture, kThumbnailJpegQuality, out, cancel, cancelArg);
}

bool IsRenderSizeAllowed(int32_t width, int32_t height) {
    // The product is taken in 64 bits, so the pixel count cannot overflow before it is compared.
    return width > 0 && height > 0 && width <= kRenderMaxSide && height <= kRenderMaxSide &&
           int64_t(width) * height <= kRenderMaxPixels;
}

QZRefPtr<QZPicture> MakeStandInPicture(int32_t width, int32_t height) {
    if (!IsRenderSizeAllowed(width, height)) return nullptr;
    QZRefPtr<QZPicture> picture = QZCreatePicture(kQZFormatRGB, width, height);
    if (picture) picture->Fill(kRenderStandInGrey, kRenderStandInGrey, kRenderStandInGrey);
    return picture;
}

namespace {

// How previews decode a JPEG, wherever its bytes come from.
QZJpegDecodeOptions PreviewJpegOptions(QZJpegScaleCallback scale, void* scaleArg, QZProgressCallback cancel,
                                       void* cancelArg) {
    QZJpegDecodeOptions options;
    options.fast = true;
    options.color = true;
    options.scaleCallback = scale;
    options.scaleArgument = scaleArg;
    options.progress = cancel;
    options.progressArgument = cancelArg;
    return options;
}

}  // namespace

QZRefPtr<QZPicture> DecodeJpegPreviewFile(int descriptor, QZJpegScaleCallback scale, void* scaleArg,
                                          QZProgressCallback cancel, void* cancelArg) {
    // A negative descriptor is refused before any decoder options are built.
    if (descriptor < 0) return nullptr;
    QZJpegDecodeOptions options = PreviewJpegOptions(scale, scaleArg, cancel, cancelArg);
    options.descriptor = descriptor;
    QZRefPtr<QZPicture> picture = QZDecodeJpeg(options);
    if (!picture || !NormalizeFormat(&picture)) return nullptr;
    return picture;
}

QZRefPtr<QZPicture> DecodePreviewBytes(const QZByteBuffer& bytes, uint32_t format, QZJpegScaleCallback scale,
                                       void* scaleArg, QZProgressCallback cancel, void* cancelArg) {
    if (bytes.IsEmpty()) return nullptr;
    QZRefPtr<QZPicture> picture;
    switch (format) {
        case kAssetFormatJpeg: {
            QZJpegDecodeOptions options = PreviewJpegOptions(scale, scaleArg, cancel, cancelArg);
            options.data = bytes.GetData();
            options.size = bytes.GetSize();
            picture = QZDecodeJpeg(options);
            break;
        }
        case kAssetFormatPng:
            picture = QZDecodePngFromMemory(bytes.GetData(), bytes.GetSize(), cancel, cancelArg);
            break;
        // A GIF comes back indexed and is expanded here. A result that is still not an accepted
        // format is converted by NormalizeFormat below.
        case kAssetFormatGif: {
            QZRefPtr<QZPicture> indexed = QZDecodeGifFromMemory(bytes.GetData(), bytes.GetSize(), cancel, cancelArg);
            if (indexed && indexed->AsPalette()) picture = indexed->AsPalette()->Expand();
            else picture = indexed;
            break;
        }
        default: return nullptr;
    }
    if (!picture || !NormalizeFormat(&picture)) return nullptr;
    return picture;
}
