// The bare preview path that the preview benchmarks measure: a JPEG file's bytes decoded at the
// DCT scale chosen for the wanted size, as the library decodes previews (no fancy upsampling),
// and scaled to exactly that size with the imaging calls alone.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/jpeg_codec.h"
#include "imaging/scale.h"

// Null when the file does not decode.
inline QZRefPtr<QZPicture> DecodeAtPreviewScale(const std::vector<uint8_t>& file, int32_t width, int32_t height) {
    int32_t wanted[2] = {width, height};
    QZJpegDecodeOptions decode;
    decode.data = file.data();
    decode.size = int32_t(file.size());
    decode.color = true;
    decode.scaleCallback = PickJpegDecodeScale;
    decode.scaleArgument = wanted;
    return QZDecodeJpeg(decode);
}

// Null when the file does not decode or the scale fails.
inline QZRefPtr<QZPicture> DecodeAndScalePreview(const std::vector<uint8_t>& file, int32_t width, int32_t height) {
    QZRefPtr<QZPicture> decoded = DecodeAtPreviewScale(file, width, height);
    return decoded ? QZScalePicture(decoded, width, height) : nullptr;
}
