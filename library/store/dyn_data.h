// Dynamic records: facts about an asset that come into being after its scan and must survive a
// restart (the thumbnail the photo service rendered, the previews fetched from another server).
// One DynRecord per asset, all records of one photo source in its DynDataStore, saved to
// dyndata.db in the source's dyn folder (a data-file container whose payload is below). The
// store owns the source's "thumbs" store.
//
// Payload, little-endian: u32 version 6, the source's 16-byte id, the saved date (stored form),
// u32 record count, then the records:
//   asset key (16), flags (1: bit 0 thumbnail, bit 1 thumbnail size as u32, bit 2 renditions),
//   [bit 0: u32 id (never 0), width and height (u16 each, or u32 each with bit 1), u8 orientation]
//   [bit 2: varint count, then per rendition: flags (bits 4-7 orientation - 1, bit 0 rectangle,
//    bit 1 32-bit form), cache key (16), width and height (u16 or u32), [bit 0: four i16 or i32]]
// An all-zero asset key marks no record: none is ever made or written, and one met in a file is
// read through and dropped, so the records after it stay in step.
//
// Locking: the store's lock guards its list, its map and every record's fields; DynRecord::Lock
// takes it. The modified flags change only under it (the store's flag is also atomic, so a
// reader may test it without the lock).
#pragma once

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdint>

#include "foundation/array.h"
#include "foundation/byte_buffer.h"
#include "foundation/datetime.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "foundation/value_codec.h"
#include "library/store/thumb_store.h"

inline constexpr uint32_t kDynDataVersion = 6;

// A preview of the asset held in the "cache" store.
struct DynRendition {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t rect[4] = {0, 0, 0, 0};  // kept as read; all 0 in the renditions this system makes
    QZUuid cacheKey;
    uint32_t orientation = 1;  // 1 to 16 in the file
};

// The asset's thumbnail in the "thumbs" store; id 0 means none.
struct DynThumbRef {
    uint32_t id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t orientation = 0;
};

class DynDataStore;

class DynRecord : public QZMTRefClass {
public:
    DynRecord(DynDataStore* store, const QZUuid& assetKey);
    ~DynRecord() override = default;

    // Clears the thumbnail reference and drops the store.
    virtual void Detach();

    const QZUuid& GetAssetKey() const { return m_assetKey; }
    // Take and release the owning store's lock; Lock is false (nothing taken) once detached.
    bool Lock();
    void Unlock();
    // The caller holds the lock for these.
    DynThumbRef& Thumb() { return m_thumb; }
    QZArray<DynRendition>& Renditions() { return m_renditions; }
    bool IsModified() const { return m_modified; }
    // Marks the record and its store modified (once).
    void SetModified();
    // Drops a thumbnail reference that names a record, and marks the change.
    void ForgetThumbnail();
    // These take the lock themselves. False when detached.
    bool GetThumbRef(DynThumbRef* out);
    bool SetThumbRef(const DynThumbRef& ref);

    // The previews kept in the "cache" store, in list order; the caller holds the lock. A size
    // matches an entry's size, exchanged when the entry's orientation turns the picture (5 and
    // above). Finders answer the entry's position or -1.
    // The first plain preview (rectangle width 0) of that size.
    int32_t FindRenditionBySize(uint32_t width, uint32_t height) const;
    // The first entry of the same size and the same four rectangle values.
    int32_t FindRenditionBySizeAndRect(const DynRendition& entry) const;
    int32_t FindRenditionByCacheKey(const QZUuid& key) const;
    // Removes the first entry with that cache key; false when none has it.
    bool RemoveRenditionByCacheKey(const QZUuid& key);
    // Overwrites the entry of the same request (by size and rectangle for a part of the picture,
    // else by size; the size looked for is the new entry's, exchanged when its orientation turns
    // the picture) or appends it. False when memory ran out.
    bool SetRendition(const DynRendition& entry);

    // One record from the reader, or null: for an all-zero key (read through) and for a record
    // that does not read whole. The record's modified flag is clear.
    static QZRefPtr<DynRecord> Read(QZValueReader* reader, DynDataStore* store);
    // Writes the record and clears its modified flag; true when the writer has no error.
    bool Write(QZValueWriter* writer);

private:
    QZRefPtr<DynDataStore> m_store;
    QZUuid m_assetKey;
    bool m_modified = false;
    DynThumbRef m_thumb;
    QZArray<DynRendition> m_renditions;
};

class DynDataStore : public QZMTRefClass {
public:
    // dynFolder holds dyndata.db and the "thumbs" store; sourceId is the owning source's id.
    DynDataStore(const QZString& dynFolder, const QZUuid& sourceId);
    ~DynDataStore() override = default;

    // The store saved in dynFolder for this source, or null when dyndata.db is missing, does not
    // unpack, has another version or another source's id, or is cut short before its records.
    static QZRefPtr<DynDataStore> Load(const QZString& dynFolder, const QZUuid& sourceId);
    // The same over a payload already unpacked (the fuzz target's entry).
    static QZRefPtr<DynDataStore> LoadPayload(const QZString& dynFolder, const QZUuid& sourceId,
                                              const QZByteBuffer& payload);

    // Flushes the "thumbs" store, then writes dyndata.db when modified. A failed write leaves
    // the store modified, so the next save tries again.
    bool Save();
    // Opens the source's "thumbs" store; empties it when this store holds no record.
    bool OpenThumbStore();
    // Saves when modified, flushes and closes the "thumbs" store, and detaches every record
    // (each holds the store): the store is done afterwards.
    void Close();

    // Under the lock: the record of the asset key, or null.
    QZRefPtr<DynRecord> Find(const QZUuid& assetKey);
    // Under the lock: the record, made (and the store marked modified) when missing; null for the
    // all-zero key or when memory ran out.
    QZRefPtr<DynRecord> GetOrCreate(const QZUuid& assetKey);
    // Removes and detaches the record at a list position; marks the store modified even when the
    // position is outside the list.
    void RemoveAt(int32_t position);

    boost::mutex& GetLock() { return m_lock; }
    bool IsModified() const { return m_modified.load(); }
    void MarkModified() { m_modified.store(true); }
    // The caller holds the lock.
    const QZArray<QZRefPtr<DynRecord>>& GetRecords() const { return m_records; }
    QZDateTime GetSavedDate() const { return m_savedDate; }
    ThumbStore* GetThumbStore() const { return m_thumbs.Get(); }
    QZString GetFilePath() const;

private:
    QZString m_folder;
    QZUuid m_sourceId;
    QZArray<QZRefPtr<DynRecord>> m_records;
    QZHashMap<QZUuid, DynRecord*> m_byKey;  // the list holds the references
    QZDateTime m_savedDate;
    std::atomic<bool> m_modified{false};
    QZRefPtr<ThumbStore> m_thumbs;
    boost::mutex m_lock;
};
