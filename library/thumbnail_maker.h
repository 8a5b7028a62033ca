// The thumbnail the photo service asks for in its thumbnail mode: the asset's stored thumbnail
// when it has one, else one made from the asset's preview (halved while half still covers the
// box, JPEG quality 80) and kept (Asset::SetThumbnail). Concurrent requests for one asset make it
// once: later callers wait for the one making it and share its result, and one that failed or
// was cancelled leaves the next waiter to try. Nothing here takes the library's index lock; the
// caller holds a reference to the asset instead.
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "imaging/picture.h"

class Asset;

// JPEG quality of the thumbnails and previews the photo service sends.
inline constexpr int32_t kPreviewJpegQuality = 80;
// A caller waiting for another's thumbnail asks its cancel test this often.
inline constexpr uint32_t kThumbnailWaitPollMs = 50;

struct ThumbnailResult {
    QZByteBuffer bytes;
    int32_t width = 0;
    int32_t height = 0;
    // The orientation the picture is stored in (1 upright; the phone turns it).
    uint32_t orientation = 0;
    // Made by this request (or the one it waited for) rather than read from the store.
    bool fresh = false;
};

// The asset's thumbnail for a box of width x height into *out. False for a box that
// IsRenderSizeAllowed refuses, when the asset gives no preview, when encoding fails, or on
// cancel (the cancel test is handed to the decoders, the halving and the encoder).
bool GetOrMakeThumbnail(Asset* asset, int32_t width, int32_t height, QZProgressCallback cancel, void* cancelArg,
                        ThumbnailResult* out);

// The stored thumbnail of the asset (its reference and the bytes in the "thumbs" store); false
// when it has none or the list is not active.
bool ReadStoredThumbnail(Asset* asset, ThumbnailResult* out);
