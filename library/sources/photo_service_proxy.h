// PhotoServiceProxy: this PC's stand for the photo service of another server of its kind, reached
// over an outgoing RPC connection. It asks for the other library's asset list (turned into
// Network or peer assets of a list of this library), for previews and for rendered data, and
// tells the other side when a wait was given up so that it drops the work.
//
// Everything the other server sends is checked before it is used: a list's count against the
// bytes that carry it, every blob and pair of a data reply against what it must hold.
//
// The proxy's connection and handle are set before it is handed out; calls then come from the
// library's watcher and renderer threads, each waiting on its own pending call.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "library/asset_id.h"
#include "net/rpc_calls.h"

class RenderRequest;

// The class id of the remote photo service.
QZUuid PhotoServiceProxyClassId();

// Answers of the remote service and of the list request.
constexpr uint32_t kPeerListIndexing = 202;        // the remote library is still indexing
constexpr uint32_t kPeerBadReply = 0x80020004;     // the reply does not hold what it must

class PhotoServiceProxy : public QZRemoteObject {
public:
    PhotoServiceProxy() = default;
    ~PhotoServiceProxy() override = default;

    // Says hello and keeps the remote video port (0 when the reply names none).
    uint32_t Hello(QZRpcCancelCheck* cancel);
    // Asks for the remote library's asset list: 0 with the reply, or an engine error
    // (ListRemoteAssets reads the reply into a list).
    uint32_t RequestList(QZRpcCancelCheck* cancel, QZRefPtr<QZValue>* reply);
    // A preview of the asset for a box of width x height: the encoded bytes (null on any failure
    // or cancel; a cancelled wait is withdrawn at the remote side), with the reply's format and
    // orientation codes and the preview's size.
    QZRefPtr<QZBlob> RequestPreview(const AssetId& id, bool thumbnailMode, int32_t width, int32_t height,
                                    QZRpcCancelCheck* cancel, uint8_t* format, uint8_t* orientation,
                                    int32_t* outWidth, int32_t* outHeight);
    // Sends the render request as one data item; the pending call waits for its answer.
    uint32_t RequestData(const RenderRequest& request, QZRefPtr<QZPendingCall>* pending);
    // Sends the request, waits and fills its results: 0, an engine error (a cancelled wait is
    // withdrawn at the remote side), kPeerBadReply, or the remote item's error (also left in the
    // request's result code).
    uint32_t FetchData(RenderRequest* request, QZRpcCancelCheck* cancel);
    // Withdraws a data request at the remote side.
    void CancelData(uint32_t callId);

    uint32_t GetVideoPort() const { return m_videoPort.load(); }

private:
    std::atomic<uint32_t> m_videoPort{0};
};

class PhotoServiceProxyFactory : public QZProxyFactory {
public:
    PhotoServiceProxyFactory() : QZProxyFactory(PhotoServiceProxyClassId()) {}
    QZRefPtr<QZRemoteObject> CreateInstance() override;
};

// ---- The values exchanged, for the proxy and its tests

// The data item of a render request: [asset id, flags, size, quality, second rendition or []].
QZRefPtr<QZValueArray> BuildDataItem(const RenderRequest& request);
// The answer of a data call: an array whose first element is the item's answer.
uint32_t ParseDataReply(const QZValue* reply, RenderRequest* request);
// One item's answer into the request; false with the reason in the request's result code.
bool ParseDataItemReply(const QZValue* element, RenderRequest* request);
// A preview reply: its encoded bytes (null when the reply holds none), with its format and
// orientation codes and its size (zeros where the reply lacks them).
QZRefPtr<QZBlob> ParsePreviewReply(const QZValue* reply, uint8_t* format, uint8_t* orientation, int32_t* width,
                                   int32_t* height);
