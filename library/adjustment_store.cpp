/*
 * Loads, queries and saves the per-asset orientation store, and wraps it as the library's
 * LibraryAdjustments. Load reads the data file and hands its payload to Parse, which fills an
 * id-keyed map. Find, ApplyTo and the StoredAdjustments wrapper only read that map. Save writes
 * the map back only when the modified flag is set. LoadStoredAdjustments replaces an unreadable
 * file with an empty store, so the library always gets a store while an environment and memory
 * exist.
 */
#include "library/adjustment_store.h"

#include <algorithm>
#include <cstdio>

#include "foundation/data_file.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/value_codec.h"
#include "library/app_environment.h"
#include "library/assets/asset.h"
#include "library/assets/asset_index_view.h"

AdjustmentStore::AdjustmentStore(const QZString& documentsFolder) : m_folder(documentsFolder) {}

QZString AdjustmentStore::GetPath() const { return QZCombinePath(m_folder, QZString(kFileName)); }

QZRefPtr<AdjustmentStore> AdjustmentStore::Load(const QZString& documentsFolder, int32_t* result) {
    QZRefPtr<AdjustmentStore> store(new AdjustmentStore(documentsFolder));
    QZByteBuffer payload;
    int32_t code = QZReadDataFile(store->GetPath(), &payload);
    // A missing file is not an error, so *result is left as the caller set it.
    if (code == kQZDataFileMissing) return store;
    // A read error code and a parse error code take the same path below: null is returned and the
    // code goes to the caller.
    if (code == 0) code = store->Parse(payload.GetData(), payload.GetSize());
    if (code != 0) {
        *result = code;
        return nullptr;
    }
    return store;
}

int32_t AdjustmentStore::Parse(const uint8_t* payload, int32_t size) {
    QZValueReader reader(payload, size);
    uint8_t version = reader.ReadUInt8();
    // An empty payload fails the version read and is reported as too old, like version 0.
    if (reader.HasError() || version == 0) return kAdjustmentsTooOld;
    if (version > kVersion) return kAdjustmentsBadVersion;
    uint32_t count = reader.ReadUInt32();
    if (reader.HasError()) return kAdjustmentsUnreadable;
    // A count beyond the payload's bytes is impossible; the table is sized only for what the bytes
    // can hold, so no count makes it allocate ahead of the file.
    if (int32_t(count) < 0 || count > uint32_t(size)) return kAdjustmentsCorrupt;
    // With 42 bytes left the table reserves min(count, 42 / 21 + 1) = 3 slots and grows from there
    // if needed.
    if (!m_entries.Reserve(std::min<uint32_t>(count, uint32_t(reader.GetRemaining() / kEntryBytes) + 1)))
        return kAdjustmentsUnreadable;
    for (uint32_t i = 0; i < count; ++i) {
        AssetId id = ReadSetAssetId(reader);
        AdjustmentEntry entry;
        entry.value = reader.ReadUInt32();
        entry.orientation = reader.ReadUInt8();
        // A short read stops the loop before the partial entry is stored, and the parse answers
        // unreadable.
        if (reader.HasError()) break;
        // The first entry of an id counts.
        m_entries.Set(id, entry, false);
    }
    return reader.HasError() ? kAdjustmentsUnreadable : 0;
}

bool AdjustmentStore::Save() {
    if (!m_modified) return true;
    if (m_entries.Count() == 0) {
        QZDeleteFile(GetPath());
        return true;
    }
    // The capacity is 5 header bytes plus 21 per entry, so 3 entries need 68 bytes.
    QZValueWriter writer(int32_t(5 + kEntryBytes * m_entries.Count()));
    writer.WriteUInt8(kVersion);
    writer.WriteUInt32(m_entries.Count());
    m_entries.ForEach([&](const AssetIdMap<AdjustmentEntry>::Node* n) {
        WriteSetAssetId(writer, n->key);
        writer.WriteUInt32(n->value.value);
        writer.WriteUInt8(uint8_t(n->value.orientation));
    });
    // A writer error is caught before anything touches the disk, and the modified flag stays set,
    // so a later Save tries again.
    if (writer.GetError() != 0) return false;
    if (!QZWriteDataFile(GetPath(), writer.GetData(), writer.GetSize())) return false;
    m_modified = false;
    return true;
}

void AdjustmentStore::ApplyTo(const AssetIndexView& index) const {
    m_entries.ForEach([&](const AssetIdMap<AdjustmentEntry>::Node* n) {
        // An orientation of 0 means no adjustment, so the asset keeps its file's orientation.
        if (n->value.orientation == 0) return;
        if (Asset* asset = index.FindAsset(n->key)) asset->SetOrientation(int32_t(n->value.orientation));
    });
}

const AdjustmentEntry* AdjustmentStore::Find(const AssetId& id) const {
    auto* n = m_entries.Find(id);
    return n ? &n->value : nullptr;
}

const AdjustmentEntry* AdjustmentStore::Find(const Asset& asset) const { return Find(asset.GetId()); }

namespace {

// The library's view of its store.
class StoredAdjustments : public LibraryAdjustments {
public:
    explicit StoredAdjustments(AdjustmentStore* store) : m_store(store) {}

    int32_t GetOrientation(const Asset& asset) const override {
        const AdjustmentEntry* entry = m_store->Find(asset);
        return entry ? int32_t(entry->orientation) : 0;
    }
    void ApplyTo(Asset* asset) override {
        // An asset with no entry, or an entry of orientation 0, is left untouched.
        if (int32_t orientation = GetOrientation(*asset)) asset->SetOrientation(orientation);
    }
    bool Save() override { return m_store->Save(); }

private:
    QZRefPtr<AdjustmentStore> m_store;
};

}  // namespace

QZRefPtr<LibraryAdjustments> LoadStoredAdjustments(AppEnvironment* environment) {
    if (!environment) return nullptr;
    int32_t result = 0;
    QZRefPtr<AdjustmentStore> store = AdjustmentStore::Load(environment->GetDocumentsFolder(), &result);
    if (!store) {
        // Nothing marks the empty store modified, so the damaged file is never overwritten.
        std::fprintf(stderr, "kelvo: adjustments.db cannot be read (%d); photos show their own orientation\n",
                     int(result));
        // After the report the fallback is an empty store for the same folder. Null comes back
        // only when there is no environment or an allocation fails.
        store = new (std::nothrow) AdjustmentStore(environment->GetDocumentsFolder());
        if (!store) return nullptr;
    }
    return QZRefPtr<LibraryAdjustments>(new (std::nothrow) StoredAdjustments(store));
}
