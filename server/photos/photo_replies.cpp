/*
 * Builds what a photo service's worker threads send back: a preview of one asset, and the answers
 * to the items of a data request. ProducePreview finds the asset through the connection's host. It
 * then either gets a stored thumbnail, or decodes, rescales to the exact size asked and encodes a
 * JPEG, and wraps the bytes with MakePreviewReply. RunDataRequest walks the array in the request's
 * first argument and hands each element to ProduceDataItem, which parses it with ReadDataItem,
 * fills a RenderRequest, lets the asset render it and packs the result with MakeDataReply. Every
 * long step gets CancelTest with the worker slot, so a withdrawn request can end early.
 */
#include "server/photos/photo_replies.h"

#include <new>

#include "foundation/memory.h"
#include "imaging/jpeg_codec.h"
#include "imaging/scale.h"
#include "library/assets/asset.h"
#include "library/assets/asset_render.h"
#include "library/photo_library.h"
#include "library/photo_service_keys.h"
#include "library/render_request.h"
#include "library/thumbnail_maker.h"
#include "net/rpc_connection.h"
#include "server/photos/photo_service_codes.h"
#include "server/photos/photo_service_host.h"

namespace {

// Progress callback for the decode, scale and encode calls: they pass the worker slot back as the
// argument, and this reports whether the slot's job was cancelled.
bool CancelTest(void* slot) { return IsJobCancelled(static_cast<WorkerSlot*>(slot)); }

// The asset under the id, with a reference, found under the index lock.
QZRefPtr<Asset> FindAsset(PhotoLibrary* library, const AssetId& id) {
    // A null library finds nothing rather than failing. The reference is taken while hold still
    // keeps the index lock, and the lock is released only when the function returns.
    if (!library) return nullptr;
    PhotoLibraryIndexLock hold(library);
    return QZRefPtr<Asset>(library->GetIndex().Lookup(id));
}

bool SetBlob(QZDictionary* dict, uint32_t key, const QZByteBuffer& bytes) {
    // Allocated without throwing: running out of memory, a failed copy of the bytes or a refused
    // SetValue all give false.
    QZRefPtr<QZBlob> blob(new (std::nothrow) QZBlob());
    return blob && blob->SetBytes(bytes.GetData(), bytes.GetSize()) && dict->SetValue(key, blob.Get());
}

// Takes the fresh value straight from a QZValue::New* call, so a null from a failed allocation
// becomes false instead of a null entry.
bool SetValue(QZDictionary* dict, uint32_t key, QZValue* value) { return value && dict->SetValue(key, value); }

// The picture encoded as the phone's previews are; false when cancelled or out of memory.
bool EncodePreview(const QZPicture* picture, WorkerSlot* slot, QZByteBuffer* out) {
    // QZEncodeJpeg allocates the output block and reports its size through these two pointers.
    uint8_t* block = nullptr;
    uint32_t size = 0;
    QZJpegEncodeOptions options;
    options.block = &block;
    options.blockSize = &size;
    options.quality = kPhotoPreviewQuality;
    options.fastDct = true;
    options.progressive = false;
    options.optimize = false;
    options.bottomUp = false;
    options.progress = &CancelTest;
    options.progressArgument = slot;
    // SetData runs only when the encode succeeded; an encode stopped through CancelTest also gives
    // false here.
    bool ok = QZEncodeJpeg(picture, options) && out->SetData(block, int32_t(size));
    // The block is freed whether the encode or the copy failed, since either may leave it
    // allocated.
    if (block) QZFreeMemory(block);
    return ok;
}

}  // namespace

QZRefPtr<QZDictionary> MakePreviewReply(const QZByteBuffer& jpeg, uint32_t orientation, int32_t width,
                                        int32_t height) {
    QZRefPtr<QZDictionary> dict(new (std::nothrow) QZDictionary());
    // Any failed step drops the half-built dictionary and gives null; the format value is always
    // 1.
    if (!dict || !SetBlob(dict.Get(), PreviewReplyKey::kJpeg, jpeg) ||
        !SetValue(dict.Get(), PreviewReplyKey::kFormat, QZValue::NewUInt8(1)) ||
        !SetValue(dict.Get(), PreviewReplyKey::kOrientation, QZValue::NewUInt8(uint8_t(orientation))) ||
        !SetValue(dict.Get(), PreviewReplyKey::kSize, QZValue::NewPair(width, height)))
        return nullptr;
    return dict;
}

uint32_t ProducePreview(WorkerSlot* slot, QZRpcConnection* connection, const PreviewRequest& request,
                        QZRefPtr<QZValue>* result) {
    // Cleared first, so every early return of 0 below leaves no reply, which is how "no picture"
    // differs from a reply.
    result->Reset();
    QZRefPtr<PhotoServiceHost> host = GetConnectionHost(connection);
    // A connection without a host and a refused size both give 0 with no result, not an error
    // code.
    if (!host || !IsRenderSizeAllowed(request.width, request.height)) return 0;
    QZRefPtr<PhotoLibrary> library = host->GetLibrary();
    if (!library) return 0;

    // The index lock is held only for the look-up: a decode under it would stall every other phone
    // and the library's updates. The reference keeps the asset alive while it renders.
    QZRefPtr<Asset> asset = FindAsset(library.Get(), AssetId::FromBytes(request.assetId.Bytes()));
    if (!asset) return 0;

    if (request.thumbnail) {
        // Made once however many phones ask at once, and kept in the "thumbs" store.
        ThumbnailResult thumb;
        // A failure is reported as cancelled only when the slot says so; any other failure is 0
        // with no result.
        if (!GetOrMakeThumbnail(asset.Get(), request.width, request.height, &CancelTest, slot, &thumb))
            return IsJobCancelled(slot) ? QZRPC_E_CANCELLED : 0;
        *result = MakePreviewReply(thumb.bytes, thumb.orientation, thumb.width, thumb.height);
        // Also 0 when MakePreviewReply ran out of memory: the result is then null.
        return 0;
    }

    // Passed with PickJpegDecodeScale, so the decoder sees the size asked while it picks a scale.
    int32_t wanted[2] = {request.width, request.height};
    int32_t orientation = 1;
    QZRefPtr<QZPicture> picture = asset->GetPreview(&orientation, false, request.width, request.height,
                                                    &PickJpegDecodeScale, wanted, &CancelTest, slot);
    // The decode may come back at another size; for a request of 1024x768, a 2000x1500 picture is
    // scaled here to exactly 1024x768.
    if (picture && (picture->Width() != request.width || picture->Height() != request.height)) {
        picture = QZScalePicture(picture.Get(), request.width, request.height, &CancelTest, slot);
    }
    // Checked before the null test, because a cancelled scale also gives null, and a cancelled job
    // must answer QZRPC_E_CANCELLED rather than 0.
    if (IsJobCancelled(slot)) return QZRPC_E_CANCELLED;
    if (!picture) return 0;

    QZByteBuffer jpeg;
    if (!EncodePreview(picture.Get(), slot, &jpeg)) return IsJobCancelled(slot) ? QZRPC_E_CANCELLED : 0;
    *result = MakePreviewReply(jpeg, uint32_t(orientation), picture->Width(), picture->Height());
    return 0;
}

QZRefPtr<QZDictionary> MakeDataReply(const RenderRequest& render, bool withMain) {
    // Each optional part goes in only when the render produced bytes for it. The ok chain stops at
    // the first failed set, and the whole dictionary is then dropped.
    QZRefPtr<QZDictionary> dict(new (std::nothrow) QZDictionary());
    if (!dict) return nullptr;
    bool ok = true;
    if (withMain) ok = SetBlob(dict.Get(), DataReplyKey::kMain, render.pictureBytes);
    // The main size is written even without the main bytes.
    ok = ok && SetValue(dict.Get(), DataReplyKey::kMainSize, QZValue::NewPair(render.pictureWidth, render.pictureHeight));
    if (ok && !render.thumbnailBytes.IsEmpty())
        ok = SetBlob(dict.Get(), DataReplyKey::kThumbnail, render.thumbnailBytes) &&
             SetValue(dict.Get(), DataReplyKey::kThumbnailSize,
                      QZValue::NewPair(render.thumbnailWidth, render.thumbnailHeight)) &&
             SetValue(dict.Get(), DataReplyKey::kThumbnailOrientation,
                      QZValue::NewUInt8(uint8_t(render.thumbnailOrientation)));
    if (ok && !render.hdrBytes.IsEmpty()) ok = SetBlob(dict.Get(), DataReplyKey::kHdr, render.hdrBytes);
    if (ok && !render.aspectBytes.IsEmpty())
        ok = SetBlob(dict.Get(), DataReplyKey::kSecond, render.aspectBytes) &&
             SetValue(dict.Get(), DataReplyKey::kSecondSize,
                      QZValue::NewPair(render.aspectResultWidth, render.aspectResultHeight));
    if (!ok) return nullptr;
    return dict;
}

// Reset first, so a field that is missing or of another type stays zero.
bool ReadDataItem(const QZValue* item, DataItemFields* out) {
    *out = DataItemFields();
    if (!item || item->GetType() != QZType::kArray) return false;
    auto* fields = static_cast<const QZValueArray*>(item);
    if (fields->Count() != 5) return false;
    // The id is taken only from a blob of exactly 16 bytes; otherwise it stays a default AssetId.
    const QZBlob* idBlob = QZValue::AsBlobOfSize(fields->GetAt(DataItemField::kAssetId), 16);
    if (idBlob) out->id = AssetId::FromBytes(idBlob->GetData());
    out->flags = QZValue::GetUInt8(fields->GetAt(DataItemField::kFlags));
    QZValue::GetPair(fields->GetAt(DataItemField::kSize), &out->width, &out->height);
    out->quality = QZValue::GetUInt8(fields->GetAt(DataItemField::kQuality));
    const QZValue* second = fields->GetAt(DataItemField::kSecond);
    // An empty or shorter array leaves secondQuality at 0, which means no second rendition.
    if (second && second->GetType() == QZType::kArray && static_cast<const QZValueArray*>(second)->Count() >= 2) {
        auto* s = static_cast<const QZValueArray*>(second);
        QZValue::GetPair(s->GetAt(0), &out->secondWidth, &out->secondHeight);
        out->secondQuality = QZValue::GetUInt8(s->GetAt(1));
    }
    return true;
}

uint32_t ProduceDataItem(WorkerSlot* slot, PhotoServiceHost* host, const QZValue* item, QZRefPtr<QZDictionary>* out) {
    out->Reset();
    DataItemFields fields;
    // An item that does not parse, or a call without a host, is answered with the bad-item code.
    if (!ReadDataItem(item, &fields) || !host) return kPhotoServiceBadItem;
    const AssetId& id = fields.id;
    const uint8_t flags = fields.flags;

    QZRefPtr<PhotoLibrary> library = host->GetLibrary();
    QZRefPtr<Asset> asset = FindAsset(library.Get(), id);
    if (!asset) return kPhotoServiceBadItem;

    QZRefPtr<RenderRequest> render(new (std::nothrow) RenderRequest());
    // Running out of memory here is reported with the same code as a failed render.
    if (!render) return QZRPC_E_BAD_MESSAGE;
    render->assetId = asset->GetId();
    render->upright = (flags & kDataItemUpright) != 0;
    render->width = fields.width;
    render->height = fields.height;
    render->quality = fields.quality;
    // The main picture is rendered unless the phone sent kDataItemNoMainData. The thumbnail and
    // hdr data are always asked for, and the reply holds them only when they came out non-empty.
    render->wantPicture = (flags & kDataItemNoMainData) == 0;
    render->wantThumbnail = true;
    render->wantHdrData = true;
    // A second quality of 0 means no second rendition, so the aspect crop is requested only when
    // the phone gave one.
    if (fields.secondQuality != 0) {
        render->wantAspectCrop = true;
        render->aspectWidth = fields.secondWidth;
        render->aspectHeight = fields.secondHeight;
        render->aspectQuality = fields.secondQuality;
    }
    // Sizes of 0 or less or past the caps are refused by the render before it allocates.
    if (!asset->RenderPreview(render.Get(), &CancelTest, slot)) return QZRPC_E_BAD_MESSAGE;

    // The same flag decides whether the main bytes go into the reply.
    QZRefPtr<QZDictionary> dict = MakeDataReply(*render, (flags & kDataItemNoMainData) == 0);
    if (!dict) return QZRPC_E_BAD_MESSAGE;
    *out = dict;
    return 0;
}

uint32_t RunDataRequest(WorkerSlot* slot, QZRpcConnection* connection, const DataRequest& request,
                        QZRefPtr<QZValue>* result) {
    result->Reset();
    // Only an array in the first argument holds items. Anything else gives a count of 0 and an
    // empty answer array.
    QZValue* first = request.args ? request.args->GetAt(0) : nullptr;
    const QZValueArray* items = first && first->GetType() == QZType::kArray ? static_cast<QZValueArray*>(first) : nullptr;
    int32_t count = items ? items->Count() : 0;
    QZRefPtr<QZValueArray> answers(new (std::nothrow) QZValueArray(count));
    // The answer array is sized for every item up front; if it could not get that room, the call
    // answers 0 with no result.
    if (!answers || answers->Capacity() < count) return 0;
    QZRefPtr<PhotoServiceHost> host = GetConnectionHost(connection);
    for (int32_t i = 0; i < count; ++i) {
        QZRefPtr<QZDictionary> dict;
        // host may be null; each item is then answered with the bad-item code, not the whole
        // request failing.
        uint32_t code = ProduceDataItem(slot, host.Get(), items->GetAt(i), &dict);
        // Each item gets its dictionary or its own uint32 code, so one bad item does not spoil the
        // others.
        QZRefPtr<QZValue> answer = code == 0 ? QZRefPtr<QZValue>(dict) : QZRefPtr<QZValue>(QZValue::NewUInt32(code));
        // A failed allocation or add drops the whole answer: 0 with no result.
        if (!answer || !answers->Add(answer.Get())) return 0;
    }
    *result = answers;
    return 0;
}
