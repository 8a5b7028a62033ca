// What the photo service's workers produce: a preview of an asset (rendered, scaled and encoded
// by the worker, thumbnails kept in the "thumbs" store) and the items of a data request (each
// rendered by its asset). Either takes the library's index lock only to find the asset, so a
// decode never stalls the other phones or the library's updates.
//
// Sizes come from the phone: a size the library does not render (IsRenderSizeAllowed: a side of
// 0 or less or past kRenderMaxSide, or more than kRenderMaxPixels) gives no picture, and a
// picture that cannot be allocated gives no result; neither is an error of the request.
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/refcount.h"
#include "foundation/value.h"
#include "library/asset_id.h"
#include "server/photos/photo_request.h"
#include "server/photos/worker_slot.h"

class PhotoServiceHost;
class QZRpcConnection;
class RenderRequest;

// Previews are encoded at this JPEG quality.
constexpr int32_t kPhotoPreviewQuality = 80;

// JPEG quality of a second rendition, clamped into this range by the renderer.
constexpr int32_t kPhotoSecondQualityMin = 5;
constexpr int32_t kPhotoSecondQualityMax = 100;

// {0: the JPEG bytes, 1: uint8 1, 2: uint8 orientation, 3: pair width and height}; null when
// memory ran out.
QZRefPtr<QZDictionary> MakePreviewReply(const QZByteBuffer& jpeg, uint32_t orientation, int32_t width,
                                        int32_t height);

// One item of a data request, as the proxy sends it: [asset id, flags, size, quality, second
// rendition ([size, quality], or empty)]. A field of another type reads as zero.
struct DataItemFields {
    AssetId id;
    uint8_t flags = 0;  // kDataItem* bits
    int32_t width = 0;
    int32_t height = 0;
    uint8_t quality = 0;
    int32_t secondWidth = 0;
    int32_t secondHeight = 0;
    uint8_t secondQuality = 0;  // 0: no second rendition
};
// False for an item that is not an array of five values.
bool ReadDataItem(const QZValue* item, DataItemFields* out);

// One answered data item from a finished render: {0: the main bytes, only with withMain; 1: pair
// main size; 2, 3, 4: thumbnail, its size and orientation, when there is one; 5: the "hdr"
// record, when not empty; 6, 7: the second rendition and its size, when made}; null when memory
// ran out.
QZRefPtr<QZDictionary> MakeDataReply(const RenderRequest& render, bool withMain);

// A preview for the request: 0 and the reply, 0 and no result when the asset or its picture
// cannot be had, QZRPC_E_CANCELLED when the slot's request was withdrawn meanwhile.
uint32_t ProducePreview(WorkerSlot* slot, QZRpcConnection* connection, const PreviewRequest& request,
                        QZRefPtr<QZValue>* result);

// The answer to a data request: an array with, per item, its dictionary or a uint32 code
// (kPhotoServiceBadItem for an item that is not five values, whose asset is not in the library,
// or on a connection without a host; QZRPC_E_BAD_MESSAGE when the asset could not render it).
// 0 with no result when memory ran out.
uint32_t RunDataRequest(WorkerSlot* slot, QZRpcConnection* connection, const DataRequest& request,
                        QZRefPtr<QZValue>* result);
// One item: 0 and its dictionary, or the item's code.
uint32_t ProduceDataItem(WorkerSlot* slot, PhotoServiceHost* host, const QZValue* item, QZRefPtr<QZDictionary>* out);
