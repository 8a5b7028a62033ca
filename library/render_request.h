// RenderRequest: what a caller asks of an asset's render and what the render gives back. The
// caller fills the request part and hands it to Asset::RenderPreview; the render fills the
// results. Requested sizes come from the phone and are checked by the render against the caps of
// library/limits.h before anything is allocated.
//
// A request belongs to one thread while it is rendered; nothing in it is locked.
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/refcount.h"
#include "library/asset_id.h"

class RenderRequest : public QZMTRefClass {
public:
    RenderRequest() = default;
    ~RenderRequest() override = default;
    RenderRequest(const RenderRequest&) = delete;
    RenderRequest& operator=(const RenderRequest&) = delete;

    // ---- Filled by the caller

    // The asset's id as the caller found it (the render does not read it).
    AssetId assetId;
    // Deliver pictures turned upright (the orientation applied).
    bool upright = false;
    // Exact pixel size of the picture to deliver.
    int32_t width = 0;
    int32_t height = 0;
    // JPEG quality of the picture; 0 asks for the file's bytes unchanged.
    int32_t quality = 0;
    bool wantPicture = false;
    // The stored thumbnail.
    bool wantThumbnail = false;
    // The bytes of the asset's "hdr" record as stored.
    bool wantHdrData = false;
    // A JPEG cut to the aspect of the box aspectWidth x aspectHeight.
    bool wantAspectCrop = false;
    int32_t aspectWidth = 0;
    int32_t aspectHeight = 0;
    // JPEG quality of the aspect crop, used clamped to 5..100.
    int32_t aspectQuality = 0;
    // Kept for the caller's own answer (the client side of the photo service).
    uint32_t resultCode = 0;

    // ---- Filled by the render

    // The picture (or the file) and its size (the file's: the asset's size).
    QZByteBuffer pictureBytes;
    int32_t pictureWidth = 0;
    int32_t pictureHeight = 0;
    // The stored thumbnail with its size and orientation code (1 once turned upright).
    QZByteBuffer thumbnailBytes;
    int32_t thumbnailWidth = 0;
    int32_t thumbnailHeight = 0;
    uint32_t thumbnailOrientation = 0;
    QZByteBuffer hdrBytes;
    // The aspect crop and its size.
    QZByteBuffer aspectBytes;
    int32_t aspectResultWidth = 0;
    int32_t aspectResultHeight = 0;
};
