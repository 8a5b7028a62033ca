#include "library/assets/asset_render.h"

#include <algorithm>
#include <cmath>

#include "imaging/gif_decoder.h"
#include "imaging/orientation.h"
#include "imaging/png_decoder.h"
#include "imaging/scale.h"
#include "library/assets/asset.h"
#include "library/assets/asset_list.h"
#include "library/limits.h"
#include "library/store/metadata_store.h"
#include "library/render_request.h"
#include "library/sources/source.h"

namespace {

// Rounds half up by adding 0.5 and truncating toward zero.
double RoundHalf(double x) { return std::trunc(x + 0.5); }

int32_t ClampToInt(double x) {
    if (!(x > -2147483648.0)) return INT32_MIN;
    if (x > 2147483647.0) return INT32_MAX;
    return int32_t(x);
}

// Scaling and encoding take RGB, RGBA, Gray and GrayAlpha; the decoders may give palette (GIF,
// PNG), alpha-only or 16-bit pictures, which become RGB or RGBA.
bool NormalizeFormat(QZRefPtr<QZPicture>* picture) {
    QZPicture* p = picture->Get();
    if (!p) return false;
    switch (p->Format()) {
        case kQZFormatRGB:
        case kQZFormatRGBA:
        case kQZFormatGray:
        case kQZFormatGrayAlpha: return true;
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
    if (inset && double(zoom) * 0.035 != 0) {
        int32_t d = 2 * ClampToInt(RoundHalf(double(std::min(width, height)) * double(zoom) * 0.035));
        w -= d;
        h -= d;
        if (w < 4 || h < 4) {
            w = width;
            h = height;
        }
    }
    if (std::isfinite(ratio) && ratio > 0) {
        double fitted = RoundHalf(double(w) / ratio);
        if (fitted > double(h))
            w = std::max(std::min(ClampToInt(RoundHalf(double(h) * ratio)), w), 1);
        else
            h = std::max(ClampToInt(fitted), 1);
    }
    out[0] = (width - w) / 2;
    out[1] = (height - h) / 2;
    out[2] = w;
    out[3] = h;
}

bool EncodeJpegToBuffer(const QZPicture* picture, int32_t quality, QZByteBuffer* out, QZProgressCallback cancel,
                        void* cancelArg) {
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

QZRefPtr<QZPicture> CropToAsset(const Asset& asset, QZRefPtr<QZPicture> picture) {
    const int32_t fullWidth = asset.GetFullWidth();
    const int32_t fullHeight = asset.GetFullHeight();
    if (!picture || fullWidth == 0) return picture;
    if (fullWidth < 0 || fullHeight <= 0) return nullptr;
    const int32_t pw = picture->Width();
    const int32_t ph = picture->Height();
    // The crop keeps its y from the bottom edge; pixels run from the top.
    int32_t left = asset.GetCropLeft();
    int32_t top = ClampToInt(double(fullHeight) - asset.GetCropBottom() - asset.GetHeight());
    int32_t width = asset.GetWidth();
    int32_t height = asset.GetHeight();
    if (pw != fullWidth || ph != fullHeight) {
        const float sx = float(pw) / float(fullWidth);
        const float sy = float(ph) / float(fullHeight);
        left = ClampToInt(std::trunc(double(float(left) * sx + 0.5f)));
        width = ClampToInt(std::trunc(double(float(width) * sx + 0.5f)));
        top = ClampToInt(std::trunc(double(float(top) * sy + 0.5f)));
        height = ClampToInt(std::trunc(double(float(height) * sy + 0.5f)));
    }
    if (left < 0) {
        width = ClampToInt(double(width) - left);
        left = 0;
    }
    if (top < 0) {
        height = ClampToInt(double(height) - top);
        top = 0;
    }
    width = std::min(width, pw);
    height = std::min(height, ph);
    if (width <= 0 || height <= 0) return nullptr;
    if (int64_t(left) + width > pw) left = pw - width;
    if (int64_t(top) + height > ph) top = ph - height;
    if (left == 0 && top == 0 && width == pw && height == ph) return picture;
    return QZCropPicture(picture, left, top, width, height);
}

// ---- The asset's operations

bool Asset::LoadPreviewSource(QZByteBuffer* bytes, uint32_t* format, int32_t* orientation, int32_t* width,
                              int32_t* height, bool, int32_t, int32_t) {
    if (!ReadWholeFile(bytes)) return false;
    *format = m_fileFormat;
    *orientation = m_orientation;
    *width = m_width;
    *height = m_height;
    return true;
}

QZRefPtr<QZPicture> Asset::GetPreview(int32_t* orientation, bool thumbnailMode, int32_t boxWidth, int32_t boxHeight,
                                      QZJpegScaleCallback scale, void* scaleArg, QZProgressCallback cancel,
                                      void* cancelArg) {
    QZByteBuffer bytes;
    uint32_t format = 0;
    int32_t sourceOrientation = 0, width = 0, height = 0;
    bool read = LoadPreviewSource(&bytes, &format, &sourceOrientation, &width, &height, thumbnailMode, boxWidth,
                                  boxHeight);
    if (cancel && cancel(cancelArg)) return nullptr;
    if (!read) return nullptr;
    if (orientation) *orientation = sourceOrientation;
    return CropToAsset(*this, DecodePreviewBytes(bytes, format, scale, scaleArg, cancel, cancelArg));
}

bool Asset::RenderPreview(RenderRequest* request, QZProgressCallback cancel, void* cancelArg) {
    return request && Render(request, cancel, cancelArg);
}

bool Asset::MakeThumbnail(const QZPicture* picture, uint32_t orientation, QZProgressCallback cancel,
                          void* cancelArg) {
    QZByteBuffer bytes;
    if (!picture || !EncodeJpegToBuffer(picture, &bytes, cancel, cancelArg)) return false;
    return SetThumbnail(bytes, picture->Width(), picture->Height(), orientation);
}

bool Asset::UseExifThumbnail(int32_t width, int32_t height, uint32_t orientation, const QZByteBuffer& bytes) {
    if (bytes.IsEmpty() || width <= 0 || height <= 0) return false;
    QZRefPtr<QZPicture> thumb = QZDecodeJpegFromMemory(bytes.GetData(), bytes.GetSize());
    if (!thumb) return false;
    const int32_t tw = thumb->Width(), th = thumb->Height();
    if (tw < 128 || th > 255) return false;
    const double r = double(width) / double(height);
    const double offWidth = std::fabs(RoundHalf(double(th) * r) - tw) / tw;
    const double offHeight = std::fabs(RoundHalf(double(tw) / r) - th) / th;
    if (offWidth > 0.03 || offHeight > 0.03) return false;
    return MakeThumbnail(thumb, orientation);
}

bool Asset::ReadHdrData(QZByteBuffer* out) {
    out->Free();
    QZRefPtr<AssetList> list = m_list;
    HdrStore* store = list && m_hdrRecordId != 0 ? list->GetHdrStore() : nullptr;
    return store && store->ReadRaw(m_hdrRecordId, out);
}

namespace {

// The stored thumbnail into the request; turned upright and re-encoded when asked.
void DeliverThumbnail(Asset* asset, AssetList* list, RenderRequest* request, QZProgressCallback cancel,
                      void* cancelArg) {
    QZRefPtr<DynDataStore> dyn = list->GetDynDataStore();
    ThumbStore* thumbs = dyn ? dyn->GetThumbStore() : nullptr;
    if (!thumbs) return;
    QZRefPtr<DynRecord> record = dyn->Find(asset->GetKey());
    DynThumbRef ref;
    if (!record || !record->GetThumbRef(&ref) || ref.id == 0) return;
    QZByteBuffer bytes;
    if (!thumbs->GetWholeJpeg(ref.id, &bytes)) return;
    if (request->upright && ref.orientation != 1) {
        QZRefPtr<QZPicture> picture = QZDecodeJpegFromMemory(bytes.GetData(), bytes.GetSize(), cancel, cancelArg);
        QZRefPtr<QZPicture> turned = picture ? QZApplyOrientation(picture, int32_t(ref.orientation)) : nullptr;
        QZByteBuffer encoded;
        if (turned && EncodeJpegToBuffer(turned, &encoded, cancel, cancelArg)) {
            request->thumbnailBytes.MoveFrom(encoded);
            request->thumbnailWidth = turned->Width();
            request->thumbnailHeight = turned->Height();
            request->thumbnailOrientation = 1;
            return;
        }
    }
    request->thumbnailBytes.MoveFrom(bytes);
    request->thumbnailWidth = int32_t(ref.width);
    request->thumbnailHeight = int32_t(ref.height);
    request->thumbnailOrientation = ref.orientation;
}

bool TurnsSides(int32_t orientation) { return orientation >= 5 && orientation <= 8; }

}  // namespace

bool Asset::RenderPicture(RenderRequest* request, QZProgressCallback cancel, void* cancelArg) {
    const int32_t width = request->width;
    const int32_t height = request->height;
    if (!IsRenderSizeAllowed(width, height)) return false;
    QZByteBuffer source;
    uint32_t format = 0;
    int32_t orientation = m_orientation;
    int32_t sourceWidth = 0, sourceHeight = 0;
    bool haveSource = false;
    const uint32_t kind = GetSourceKind();
    // Kinds that keep JPEG previews send one that already fits as it is.
    if ((kind == kSourceTypeLocal || kind == kSourceTypeMdb) && m_fileFormat == kAssetFormatJpeg &&
        m_width <= width && m_height <= height && !(request->upright && m_orientation != 1)) {
        if (!LoadPreviewSource(&source, &format, &orientation, &sourceWidth, &sourceHeight, false, width, height) ||
            format != kAssetFormatJpeg)
            return false;
        if (sourceWidth <= width && sourceHeight <= height && orientation == m_orientation) {
            request->pictureBytes.MoveFrom(source);
            request->pictureWidth = sourceWidth;
            request->pictureHeight = sourceHeight;
            return true;
        }
        haveSource = true;
    }
    int32_t wanted[2] = {width, height};
    QZRefPtr<QZPicture> picture;
    if (haveSource) {
        // The bytes are in memory already: a file is read once per render.
        picture = CropToAsset(*this,
                              DecodePreviewBytes(source, format, PickJpegDecodeScale, wanted, cancel, cancelArg));
        source.Free();
    } else {
        picture = GetPreview(&orientation, false, width, height, PickJpegDecodeScale, wanted, cancel, cancelArg);
    }
    if (!picture) picture = MakeStandInPicture(width, height);
    if (!picture) return false;
    if (picture->Width() != width || picture->Height() != height) {
        picture = QZScalePicture(picture, width, height, cancel, cancelArg);
        if (!picture) return false;
    }
    if (request->upright) {
        if (orientation != 1) picture = QZApplyOrientation(picture, orientation);
    } else if (orientation != m_orientation) {
        picture = QZApplyOrientation(picture, orientation);
        if (picture) picture = QZRotateUpright(picture, m_orientation);
    }
    if (!picture) return false;
    QZByteBuffer encoded;
    if (!EncodeJpegToBuffer(picture, request->quality, &encoded, cancel, cancelArg)) return false;
    request->pictureBytes.MoveFrom(encoded);
    request->pictureWidth = picture->Width();
    request->pictureHeight = picture->Height();
    return true;
}

bool Asset::RenderAspectCrop(RenderRequest* request, QZProgressCallback cancel, void* cancelArg) {
    const int32_t boxWidth = request->aspectWidth;
    const int32_t boxHeight = request->aspectHeight;
    if (!IsRenderSizeAllowed(boxWidth, boxHeight)) return false;
    const bool turned = TurnsSides(m_orientation);
    // The asset's size as shown, against which the box is measured.
    const int32_t shownWidth = turned ? m_height : m_width;
    const int32_t shownHeight = turned ? m_width : m_height;
    int32_t decodeWidth = boxWidth, decodeHeight = boxHeight;
    if (shownWidth > 0 && shownHeight > 0) {
        double s = 1;
        if (boxWidth < shownWidth && boxHeight < shownHeight) {
            const double sizeRatio = double(shownWidth) / double(shownHeight);
            double fitWidth = boxWidth;
            double fitHeight = std::max(RoundHalf(boxWidth / sizeRatio), 1.0);
            if (fitHeight < boxHeight) {
                fitHeight = boxHeight;
                fitWidth = std::max(RoundHalf(boxHeight * sizeRatio), 1.0);
            }
            s = std::min(shownWidth / fitWidth, shownHeight / fitHeight);
        }
        decodeWidth = std::max(ClampToInt(RoundHalf(m_width / s)), 1);
        decodeHeight = std::max(ClampToInt(RoundHalf(m_height / s)), 1);
    }
    int32_t wanted[2] = {decodeWidth, decodeHeight};
    int32_t orientation = m_orientation;
    QZRefPtr<QZPicture> picture =
        GetPreview(&orientation, false, decodeWidth, decodeHeight, PickJpegDecodeScale, wanted, cancel, cancelArg);
    if (!picture) picture = MakeStandInPicture(boxWidth, boxHeight);
    if (!picture) return false;
    double ratio = double(boxWidth) / double(boxHeight);
    if (turned) ratio = 1 / ratio;
    const bool inset = m_nativeFormat == kAssetFormatJpeg && !(m_state & kAssetStateIphoneCapture);
    int32_t rect[4];
    ComputeAspectCrop(ratio, picture->Width(), picture->Height(), inset, 1.0f, rect);
    QZRefPtr<QZPicture> cut = QZCropPicture(picture, rect[0], rect[1], rect[2], rect[3]);
    if (!cut) return false;
    request->aspectResultWidth = rect[2];
    request->aspectResultHeight = rect[3];
    QZByteBuffer encoded;
    const int32_t quality = std::clamp(request->aspectQuality, 5, 100);
    if (!EncodeJpegToBuffer(cut, quality, &encoded, cancel, cancelArg)) return false;
    request->aspectBytes.MoveFrom(encoded);
    return true;
}

bool Asset::Render(RenderRequest* request, QZProgressCallback cancel, void* cancelArg) {
    QZRefPtr<AssetList> list = m_list;
    if (!list) return false;
    if (request->quality == 0) {
        if (request->wantPicture) {
            uint32_t format = 0;
            int32_t orientation = 0;
            if (!LoadPreviewSource(&request->pictureBytes, &format, &orientation, &request->pictureWidth,
                                   &request->pictureHeight, false, request->width, request->height))
                return false;
        } else {
            request->pictureWidth = m_width;
            request->pictureHeight = m_height;
        }
    } else if (request->wantPicture) {
        if (!RenderPicture(request, cancel, cancelArg)) return false;
    } else {
        // Only the size is answered; nothing is decoded for it.
        const bool turn = request->upright && TurnsSides(m_orientation);
        request->pictureWidth = turn ? request->height : request->width;
        request->pictureHeight = turn ? request->width : request->height;
    }
    if (request->wantThumbnail) DeliverThumbnail(this, list, request, cancel, cancelArg);
    if (request->wantHdrData) ReadHdrData(&request->hdrBytes);
    if (request->wantAspectCrop) return RenderAspectCrop(request, cancel, cancelArg);
    return true;
}
