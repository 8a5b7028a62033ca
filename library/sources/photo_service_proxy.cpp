/*
 * Client side of a peer's photo service. Each request builds its argument array, posts the method,
 * and waits for the reply with the caller's cancel check; on cancellation it posts the matching
 * cancel method with the call id. The Parse functions unpack replies into output pointers or a
 * RenderRequest, and a reply of the wrong shape yields kPeerBadReply or null. FetchData is
 * RequestData plus the wait and ParseDataReply; RequestData alone leaves the pending call to its
 * caller.
 */
#include "library/sources/photo_service_proxy.h"

#include <new>

#include "foundation/value.h"
#include "foundation/value_codec.h"
#include "library/photo_service_keys.h"
#include "library/render_request.h"
#include "net/rpc_message.h"

namespace {

const uint8_t kClassIdBytes[16] = {0x2D, 0x29, 0xFD, 0x8F, 0xBE, 0x20, 0x79, 0x47,
                                   0xB1, 0x58, 0x90, 0x57, 0x63, 0x61, 0xD0, 0x72};

// A second rendition is asked only for sides inside (0, kSecondMaxSide) and a quality above this.
constexpr int32_t kSecondMaxSide = 65535;
constexpr int32_t kSecondMinQuality = 5;

// The argument holder of a call: the values in order (any null fails).
QZRefPtr<QZRpcArguments> MakeArguments(std::initializer_list<QZValue*> values) {
    QZRefPtr<QZValueArray> array(new (std::nothrow) QZValueArray(int32_t(values.size())));
    // A null array leaves ok false, so every value takes the else branch.
    bool ok = bool(array);
    for (QZValue* v : values) {
        if (ok) {
            ok = array->Add(v);
        } else if (v) {
            v->AddRef();
            v->Release();
        }
    }
    if (!ok) return nullptr;
    return QZRefPtr<QZRpcArguments>(new (std::nothrow) QZRpcArguments(array.Get()));
}

QZValue* NewIdBlob(const AssetId& id) {
    QZBlob* blob = new (std::nothrow) QZBlob();
    if (blob && !blob->SetBytes(id.Bytes(), 16)) {
        blob->AddRef();
        blob->Release();
        return nullptr;
    }
    return blob;
}

// Posted with flag 1 and no pending call, so nothing waits for an answer; the cancel is dropped if
// its argument cannot be built.
void PostCancel(PhotoServiceProxy* proxy, uint32_t method, uint32_t callId) {
    QZRefPtr<QZRpcArguments> args = MakeArguments({QZValue::NewUInt32(callId)});
    if (args) proxy->PostCall(method, args.Get(), 1, nullptr);
}

}  // namespace

QZUuid PhotoServiceProxyClassId() { return QZUuid::FromBytes(kClassIdBytes); }

QZRefPtr<QZRemoteObject> PhotoServiceProxyFactory::CreateInstance() {
    return QZRefPtr<QZRemoteObject>(new (std::nothrow) PhotoServiceProxy());
}

uint32_t PhotoServiceProxy::Hello(QZRpcCancelCheck* cancel) {
    QZRefPtr<QZValue> result;
    uint32_t code = Call(kPhotoMethodHello, nullptr, 0, &result, cancel);
    if (code != 0) return code;
    const QZDictionary* dict = QZValue::AsDictionary(result.Get());
    if (!dict) return kPeerBadReply;
    // Only the video port is taken from the reply, stored atomically.
    m_videoPort.store(QZValue::GetUInt32(dict->Lookup(HelloReplyKey::kVideoPort)));
    return 0;
}

uint32_t PhotoServiceProxy::RequestList(QZRpcCancelCheck* cancel, QZRefPtr<QZValue>* reply) {
    return Call(kPhotoMethodLibrary, nullptr, 0, reply, cancel);
}

QZRefPtr<QZBlob> PhotoServiceProxy::RequestPreview(const AssetId& id, bool thumbnailMode, int32_t width,
                                                   int32_t height, QZRpcCancelCheck* cancel, uint8_t* format,
                                                   uint8_t* orientation, int32_t* outWidth, int32_t* outHeight) {
    *format = *orientation = 0;
    *outWidth = *outHeight = 0;
    // The outputs are zeroed above so every failed return leaves them zero; a null argument value
    // makes MakeArguments fail.
    QZRefPtr<QZRpcArguments> args =
        MakeArguments({NewIdBlob(id), QZValue::NewBool(thumbnailMode), QZValue::NewPair(width, height)});
    QZRefPtr<QZPendingCall> pending;
    if (!args || PostCall(kPhotoMethodPreview, args.Get(), 0, &pending) != 0 || !pending) return nullptr;
    QZRefPtr<QZValue> result;
    uint32_t code = pending->WaitResult(&result, cancel);
    // A cancelled wait tells the peer to drop the preview for that call id; any nonzero code then
    // returns null.
    if (code == QZRPC_E_CANCELLED) PostCancel(this, kPhotoMethodCancelPreview, pending->GetCallId());
    if (code != 0) return nullptr;
    return ParsePreviewReply(result.Get(), format, orientation, outWidth, outHeight);
}

QZRefPtr<QZBlob> ParsePreviewReply(const QZValue* reply, uint8_t* format, uint8_t* orientation, int32_t* width,
                                   int32_t* height) {
    *format = *orientation = 0;
    *width = *height = 0;
    const QZDictionary* dict = QZValue::AsDictionary(reply);
    // A reply that is not a dictionary leaves the zeroed outputs; a missing JPEG blob gives null
    // even after the other outputs were read.
    if (!dict) return nullptr;
    *format = QZValue::GetUInt8(dict->Lookup(PreviewReplyKey::kFormat));
    *orientation = QZValue::GetUInt8(dict->Lookup(PreviewReplyKey::kOrientation));
    QZValue::GetPair(dict->Lookup(PreviewReplyKey::kSize), width, height);
    const QZBlob* blob = QZValue::AsBlob(dict->Lookup(PreviewReplyKey::kJpeg));
    // The const blob from the reply is held under a new reference of its own.
    return QZRefPtr<QZBlob>(const_cast<QZBlob*>(blob));
}

QZRefPtr<QZValueArray> BuildDataItem(const RenderRequest& request) {
    QZRefPtr<QZValueArray> second(new (std::nothrow) QZValueArray());
    if (!second) return nullptr;
    // Example: aspect 65534 x 1000 at quality 6 asks for a second rendition; a side of 65535 or a
    // quality of 5 does not, and the second field then goes as an empty array.
    const bool wantSecond = request.wantAspectCrop && request.aspectWidth > 0 && request.aspectWidth < kSecondMaxSide &&
                            request.aspectHeight > 0 && request.aspectHeight < kSecondMaxSide &&
                            request.aspectQuality > kSecondMinQuality;
    // The second quality is clamped to 255, for example 300 is sent as 255.
    if (wantSecond &&
        (!second->Add(QZValue::NewPair(request.aspectWidth, request.aspectHeight)) ||
         !second->Add(QZValue::NewUInt8(uint8_t(request.aspectQuality > 255 ? 255 : request.aspectQuality)))))
        return nullptr;
    // Without wantPicture, the peer is told to send no main data.
    uint8_t flags = (request.upright ? kDataItemUpright : 0) | (request.wantPicture ? 0 : kDataItemNoMainData);
    // Added in the order of DataItemField.
    static_assert(DataItemField::kAssetId == 0 && DataItemField::kFlags == 1 && DataItemField::kSize == 2 &&
                  DataItemField::kQuality == 3 && DataItemField::kSecond == 4);
    // The main quality is clamped to 0..255, for example -3 becomes 0; any failed Add drops the
    // whole item.
    QZRefPtr<QZValueArray> item(new (std::nothrow) QZValueArray(5));
    if (!item || !item->Add(NewIdBlob(request.assetId)) || !item->Add(QZValue::NewUInt8(flags)) ||
        !item->Add(QZValue::NewPair(request.width, request.height)) ||
        !item->Add(QZValue::NewUInt8(uint8_t(request.quality < 0 ? 0 : request.quality > 255 ? 255 : request.quality))) ||
        !item->Add(second.Get()))
        return nullptr;
    return item;
}

uint32_t PhotoServiceProxy::RequestData(const RenderRequest& request, QZRefPtr<QZPendingCall>* pending) {
    QZRefPtr<QZValueArray> item = BuildDataItem(request);
    QZRefPtr<QZValueArray> items(new (std::nothrow) QZValueArray(1));
    // Every build or allocation failure is reported as QZRPC_E_BAD_MESSAGE; the request goes as a
    // one-item list.
    if (!item || !items || !items->Add(item.Get())) return QZRPC_E_BAD_MESSAGE;
    QZRefPtr<QZRpcArguments> args = MakeArguments({items.Get()});
    if (!args) return QZRPC_E_BAD_MESSAGE;
    return PostCall(kPhotoMethodData, args.Get(), 0, pending);
}

uint32_t PhotoServiceProxy::FetchData(RenderRequest* request, QZRpcCancelCheck* cancel) {
    QZRefPtr<QZPendingCall> pending;
    uint32_t code = RequestData(*request, &pending);
    // Success without a pending call counts as no reply, since there would be nothing to wait on.
    if (code == 0 && !pending) code = QZRPC_E_NO_REPLY;
    if (code != 0) return code;
    QZRefPtr<QZValue> result;
    code = pending->WaitResult(&result, cancel);
    // On cancellation the peer is asked to drop the call before the code is returned.
    if (code == QZRPC_E_CANCELLED) CancelData(pending->GetCallId());
    if (code != 0) return code;
    return ParseDataReply(result.Get(), request);
}

void PhotoServiceProxy::CancelData(uint32_t callId) { PostCancel(this, kPhotoMethodCancelData, callId); }

uint32_t ParseDataReply(const QZValue* reply, RenderRequest* request) {
    // Only the first element of the reply array is parsed; when it fails, the item's result code
    // is returned.
    if (!QZValue::IsOfType(reply, QZType::kArray) || static_cast<const QZValueArray*>(reply)->Count() < 1)
        return kPeerBadReply;
    if (!ParseDataItemReply(static_cast<const QZValueArray*>(reply)->GetAt(0), request)) return request->resultCode;
    return 0;
}

bool ParseDataItemReply(const QZValue* element, RenderRequest* request) {
    // A bare number is the peer's error code for the item.
    if (QZValue::IsOfType(element, QZType::kUInt32)) {
        request->resultCode = QZValue::GetUInt32(element);
        // A remote "success" without data is no answer.
        if (request->resultCode == 0) request->resultCode = kPeerBadReply;
        return false;
    }
    // Set to bad reply up front, so every early false leaves it; only the end sets 0.
    request->resultCode = kPeerBadReply;
    const QZDictionary* dict = QZValue::AsDictionary(element);
    if (!dict) return false;
    int32_t w = 0, h = 0;
    if (request->wantPicture) {
        const QZBlob* main = QZValue::AsBlob(dict->Lookup(DataReplyKey::kMain));
        if (!main) return false;
        request->pictureBytes = main->GetBytes();
        // A non-empty blob whose copy came out a different size fails the item.
        if (main->GetSize() > 0 && request->pictureBytes.GetSize() != main->GetSize()) return false;
    }
    // The main size is required even when no picture was asked for.
    if (!QZValue::GetPair(dict->Lookup(DataReplyKey::kMainSize), &w, &h) || w <= 0 || h <= 0) return false;
    request->pictureWidth = w;
    request->pictureHeight = h;
    // Each optional buffer is emptied before its key is checked, so data from an earlier use of
    // the request does not survive a reply without it.
    request->thumbnailBytes.Free();
    if (dict->HasKey(DataReplyKey::kThumbnail)) {
        const QZBlob* thumb = QZValue::AsBlob(dict->Lookup(DataReplyKey::kThumbnail));
        // A thumbnail key needs a blob and a size of at least 1 x 1.
        if (!thumb || !QZValue::GetPair(dict->Lookup(DataReplyKey::kThumbnailSize), &w, &h) || w < 1 || h < 1)
            return false;
        request->thumbnailBytes = thumb->GetBytes();
        request->thumbnailWidth = w;
        request->thumbnailHeight = h;
        request->thumbnailOrientation = QZValue::GetUInt8(dict->Lookup(DataReplyKey::kThumbnailOrientation));
    }
    request->hdrBytes.Free();
    if (dict->HasKey(DataReplyKey::kHdr)) {
        const QZBlob* extra = QZValue::AsBlob(dict->Lookup(DataReplyKey::kHdr));
        // An hdr key whose value is not a blob, or is empty, fails the item.
        if (!extra || extra->GetSize() == 0) return false;
        request->hdrBytes = extra->GetBytes();
    }
    request->aspectBytes.Free();
    // The second rendition is read only when it was asked for; its size is taken as given, with no
    // range check.
    if (request->wantAspectCrop && dict->HasKey(DataReplyKey::kSecond)) {
        const QZBlob* second = QZValue::AsBlob(dict->Lookup(DataReplyKey::kSecond));
        if (!second || second->GetSize() == 0 || !QZValue::GetPair(dict->Lookup(DataReplyKey::kSecondSize), &w, &h))
            return false;
        request->aspectBytes = second->GetBytes();
        request->aspectResultWidth = w;
        request->aspectResultHeight = h;
    }
    request->resultCode = 0;
    return true;
}
