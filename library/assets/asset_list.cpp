/*
 * Writes the list's assets.db, moves the per-source stores in and out as the list is activated and
 * deactivated, and runs the consistency pass. Shared fields are copied or swapped under the
 * owner's lock, and the slow work (loading, flushing, closing, replaying thumbnails) runs after
 * the lock is let go. Commit runs four phases against the stores and checks between them whether
 * the thread was asked to stop.
 */
#include "library/assets/asset_list.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <new>

#include "foundation/data_file.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/thread.h"
#include "foundation/value.h"
#include "foundation/value_codec.h"
#include "library/store/dyn_data.h"
#include "library/store/metadata_store.h"
#include "library/sources/source.h"
#include "library/store/preview_store.h"
#include "library/sources/source_list.h"

namespace {

// A null thread never asks to stop.
bool StopAsked(QZThread* thread) { return thread && thread->IsStopRequested(); }

// Commit's lookups are sized once for the whole list.
uint32_t LookupSize(int32_t count) { return uint32_t(std::max<int32_t>(count, 3)); }

}  // namespace

AssetList::AssetList(PhotoSource* source) : AssetOwner(source) {}

AssetList::~AssetList() { Deactivate(); }

bool WriteAssetsPayload(AssetList* list, QZValueWriter* writer) {
    PhotoSource* source = list->GetSource();
    if (!source) return false;
    const auto& assets = list->GetAssets();
    const auto& folders = list->GetFolders();
    // These are numbered before anything is written, since each folder's Write packs its assets by
    // these list indexes.
    for (int32_t i = 0; i < assets.Count(); ++i) assets[i]->SetListIndex(i);
    for (int32_t i = 0; i < folders.Count(); ++i) folders[i]->SetPosition(i);
    QZRefPtr<QZDictionary> dict(new (std::nothrow) QZDictionary());
    QZRefPtr<QZValueArray> array(new (std::nothrow) QZValueArray(QZType::kDictionary, folders.Count()));
    if (!dict || !array) return false;
    bool ok = SetNewValue(dict, kAssetsKeyFormat, QZValue::NewUInt32(kAssetsFormatVersion)) &&
              SetNewValue(dict, kAssetsKeySourceId, QZValue::NewUuid(source->GetId())) &&
              SetNewValue(dict, kAssetsKeySaveDate, QZValue::NewDateTime(list->GetSaveDate())) &&
              SetNewValue(dict, kAssetsKeyCount, QZValue::NewUInt32(uint32_t(assets.Count())));
    for (int32_t i = 0; ok && i < folders.Count(); ++i) {
        QZRefPtr<QZDictionary> folder = folders[i]->Write(assets.Count());
        ok = folder && array->Add(folder);
    }
    // The array is already held, so it goes in through SetValue rather than SetNewValue, which is
    // for values just made.
    ok = ok && dict->SetValue(kAssetsKeyFolders, array.Get());
    if (ok && source->GetType() == kSourceTypeMdb) ok = SetNewValue(dict, kAssetsKeyMdbMark, QZValue::NewUInt8(kAssetsMdbMark));
    if (!ok || !writer->WriteDictionary(dict)) return false;
    // Entries follow the dictionary in list order; their write errors are not checked one by one
    // but show in the writer's error.
    for (int32_t i = 0; i < assets.Count(); ++i) assets[i]->WriteListEntry(writer);
    return writer->GetError() == 0;
}

bool AssetList::Save() {
    {
        // The store is copied under the lock and flushed after it, so the flush does not hold the
        // owner's lock.
        QZRefPtr<HdrStore> hdr;
        {
            boost::lock_guard<boost::mutex> hold(m_lock);
            hdr = m_hdrStore;
        }
        if (hdr) hdr->Flush();
    }
    QZString path = m_source ? m_source->GetAssetsPath() : QZString();
    if (path.IsEmpty() || !QZCreateDirectories(QZGetParentPath(path))) return false;
    if (m_assets.IsEmpty()) return QZDeleteFile(path);

    // The date is stamped before the write, so it changes even when the write fails.
    m_saveDate = QZDateTime::GetUtcNow();
    QZValueWriter writer;
    if (!WriteAssetsPayload(this, &writer)) return false;
    return QZWriteDataFile(path, writer.GetData(), writer.GetSize());
}

void AssetList::Activate() {
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        if (m_active) return;
    }
    for (int32_t i = 0; i < m_folders.Count(); ++i) m_folders[i]->OnActivate();
    QZRefPtr<DynDataStore> store;
    QZString folder = m_source ? m_source->GetDynFolderPath() : QZString();
    if (!folder.IsEmpty()) {
        // A store that cannot be loaded gives way to a new empty one; a source without a dyn
        // folder leaves the list active with no store.
        store = DynDataStore::Load(folder, m_source->GetId());
        if (!store) store = new (std::nothrow) DynDataStore(folder, m_source->GetId());
        if (store) store->OpenThumbStore();
    }
    QZArray<QZRefPtr<PendingThumbnail>> pending;
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        m_dynStore = store;
        m_active = true;
        // The pending thumbnails are taken out in the same hold that sets m_active, so a thumbnail
        // routed after this goes to the store rather than the queue.
        pending = m_pending;
        m_pending.RemoveAll();
    }
    // They are replayed without the lock: SetThumbnail goes through RouteThumbnail, which takes
    // the owner's lock and now finds the list active.
    for (int32_t i = 0; i < pending.Count(); ++i) {
        PendingThumbnail* p = pending[i];
        // An asset that left the list meanwhile has no place for its thumbnail.
        if (p->asset->GetList() == this)
            p->asset->SetThumbnail(p->bytes, p->width, p->height, p->orientation);
    }
    if (store && store->IsModified()) store->Save();
}

void AssetList::Deactivate() {
    QZRefPtr<HdrStore> hdr;
    QZRefPtr<DynDataStore> dyn;
    QZArray<QZRefPtr<PendingThumbnail>> pending;
    bool wasActive;
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        hdr = m_hdrStore;
        m_hdrStore.Reset();
        wasActive = m_active;
        dyn = m_dynStore;
        m_dynStore.Reset();
        pending = m_pending;
        m_pending.RemoveAll();
        m_active = false;
    }
    // The "hdr" store is closed even for an inactive list, since GetHdrStore makes this store
    // whether or not the list is active.
    if (hdr) {
        hdr->Flush();
        hdr->Close();
    }
    // An inactive list has no dyn store and its folders were not activated; either way, the
    // pending thumbnails taken above are dropped, not stored.
    if (!wasActive) return;
    if (dyn) dyn->Close();
    for (int32_t i = 0; i < m_folders.Count(); ++i) m_folders[i]->OnDeactivate();
}

void AssetList::Discard() {
    QZRefPtr<AssetList> self(this);  // the last asset to let go may hold the last reference
    Deactivate();
    // Both arrays are emptied before any Detach, so the list holds nothing while its folders and
    // assets let it go; the copies keep each one alive until the loops are done.
    QZArray<QZRefPtr<AssetFolder>> folders = m_folders;
    QZArray<QZRefPtr<Asset>> assets = m_assets;
    m_folders.RemoveAll();
    m_assets.RemoveAll();
    for (int32_t i = 0; i < folders.Count(); ++i) folders[i]->Detach();
    for (int32_t i = 0; i < assets.Count(); ++i) assets[i]->Detach();
    m_source.Reset();
}

bool AssetList::IndexById(QZHashMap<AssetId, Asset*>& map) const {
    map.Clear();
    if (!map.InitBuckets(LookupSize(m_assets.Count()))) return false;
    for (int32_t i = 0; i < m_assets.Count(); ++i)
        if (!map.Set(m_assets[i]->GetId(), m_assets[i].Get())) return false;
    return true;
}

bool AssetList::Commit(QZThread* thread) {
    QZRefPtr<DynDataStore> dyn = GetDynDataStore();
    if (dyn) {
        QZHashMap<QZUuid, bool> keys;
        keys.InitBuckets(LookupSize(m_assets.Count()));
        for (int32_t i = 0; i < m_assets.Count(); ++i) keys.Set(m_assets[i]->GetKey(), true);
        QZTArray<int32_t> gone;
        {
            boost::lock_guard<boost::mutex> hold(dyn->GetLock());
            const auto& records = dyn->GetRecords();
            // The records are walked last to first, so gone falls: with records 0 to 4 and 1 and 3
            // unmatched, gone is [3, 1].
            for (int32_t i = records.Count(); i-- > 0;)
                if (!keys.Find(records[i]->GetAssetKey())) gone.Add(i);
        }
        // Last to first, so the positions still to go stay where they were.
        for (int32_t i = 0; i < gone.Count(); ++i) dyn->RemoveAt(gone[i]);
    }
    // A stop returns false at once, skipping the later phases and both saves.
    if (StopAsked(thread)) return false;
    // Only this phase changes assets, so it alone decides whether the list is saved.
    bool changed = CommitHdrRecords(thread);
    if (StopAsked(thread)) return false;
    CommitThumbnails(thread);
    if (StopAsked(thread)) return false;
    CommitRenditions(thread);
    if (StopAsked(thread)) return false;
    if (dyn && dyn->IsModified()) dyn->Save();
    if (changed) Save();
    return changed;
}

bool AssetList::CommitHdrRecords(QZThread* thread) {
    HdrStore* hdr = GetHdrStore();
    QZRecordStore<uint32_t>* store = hdr ? hdr->GetRecordStore() : nullptr;
    if (!store) return false;
    // Keys taken before the walk: a record stored meanwhile is not in the snapshot, so it is
    // never taken for an orphan.
    QZArray<uint32_t> keys;
    if (!store->GetAllKeys(keys)) return false;
    // These are the ids of records some asset still names; a snapshot key outside them is an
    // orphan.
    QZHashMap<uint32_t, bool> kept;
    kept.InitBuckets(LookupSize(m_assets.Count()));
    bool changed = false;
    {
        boost::lock_guard<boost::mutex> hold(store->GetLock());
        for (int32_t i = 0; i < m_assets.Count(); ++i) {
            if (StopAsked(thread)) return changed;
            uint32_t id = m_assets[i]->GetHdrRecordId();
            if (id == 0) continue;
            if (store->Contains(id)) {
                kept.Set(id, true);
            } else {
                // The asset's id names a record that is gone, so the id is cleared and the list
                // needs a save.
                m_assets[i]->SetHdrRecordId(0);
                changed = true;
            }
        }
        for (int32_t i = 0; i < keys.Count(); ++i) {
            if (StopAsked(thread)) return changed;
            if (!kept.Find(keys[i])) store->Remove(keys[i]);
        }
    }
    hdr->Flush();
    return changed;
}

void AssetList::CommitThumbnails(QZThread* thread) {
    QZRefPtr<DynDataStore> dyn = GetDynDataStore();
    ThumbStore* thumbs = dyn ? dyn->GetThumbStore() : nullptr;
    QZRecordStore<uint32_t>* store = thumbs ? thumbs->GetRecordStore() : nullptr;
    if (!store) return;
    QZArray<uint32_t> keys;
    if (!store->GetAllKeys(keys)) return;
    QZHashMap<uint32_t, QZRefPtr<DynRecord>> byThumb;
    byThumb.InitBuckets(LookupSize(m_assets.Count()));
    {
        boost::lock_guard<boost::mutex> hold(dyn->GetLock());
        const auto& records = dyn->GetRecords();
        for (int32_t i = 0; i < records.Count(); ++i)
            if (records[i]->Thumb().id != 0) byThumb.Set(records[i]->Thumb().id, records[i]);
    }
    for (int32_t i = 0; i < keys.Count(); ++i) {
        if (StopAsked(thread)) return;
        // A key some record names leaves the map; a key no record names is an orphan thumbnail and
        // is removed from the store.
        if (!byThumb.Remove(keys[i])) thumbs->Remove(keys[i]);
    }
    // What is left names a thumbnail the store does not have (unless it was put after the
    // snapshot of its keys, which the second look catches).
    QZArray<QZRefPtr<DynRecord>> missing;
    byThumb.ForEach([&](auto* node) { missing.Add(node->value); });
    for (int32_t i = 0; i < missing.Count(); ++i) {
        DynRecord* record = missing[i];
        DynThumbRef ref;
        // The ref is read again, since the record may have changed after the map was filled.
        if (!record->GetThumbRef(&ref) || ref.id == 0) continue;
        bool present;
        {
            boost::lock_guard<boost::mutex> hold(store->GetLock());
            present = store->Contains(ref.id);
        }
        if (present || !record->Lock()) continue;
        // The thumbnail is forgotten only if the locked record still names the same one, so a
        // thumbnail given meanwhile is kept.
        if (record->Thumb().id == ref.id) record->ForgetThumbnail();
        record->Unlock();
    }
}

void AssetList::CommitRenditions(QZThread* thread) {
    QZRefPtr<DynDataStore> dyn = GetDynDataStore();
    if (!dyn) return;
    SourceList* sources = m_source ? m_source->GetSourceList() : nullptr;
    CacheStore* cache = sources && sources->OpenCacheStore() ? sources->GetCacheStore() : nullptr;
    QZRecordStore<QZUuid>* store = cache ? cache->GetRecordStore() : nullptr;
    // This gives the guard a mutex to lock when there is no cache store; declared first, it is
    // destroyed after the guard unlocks it.
    boost::mutex noStore;
    boost::lock_guard<boost::mutex> cacheHold(store ? store->GetLock() : noStore);
    // Without an open, non-empty cache store, every rendition counts as gone and each record's
    // list is emptied.
    bool none = !store || !store->IsOpen() || store->GetKeyCount() == 0;
    boost::lock_guard<boost::mutex> hold(dyn->GetLock());
    const auto& records = dyn->GetRecords();
    for (int32_t i = 0; i < records.Count(); ++i) {
        if (StopAsked(thread)) return;
        QZArray<DynRendition>& renditions = records[i]->Renditions();
        if (renditions.IsEmpty()) continue;
        QZArray<DynRendition> kept;
        for (int32_t j = 0; j < renditions.Count(); ++j)
            if (!none && store->Contains(renditions[j].cacheKey)) kept.Add(renditions[j]);
        // For example, three renditions with one key missing from the cache become two, and the
        // record and the store are marked modified.
        if (kept.Count() == renditions.Count()) continue;
        renditions = kept;
        records[i]->SetModified();
        dyn->MarkModified();
    }
}
