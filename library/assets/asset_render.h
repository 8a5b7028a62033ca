// The pieces of asset rendering that need no asset: the aspect crop's rectangle, the JPEG
// encodings into byte buffers, the size check of requested sizes, the grey stand-in, and the
// decode of preview bytes by their format.
#pragma once

#include <cmath>
#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/refcount.h"
#include "imaging/jpeg_codec.h"
#include "imaging/picture.h"

// Quality of the thumbnails the library encodes itself.
inline constexpr int32_t kThumbnailJpegQuality = 60;
// The grey a picture that does not decode is replaced by.
inline constexpr uint8_t kRenderStandInGrey = 63;

// Rounds half up by adding 0.5 and truncating toward zero, as every size and crop of a rendering.
inline double RoundHalf(double x) { return std::trunc(x + 0.5); }
// The int32 nearest to x within the int32 range (a NaN gives the lowest).
inline int32_t ClampToInt(double x) {
    if (!(x > -2147483648.0)) return INT32_MIN;
    if (x > 2147483647.0) return INT32_MAX;
    return int32_t(x);
}

// The rectangle {left, top, width, height} of ratio (width / height) centred in width x height.
// With inset and a non-zero zoom, the box first loses a margin of 3.5% of its shorter side times
// zoom on each edge (kept whole when that leaves less than 4 pixels). Values are rounded half
// up; a ratio that is not a positive finite number gives the whole box.
void ComputeAspectCrop(double ratio, int32_t width, int32_t height, bool inset, float zoom, int32_t out[4]);

// Encodes the picture as a baseline JPEG of that quality (fast DCT) into out, which is emptied
// first. False when encoding fails or is cancelled (also when the cancel test answers true
// before it starts).
bool EncodeJpegToBuffer(const QZPicture* picture, int32_t quality, QZByteBuffer* out, QZProgressCallback cancel,
                        void* cancelArg);
// The same at kThumbnailJpegQuality.
bool EncodeJpegToBuffer(const QZPicture* picture, QZByteBuffer* out, QZProgressCallback cancel, void* cancelArg);

// Whether a requested picture or box size may be rendered (see kRenderMaxSide).
bool IsRenderSizeAllowed(int32_t width, int32_t height);
// An RGB picture of that size in the stand-in grey; null for a size IsRenderSizeAllowed refuses
// or when memory runs out.
QZRefPtr<QZPicture> MakeStandInPicture(int32_t width, int32_t height);

// Decodes preview bytes of a format (kAssetFormat*) into an RGB, RGBA, Gray or GrayAlpha picture:
// a JPEG through the scale callback, a PNG or a GIF whole. Null for another format, on failure
// or on cancel.
QZRefPtr<QZPicture> DecodePreviewBytes(const QZByteBuffer& bytes, uint32_t format, QZJpegScaleCallback scale,
                                       void* scaleArg, QZProgressCallback cancel, void* cancelArg);

// The same for a JPEG read from a descriptor as it decodes, a block at a time: a large file is
// never held whole in memory. Null for a descriptor of -1.
QZRefPtr<QZPicture> DecodeJpegPreviewFile(int descriptor, QZJpegScaleCallback scale, void* scaleArg,
                                          QZProgressCallback cancel, void* cancelArg);
