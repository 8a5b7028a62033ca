// The library's refresh: the handlers' fresh lists are taken into use and the merged index is
// rebuilt from every available, enabled source, one node per photo however many copies exist.
#include <algorithm>

#include "library/sets/library_sets.h"
#include "library/photo_library.h"

void PhotoLibrary::Refresh(bool force) {
    bool setsChanged = false;
    {
        boost::lock_guard<boost::mutex> update(m_updateLock);
        boost::lock_guard<boost::mutex> index(m_indexLock);
        bool rebuild = force || !m_merged;
        // Every handler is polled, also after one reported a change.
        for (int32_t i = 0; i < m_handlers.Count(); ++i)
            if (m_handlers[i]->Poll()) rebuild = true;
        if (rebuild) {
            RebuildIndex();
            if (m_sets) {
                // Imported photos joined the local source's list: they belong in the index too.
                if (m_sets->ApplyNewAssets()) RebuildIndex();
                m_sets->RebuildSets();
            }
        }
        setsChanged = m_sets && m_sets->TakeChangeNotice();
    }
    // The notice goes out as an update of its own: this refresh may be the update's own answer.
    if (setsChanged) PostSetsChanged();
}

void PhotoLibrary::PostSetsChanged() {
    boost::lock_guard<boost::mutex> hold(m_updateLock);
    if (m_firstUpdateMode || m_pendingUpdate) return;
    m_pendingUpdate = new (std::nothrow) QZPostedCall(QZMakeDelegate<&PhotoLibrary::RunUpdate>(this), nullptr);
}

void PhotoLibrary::RebuildIndex() {
    QZArray<AssetList*> lists;
    int64_t total = 0;
    for (int32_t i = 0; i < m_handlers.Count(); ++i) {
        SourceHandler* handler = m_handlers[i];
        if (!handler->IsAvailable() || !handler->IsEnabled()) continue;
        AssetList* list = handler->GetPendingList() ? handler->GetPendingList() : handler->GetCurrentList();
        if (!list || !lists.Add(list)) continue;
        total += list->GetAssetCount();
    }
    m_index.Clear();
    m_index.InitBuckets(uint32_t(std::min<int64_t>(std::max<int64_t>(total, 3), int64_t(1) << 30)));
    for (int32_t l = 0; l < lists.Count(); ++l) {
        const auto& assets = lists[l]->GetAssets();
        for (int32_t i = 0; i < assets.Count(); ++i) {
            Asset* asset = assets[i];
            if (asset->GetState() & kAssetStateHiddenMask) continue;
            Asset* existing = nullptr;
            if (m_index.Insert(asset->GetId(), asset, false, &existing) || !existing) continue;
            // A copy of a photo already in the index: one of the two stays, with the fuller id.
            if (ChooseDuplicateKeeper(asset, existing) > 0) {
                m_index.Insert(asset->GetId(), asset, true, nullptr);
                asset->GetMutableId().Merge(existing->GetId());
            } else {
                existing->GetMutableId().Merge(asset->GetId());
            }
        }
    }
    QZRefPtr<QZArray<Asset*>> merged(new (std::nothrow) QZArray<Asset*>());
    if (m_merged) m_merged->RemoveAll();
    m_merged = merged;
    if (!merged) return;
    merged->Reserve(int32_t(m_index.Count()));
    m_index.ForEach([&merged](auto* node) { merged->Add(node->value); });
    if (m_adjustments) {
        for (int32_t i = 0; i < merged->Count(); ++i) m_adjustments->ApplyTo((*merged)[i]);
    }
}
