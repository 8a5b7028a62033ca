/*
 * Reads and writes sets.db. LoadSetsDb opens the data-file container and hands its payload to
 * ReadSetsPayload, which fills a fresh store. WriteSetsDb sizes a writer for the whole payload and
 * replaces the file.
 */
#include "library/sets/sets_db.h"

#include "foundation/data_file.h"
#include "foundation/paths.h"
#include "library/sets/set_file.h"
#include "library/sets/set_store.h"

QZString GetSetsDbPath(const SetLibrary& library) {
    return QZCombinePath(library.GetDocumentsFolder(), QZString(kSetsDbName));
}

QZRefPtr<SetStore> LoadSetsDb(SetLibrary* library, const QZString& path, int32_t* result) {
    QZByteBuffer payload;
    int32_t code = QZReadDataFile(path, &payload);
    // The container's code goes back through *result and no store is made.
    if (code != 0) {
        *result = code;
        return nullptr;
    }
    QZRefPtr<SetStore> store(new SetStore(library));
    QZValueReader reader(payload);
    code = ReadSetsPayload(*store, reader);
    *result = code;
    if (code != 0) {
        // Close drops whatever sets were appended before the failure.
        store->Close();
        return nullptr;
    }
    return store;
}

int32_t ReadSetsPayload(SetStore& store, QZValueReader& reader) {
    uint8_t version = reader.ReadUInt8();
    if (reader.HasError()) return kSetUnreadable;
    // The version is checked first, so an older or newer layout is never read as this one.
    if (version < kSetsDbVersion) return kSetTooOld;
    if (version > kSetsDbVersion) return kSetBadVersion;
    uint32_t stamp = reader.ReadUInt32();
    uint32_t count = 0;
    // The count is checked against the bytes behind it before the list is sized for it.
    if (reader.HasError() || !ReadSetCount(reader, kSetsDbEntryBytes, &count)) return kSetUnreadable;
    // SetStamp can mark the store dirty, so the flag is cleared after it; RemoveAll then empties
    // the list before the entries arrive.
    store.SetStamp(stamp);
    store.SetDirty(false);
    store.RemoveAll();
    for (uint32_t i = 0; i < count && !reader.HasError(); ++i) {
        QZUuid id = reader.ReadUuid();
        QZDateTime listDate = ReadSetTime(reader);
        AssetId latest = ReadSetAssetId(reader);
        uint32_t newCount = reader.ReadUInt32();
        if (reader.HasError()) break;
        int32_t loaded = 0;
        QZRefPtr<PhotoSet> set = PhotoSet::LoadFileByPath(&store, id, &loaded);
        if (!set) {
            // Dropped; the next save writes sets.db without it.
            store.SetDirty(true);
            continue;
        }
        // A zero list date falls back to the set file's modified date.
        if (listDate.GetTicks() == 0) listDate = set->GetModified();
        set->RestoreSummary(listDate, latest, newCount);
        // One refused append fails the whole load.
        if (!store.Append(set.Get())) return kSetUnreadable;
    }
    if (reader.HasError()) return kSetUnreadable;
    store.EnsureMyPhotos();
    return 0;
}

bool WriteSetsPayload(const SetStore& store, QZValueWriter& writer) {
    writer.WriteUInt8(kSetsDbVersion);
    writer.WriteUInt32(store.GetStamp());
    writer.WriteUInt32(uint32_t(store.GetCount()));
    for (int32_t i = 0; i < store.GetCount(); ++i) {
        const PhotoSet* set = store.GetAt(i);
        writer.WriteUuid(set->GetId());
        // The last change goes into the list-date slot that loading reads back.
        WriteSetTime(writer, set->GetLastChange());
        WriteSetAssetId(writer, set->GetLastAdded());
        writer.WriteUInt32(set->GetNewCount());
    }
    return writer.GetError() == 0;
}

bool WriteSetsDb(const SetStore& store, const QZString& path) {
    // 9 header bytes plus 44 per set; for example, 3 sets give 9 + 132 = 141 bytes.
    QZValueWriter writer(9 + kSetsDbEntryBytes * store.GetCount());
    if (!WriteSetsPayload(store, writer)) return false;
    return QZWriteDataFile(path, writer.GetData(), writer.GetSize());
}
