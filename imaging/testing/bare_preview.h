// The bare preview path that the preview benchmarks measure the program's own paths against
// (header-only): a file read whole, decoded at the DCT scale chosen for the wanted size, scaled
// to exactly that size and encoded with the fast DCT, baseline and not optimised.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imaging/jpeg_codec.h"
#include "imaging/scale.h"
#include "imaging/testing/jpeg_file_builder.h"

namespace jpegtest {

// The file's bytes; empty when it cannot be read whole.
inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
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

// The decoded picture scaled to exactly width x height; null on failure.
inline QZRefPtr<QZPicture> DecodeAndScale(const std::vector<uint8_t>& file, int32_t width, int32_t height) {
    int32_t wanted[2] = {width, height};
    QZJpegDecodeOptions decode;
    decode.data = file.data();
    decode.size = int32_t(file.size());
    decode.color = true;
    decode.scaleCallback = PickJpegDecodeScale;
    decode.scaleArgument = wanted;
    QZRefPtr<QZPicture> decoded = QZDecodeJpeg(decode);
    return decoded ? QZScalePicture(decoded, width, height) : nullptr;
}

// The preview encoding options at that quality.
inline QZJpegEncodeOptions PreviewEncodeOptions(int32_t quality) {
    QZJpegEncodeOptions options;
    options.quality = quality;
    options.fastDct = true;
    options.progressive = false;
    options.optimize = false;
    return options;
}

// The whole path for the file at path: the preview's JPEG bytes, empty on failure.
inline std::string BarePreview(const std::string& path, int32_t width, int32_t height, int32_t quality) {
    QZRefPtr<QZPicture> preview = DecodeAndScale(ReadWholeFile(path), width, height);
    return preview ? EncodeToString(preview.Get(), PreviewEncodeOptions(quality)) : std::string();
}

}  // namespace jpegtest
