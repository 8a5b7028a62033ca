/*
 * Keeps the library's sets in a list in stored order plus an id table, and makes the built-in,
 * device and album sets on demand. Open loads sets.db or starts empty. Every creation goes through
 * CreateSet, which appends the set and marks the store dirty so the next Save writes sets.db.
 * ApplyNewAssets walks the merged index for assets added since the stamp, routes link-text JPEGs
 * to device sets and screenshots to the Screenshots album, imports app-made files, then moves the
 * stamp to now.
 */
#include "library/sets/set_store.h"

#include "foundation/datetime.h"
#include "library/assets/asset.h"
#include "library/assets/asset_index_view.h"
#include "library/sets/own_block_import.h"
#include "library/indexing/scan_merge.h"
#include "library/sets/set_rebuild.h"
#include "library/sets/sets_db.h"

namespace {

// Native formats that are offered to the automatic sets without a link text: PNG, GIF, other.
constexpr uint32_t kAssetFormatOther = 5;

QZUuid IdFromBytes(const uint8_t (&b)[16]) { return QZUuid::FromBytes(b); }

}  // namespace

// Built once on the first call from the fixed bytes and returned by reference, so later calls are
// plain lookups.
const QZUuid& GetMyPhotosSetId() {
    static const uint8_t b[16] = {0x23, 0x2B, 0xED, 0xFC, 0xD4, 0xD6, 0xAE, 0x45,
                                  0xAF, 0xE1, 0xDD, 0x88, 0xC2, 0x3E, 0x23, 0x65};
    static const QZUuid id = IdFromBytes(b);
    return id;
}

const QZUuid& GetTrashSetId() {
    static const uint8_t b[16] = {0xCE, 0xD0, 0xE2, 0x24, 0xAF, 0xCE, 0x53, 0x49,
                                  0x8B, 0x94, 0x57, 0xB4, 0x59, 0x45, 0x25, 0xC2};
    static const QZUuid id = IdFromBytes(b);
    return id;
}

SetStore::SetStore(SetLibrary* library) : m_library(library) {}

// The load's result code is not used: a missing or unreadable sets.db gives an empty store. Only a
// new store gets My Photos created here, and so turns dirty; a loaded one already had it ensured
// by ReadSetsPayload, so this is a lookup.
QZRefPtr<SetStore> SetStore::Open(SetLibrary* library) {
    int32_t result = 0;
    QZRefPtr<SetStore> store = LoadSetsDb(library, GetSetsDbPath(*library), &result);
    if (!store) store = new SetStore(library);
    store->EnsureMyPhotos();
    return store;
}

void SetStore::Close() {
    RemoveAll();
    m_library = nullptr;
}

void SetStore::RemoveAll() {
    m_byId.Clear();
    m_sets.DetachAll();
}

// If the list refuses the set, nothing goes into the table. Example: sets A and then B loaded with
// the same id leave only B, at the end of the list and in the table.
bool SetStore::Append(PhotoSet* set) {
    if (!m_sets.Add(QZRefPtr<PhotoSet>(set))) return false;
    // A set loaded twice under one id keeps the later one in the table.
    QZRefPtr<PhotoSet> old;
    if (m_byId.Lookup(set->GetId(), old) && old.Get() != set) m_sets.Remove(old);
    return m_byId.Set(set->GetId(), QZRefPtr<PhotoSet>(set));
}

// Marks the store dirty only when the value really changes.
void SetStore::SetStamp(uint32_t stamp) {
    if (stamp == m_stamp) return;
    m_stamp = stamp;
    m_dirty = true;
}

QZUuid SetStore::GetOwnDeviceId() const { return m_library ? m_library->GetOwnId() : QZUuid(); }

QZString SetStore::GetSetFolder() const { return m_library ? m_library->GetDocumentsFolder() : QZString(); }

// SaveFile stands before the && so every set is written even after an earlier failure; ok only
// collects failures.
bool SetStore::Save() {
    bool ok = true;
    if (m_dirty && m_library) {
        // The flag stays set after a failed write, so the next save tries again.
        ok = WriteSetsDb(*this, GetSetsDbPath(*m_library));
        if (ok) m_dirty = false;
    }
    for (int32_t i = 0; i < m_sets.Count(); ++i) ok = m_sets[i]->SaveFile() && ok;
    return ok;
}

// Null when the set cannot be made or appended. A device set without a device id gets the zero id.
// The returned pointer stays valid while the list holds the set.
PhotoSet* SetStore::CreateSet(int32_t type, const QZUuid& id, const QZUuid* deviceId) {
    QZRefPtr<PhotoSet> set;
    if (type == kSetTypeDevice)
        set = DeviceSet::Create(this, deviceId ? *deviceId : QZUuid()).Get();
    else
        set = PhotoSet::Create(this, type);
    if (!set) return nullptr;
    set->SetId(id);
    QZDateTime now = QZDateTime::GetUtcNow();
    set->SetDates(now, now, now);
    set->SetDirty(true);
    if (!Append(set.Get())) return nullptr;
    m_dirty = true;
    return set.Get();
}

PhotoSet* SetStore::EnsureMyPhotos() {
    if (PhotoSet* set = Find(GetMyPhotosSetId())) return set;
    PhotoSet* set = CreateSet(kSetTypeAllPhotos, GetMyPhotosSetId(), nullptr);
    if (set) set->SetNameText(QZStringA(kMyPhotosName));
    return set;
}

// Sent belongs to this computer's own device id; when the set under Sent's id is not a device set,
// the caller gets null.
DeviceSet* SetStore::EnsureSent() {
    PhotoSet* set = Find(GetSentSetId());
    if (!set) {
        QZUuid own = GetOwnDeviceId();
        set = CreateSet(kSetTypeDevice, GetSentSetId(), &own);
        if (set) set->SetNameText(QZStringA(kSentName));
    }
    return set && set->GetType() == kSetTypeDevice ? static_cast<DeviceSet*>(set) : nullptr;
}

PhotoSet* SetStore::EnsureTrash() {
    if (PhotoSet* set = Find(GetTrashSetId())) return set;
    PhotoSet* set = CreateSet(kSetTypeTrash, GetTrashSetId(), nullptr);
    if (set) set->SetNameText(QZStringA(kTrashName));
    return set;
}

bool SetStore::IsSent(const PhotoSet* set) { return set && set->GetId() == GetSentSetId(); }

AlbumSet* SetStore::CreateAlbum(const QZStringA& name, const QZUuid& id) {
    QZUuid albumId = id == QZUuid() ? QZUuid::NewRandomVersion4() : id;
    PhotoSet* set = CreateSet(kSetTypeAlbum, albumId, nullptr);
    if (!set) return nullptr;
    RenameSet(set, name);
    return static_cast<AlbumSet*>(set);
}

// The creation date is kept; the other two dates passed to SetDates become now.
void SetStore::RenameSet(PhotoSet* set, const QZStringA& name) {
    if (set->GetName() == name) return;
    set->SetNameText(name);
    QZDateTime now = QZDateTime::GetUtcNow();
    set->SetDates(now, set->GetCreated(), now);
    set->SetDirty(true);
    set->MarkChanged();
}

// A linear scan where the first device set with the device id wins; a new one gets a fresh random
// set id, unrelated to the device id.
DeviceSet* SetStore::FindOrCreateDeviceSet(const QZUuid& deviceId) {
    if (deviceId == GetOwnDeviceId()) return EnsureSent();
    for (int32_t i = 0; i < m_sets.Count(); ++i) {
        PhotoSet* set = m_sets[i].Get();
        if (set->GetType() == kSetTypeDevice && static_cast<DeviceSet*>(set)->GetDeviceId() == deviceId)
            return static_cast<DeviceSet*>(set);
    }
    return static_cast<DeviceSet*>(CreateSet(kSetTypeDevice, QZUuid::NewRandomVersion4(), &deviceId));
}

// Only an unnamed set other than Sent takes the device's name, so a later rename is not
// overwritten by the next link.
DeviceSet* SetStore::GetDeviceSet(const LinkInfo& link) {
    DeviceSet* set = FindOrCreateDeviceSet(link.deviceId);
    if (set && !IsSent(set) && set->GetName().IsEmpty()) RenameSet(set, link.deviceName);
    return set;
}

// An asset counts as new when its date added is at or above the stamp, so one dated exactly at the
// stamp is seen again by the next call; OfferToAutomaticSets returns early when some set already
// holds it. Only link-text assets and PNG, GIF or other native formats are offered, and app-made
// assets are imported from their file bytes.
bool SetStore::ApplyNewAssets() {
    const AssetIndexView* index = m_library ? m_library->GetIndex() : nullptr;
    if (!index) return false;
    int32_t fresh = 0, imported = 0;
    for (int32_t i = 0; i < index->GetAssetCount(); ++i) {
        Asset* asset = index->GetAssetAt(i);
        if (!asset || asset->GetDateAdded() < m_stamp) continue;
        ++fresh;
        uint32_t native = asset->GetNativeFormat();
        if ((asset->GetState() & kAssetStateLinkText) != 0 || native == kAssetFormatPng || native == kAssetFormatGif ||
            native == kAssetFormatOther)
            OfferToAutomaticSets(asset);
        if ((asset->GetState() & kAssetStateFromApp) != 0) {
            QZRefPtr<QZBlock> bytes = asset->ReadFileBlock();
            if (bytes && ImportOwnJpeg(*this, bytes->Data(), bytes->Size())) ++imported;
        }
    }
    // With nothing new, the stamp stays put and nothing is saved.
    if (fresh == 0) return false;
    // A changed stamp marks the store dirty, so the save below writes sets.db.
    SetStamp(GetSecondsSince2000());
    // An import returns true after the local source is flushed and the store saved; otherwise only
    // the store is saved and false comes back.
    if (imported != 0) {
        SaveAfterImport();
        return true;
    }
    Save();
    return false;
}

void SetStore::OfferToAutomaticSets(Asset* asset) {
    const AssetId& id = asset->GetId();
    // An asset already in any listed set is left alone, so a repeated offer adds nothing.
    for (int32_t i = 0; i < m_sets.Count(); ++i)
        if (m_sets[i]->Contains(id)) return;
    uint32_t state = asset->GetState();
    // A link-text JPEG from another device goes to that device's set and leaves My Photos; one
    // from this computer, or without a readable link, falls through to the screenshot check.
    if ((state & kAssetStateLinkText) != 0 && asset->GetNativeFormat() == kAssetFormatJpeg) {
        QZRefPtr<LinkInfo> link = m_library->ReadLinkItem(asset);
        if (link && link->deviceId != GetOwnDeviceId()) {
            if (DeviceSet* set = GetDeviceSet(*link)) {
                // Add returns how many ids it took. Only a real addition updates the latest id
                // and, for assets the app did not make, the new count.
                if (set->Add(&id, 1) == 1) {
                    set->SetLastAdded(id);
                    if ((state & kAssetStateFromApp) == 0) set->AddNewCount(1);
                }
                if (PhotoSet* mine = FindMyPhotos()) mine->Remove(&id, 1);
                return;
            }
        }
    }
    if (!asset->IsScreenshot()) return;
    PhotoSet* album = Find(m_library->GetScreenshotsAlbumId());
    // The album id lives only in the library. When it is zero or its set is gone, a new
    // Screenshots album with a random id is made and the library is told.
    if (!album || m_library->GetScreenshotsAlbumId() == QZUuid()) {
        album = CreateAlbum(QZStringA(kScreenshotsName), QZUuid());
        if (!album) return;
        m_library->SetScreenshotsAlbumId(album->GetId());
        m_library->NotifySetsChanged();
    }
    // A remembered id that names a set of the My Photos kind takes no screenshot.
    if (album->GetType() == kSetTypeAllPhotos) return;
    if (album->Add(&id, 1) == 1) {
        album->SetLastAdded(id);
        album->AddNewCount(1);
    }
    if (PhotoSet* mine = FindMyPhotos()) mine->Remove(&id, 1);
}

void SetStore::RebuildSets() {
    const AssetIndexView* index = m_library ? m_library->GetIndex() : nullptr;
    if (index) RebuildSetMembers(*this, *index);
}

bool SetStore::SaveAfterImport() {
    if (LocalImportTarget* target = m_library ? m_library->GetLocalImportTarget() : nullptr) target->Flush();
    return Save();
}
