/*
 * Implements the owner's shared state. Each accessor takes the owner's lock, the "hdr" store is
 * made on first request, and RouteThumbnail decides under that lock whether a thumbnail is queued
 * or handed to the dynamic-data store.
 */
#include "library/assets/asset_owner.h"

#include <boost/thread/lock_guard.hpp>

#include <new>

#include "foundation/strings.h"
#include "library/assets/asset.h"
#include "library/sources/source.h"
#include "library/store/dyn_data.h"
#include "library/store/metadata_store.h"

AssetOwner::AssetOwner(PhotoSource* source) : m_source(source) {}

AssetOwner::~AssetOwner() = default;

HdrStore* AssetOwner::GetHdrStore() {
    boost::lock_guard<boost::mutex> hold(m_lock);
    // A failed make or open is not kept, so the next call tries again.
    if (!m_hdrStore) {
        QZString folder = m_source ? m_source->GetFolderPath() : QZString();
        if (folder.IsEmpty()) return nullptr;
        QZRefPtr<HdrStore> store(new (std::nothrow) HdrStore(folder));
        if (!store || !store->Open()) return nullptr;
        m_hdrStore = store;
    }
    return m_hdrStore.Get();
}

void AssetOwner::SetHdrStore(HdrStore* store) {
    boost::lock_guard<boost::mutex> hold(m_lock);
    m_hdrStore = store;
}

QZRefPtr<DynDataStore> AssetOwner::GetDynDataStore() {
    boost::lock_guard<boost::mutex> hold(m_lock);
    return m_dynStore;
}

bool AssetOwner::IsActive() {
    boost::lock_guard<boost::mutex> hold(m_lock);
    return m_active;
}

int32_t AssetOwner::GetPendingThumbnailCount() {
    boost::lock_guard<boost::mutex> hold(m_lock);
    return m_pending.Count();
}

QZRefPtr<DynDataStore> AssetOwner::RouteThumbnail(Asset* asset, const QZByteBuffer& bytes, int32_t width,
                                                  int32_t height, uint32_t orientation, bool* queued) {
    boost::lock_guard<boost::mutex> hold(m_lock);
    *queued = false;
    // When active, nothing is queued, and the caller stores into the returned store, which may be
    // null.
    if (m_active) return m_dynStore;
    QZRefPtr<PendingThumbnail> p(new (std::nothrow) PendingThumbnail());
    // Empty bytes are queued without a copy; when the entry or the copy cannot be made, *queued
    // stays false and nothing is kept.
    if (p && (bytes.IsEmpty() || p->bytes.SetData(bytes.GetData(), bytes.GetSize()))) {
        p->asset = asset;
        p->width = width;
        p->height = height;
        p->orientation = orientation;
        *queued = m_pending.Add(p);
    }
    return nullptr;
}
