// The assets of another server's library. A NetworkAsset belongs to a Network source: its
// previews are fetched from the other server once per requested size and then served from the
// "cache" store (each size remembered as a rendition entry of the asset's dynamic record). A
// PeerAsset belongs to the transient list of a peer's answer: everything comes from the peer.
// Neither has a file here: no stream, no size.
//
// A NetworkAsset's rendition entries change only under its dynamic-data store's lock; each store
// guards its own records.
#pragma once

#include "library/assets/asset.h"

class AssetList;
class PhotoServiceProxy;
class QZRpcCancelCheck;
class QZValue;

// The remote library's assets, appended to the list as Network assets (peer assets when the
// list's source is a peer list): 0; kPeerListIndexing with the progress (per ten thousand) and
// the remaining count (-1 when not sent), the list unchanged; an engine error; or kPeerBadReply.
uint32_t ListRemoteAssets(PhotoServiceProxy* proxy, AssetList* list, QZRpcCancelCheck* cancel, int32_t* progress,
                          int32_t* remaining);
// A list reply into the list (as ListRemoteAssets answers).
uint32_t ParseListReply(const QZValue* reply, AssetList* list, int32_t* progress, int32_t* remaining);

class NetworkAsset : public Asset {
public:
    explicit NetworkAsset(AssetList* list);

    int64_t GetFileSize() override { return -1; }
    QZRefPtr<QZStream> OpenStream(int64_t* size) override;
    // A cached preview of the wanted size unless bypassing, else the other server's, which is
    // then cached (a failed put still delivers it). thumbnailMode is the bypass.
    bool LoadPreviewSource(QZByteBuffer* bytes, uint32_t* format, int32_t* orientation, int32_t* width,
                           int32_t* height, bool thumbnailMode, int32_t boxWidth, int32_t boxHeight) override;
    // Renders at the other server.
    bool Render(RenderRequest* request, QZProgressCallback cancel, void* cancelArg) override;
    void WriteExtra(QZValueWriter*) override {}
    bool ReadExtra(QZValueReader*) override { return true; }

protected:
    // The proxy of the server the asset lives on, null without a link.
    virtual QZRefPtr<PhotoServiceProxy> GetPeerProxy() const;
    // The preview straight from the other server.
    bool FetchPreview(PhotoServiceProxy* proxy, QZByteBuffer* bytes, uint32_t* format, int32_t* orientation,
                      int32_t* width, int32_t* height, bool bypass, int32_t boxWidth, int32_t boxHeight);
};

class PeerAsset : public NetworkAsset {
public:
    explicit PeerAsset(AssetList* list) : NetworkAsset(list) {}

    // Always from the peer, never cached.
    bool LoadPreviewSource(QZByteBuffer* bytes, uint32_t* format, int32_t* orientation, int32_t* width,
                           int32_t* height, bool thumbnailMode, int32_t boxWidth, int32_t boxHeight) override;

protected:
    QZRefPtr<PhotoServiceProxy> GetPeerProxy() const override;
};
