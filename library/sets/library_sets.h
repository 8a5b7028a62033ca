// LibrarySets: the set store on a running library, and what the store needs of it: the merged
// index as the last refresh built it, the environment's own id and Documents folder, the link
// items of the assets, and the local source that the own-block import fills. It exists only
// while the library's sets switch is on, which the running program leaves off. Main thread,
// under the library's locks, like the store itself.
#pragma once

#include <memory>

#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "library/assets/asset_index_view.h"
#include "library/assets/asset_list.h"
#include "library/sets/own_block_import.h"
#include "library/store/preview_store.h"
#include "library/sets/set_store.h"

class LibraryHost;

// The local source as the import fills it: the current list of the library's local handler and
// the "local" store that keeps the photos' JPEG bytes.
class LocalSourceImport : public LocalImportTarget {
public:
    LocalSourceImport(AssetList* list, SourcePreviewStore* store);

    Asset* FindAsset(const AssetId& id) override;
    QZRefPtr<Asset> CreateAsset(const uint8_t* record, int32_t size, int32_t width, int32_t height,
                                uint32_t dateAdded) override;
    void ForgetThumbnail(Asset* asset) override;
    bool PutPreview(Asset* asset, const uint8_t* bytes, int32_t size) override;
    bool AppendAsset(Asset* asset) override;
    bool StoreMetadataItem(Asset* asset, MetadataItem* item) override;
    void Flush() override;

private:
    QZRefPtr<AssetList> m_list;
    QZRefPtr<SourcePreviewStore> m_store;
    // Made at the first look-up and kept up to date by AppendAsset.
    QZHashMap<AssetId, Asset*> m_byId{32};
    bool m_indexed = false;
};

class LibrarySets : public QZMTRefClass, public SetLibrary, public AssetIndexView {
public:
    explicit LibrarySets(LibraryHost* library);
    ~LibrarySets() override;

    // sets.db loaded (an empty store when it cannot be), "My Photos" made sure of.
    bool Open();
    // Closes the store and forgets the library.
    void Close();
    // After a rebuild of the index: offers the new assets to the automatic sets and imports the
    // phone app's JPEGs; true when something was imported, and the index must be rebuilt again.
    bool ApplyNewAssets();
    void RebuildSets();
    bool Save();
    // Whether the sets changed outside a refresh's own notice since the last call.
    bool TakeChangeNotice();

    SetStore* GetStore() const { return m_store.Get(); }
    PhotoSet* GetMyPhotos() const { return m_myPhotos.Get(); }

    // SetLibrary
    QZUuid GetOwnId() const override;
    QZString GetDocumentsFolder() const override;
    const AssetIndexView* GetIndex() const override;
    QZUuid GetScreenshotsAlbumId() const override { return m_screenshots; }
    void SetScreenshotsAlbumId(const QZUuid& id) override { m_screenshots = id; }
    void NotifySetsChanged() override { m_changed = true; }
    QZRefPtr<LinkInfo> ReadLinkItem(Asset* asset) override;
    LocalImportTarget* GetLocalImportTarget() override;

    // AssetIndexView, over the library's merged index and array.
    int32_t GetAssetCount() const override;
    Asset* GetAssetAt(int32_t index) const override;
    Asset* FindAsset(const AssetId& id) const override;

private:
    LibraryHost* m_library;
    QZRefPtr<SetStore> m_store;
    QZRefPtr<PhotoSet> m_myPhotos;
    QZUuid m_screenshots;
    bool m_changed = false;
    std::unique_ptr<LocalSourceImport> m_local;
};
