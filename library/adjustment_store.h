// Per-asset adjustments, kept in "adjustments.db" in the Documents folder. The one adjustment
// that takes effect is an orientation: an asset with an entry of a non-zero orientation shows that
// orientation instead of its file's. Each entry also carries a 32-bit value, kept and written back
// as read. Nothing in the program adds or changes entries, so the file is read at open and written
// only when something marked the store modified.
//
// Payload (little-endian): version 1 (u8), entry count (u32), then per entry the 16-byte asset id,
// the value (u32) and the orientation (u8). The first entry of an id counts.
//
// No lock of its own: the entries do not change after loading, so readers on several threads see
// the same data.
#pragma once

#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "library/asset_id.h"
#include "library/library_host.h"
#include "library/sets/set_format.h"

class AppEnvironment;
class Asset;
class AssetIndexView;

// Results of loading; 0 is success.
constexpr int32_t kAdjustmentsUnreadable = -1000;  // unreadable, too short, or cut short
constexpr int32_t kAdjustmentsBadVersion = -1001;  // container or payload version too new
constexpr int32_t kAdjustmentsTooOld = -1002;      // no payload version, or version 0
constexpr int32_t kAdjustmentsCorrupt = -1003;     // bad header, packing, or an impossible count

struct AdjustmentEntry {
    uint32_t value = 0;
    // An orientation code in the EXIF numbering; 0 = no adjustment.
    uint32_t orientation = 0;
};

class AdjustmentStore : public QZMTRefClass {
public:
    static constexpr uint8_t kVersion = 1;
    // Id, value and orientation.
    static constexpr int32_t kEntryBytes = 16 + 4 + 1;
    static constexpr char16_t kFileName[] = u"adjustments.db";

    // An empty store writing to documentsFolder + "adjustments.db".
    explicit AdjustmentStore(const QZString& documentsFolder);
    ~AdjustmentStore() override { Clear(); }

    // The store of the folder's file: a missing file gives an empty store and leaves *result
    // alone; any failure gives null and its code in *result.
    static QZRefPtr<AdjustmentStore> Load(const QZString& documentsFolder, int32_t* result);
    // Reads a payload into this store: 0 or a code above.
    int32_t Parse(const uint8_t* payload, int32_t size);
    // Not modified: true. No entries: deletes the file and answers true (still modified). Else
    // writes the file; only success clears the modified flag.
    bool Save();
    // Each indexed asset with an entry of non-zero orientation takes that orientation. Entries of
    // ids that are not indexed stay.
    void ApplyTo(const AssetIndexView& index) const;
    // The entry under the asset's id, or null.
    const AdjustmentEntry* Find(const Asset& asset) const;
    const AdjustmentEntry* Find(const AssetId& id) const;
    // Drops every entry.
    virtual void Clear() { m_entries.Clear(); }

    QZString GetPath() const;
    uint32_t Count() const { return m_entries.Count(); }
    bool IsModified() const { return m_modified; }

private:
    QZString m_folder;
    bool m_modified = false;
    // Entries come from pool blocks of 32.
    AssetIdMap<AdjustmentEntry> m_entries{32};
};

// Loads the adjustments of an environment (an empty set when there is no file); null when
// there is nothing to apply.
using LibraryAdjustmentsLoader = QZRefPtr<LibraryAdjustments> (*)(AppEnvironment* environment);
// The adjustment store of the environment's Documents folder; an empty store when the file
// cannot be read (the damaged file is reported once and left as it is).
QZRefPtr<LibraryAdjustments> LoadStoredAdjustments(AppEnvironment* environment);
