// SetStore: every set (album) of the library: the built-in "My Photos", "Sent" and "Trash", the
// automatic "Screenshots" album, the device sets of the phones that send photos, and the user's
// albums. It keeps them in their stored order and by id, remembers the time up to which new
// assets were offered to the automatic sets, and carries the dirty flag of sets.db (sets_db.h).
//
// The library makes a set store only while its sets switch is on; the switch is off in the
// running program. All calls come from the main thread under the library's index lock; the store
// has no lock of its own.
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "library/asset_id.h"
#include "library/link_text.h"
#include "library/sets/set_device.h"
#include "library/sets/set_file.h"
#include "library/sets/set_kinds.h"

class Asset;
class AssetIndexView;
class LocalImportTarget;

// What the set store needs of the library that owns it.
class SetLibrary {
public:
    virtual ~SetLibrary() = default;
    // The application environment's own id, and the Documents folder (sets.db, the set files).
    virtual QZUuid GetOwnId() const = 0;
    virtual QZString GetDocumentsFolder() const = 0;
    // The merged index as the last refresh built it; null before the first one.
    virtual const AssetIndexView* GetIndex() const = 0;
    // The id of this run's "Screenshots" album (zero while there is none); it is not stored.
    virtual QZUuid GetScreenshotsAlbumId() const = 0;
    virtual void SetScreenshotsAlbumId(const QZUuid& id) = 0;
    // The sets changed outside a refresh's own notice: the library fires its update event.
    virtual void NotifySetsChanged() = 0;
    // The link payload of an asset's JPEG metadata item (its "hdr" items of kind 1), decoded;
    // null when it has none.
    virtual QZRefPtr<LinkInfo> ReadLinkItem(Asset* asset) = 0;
    // The local source (type 4) as the own-block import fills it; null when the library has no
    // such source.
    virtual LocalImportTarget* GetLocalImportTarget() = 0;
};

// Built-in set names.
constexpr char kMyPhotosName[] = "My Photos";
constexpr char kSentName[] = "Sent";
constexpr char kTrashName[] = "Trash";
constexpr char kScreenshotsName[] = "Screenshots";

// The built-in sets' ids.
const QZUuid& GetMyPhotosSetId();
const QZUuid& GetTrashSetId();

class SetStore : public QZMTRefClass, public SetOwner {
public:
    // An empty store: stamp 0, clean.
    explicit SetStore(SetLibrary* library);
    ~SetStore() override { Close(); }

    // sets.db of the library loaded, or on any failure an empty store; then "My Photos".
    static QZRefPtr<SetStore> Open(SetLibrary* library);
    // Empties the table and the list and forgets the library.
    virtual void Close();

    // Writes sets.db when dirty (a failed write leaves the store dirty, so the next save tries
    // again), then every dirty set's file; false when any write failed.
    bool Save();

    PhotoSet* EnsureMyPhotos();
    DeviceSet* EnsureSent();
    PhotoSet* EnsureTrash();
    PhotoSet* FindMyPhotos() const { return Find(GetMyPhotosSetId()); }
    static bool IsSent(const PhotoSet* set);
    // A new album; an all-zero id asks for a new random one.
    AlbumSet* CreateAlbum(const QZStringA& name, const QZUuid& id);
    // "Sent" for this computer's own id, else the first device set of the device, else a new one.
    DeviceSet* FindOrCreateDeviceSet(const QZUuid& deviceId);
    // The device set of a link's device, named after the device when it has no name ("Sent"
    // keeps its own).
    DeviceSet* GetDeviceSet(const LinkInfo& link);
    // Renames when the name differs: name date and change date now, set dirty, list date touched.
    static void RenameSet(PhotoSet* set, const QZStringA& name);

    // Offers the assets added since the stamp to the automatic sets and imports those the phone
    // app made. True when at least one import succeeded (the store was then saved with the local
    // source); false otherwise (the store was saved when there were new assets).
    bool ApplyNewAssets();
    // Recomputes every set's current members from the merged index (set_rebuild.h).
    void RebuildSets();
    // Flushes the local source the import filled and saves the store; the store's save decides.
    bool SaveAfterImport();

    PhotoSet* Find(const QZUuid& id) const { return m_byId.Lookup(id).Get(); }
    int32_t GetCount() const { return m_sets.Count(); }
    PhotoSet* GetAt(int32_t i) const { return m_sets[i].Get(); }
    uint32_t GetStamp() const { return m_stamp; }
    void SetStamp(uint32_t stamp);
    bool IsDirty() const { return m_dirty; }
    void SetDirty(bool dirty) { m_dirty = dirty; }
    SetLibrary* GetLibrary() const { return m_library; }

    // Puts a loaded set at the end of the list and in the table (replacing one of the same id)
    // without marking anything; RemoveAll empties both.
    bool Append(PhotoSet* set);
    void RemoveAll();

    // SetOwner
    void MarkSetsChanged() override { m_dirty = true; }
    QZUuid GetOwnDeviceId() const override;
    QZString GetSetFolder() const override;

private:
    // A new set of the kind with the id, dated now, dirty, appended; the store dirty.
    PhotoSet* CreateSet(int32_t type, const QZUuid& id, const QZUuid* deviceId);
    void OfferToAutomaticSets(Asset* asset);

    SetLibrary* m_library;
    QZArray<QZRefPtr<PhotoSet>> m_sets;
    QZHashMap<QZUuid, QZRefPtr<PhotoSet>> m_byId{32};
    uint32_t m_stamp = 0;
    bool m_dirty = false;
};
