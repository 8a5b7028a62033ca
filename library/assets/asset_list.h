// AssetList: the assets of one photo source in order and the folders that group them, on top of
// the source and its stores that the assets see (AssetOwner, asset_owner.h). The list is kept in
// the source's assets.db (assets_db.h gives the format): the list writes it (Save); LoadAssetList
// there reads it, making each source type's assets.
//
// A list is built or loaded by one thread (a scanner, a watcher, the merge job) and is not shared
// while it is built; once its handler hands it to the library it is read under the library's
// locks. Assets and folders hold their list (as its owner) and the list holds them: Discard breaks
// that cycle when a list is thrown away.
//
// Locking: the owner's lock (asset_owner.h). Commit takes the "hdr" store's lock, then the
// dynamic-data store's lock; and the "cache" store's lock before the dynamic-data store's lock.
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/datetime.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "library/asset_id.h"
#include "library/assets/asset.h"
#include "library/assets/asset_folder.h"
#include "library/assets/asset_owner.h"
#include "library/sources/source.h"

class QZThread;
class QZValueWriter;

// Keys of the list dictionary.
enum : uint32_t {
    kAssetsKeyFormat = 1,
    kAssetsKeySourceId = 2,
    kAssetsKeySaveDate = 3,
    kAssetsKeyCount = 4,
    kAssetsKeyFolders = 5,
    kAssetsKeyMdbMark = 6,
};
// Key 1: any other value (or type) makes the file unreadable.
constexpr uint32_t kAssetsFormatVersion = 63;
// Key 6, written for MDB lists only.
constexpr uint8_t kAssetsMdbMark = 1;

class AssetList : public AssetOwner {
public:
    // An empty, inactive list of that source (referenced; null makes a list of no source).
    explicit AssetList(PhotoSource* source);
    ~AssetList() override;
    AssetList(const AssetList&) = delete;
    AssetList& operator=(const AssetList&) = delete;

    // Numbers the assets and folders and writes assets.db through a whole-file replacement (the
    // old file stays when that fails); a list without assets deletes the file instead. Flushes
    // the "hdr" store first.
    bool Save();

    // Opens the dynamic-data store (loaded, or new and empty) with its "thumbs" store and stores
    // the pending thumbnails. Nothing when already active.
    void Activate();
    // Flushes, closes and drops the "hdr" store; when active, closes the dynamic-data store and
    // drops the pending thumbnails.
    void Deactivate();
    // Deactivates, detaches every folder and asset, empties both arrays and drops the source.
    void Discard();
    // The consistency pass between the list and its stores: drops dynamic records, "hdr"
    // records, thumbnails and cached renditions that no asset needs, and asset "hdr" ids whose
    // record is gone. Stops early, answering what it has so far, when the thread (may be null) is
    // asked to stop. True when an asset changed and the list was saved.
    bool Commit(QZThread* thread = nullptr);

    // Empties the map, sizes it for the list and puts every asset under its id (a later asset
    // with an equal id replaces an earlier one). False when memory ran out.
    bool IndexById(QZHashMap<AssetId, Asset*>& map) const;

    const QZArray<QZRefPtr<Asset>>& GetAssets() const { return m_assets; }
    int32_t GetAssetCount() const { return m_assets.Count(); }
    bool AddAsset(Asset* asset) { return asset && m_assets.Add(QZRefPtr<Asset>(asset)); }
    bool ReserveAssets(int32_t count) { return m_assets.Reserve(count); }
    // Lets the assets go without detaching them (they moved to another list or were detached).
    void ClearAssets() { m_assets.RemoveAll(); }
    const QZArray<QZRefPtr<AssetFolder>>& GetFolders() const { return m_folders; }
    bool AddFolder(AssetFolder* folder) { return folder && m_folders.Add(QZRefPtr<AssetFolder>(folder)); }
    QZDateTime GetSaveDate() const { return m_saveDate; }
    void SetSaveDate(QZDateTime date) { m_saveDate = date; }

private:
    bool CommitHdrRecords(QZThread* thread);
    void CommitThumbnails(QZThread* thread);
    void CommitRenditions(QZThread* thread);

    QZArray<QZRefPtr<AssetFolder>> m_folders;
    QZArray<QZRefPtr<Asset>> m_assets;
    QZDateTime m_saveDate;
};

// The assets.db payload of a list: numbers its assets and folders in order (each keeps its index
// and position), then writes. False when the list has no source, a value cannot be made or the
// writer failed.
bool WriteAssetsPayload(AssetList* list, QZValueWriter* writer);
