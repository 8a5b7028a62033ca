// AssetFolder: a named group of assets inside one asset list (a folder of a File source, an
// album of the MDB library, a folder of another server). Its assets belong to the same list; in
// assets.db a folder names them by their indexes in the list, packed 1, 2 or 4 bytes wide as the
// list's size allows. Folders are built and read by the one thread that owns their list, and see
// their list only as its owner face (asset_owner.h).
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "library/assets/asset_owner.h"

class Asset;

// Keys of a folder's dictionary in assets.db.
enum : uint32_t {
    kFolderKeyFormat = 1,
    kFolderKeyExtension = 2,
    kFolderKeyId = 3,
    kFolderKeyName = 4,
    kFolderKeyCount = 5,
    kFolderKeyWidth = 6,
    kFolderKeyIndexes = 7,
};
constexpr uint8_t kFolderFormat = 1;

// The width code of key 6 for a list of that many assets, and the bytes per index of a code
// (1 and 2 as they are; any other code means 4).
uint8_t FolderIndexWidthCode(int32_t assetCount);
int32_t FolderIndexBytes(uint32_t widthCode);
// Puts a value just made (count 0) under the key, and lets it go when that fails; false for a
// null value (memory ran out) or a failed insert.
bool SetNewValue(QZDictionary* dict, uint32_t key, QZValue* value);

class AssetFolder : public QZMTRefClass {
public:
    // An empty folder of the list (referenced).
    explicit AssetFolder(AssetOwner* list);
    ~AssetFolder() override;
    AssetFolder(const AssetFolder&) = delete;
    AssetFolder& operator=(const AssetFolder&) = delete;

    // Drops the list, the assets and the stored indexes.
    virtual void Detach();
    // Called when the list becomes active and when it stops being active.
    virtual void OnActivate() {}
    virtual void OnDeactivate() {}
    // The value stored under key 2: none for a plain folder.
    virtual QZRefPtr<QZValue> GetExtension() const { return nullptr; }
    // Takes key 2's value (null when absent); false makes the folder unreadable.
    virtual bool SetExtension(const QZValue*) { return true; }

    // A folder of a stored dictionary; null when the value is not a dictionary of format 1, the
    // list's source is not a File, MDB or Network source, the id is all zero, the index blob does
    // not hold exactly count x width bytes, or the extension is refused. The indexes stay stored
    // until ResolveStoredIndexes.
    static QZRefPtr<AssetFolder> Read(AssetOwner* list, const QZValue* value);
    // The stored dictionary, its indexes packed for a list of listCount assets (every asset's
    // index must be set); null when memory ran out.
    QZRefPtr<QZDictionary> Write(int32_t listCount) const;
    // Turns the stored indexes into the list's assets, appended in order; false (nothing
    // appended) when an index is not below the list's asset count. The indexes are let go.
    bool ResolveStoredIndexes(const QZArray<QZRefPtr<Asset>>& assets);

    AssetOwner* GetList() const { return m_list.Get(); }
    const QZUuid& GetId() const { return m_id; }
    void SetId(const QZUuid& id) { m_id = id; }
    const QZString& GetName() const { return m_name; }
    void SetName(const QZString& name) { m_name = name; }
    const QZArray<QZRefPtr<Asset>>& GetAssets() const { return m_assets; }
    bool AddAsset(Asset* asset);
    int32_t GetPosition() const { return m_position; }
    void SetPosition(int32_t position) { m_position = position; }
    const QZArray<uint32_t>& GetStoredIndexes() const { return m_storedIndexes; }

private:
    QZRefPtr<AssetOwner> m_list;
    QZUuid m_id;
    QZString m_name;
    QZArray<QZRefPtr<Asset>> m_assets;
    int32_t m_position = -1;
    QZArray<uint32_t> m_storedIndexes;
};
