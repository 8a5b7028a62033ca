// The media types and the file and native formats of an asset, as assets.db and the records
// store them; apart from asset.h so that the rendering pieces that decode by format need no asset.
#pragma once

#include <cstdint>

enum : uint32_t {
    kAssetMediaPhoto = 1,
    kAssetMediaVideo = 2,
};

// File and native formats.
enum : uint32_t {
    kAssetFormatJpeg = 1,
    kAssetFormatPng = 2,
    kAssetFormatGif = 3,
    kAssetFormatVideo = 4,
};
