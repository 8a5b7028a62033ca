// The 16-byte-keyed preview stores: CacheStore ("cache", previews fetched from other servers,
// kept to 200 MiB by evicting the least recently used) and SourcePreviewStore ("mobile", read
// only, and "local", written by the import of the program's own JPEG segments). Every record is
// scrambled whole under its own 16-byte key, and every key has bit 0 of its first byte set; a
// key without it is refused before the lock is taken.
//
// A put replaces: the old record under the key is removed and the new one written under one
// hold of the store's lock. Scrambling runs outside the lock on private copies.
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "library/store/record_store.h"

// The "cache" store's limit on the bytes its records take in the data file (200 MiB).
inline constexpr uint64_t kCacheStoreSizeLimit = 209715200;

// A new key for a record of these stores: 16 random bytes with bit 0 of the first set.
QZUuid NewStoreRecordId();

class CacheStore : public QZMTRefClass {
public:
    // cachesFolder: the data folder's "Caches", which holds "cache.dbi" and "cache.dbd".
    explicit CacheStore(const QZString& cachesFolder);
    ~CacheStore() override = default;

    // Already open: true. Else opens (or starts empty) at cachesFolder + "cache".
    bool Open();
    bool IsOpen();
    // The record, unscrambled; false when not open, absent or unreadable.
    bool Get(const QZUuid& key, QZByteBuffer* out);
    // Replaces the record under the key with a scrambled copy. False for a key without its low
    // bit, when not open, above the size limit, or when the data file fails.
    bool Put(const QZUuid& key, const void* bytes, int32_t size);
    // When open: flushes, then closes.
    void Close();
    // For owners that remove records directly under GetLock().
    QZRecordStore<QZUuid>* GetRecordStore() { return m_store.Get(); }

private:
    QZString m_folder;
    QZRefPtr<QZRecordStore<QZUuid>> m_store;
};

class SourcePreviewStore : public QZMTRefClass {
public:
    SourcePreviewStore() = default;
    ~SourcePreviewStore() override = default;

    // Already open: true. An empty folder (the library has no such source): true, nothing
    // opened, and every read fails. Else opens the store at folder + "mobile" / "local"; false
    // (no store held) when that fails.
    bool OpenMobile(const QZString& mdbSourceFolder);
    bool OpenLocal(const QZString& localSourceFolder);
    bool IsOpen() const { return m_store != nullptr; }
    // The preview of an MDB / local asset by its 16-byte id, unscrambled.
    bool GetMdbPreview(const QZUuid& assetId, QZByteBuffer* out) { return Get(assetId, out); }
    bool GetLocalPreview(const QZUuid& assetId, QZByteBuffer* out) { return Get(assetId, out); }
    // Replaces the local asset's preview; as CacheStore::Put.
    bool PutLocalPreview(const QZUuid& assetId, const void* bytes, int32_t size);
    // Writes what the store holds in memory; true without a store.
    bool Flush() { return !m_store || m_store->Flush(); }
    // When a store is held: flushes, closes and drops it.
    void Close();
    // The length of the preview under the id without reading it: 0 for a record without data,
    // -1 when there is none or no store.
    int64_t GetPreviewSize(const QZUuid& assetId);
    // Whether a record is kept under the id.
    bool Contains(const QZUuid& assetId);

private:
    bool OpenAt(const QZString& folder, const char16_t* name);
    bool Get(const QZUuid& key, QZByteBuffer* out);

    QZRefPtr<QZRecordStore<QZUuid>> m_store;
};
