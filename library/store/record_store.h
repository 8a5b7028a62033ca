// QZRecordStore: records (byte strings of any length) under keys, in two files side by side.
// The index (base path + ".dbi") lists every slot of the data file with its key and the store's
// settings; it is rewritten whole, scrambled under a key new on every write, and replaces the
// old one by a rename, so it is always either the old or the new table. The data file (base path
// + ".dbd") holds the records at the offsets the store chose, each behind a copy of its key.
//
// Variants: 4-byte keys with 32-bit offsets ("thumbs", "hdr"), and 16-byte keys with 64-bit
// offsets and optional access stamps that enforce a size limit by evicting the least recently
// used records ("cache", "mobile", "local"). Every key has its lowest bit set (bit 0 of the
// 32-bit value, of the first byte of a 16-byte key); a key without data stands for an empty
// record.
//
// Crash safety: space that the index on disk still names is never written until a newer index
// has replaced it; a put goes to space that index leaves free, or to the end. So a process that
// dies at any moment reopens to its last flush with every record as it was put: what came later
// is missing, never mixed. The data file is synced before each index write. When the end would
// grow too far past the live bytes (kQZRecordStoreReuseSlack) the put writes the index first.
//
// Failures are results: an index that does not check out opens as an empty store (both files
// deleted); an index write that fails keeps the memory state and the old files and leaves the
// store dirty, so the next flush tries again.
//
// Locking: Open, Flush, Close, Clear and GetAllKeys take the store's lock themselves; Get, Put,
// Remove, Contains and NewKey expect the caller to hold it (GetLock), so that an owner can
// remove and put again under one hold.
#pragma once

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>

#include "foundation/array.h"
#include "foundation/byte_buffer.h"
#include "foundation/files.h"
#include "foundation/fixed_pool.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"

// Index file layout.
inline constexpr uint32_t kQZRecordIndexVersion = 7;
inline constexpr uint32_t kQZRecordIndexOldVersion = 6;  // read, never written
inline constexpr int32_t kQZRecordIndexKeyOffset = 4;
inline constexpr int32_t kQZRecordIndexScrambledOffset = 20;
inline constexpr uint8_t kQZRecordIndexMarker = 1;
inline constexpr uint32_t kQZRecordFlagHeader = 1;
inline constexpr uint32_t kQZRecordFlagStamps = 2;
// Access stamps count units of 2^20 ticks (0.1048576 s) since the creation date.
inline constexpr int kQZRecordStampShift = 20;

template <class Key>
struct QZRecordKeyTraits;

template <>
struct QZRecordKeyTraits<uint32_t> {
    static constexpr int32_t kWidth = 4;
    static constexpr bool kWideOffsets = false;
    static bool HasLowBit(uint32_t k) { return (k & 1) != 0; }
    static void Store(uint32_t k, uint8_t* out);
    static uint32_t Load(const uint8_t* p);
    static uint32_t Random();
};

template <>
struct QZRecordKeyTraits<QZUuid> {
    static constexpr int32_t kWidth = 16;
    static constexpr bool kWideOffsets = true;
    static bool HasLowBit(const QZUuid& k) { return (k.Bytes()[0] & 1) != 0; }
    static void Store(const QZUuid& k, uint8_t* out);
    static QZUuid Load(const uint8_t* p);
    static QZUuid Random();
};

// One slot as the store holds it; for tests and tools that check the layout.
template <class Key>
struct QZRecordSlotInfo {
    uint64_t offset;
    bool used;
    Key key;         // used slots only
    uint32_t stamp;  // used slots of a store with access stamps
};

template <class Key>
class QZRecordStore : public QZMTRefClass {
public:
    using Traits = QZRecordKeyTraits<Key>;
    static constexpr int32_t kKeyWidth = Traits::kWidth;

    QZRecordStore();
    ~QZRecordStore() override;
    QZRecordStore(const QZRecordStore&) = delete;
    QZRecordStore& operator=(const QZRecordStore&) = delete;

    boost::mutex& GetLock() { return m_lock; }

    // Base path + ".dbi" and + ".dbd"; always true.
    bool SetPath(const QZString& base);
    const QZString& GetIndexPath() const { return m_indexPath; }
    const QZString& GetDataPath() const { return m_dataPath; }
    // 16-byte keys: set between construction and Open. A loaded index brings its own stamp flag;
    // the limit (bytes in the data file, key copies included) is never stored.
    void SetAccessStamps(bool on) { m_accessStamps = on; }
    void SetSizeLimit(uint64_t bytes) { m_sizeLimit = bytes; }
    bool HasAccessStamps() const { return m_accessStamps; }

    // Already open: true. Else loads the index, or starts empty with both files deleted when it
    // is missing or does not check out; true either way.
    bool Open();
    // Not open: false. Clean: true. Else writes the index; on failure nothing is lost and the
    // store stays dirty (false).
    bool Flush();
    // Drops the memory state without writing anything; the store is no longer open.
    void Close();
    // Not open: deletes both files (true when both are gone). Open: both files deleted, the
    // store open and empty; true.
    bool Clear();

    bool IsOpen() const { return m_slotCount > 0; }
    bool IsDirty() const { return m_dirty; }

    // The caller holds the lock for these.
    // The record's payload into out. False when not open (out emptied), when the key is absent
    // (out untouched), or when the data file fails or its key copy differs (the record is then
    // dropped). A key without data gives true and an empty out.
    bool Get(const Key& key, QZByteBuffer* out);
    // A new record; the key must not be in the store and must have its low bit set. Size 0 or
    // less makes a key without data. False when not open, when the record cannot fit (above the
    // size limit, or past the variant's largest file) or when the data file fails: nothing of
    // the record stays then.
    bool Put(const Key& key, const void* bytes, int32_t size);
    // Removes a key with or without data; false when absent.
    bool Remove(const Key& key);
    bool Contains(const Key& key) const { return m_keys.Find(key) != nullptr; }
    // The length of the record's payload without reading it: 0 for a key without data, -1 when
    // the key is absent or the store is not open.
    int64_t GetPayloadSize(const Key& key) const;
    // A random key with its low bit set that is not in the store; always true.
    bool NewKey(Key* out) const;

    // Appends every key, with or without data; false when memory ran out.
    bool GetAllKeys(QZArray<Key>& out);
    // The slots in offset order (takes the lock).
    bool GetSlots(QZTArray<QZRecordSlotInfo<Key>>* out);

    uint64_t GetPayloadTotal() const { return m_payloadTotal; }
    uint64_t GetByteTotal() const { return m_byteTotal; }
    uint32_t GetKeyCount() const { return m_keys.Count(); }
    // 100-ns ticks since 0001-01-01 UTC.
    uint64_t GetCreationDate() const { return m_creationDate; }
    bool HasRecordHeader() const { return m_recordHeader; }

    // Load's checks over index bytes already read (unscrambled in place) against a data file of
    // dataSize bytes; the memory state is replaced only when they pass. The fuzz target's entry.
    bool LoadIndexBytes(QZByteBuffer& index, int64_t dataSize);

private:
    struct Slot {
        Slot* prev;
        Slot* next;
        Slot* freePrev;
        Slot* freeNext;
        Slot* usePrev;
        Slot* useNext;
        uint64_t offset;
        Key key;
        uint32_t stamp;
        bool used;
        // A free slot whose space the index on disk may still name.
        bool fresh;
    };
    struct Chain {
        Slot* head = nullptr;
        Slot* tail = nullptr;
    };

    bool Load();
    void Reset();
    void ClearState();
    bool WriteIndex();
    void FreeSlot(Slot* slot);
    bool EnsureDataFile();
    uint32_t CurrentStamp() const;
    uint64_t MaxFileSize() const;
    int32_t HeaderWidth() const { return m_recordHeader ? kKeyWidth : 0; }
    uint64_t SpaceOf(const Slot* s) const { return s->next ? s->next->offset - s->offset : 0; }
    // The first free slot (not the end slot) that holds size bytes and that no index on disk
    // names; null when none.
    Slot* FindHole(uint64_t size) const;
    // Forgets that any free space is still named on disk (after an index write).
    void MarkAllDurable();

    Slot* NewSlot(uint64_t offset, bool used);
    void LinkSlotBefore(Slot* pos, Slot* s);  // pos null: at the end
    void UnlinkSlot(Slot* s);
    void LinkFreeBefore(Slot* pos, Slot* s);  // pos null: at the end
    void UnlinkFree(Slot* s);
    void AppendUse(Slot* s);
    void UnlinkUse(Slot* s);

    boost::mutex m_lock;
    QZString m_indexPath;
    QZString m_dataPath;
    bool m_recordHeader = true;
    uint64_t m_creationDate = 0;
    QZFile m_dataFile;
    uint64_t m_payloadTotal = 0;
    uint64_t m_byteTotal = 0;
    Chain m_slots;
    uint32_t m_slotCount = 0;
    Chain m_free;
    Chain m_use;
    QZHashMap<Key, Slot*> m_keys;
    uint32_t m_usedCount = 0;
    bool m_dirty = false;
    bool m_accessStamps = false;
    uint64_t m_sizeLimit = 0;
    // The end of the data as the index on disk has it; bytes from here on are named by none.
    uint64_t m_durableEnd = 0;
    QZFixedPool m_pool;
};

extern template class QZRecordStore<uint32_t>;
extern template class QZRecordStore<QZUuid>;
