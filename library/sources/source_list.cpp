/*
 * Keeps the configured sources in order, turns them to and from the stored dictionary and opens
 * the stores kept beside them. Load checks the list's version and that key 2 is a typed array of
 * dictionaries before it reads any entry. PhotoSource::Read gives each source a reference to the
 * list, so a list that fails while filling is closed before it is dropped. The cache store is
 * opened in the environment's caches folder, the mobile and local preview stores in the folders of
 * the first MDB and local sources.
 */
#include "library/sources/source_list.h"

#include "foundation/files.h"
#include "library/app_environment.h"
#include "library/store/preview_store.h"

SourceList::SourceList(AppEnvironment* owner) : m_owner(owner) {}

SourceList::~SourceList() = default;

void SourceList::Close() {
    // The preview stores close first, while the sources whose folders they use are still in the
    // list.
    ClosePreviewStores();
    // Emptied first, so a source that reaches back into the list while it detaches finds it
    // empty.
    QZArray<QZRefPtr<PhotoSource>> sources = m_sources;
    m_sources.RemoveAll();
    for (int32_t i = 0; i < sources.Count(); ++i)
        if (PhotoSource* s = sources[i].Get()) s->Detach();
    // After this GetOwner is null, so OpenCacheStore answers false from now on.
    m_owner.Reset();
}

QZRefPtr<SourceList> SourceList::Load(AppEnvironment* owner, const QZValue* value) {
    if (!value || value->GetType() != QZType::kDictionary) return nullptr;
    const auto* dict = static_cast<const QZDictionary*>(value);
    const QZValue* version = dict->Lookup(kSourceListKeyVersion);
    // Only an int32 equal to kSourceListVersion is accepted; a uint8 1 or a missing key fails the
    // whole list.
    if (!version || version->GetType() != QZType::kInt32 || QZValue::GetInt32(version) != kSourceListVersion)
        return nullptr;
    const QZValue* entries = dict->Lookup(kSourceListKeySources);
    if (!entries || entries->GetType() != QZType::kTypedArray) return nullptr;
    const auto* array = static_cast<const QZValueArray*>(entries);
    // Any other element type fails the whole list, not only its entries.
    if (array->GetElementType() != QZType::kDictionary) return nullptr;

    QZRefPtr<SourceList> list(new (std::nothrow) SourceList(owner));
    if (!list) return nullptr;
    for (int32_t i = 0; i < array->Count(); ++i) {
        // Example: stored entries [file, unreadable, network] load as a list of two, file then
        // network.
        QZRefPtr<PhotoSource> source = PhotoSource::Read(list, array->GetAt(i));
        if (!source) continue;
        // On a failed Add both the source and the partly filled list are detached, breaking the
        // references each holds to the other, before null is answered.
        if (!list->Add(source)) {
            source->Detach();
            list->Close();
            return nullptr;
        }
    }
    return list;
}

QZRefPtr<QZDictionary> SourceList::Save() const {
    QZRefPtr<QZDictionary> dict(new (std::nothrow) QZDictionary());
    QZRefPtr<QZValueArray> array(new (std::nothrow) QZValueArray(QZType::kDictionary, Count()));
    QZRefPtr<QZValue> version(QZValue::NewInt32(kSourceListVersion));
    if (!dict || !array || !version) return nullptr;
    for (int32_t i = 0; i < Count(); ++i) {
        QZRefPtr<QZDictionary> entry = m_sources[i]->Write();
        // One source that cannot be written, such as a peer list source, fails the whole save.
        if (!entry || !array->Add(entry)) return nullptr;
    }
    if (!dict->SetValue(kSourceListKeyVersion, version) || !dict->SetValue(kSourceListKeySources, array)) return nullptr;
    return dict;
}

bool SourceList::OpenCacheStore() {
    // Asking again while a store is held answers true and keeps that store.
    if (m_cache) return true;
    if (!m_owner) return false;
    QZRefPtr<CacheStore> cache(new (std::nothrow) CacheStore(m_owner->GetCachesFolder()));
    if (!cache) return false;
    // A store that fails to open is closed and dropped, so m_cache stays null.
    if (!cache->Open()) {
        cache->Close();
        return false;
    }
    m_cache = cache;
    return true;
}

void SourceList::CloseCacheStore() {
    // Moved out first, so GetCacheStore already answers null while the store closes.
    QZRefPtr<CacheStore> cache = std::move(m_cache);
    if (cache) cache->Close();
}

PhotoSource* SourceList::FindByType(uint32_t type) const {
    for (int32_t i = 0; i < Count(); ++i)
        if (m_sources[i]->GetType() == type) return m_sources[i].Get();
    return nullptr;
}

namespace {

// Opens a holder over the source's folder when the source exists and none is held yet.
bool OpenPreviewStore(QZRefPtr<SourcePreviewStore>& holder, PhotoSource* source, bool mobile) {
    // A held store is kept and a missing source is no failure; both answer true.
    if (holder || !source) return true;
    QZString folder = source->GetFolderPath();
    // An empty folder means the source was detached or the list has no environment.
    if (folder.IsEmpty()) return false;
    // The "local" store is written here, so its folder must exist; "mobile" is only read.
    if (!mobile && !QZCreateDirectories(folder)) return false;
    QZRefPtr<SourcePreviewStore> store(new (std::nothrow) SourcePreviewStore());
    if (!store) return false;
    bool opened = mobile ? store->OpenMobile(folder) : store->OpenLocal(folder);
    if (!opened) return false;
    holder = store;
    return true;
}

}  // namespace

bool SourceList::OpenPreviewStores() {
    // Both stores are tried before the results are combined, so a failing mobile store does not
    // keep the local one closed.
    bool mobile = OpenPreviewStore(m_mobile, FindByType(kSourceTypeMdb), true);
    bool local = OpenPreviewStore(m_local, FindByType(kSourceTypeLocal), false);
    return mobile && local;
}

void SourceList::ClosePreviewStores() {
    // Both are moved out first, so the getters answer null while the stores close.
    QZRefPtr<SourcePreviewStore> mobile = std::move(m_mobile);
    QZRefPtr<SourcePreviewStore> local = std::move(m_local);
    if (mobile) mobile->Close();
    if (local) local->Close();
}
