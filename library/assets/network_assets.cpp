/*
 * Lists and fetches the assets of another server's library. ListRemoteAssets asks the proxy for
 * the list and passes the reply to ParseListReply, which checks the reply's format and then either
 * reports indexing progress or decodes the records blob into new assets appended to the list.
 * NetworkAsset::LoadPreviewSource serves a preview from the source list's cache store when its
 * dynamic record has a rendition of that size, else fetches it through FetchPreview and records
 * the new cache key. The record's lock is released during the network fetch and taken again
 * afterwards, so the rendition is looked up a second time. PeerAsset never uses the cache.
 */
#include "library/assets/network_assets.h"

#include <boost/thread/mutex.hpp>

#include <new>

#include "foundation/value.h"
#include "foundation/value_codec.h"
#include "library/assets/asset_list.h"
#include "library/assets/asset_record.h"
#include "library/sources/cancel_token.h"
#include "library/photo_service_keys.h"
#include "library/sources/photo_service_proxy.h"
#include "library/render_request.h"
#include "library/sources/source.h"
#include "library/sources/source_list.h"
#include "library/store/dyn_data.h"
#include "library/store/preview_store.h"

namespace {

// Orientations from this one on turn the picture a quarter.
constexpr int32_t kFirstTurningOrientation = 5;

// Holds a dynamic record's store lock for a scope.
class RecordLock {
public:
    // The destructor unlocks only when Lock succeeded, so a failed lock never leads to an
    // unmatched Unlock.
    explicit RecordLock(DynRecord* record) : m_record(record), m_held(record->Lock()) {}
    ~RecordLock() {
        if (m_held) m_record->Unlock();
    }
    bool IsHeld() const { return m_held; }

private:
    DynRecord* m_record;
    bool m_held;
};

// Does nothing when the cache has no record store; otherwise removes the entry under the store's
// own mutex.
void RemoveCached(CacheStore* cache, const QZUuid& key) {
    QZRecordStore<QZUuid>* store = cache->GetRecordStore();
    if (!store) return;
    boost::lock_guard<boost::mutex> hold(store->GetLock());
    store->Remove(key);
}

// A render's cancel test as the proxy polls it.
class RenderCancel : public QZRpcCancelCheck {
public:
    RenderCancel(QZProgressCallback cancel, void* arg) : m_cancel(cancel), m_arg(arg) {}
    // A null callback means the render is never cancelled.
    bool IsCancelled() override { return m_cancel && m_cancel(m_arg); }

private:
    QZProgressCallback m_cancel;
    void* m_arg;
};

}  // namespace

uint32_t ListRemoteAssets(PhotoServiceProxy* proxy, AssetList* list, QZRpcCancelCheck* cancel, int32_t* progress,
                          int32_t* remaining) {
    QZRefPtr<QZValue> result;
    // A nonzero engine code is passed on unchanged; only a zero code has a reply to parse.
    uint32_t code = proxy->RequestList(cancel, &result);
    if (code != 0) return code;
    return ParseListReply(result.Get(), list, progress, remaining);
}

uint32_t ParseListReply(const QZValue* reply, AssetList* list, int32_t* progress, int32_t* remaining) {
    const QZDictionary* dict = QZValue::AsDictionary(reply);
    const QZValue* format = dict ? dict->Lookup(LibraryReplyKey::kFormat) : nullptr;
    // Only format 1 is accepted; a reply that is not a dictionary gives a null format here.
    if (!QZValue::IsOfType(format, QZType::kInt32) || QZValue::GetInt32(format) != 1) return kPeerBadReply;
    const QZValue* indexing = dict->Lookup(LibraryReplyKey::kIndexing);
    // While the remote library is still indexing, only progress and the remaining count are
    // reported, and the list is left untouched.
    if (QZValue::IsOfType(indexing, QZType::kUInt32) && QZValue::GetUInt32(indexing) == 1) {
        if (progress) *progress = QZValue::GetInt32(dict->Lookup(LibraryReplyKey::kProgress));
        const QZValue* left = dict->Lookup(LibraryReplyKey::kRemaining);
        if (remaining) *remaining = QZValue::IsOfType(left, QZType::kInt32) ? QZValue::GetInt32(left) : -1;
        return kPeerListIndexing;
    }
    const QZBlob* blob = QZValue::AsBlob(dict->Lookup(LibraryReplyKey::kRecords));
    // A reply without a records blob, or no list to fill, is a bad reply.
    if (!blob || !list) return kPeerBadReply;
    QZValueReader reader(blob->GetData(), blob->GetSize());
    uint32_t count = reader.ReadUInt32();
    // Every record takes at least its head, so a count past what the bytes left can hold is a
    // lie; it is refused before anything is reserved for it.
    if (reader.HasError() || count > uint32_t(reader.GetRemaining()) / uint32_t(kAssetRecordHeadSize))
        return kPeerBadReply;
    PhotoSource* source = list->GetSource();
    // Peer-list sources get PeerAsset objects, which are prepared at once; every other source gets
    // NetworkAsset objects.
    const bool peer = source && source->GetType() == kSourceTypePeerList;
    // One timestamp is shared by the whole batch.
    const uint32_t now = GetSecondsSince2000();
    // Room for every record is reserved before any asset is added, so a failed reservation leaves
    // the list as it was.
    if (!list->ReserveAssets(list->GetAssetCount() + int32_t(count))) return kPeerBadReply;
    for (uint32_t i = 0; i < count && !reader.HasError(); ++i) {
        // The nothrow new yields null on allocation failure, which ends the parse; assets already
        // added stay in the list.
        QZRefPtr<Asset> asset(peer ? static_cast<Asset*>(new (std::nothrow) PeerAsset(list))
                                   : static_cast<Asset*>(new (std::nothrow) NetworkAsset(list)));
        if (!asset) return kPeerBadReply;
        // A record that fails to read is detached and skipped; if the reader itself has failed,
        // the loop stops and the result below becomes a bad reply.
        if (!asset->ReadRecord(&reader) || reader.HasError()) {
            asset->Detach();
            continue;
        }
        if (peer) asset->Prepare(nullptr, now);
        list->AddAsset(asset.Get());
    }
    // Any reader error, including one that ended the loop early, turns the result into
    // kPeerBadReply even though earlier assets were added.
    return reader.HasError() ? kPeerBadReply : 0;
}

NetworkAsset::NetworkAsset(AssetList* list) : Asset(list) {}

QZRefPtr<QZStream> NetworkAsset::OpenStream(int64_t* size) {
    // There is no local file, so the size is -1 and the stream is null.
    if (size) *size = -1;
    return nullptr;
}

QZRefPtr<PhotoServiceProxy> NetworkAsset::GetPeerProxy() const {
    PhotoSource* source = GetSource();
    // Only a Network source yields a proxy here; PeerAsset overrides this for peer lists.
    if (!source || source->GetType() != kSourceTypeNetwork) return nullptr;
    return static_cast<NetworkSource*>(source)->GetProxy();
}

bool NetworkAsset::FetchPreview(PhotoServiceProxy* proxy, QZByteBuffer* bytes, uint32_t* format, int32_t* orientation,
                                int32_t* width, int32_t* height, bool bypass, int32_t boxWidth, int32_t boxHeight) {
    // The token has no callback, so this fetch cannot be cancelled.
    CancelCallbackToken cancel(nullptr, nullptr);
    uint8_t replyFormat = 0, replyOrientation = 0;
    QZRefPtr<QZBlob> blob = proxy->RequestPreview(GetId(), bypass, boxWidth, boxHeight, &cancel, &replyFormat,
                                                  &replyOrientation, width, height);
    // A null or empty blob is a failure, and the output arguments are left unset.
    if (!blob || blob->GetSize() == 0) return false;
    // After the bytes are moved out of the blob, a reply format of 0 is taken as JPEG and the
    // orientation byte is passed on as sent.
    bytes->MoveFrom(blob->GetBytes());
    *format = replyFormat ? uint32_t(replyFormat) : uint32_t(kAssetFormatJpeg);
    *orientation = replyOrientation;
    return true;
}

bool NetworkAsset::LoadPreviewSource(QZByteBuffer* bytes, uint32_t* format, int32_t* orientation, int32_t* width,
                                     int32_t* height, bool thumbnailMode, int32_t boxWidth, int32_t boxHeight) {
    // thumbnailMode both skips the cache (lookup and store) and is sent to the server as its
    // bypass flag.
    const bool bypass = thumbnailMode;
    AssetOwner* list = GetList();
    PhotoSource* source = list ? list->GetSource() : nullptr;
    QZRefPtr<DynDataStore> dyn = list ? list->GetDynDataStore() : nullptr;
    // Without a source or a dynamic-data store, nothing is tried, not even the network.
    if (!source || !dyn) return false;
    QZRefPtr<DynRecord> record = GetOrCreateDynRecord();
    if (!record) return false;
    SourceList* sources = source->GetSourceList();
    QZRefPtr<CacheStore> cache(sources ? sources->GetCacheStore() : nullptr);
    const bool useCache = !bypass && cache;

    // The entry is found by the size as the picture stands.
    uint32_t lookWidth = uint32_t(boxWidth), lookHeight = uint32_t(boxHeight);
    // Example: for orientation 6, a 300×200 box is looked up as a 200×300 entry.
    if (GetOrientation() >= kFirstTurningOrientation) std::swap(lookWidth, lookHeight);
    if (useCache) {
        RecordLock hold(record.Get());
        // If the record's lock cannot be taken, the call fails without fetching.
        if (!hold.IsHeld()) return false;
        int32_t at = record->FindRenditionBySize(lookWidth, lookHeight);
        if (at >= 0) {
            // The entry is copied so its cache key stays usable after the entry is removed below.
            DynRendition entry = record->Renditions()[at];
            // Cached previews are always reported as JPEG, with the orientation and size stored in
            // the entry.
            if (cache->Get(entry.cacheKey, bytes)) {
                *format = kAssetFormatJpeg;
                *orientation = int32_t(entry.orientation);
                *width = int32_t(entry.width);
                *height = int32_t(entry.height);
                return true;
            }
            // The cached bytes are gone or spoilt: forget them and fetch again.
            RemoveCached(cache.Get(), entry.cacheKey);
            record->RemoveRenditionByCacheKey(entry.cacheKey);
            record->SetModified();
        }
    }

    // The lock from the lookup has been released, so the network fetch runs without holding the
    // record.
    QZRefPtr<PhotoServiceProxy> proxy = GetPeerProxy();
    if (!proxy) return false;
    if (!FetchPreview(proxy.Get(), bytes, format, orientation, width, height, bypass, boxWidth, boxHeight))
        return false;
    if (!useCache) return true;

    RecordLock hold(record.Get());
    // A lock failure after the fetch still delivers the preview; it is just not cached.
    if (!hold.IsHeld()) return true;
    // Entries are looked up afresh because the lock was not held during the fetch.
    int32_t at = record->FindRenditionBySize(lookWidth, lookHeight);
    QZUuid oldKey;
    if (at >= 0) {
        oldKey = record->Renditions()[at].cacheKey;
        // The old bytes for this size are dropped from the cache before the new put.
        if (!oldKey.IsNull()) RemoveCached(cache.Get(), oldKey);
    }
    QZUuid key = NewStoreRecordId();
    // A failed put leaves the key null.
    if (!cache->Put(key, bytes->GetData(), bytes->GetSize())) key = QZUuid();
    // On success the entry for this size gets the new key and the delivered orientation; on
    // failure the old entry, whose bytes are already gone, is removed.
    if (!key.IsNull()) {
        DynRendition entry;
        entry.width = uint32_t(boxWidth);
        entry.height = uint32_t(boxHeight);
        entry.cacheKey = key;
        entry.orientation = uint32_t(*orientation);
        record->SetRendition(entry);
    } else if (!oldKey.IsNull()) {
        record->RemoveRenditionByCacheKey(oldKey);
    }
    record->SetModified();
    return true;
}

bool NetworkAsset::Render(RenderRequest* request, QZProgressCallback cancel, void* cancelArg) {
    QZRefPtr<PhotoServiceProxy> proxy = GetPeerProxy();
    if (!proxy || !request) return false;
    RenderCancel token(cancel, cancelArg);
    // Only a zero code from FetchData counts as success.
    return proxy->FetchData(request, &token) == 0;
}

QZRefPtr<PhotoServiceProxy> PeerAsset::GetPeerProxy() const {
    PhotoSource* source = GetSource();
    // Only a peer-list source yields a proxy for a PeerAsset.
    if (!source || source->GetType() != kSourceTypePeerList) return nullptr;
    return static_cast<PeerListSource*>(source)->GetProxy();
}

bool PeerAsset::LoadPreviewSource(QZByteBuffer* bytes, uint32_t* format, int32_t* orientation, int32_t* width,
                                  int32_t* height, bool thumbnailMode, int32_t boxWidth, int32_t boxHeight) {
    QZRefPtr<PhotoServiceProxy> proxy = GetPeerProxy();
    // Never reads or fills the cache; thumbnailMode goes straight through as the server's bypass
    // flag.
    return proxy &&
           FetchPreview(proxy.Get(), bytes, format, orientation, width, height, thumbnailMode, boxWidth, boxHeight);
}
