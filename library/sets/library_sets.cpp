/*
 * Connects the set store to a running library. LibrarySets opens and closes the store, and answers
 * its questions about the environment, the merged asset index and stored link items. It also hands
 * out a LocalSourceImport as the target of the own-block import. LocalSourceImport writes imported
 * photos into the local handler's current list and its preview store, and keeps a lazily built id
 * map in step with the assets it appends.
 */
#include "library/sets/library_sets.h"

#include "foundation/value_codec.h"
#include "library/app_environment.h"
#include "library/assets/store_assets.h"
#include "library/indexing/source_handler.h"
#include "library/library_host.h"
#include "library/store/dyn_data.h"
#include "library/store/metadata_item.h"
#include "library/store/metadata_store.h"

// ---- LocalSourceImport ----

LocalSourceImport::LocalSourceImport(AssetList* list, SourcePreviewStore* store) : m_list(list), m_store(store) {}

// The id map is built on the first look-up. When IndexById fails, m_indexed stays false, this call
// returns null and the next call tries again.
Asset* LocalSourceImport::FindAsset(const AssetId& id) {
    if (!m_indexed) m_indexed = m_list->IndexById(m_byId);
    return m_indexed ? m_byId.Lookup(id) : nullptr;
}

QZRefPtr<Asset> LocalSourceImport::CreateAsset(const uint8_t* record, int32_t size, int32_t width, int32_t height,
                                               uint32_t dateAdded) {
    // A null record or a non-positive size, width or height makes no asset.
    if (!record || size <= 0 || width <= 0 || height <= 0) return nullptr;
    QZValueReader reader(record, size);
    // The JPEG sent is the picture now: its size (and the crop scaled to it) replaces the record's.
    return LocalAsset::CreateFromRecord(m_list, &reader, width, height, false, dateAdded);
}

void LocalSourceImport::ForgetThumbnail(Asset* asset) {
    // An asset without a dynamic record has no thumbnail to drop, so nothing happens.
    if (QZRefPtr<DynRecord> record = asset->FindDynRecord()) record->ForgetThumbnail();
}

bool LocalSourceImport::PutPreview(Asset* asset, const uint8_t* bytes, int32_t size) {
    // The local asset reads its picture back under its local id; any other kind has none here.
    auto* local = dynamic_cast<LocalAsset*>(asset);
    return local && m_store->PutLocalPreview(local->GetLocalId(), bytes, size);
}

bool LocalSourceImport::AppendAsset(Asset* asset) {
    // The map is updated only once it has been built. Before that, the first FindAsset indexes the
    // list, which by then already holds the asset.
    if (!m_list->AddAsset(asset)) return false;
    if (m_indexed) m_byId.Set(asset->GetId(), asset, true);
    return true;
}

bool LocalSourceImport::StoreMetadataItem(Asset* asset, MetadataItem* item) { return asset->StoreMetadataItem(item); }

void LocalSourceImport::Flush() {
    m_store->Flush();
    m_list->Save();
    if (QZRefPtr<DynDataStore> dyn = m_list->GetDynDataStore()) dyn->Save();
}

// ---- LibrarySets ----

LibrarySets::LibrarySets(LibraryHost* library) : m_library(library) {}

LibrarySets::~LibrarySets() { Close(); }

bool LibrarySets::Open() {
    m_store = SetStore::Open(this);
    if (!m_store) return false;
    m_myPhotos = m_store->EnsureMyPhotos();
    return true;
}

void LibrarySets::Close() {
    // The import target is dropped first because it holds references to the library's list and
    // store. m_library is cleared last, so every getter afterwards answers empty.
    m_local.reset();
    m_myPhotos.Reset();
    if (m_store) m_store->Close();
    m_store.Reset();
    m_library = nullptr;
}

bool LibrarySets::ApplyNewAssets() { return m_store && m_store->ApplyNewAssets(); }

void LibrarySets::RebuildSets() {
    if (m_store) m_store->RebuildSets();
}

bool LibrarySets::Save() { return !m_store || m_store->Save(); }

bool LibrarySets::TakeChangeNotice() {
    // Read and clear: NotifySetsChanged sets the flag, and only the first call after it returns
    // true.
    bool changed = m_changed;
    m_changed = false;
    return changed;
}

QZUuid LibrarySets::GetOwnId() const {
    AppEnvironment* environment = m_library ? m_library->GetEnvironment() : nullptr;
    return environment ? environment->GetOwnId() : QZUuid();
}

QZString LibrarySets::GetDocumentsFolder() const {
    AppEnvironment* environment = m_library ? m_library->GetEnvironment() : nullptr;
    return environment ? environment->GetDocumentsFolder() : QZString();
}

const AssetIndexView* LibrarySets::GetIndex() const {
    // The index view is this object itself, offered only while the library has a merged asset
    // array.
    return m_library && m_library->GetMergedAssets() ? this : nullptr;
}

QZRefPtr<LinkInfo> LibrarySets::ReadLinkItem(Asset* asset) {
    AssetOwner* list = asset ? asset->GetList() : nullptr;
    HdrStore* store = list ? list->GetHdrStore() : nullptr;
    // A record id of 0 means the asset has no stored item.
    if (!store || asset->GetHdrRecordId() == 0) return nullptr;
    QZRefPtr<MetadataItem> item = store->ReadItem(asset->GetHdrRecordId(), asset->GetFileFormat());
    // Only a JPEG-kind item carries a link payload. Import stores the block's payload in exactly
    // such an item, so this reads back what an import wrote.
    if (!item || item->GetKind() != kMetadataKindJpeg) return nullptr;
    const QZByteBuffer& payload = static_cast<JpegMetadataItem*>(item.Get())->GetLinkPayload();
    if (payload.GetSize() == 0) return nullptr;
    return ReadLinkInfo(payload.GetData(), payload.GetSize());
}

LocalImportTarget* LibrarySets::GetLocalImportTarget() {
    SourceHandler* handler = m_library ? m_library->FindHandlerByType(kSourceTypeLocal, false) : nullptr;
    AssetList* list = handler ? handler->GetCurrentList() : nullptr;
    SourcePreviewStore* store = m_library ? m_library->GetLocalStore() : nullptr;
    // A missing handler, list or store, or a closed store, also drops any earlier target. The
    // target is owned here and replaced by the next call.
    if (!list || !store || !store->IsOpen()) {
        m_local.reset();
        return nullptr;
    }
    // A new target for every import: its map of the list's ids is only as fresh as the list.
    m_local = std::make_unique<LocalSourceImport>(list, store);
    return m_local.get();
}

int32_t LibrarySets::GetAssetCount() const {
    const QZArray<Asset*>* merged = m_library ? m_library->GetMergedAssets() : nullptr;
    return merged ? merged->Count() : 0;
}

Asset* LibrarySets::GetAssetAt(int32_t index) const {
    const QZArray<Asset*>* merged = m_library ? m_library->GetMergedAssets() : nullptr;
    return merged && index >= 0 && index < merged->Count() ? (*merged)[index] : nullptr;
}

Asset* LibrarySets::FindAsset(const AssetId& id) const {
    return m_library ? m_library->FindIndexedAsset(id) : nullptr;
}
