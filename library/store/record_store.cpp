/*
 * Keeps keyed byte records in a data file, with an index file that says where each record lies. In
 * memory, pooled slots cover the data file in offset order and end in a free end slot whose offset
 * is the data end. Free slots also sit in a chain of their own. With access stamps, used slots
 * also sit in a use order, from least to most recently read or written. Put writes straight into
 * the data file, but only Flush or WriteIndex rewrites the index, so freed space the disk index
 * still names is marked fresh and is not reused until then. Get, Put, Remove and GetPayloadSize
 * take no lock themselves.
 */
#include "library/store/record_store.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/datetime.h"
#include "foundation/random.h"
#include "foundation/scrambler.h"
#include "foundation/value_codec.h"
#include "library/limits.h"
#include "platform/file_io.h"

namespace {

// The two pieces one after the other at offset; false unless every byte was written.
bool WriteAt(int fd, uint64_t offset, const void* a, size_t na, const void* b, size_t nb) {
    const iovec parts[2] = {{const_cast<void*>(a), na}, {const_cast<void*>(b), nb}};
    return WriteAllBytesAt(fd, offset, parts, 2);
}

uint64_t NowTicks() { return QZDateTime::GetUtcNow().GetTicks(); }

}  // namespace

void QZRecordKeyTraits<uint32_t>::Store(uint32_t k, uint8_t* out) {
    // Little-endian: key 0x01020304 is stored as bytes 04 03 02 01.
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(k >> (8 * i));
}
uint32_t QZRecordKeyTraits<uint32_t>::Load(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Bit 0 is set, so a key drawn here is never 0.
uint32_t QZRecordKeyTraits<uint32_t>::Random() { return QZGetRandom32() | 1; }

void QZRecordKeyTraits<QZUuid>::Store(const QZUuid& k, uint8_t* out) { std::memcpy(out, k.Bytes(), 16); }
QZUuid QZRecordKeyTraits<QZUuid>::Load(const uint8_t* p) { return QZUuid::FromBytes(p); }
QZUuid QZRecordKeyTraits<QZUuid>::Random() {
    QZUuid id = QZUuid::NewRandom();
    // Bit 0 of the first byte is set, as Load and Put require of every key.
    id.Bytes()[0] |= 1;
    return id;
}

template <class Key>
QZRecordStore<Key>::QZRecordStore() : m_pool(sizeof(Slot), kQZRecordStoreSlotsPerBlock) {}

template <class Key>
QZRecordStore<Key>::~QZRecordStore() {
    ClearState();
}

template <class Key>
bool QZRecordStore<Key>::SetPath(const QZString& base) {
    // Base "x/hdr" gives "x/hdr.dbi" for the index and "x/hdr.dbd" for the data.
    m_indexPath = QZConcatLiteralRight(base, u".dbi");
    m_dataPath = QZConcatLiteralRight(base, u".dbd");
    return true;
}

template <class Key>
uint64_t QZRecordStore<Key>::MaxFileSize() const {
    return Traits::kWideOffsets ? kQZRecordStoreMaxFile64 : kQZRecordStoreMaxFile32;
}

// ---- Slot lists ----

template <class Key>
typename QZRecordStore<Key>::Slot* QZRecordStore<Key>::NewSlot(uint64_t offset, bool used) {
    void* mem = m_pool.Alloc();
    if (!mem) return nullptr;
    auto* s = static_cast<Slot*>(mem);
    // Zeroed, so every chain link starts null, fresh starts false and the stamp starts at 0. A
    // failed pool allocation gives null, and each caller backs out.
    std::memset(static_cast<void*>(s), 0, sizeof(Slot));
    s->offset = offset;
    s->used = used;
    return s;
}

namespace {

// The slots sit in up to three doubly linked chains at once (all slots, free slots, use order),
// each with its own pair of links in the slot.
template <class S, S* S::*Prev, S* S::*Next, class Chain>
void ChainLinkBefore(Chain& chain, S* pos, S* s) {
    // With pos null, s goes after the current tail. The template arguments pick which pair of
    // links is used, so one routine serves all three chains.
    s->*Next = pos;
    s->*Prev = pos ? pos->*Prev : chain.tail;
    (s->*Prev ? (s->*Prev)->*Next : chain.head) = s;
    (pos ? pos->*Prev : chain.tail) = s;
}

template <class S, S* S::*Prev, S* S::*Next, class Chain>
void ChainUnlink(Chain& chain, S* s) {
    (s->*Prev ? (s->*Prev)->*Next : chain.head) = s->*Next;
    (s->*Next ? (s->*Next)->*Prev : chain.tail) = s->*Prev;
    // Clearing the links lets UnlinkUse recognise a slot that is outside the use order.
    s->*Prev = s->*Next = nullptr;
}

}  // namespace

template <class Key>
void QZRecordStore<Key>::LinkSlotBefore(Slot* pos, Slot* s) {
    ChainLinkBefore<Slot, &Slot::prev, &Slot::next>(m_slots, pos, s);
    // m_slotCount counts only the file-order chain, and WriteIndex writes exactly that many
    // entries.
    ++m_slotCount;
}

template <class Key>
void QZRecordStore<Key>::UnlinkSlot(Slot* s) {
    ChainUnlink<Slot, &Slot::prev, &Slot::next>(m_slots, s);
    --m_slotCount;
}

template <class Key>
void QZRecordStore<Key>::LinkFreeBefore(Slot* pos, Slot* s) {
    ChainLinkBefore<Slot, &Slot::freePrev, &Slot::freeNext>(m_free, pos, s);
}

template <class Key>
void QZRecordStore<Key>::UnlinkFree(Slot* s) {
    ChainUnlink<Slot, &Slot::freePrev, &Slot::freeNext>(m_free, s);
}

template <class Key>
void QZRecordStore<Key>::AppendUse(Slot* s) {
    ChainLinkBefore<Slot, &Slot::usePrev, &Slot::useNext>(m_use, static_cast<Slot*>(nullptr), s);
}

template <class Key>
void QZRecordStore<Key>::UnlinkUse(Slot* s) {
    // A slot outside the use order has null links and is not the head. Unlinking it anyway would
    // overwrite the chain's head or tail.
    if (!s->usePrev && m_use.head != s) return;  // not in the order
    ChainUnlink<Slot, &Slot::usePrev, &Slot::useNext>(m_use, s);
}

template <class Key>
void QZRecordStore<Key>::ClearState() {
    // All slots are freed at once through the pool. The creation date, m_dirty, m_durableEnd, the
    // flags and the data file are left to the caller.
    m_keys.Clear();
    m_pool.FreeBlocks(true);
    m_slots = Chain();
    m_free = Chain();
    m_use = Chain();
    m_slotCount = 0;
    m_usedCount = 0;
    m_payloadTotal = 0;
    m_byteTotal = 0;
}

template <class Key>
void QZRecordStore<Key>::MarkAllDurable() {
    // Called once the disk matches memory: every free slot may be reused, and the disk index names
    // nothing past the end slot's offset.
    for (Slot* s = m_free.head; s; s = s->freeNext) s->fresh = false;
    m_durableEnd = m_slots.tail ? m_slots.tail->offset : 0;
}

// ---- Open, load, reset ----

template <class Key>
bool QZRecordStore<Key>::Open() {
    boost::lock_guard<boost::mutex> hold(m_lock);
    if (IsOpen()) return true;
    m_dirty = false;
    // Open never fails. A missing or unloadable index is replaced by an empty store, and Reset
    // deletes both files.
    if (!Load()) Reset();
    return true;
}

template <class Key>
bool QZRecordStore<Key>::Load() {
    if (!QZFileExists(m_indexPath)) return false;
    // A missing data file counts as size 0, which only an index whose sole slot is the end slot at
    // offset 0 can pass.
    int64_t dataSize = QZFileExists(m_dataPath) ? QZGetFileSize(m_dataPath) : 0;
    int64_t indexSize = QZGetFileSize(m_indexPath);
    if (dataSize < 0 || indexSize < 0 || uint64_t(indexSize) > MaxFileSize()) return false;
    QZByteBuffer index;
    if (!QZReadFile(m_indexPath, &index)) return false;
    return LoadIndexBytes(index, dataSize);
}

template <class Key>
bool QZRecordStore<Key>::LoadIndexBytes(QZByteBuffer& index, int64_t dataSize) {
    const int32_t size = index.GetSize();
    // Four bytes hold the version alone.
    if (dataSize < 0 || uint64_t(dataSize) > MaxFileSize() || size < 4) return false;
    QZValueReader reader(index);
    uint32_t version = reader.ReadUInt32();
    // In the current layout, a random key follows the version and everything from the marker on is
    // scrambled under it. The old layout is read unscrambled straight after the version.
    if (version == kQZRecordIndexVersion) {
        if (size < kQZRecordIndexScrambledOffset) return false;
        uint8_t* body = index.GetData() + kQZRecordIndexScrambledOffset;
        QZScrambler::Unscramble(body, size_t(size - kQZRecordIndexScrambledOffset), body,
                                index.GetData() + kQZRecordIndexKeyOffset);
        // Skips the key, leaving the reader at the now unscrambled marker.
        reader.TakeBytes(kQZRecordIndexScrambledOffset - 4);
        if (reader.ReadUInt8() != kQZRecordIndexMarker || reader.HasError()) return false;
    } else if (version != kQZRecordIndexOldVersion) {
        return false;
    }
    if (reader.ReadUInt8() != kKeyWidth) return false;
    const int32_t entryMin = Traits::kWideOffsets ? 8 : 4;
    uint32_t n = reader.ReadUInt32();
    uint32_t m = reader.ReadUInt32();
    uint32_t flags = reader.ReadUInt32();
    uint64_t created = reader.ReadUInt64();
    // The counts are bounded by what the index could hold: each slot entry takes at least entryMin
    // bytes and each bare key at least 4.
    if (reader.HasError() || n > uint32_t(size / entryMin) || m > uint32_t(size / 4) || n > kQZRecordStoreMaxSlots)
        return false;
    const bool header = (flags & kQZRecordFlagHeader) != 0;
    const bool stamps = Traits::kWideOffsets && (flags & kQZRecordFlagStamps) != 0;
    const uint64_t headerWidth = header ? uint64_t(kKeyWidth) : 0;

    ClearState();
    m_recordHeader = header;
    m_creationDate = created;
    // Any failure from here on leaves the caller to reset.
    auto fail = [this] {
        ClearState();
        return false;
    };
    for (uint32_t i = 0; i < n; ++i) {
        // Each entry packs state and offset into one signed value. A record at offset 300 is
        // stored as 301 and a free slot there as -301, so 0 is never valid.
        int64_t value = Traits::kWideOffsets ? int64_t(reader.ReadUInt64()) : int64_t(int32_t(reader.ReadUInt32()));
        Slot* s = nullptr;
        if (value < 0) {
            s = NewSlot(uint64_t(-1 - value), false);
            if (!s) return fail();
            LinkFreeBefore(nullptr, s);
        } else {
            // A record entry is followed by its key and, with stamps, a 32-bit access stamp.
            const uint8_t* k = reader.TakeBytes(kKeyWidth);
            if (!k || value == 0) return fail();
            s = NewSlot(uint64_t(value - 1), true);
            if (!s) return fail();
            s->key = Traits::Load(k);
            if (!Traits::HasLowBit(s->key)) {
                // The slot is not yet linked, so it goes straight back to the pool.
                m_pool.Free(s);
                return fail();
            }
            if (stamps) s->stamp = reader.ReadUInt32();
        }
        LinkSlotBefore(nullptr, s);
        if (reader.HasError()) return fail();
    }
    // The m keys after the entries have no record. They map to a null slot, and Get returns true
    // with an empty buffer for them.
    const uint8_t* bare = reader.TakeBytes(int32_t(m) * kKeyWidth);
    if (reader.HasError() || (m > 0 && !bare)) return fail();

    // The slots must cover the data file in order, end with a free slot, and every record must
    // at least hold its key copy.
    if (!m_slots.tail || m_slots.tail->used) return fail();
    for (Slot* s = m_slots.head; s; s = s->next) {
        // Offsets must rise strictly and stay within the data file's size.
        if (s->offset > uint64_t(dataSize)) return fail();
        if (s->next && s->next->offset <= s->offset) return fail();
        if (s->used && SpaceOf(s) < headerWidth) return fail();
    }
    if (!m_keys.Reserve(n + m)) return fail();
    std::vector<Slot*> byStamp;
    for (Slot* s = m_slots.head; s; s = s->next) {
        if (!s->used) continue;
        if (!m_keys.Set(s->key, s, false)) return fail();  // a key held twice
        ++m_usedCount;
        m_byteTotal += SpaceOf(s);
        // m_byteTotal counts the key copies too; m_payloadTotal counts only the bytes Get returns.
        m_payloadTotal += SpaceOf(s) - headerWidth;
        if (stamps) byStamp.push_back(s);
    }
    for (uint32_t i = 0; i < m; ++i) {
        Key key = Traits::Load(bare + size_t(i) * kKeyWidth);
        if (!Traits::HasLowBit(key) || !m_keys.Set(key, nullptr, false)) return fail();
    }
    m_accessStamps = stamps;
    if (stamps && !byStamp.empty()) {
        // A stable sort, so records with equal stamps keep their file order in the use chain.
        std::stable_sort(byStamp.begin(), byStamp.end(), [](Slot* a, Slot* b) { return a->stamp < b->stamp; });
        uint32_t lowest = byStamp.front()->stamp;
        // Rebasing: stamps 500, 520 and 900 become 0, 20 and 400, and the creation date moves
        // forward by 500 stamp units. Order and absolute times are kept.
        m_creationDate += uint64_t(lowest) << kQZRecordStampShift;
        for (Slot* s : byStamp) {
            s->stamp -= lowest;
            AppendUse(s);
        }
    }
    MarkAllDurable();
    return true;
}

template <class Key>
void QZRecordStore<Key>::Reset() {
    m_dataFile.Close();
    ClearState();
    // A new creation date restarts the stamp clock.
    m_creationDate = NowTicks();
    Slot* end = NewSlot(0, false);
    if (end) {
        LinkSlotBefore(nullptr, end);
        LinkFreeBefore(nullptr, end);
    }
    m_dirty = false;
    m_durableEnd = 0;
    // The files go now, so a store that failed to load is not loaded again.
    QZDeleteFile(m_indexPath);
    QZDeleteFile(m_dataPath);
}

template <class Key>
void QZRecordStore<Key>::Close() {
    boost::lock_guard<boost::mutex> hold(m_lock);
    // Nothing is written here; changes since the last Flush are missing from the index on disk.
    m_dataFile.Close();
    ClearState();
    m_dirty = false;
    m_durableEnd = 0;
}

template <class Key>
bool QZRecordStore<Key>::Clear() {
    boost::lock_guard<boost::mutex> hold(m_lock);
    if (!IsOpen()) {
        // When closed, only the files are removed, and the result is true only if both deletions
        // report success.
        bool index = QZDeleteFile(m_indexPath);
        bool data = QZDeleteFile(m_dataPath);
        return index && data;
    }
    m_dataFile.Close();
    ClearState();
    Reset();
    return true;
}

// ---- Flush ----

template <class Key>
bool QZRecordStore<Key>::Flush() {
    boost::lock_guard<boost::mutex> hold(m_lock);
    if (!IsOpen()) return false;
    // Nothing has changed since the index was last written.
    if (!m_dirty) return true;
    if (!WriteIndex()) return false;
    m_dirty = false;
    return true;
}

template <class Key>
bool QZRecordStore<Key>::WriteIndex() {
    // With no slot but the end slot, both files are removed instead of writing an index.
    if (m_slotCount <= 1) {
        m_dataFile.Close();
        QZDeleteFile(m_dataPath);
        QZDeleteFile(m_indexPath);
        MarkAllDurable();
        return true;
    }
    // The records the new index names must be on the disk before it is.
    if (m_dataFile.IsOpen() && !m_dataFile.Sync()) return false;

    const uint32_t freeCount = m_slotCount - m_usedCount;
    const uint32_t bare = m_keys.Count() - m_usedCount;
    const bool stamps = Traits::kWideOffsets && m_accessStamps;
    // An upper bound on the index size. With wide offsets it allows 24 bytes per record (28 with
    // stamps), 8 per free slot and 16 per bare key. Narrow offsets allow 4 per offset and per key.
    // 128 covers the header. Example: 1000 stamped records and 10 free slots give 28*1000+8*10+128
    // = 28208.
    int64_t capacity = Traits::kWideOffsets
                           ? int64_t(stamps ? 28 : 24) * m_usedCount + 8 * int64_t(freeCount) + 16 * int64_t(bare) + 128
                           : 4 * (int64_t(freeCount) + 2 * int64_t(m_usedCount) + bare) + 128;
    if (capacity > kQZMaxByteBufferSize) return false;
    QZValueWriter writer{int32_t(capacity)};
    // A fresh random key scrambles everything after the marker each time the index is written.
    QZUuid key = QZUuid::NewRandom();
    writer.WriteUInt32(kQZRecordIndexVersion);
    writer.WriteUuid(key);
    writer.WriteUInt8(kQZRecordIndexMarker);
    writer.WriteUInt8(uint8_t(kKeyWidth));
    writer.WriteUInt32(m_slotCount);
    writer.WriteUInt32(bare);
    // The flags tell Load whether records carry key copies and entries carry stamps.
    writer.WriteUInt32((m_recordHeader ? kQZRecordFlagHeader : 0) | (stamps ? kQZRecordFlagStamps : 0));
    writer.WriteUInt64(m_creationDate);
    uint8_t keyBytes[kKeyWidth];
    for (Slot* s = m_slots.head; s; s = s->next) {
        // The same packing Load reads: offset+1 for a record, -1-offset for a free slot.
        if (Traits::kWideOffsets)
            writer.WriteUInt64(uint64_t(s->used ? int64_t(s->offset) + 1 : -1 - int64_t(s->offset)));
        else
            writer.WriteUInt32(uint32_t(s->used ? int32_t(s->offset) + 1 : -1 - int32_t(s->offset)));
        if (!s->used) continue;
        Traits::Store(s->key, keyBytes);
        writer.WriteBytes(keyBytes, kKeyWidth);
        if (stamps) writer.WriteUInt32(s->stamp);
    }
    // Keys without a record follow the slot entries, in hash-map order.
    m_keys.ForEach([&](typename QZHashMap<Key, Slot*>::Node* node) {
        if (node->value) return;
        Traits::Store(node->key, keyBytes);
        writer.WriteBytes(keyBytes, kKeyWidth);
    });
    QZByteBuffer file;
    if (writer.GetError() != 0 || !writer.DetachTo(&file)) return false;
    uint8_t* body = file.GetData() + kQZRecordIndexScrambledOffset;
    QZScrambler::Scramble(body, size_t(file.GetSize() - kQZRecordIndexScrambledOffset), body, key.Bytes());
    // If the index cannot be written, this returns before the data file is touched.
    if (!QZSafeWriteBuffer(m_indexPath, file)) return false;

    m_dataFile.Close();
    const uint64_t end = m_slots.tail->offset;
    QZFile data;
    if (data.OpenForUpdate(m_dataPath)) {
        int64_t have = data.GetSize();
        // No index names the bytes past the end slot any more, so the data file is cut back to it.
        if (have > 0 && uint64_t(have) > end) (void)::ftruncate(data.GetDescriptor(), off_t(end));
    }
    // The new index names no freed space, so every hole may be reused and appends may start at the
    // end slot.
    MarkAllDurable();
    return true;
}

// ---- Records ----

template <class Key>
bool QZRecordStore<Key>::EnsureDataFile() {
    // Opened lazily by the first Get or Put that needs it; WriteIndex and Close close it again.
    return m_dataFile.IsOpen() || m_dataFile.OpenForUpdate(m_dataPath);
}

template <class Key>
uint32_t QZRecordStore<Key>::CurrentStamp() const {
    uint64_t now = NowTicks();
    // Units of 1 << kQZRecordStampShift ticks since m_creationDate. A clock behind the creation
    // date gives 0.
    return now <= m_creationDate ? 0 : uint32_t((now - m_creationDate) >> kQZRecordStampShift);
}

template <class Key>
bool QZRecordStore<Key>::Get(const Key& key, QZByteBuffer* out) {
    if (!IsOpen()) {
        out->Free();
        return false;
    }
    auto* node = m_keys.Find(key);
    if (!node) return false;
    Slot* s = node->value;
    // A bare key is present with no data, so the result is true with an empty buffer.
    if (!s) {
        out->Free();
        return true;
    }
    const int32_t header = HeaderWidth();
    uint64_t space = SpaceOf(s);
    // The payload must fit in one byte buffer.
    if (space < uint64_t(header) || space - header > uint64_t(kQZMaxByteBufferSize)) return false;
    const int32_t size = int32_t(space - header);
    if (!EnsureDataFile()) return false;
    if (header > 0) {
        uint8_t copy[kKeyWidth], want[kKeyWidth];
        Traits::Store(key, want);
        if (!m_dataFile.ReadAt(int64_t(s->offset), copy, int32_t(kKeyWidth))) return false;
        // A record whose stored key copy differs is treated as lost: its slot is freed and the key
        // dropped.
        if (std::memcmp(copy, want, kKeyWidth) != 0) {
            FreeSlot(s);
            return false;
        }
    }
    // A read counts as a use and moves the record to the most recent end of the use order, away
    // from eviction.
    if (m_accessStamps) {
        s->stamp = CurrentStamp();
        if (m_use.tail != s) {
            UnlinkUse(s);
            AppendUse(s);
        }
    }
    if (!out->SetSize(size)) return false;
    // The payload starts after the key copy.
    if (size > 0 && !m_dataFile.ReadAt(int64_t(s->offset + header), out->GetData(), size)) {
        out->Free();
        return false;
    }
    return true;
}

template <class Key>
typename QZRecordStore<Key>::Slot* QZRecordStore<Key>::FindHole(uint64_t size) const {
    // Fresh space is still named by the index on disk, and the end slot has no bound, so both are
    // skipped. The first fit in file order wins.
    for (Slot* f = m_free.head; f && f != m_slots.tail; f = f->freeNext)
        if (!f->fresh && SpaceOf(f) >= size) return f;
    return nullptr;
}

template <class Key>
bool QZRecordStore<Key>::Put(const Key& key, const void* bytes, int32_t size) {
    // Keys without the low bit are refused, just as Load would refuse them.
    if (!IsOpen() || !Traits::HasLowBit(key)) return false;
    auto* present = m_keys.Find(key);
    // Without data only the key is kept, with a null slot. A key already present, with or without
    // a record, is left as it is and true is returned.
    if (size <= 0) {
        m_dirty = true;
        return present || m_keys.Set(key, nullptr);
    }
    // Records are never overwritten in place; callers remove the key first.
    if (present) return false;
    const uint64_t header = uint64_t(HeaderWidth());
    const uint64_t total = uint64_t(size) + header;
    if (m_accessStamps) {
        // A record larger than the whole limit is refused before anything is evicted. Otherwise
        // the least recently used records are freed until it fits. Example: limit 200, 180 in use,
        // total 50: eviction runs until m_byteTotal is at most 150.
        if (total > m_sizeLimit) return false;
        while (total + m_byteTotal > m_sizeLimit && m_use.head) FreeSlot(m_use.head);
    }
    m_dirty = true;

    Slot* hole = FindHole(total);
    // Appending below m_durableEnd would overwrite space the disk index still names, so an append
    // starts at whichever offset is later.
    uint64_t appendAt = std::max(m_slots.tail->offset, m_durableEnd);
    if (!hole) {
        // Appending would leave too much dead space behind, or not fit at all: once the index no
        // longer names the freed space, it can be taken.
        bool tooFar = appendAt + total > 2 * (m_byteTotal + total) + kQZRecordStoreReuseSlack;
        bool reusable = m_durableEnd > m_slots.tail->offset || m_free.head != m_slots.tail;
        // tooFar means the file would exceed twice the live bytes plus slack. Example: 10 MiB
        // live, end at 40 MiB and a 1 MiB record compare 41 MiB against 22 MiB plus
        // kQZRecordStoreReuseSlack. Rewriting the index only helps when there are holes or the end
        // slot sits below m_durableEnd.
        if ((tooFar || appendAt + total > MaxFileSize()) && reusable && WriteIndex()) {
            hole = FindHole(total);
            // After WriteIndex the end slot is durable, so appends start at its offset.
            appendAt = m_slots.tail->offset;
        }
        if (!hole && appendAt + total > MaxFileSize()) return false;
    }

    // The key's node first, so that nothing needs undoing once the slot is placed.
    if (!m_keys.Set(key, nullptr)) return false;
    Slot* s;
    if (hole) {
        s = NewSlot(hole->offset, true);
        if (!s) {
            m_keys.Remove(key);
            return false;
        }
        LinkSlotBefore(hole, s);
        // The hole shrinks from the front. When it is filled exactly, its slot is dropped.
        hole->offset += total;
        if (SpaceOf(hole) == 0) {
            UnlinkFree(hole);
            UnlinkSlot(hole);
            m_pool.Free(hole);
        }
    } else if (appendAt == m_slots.tail->offset) {
        s = NewSlot(appendAt, true);
        if (!s) {
            m_keys.Remove(key);
            return false;
        }
        LinkSlotBefore(m_slots.tail, s);
        // The end slot moves past the new record.
        m_slots.tail->offset += total;
    } else {
        // The end slot's space is still named on disk: it stays behind as a hole, and the record
        // and a new end slot go after it.
        Slot* end = NewSlot(appendAt + total, false);
        s = end ? NewSlot(appendAt, true) : nullptr;
        if (!s) {
            if (end) m_pool.Free(end);
            m_keys.Remove(key);
            return false;
        }
        m_slots.tail->fresh = true;
        LinkSlotBefore(nullptr, s);
        LinkSlotBefore(nullptr, end);
        LinkFreeBefore(nullptr, end);
    }
    s->key = key;
    // The node set earlier now points at the slot.
    m_keys.Find(key)->value = s;
    if (m_accessStamps) {
        s->stamp = CurrentStamp();
        AppendUse(s);
    }
    ++m_usedCount;
    m_byteTotal += total;
    m_payloadTotal += uint64_t(size);

    uint8_t copy[kKeyWidth];
    Traits::Store(key, copy);
    // The record is written as the header bytes of the key copy followed by the payload. On
    // failure the slot is freed and the key removed; any evictions and m_dirty remain.
    if (!EnsureDataFile() || !WriteAt(m_dataFile.GetDescriptor(), s->offset, copy, size_t(header), bytes, size_t(size))) {
        FreeSlot(s);
        return false;
    }
    return true;
}

template <class Key>
void QZRecordStore<Key>::FreeSlot(Slot* slot) {
    m_dirty = true;
    m_keys.Remove(slot->key);
    if (m_accessStamps) UnlinkUse(slot);
    --m_usedCount;
    const uint64_t space = SpaceOf(slot);
    m_byteTotal -= space;
    m_payloadTotal -= space - std::min<uint64_t>(space, uint64_t(HeaderWidth()));
    // Space below m_durableEnd is still named by the index on disk, so it becomes fresh and is not
    // reused until the index is rewritten.
    const bool fresh = slot->offset < m_durableEnd;
    slot->used = false;

    Slot* merged = slot;
    bool joined = false;
    Slot* next = slot->next;
    // A free slot after this one takes this slot's offset, absorbing its space.
    if (next && !next->used) {
        next->offset = slot->offset;
        next->fresh = next->fresh || fresh;
        UnlinkSlot(slot);
        m_pool.Free(slot);
        merged = next;
        joined = true;
    }
    Slot* prev = merged->prev;
    // A free slot before this one absorbs the rest and keeps its own place in the free chain. The
    // slot after it leaves that chain if a merge has already happened.
    if (prev && !prev->used) {
        prev->fresh = prev->fresh || fresh || (joined && merged->fresh);
        if (joined) UnlinkFree(merged);
        UnlinkSlot(merged);
        m_pool.Free(merged);
        joined = true;
    }
    if (!joined) {
        slot->fresh = fresh;
        // An unmerged slot enters the free chain before the next free slot in file order, which
        // keeps that chain sorted.
        Slot* after = slot->next;
        while (after && after->used) after = after->next;
        LinkFreeBefore(after, slot);
    }
    // Only the end slot remains, so the files are removed at once.
    if (m_slotCount == 1) {
        m_dataFile.Close();
        QZDeleteFile(m_dataPath);
        QZDeleteFile(m_indexPath);
        MarkAllDurable();
    }
}

template <class Key>
bool QZRecordStore<Key>::Remove(const Key& key) {
    auto* node = m_keys.Find(key);
    if (!node) return false;
    if (node->value) {
        FreeSlot(node->value);
    } else {
        // A bare key has no slot, so only the key is removed.
        m_dirty = true;
        m_keys.Remove(key);
    }
    return true;
}

template <class Key>
int64_t QZRecordStore<Key>::GetPayloadSize(const Key& key) const {
    if (!IsOpen()) return -1;
    auto* node = m_keys.Find(key);
    if (!node) return -1;
    const Slot* s = node->value;
    if (!s) return 0;
    uint64_t space = SpaceOf(s);
    // The size Get would return, found without reading the file.
    return space < uint64_t(HeaderWidth()) ? 0 : int64_t(space - uint64_t(HeaderWidth()));
}

template <class Key>
bool QZRecordStore<Key>::NewKey(Key* out) const {
    // Redraws until the key is unused. m_keys also holds bare keys, so those are never reissued.
    do *out = Traits::Random();
    while (m_keys.Find(*out));
    return true;
}

template <class Key>
bool QZRecordStore<Key>::GetAllKeys(QZArray<Key>& out) {
    boost::lock_guard<boost::mutex> hold(m_lock);
    // Keys without records are included, and they are appended after whatever out already holds.
    if (!out.Reserve(out.Count() + int32_t(m_keys.Count()))) return false;
    bool ok = true;
    m_keys.ForEach([&](typename QZHashMap<Key, Slot*>::Node* node) { ok = out.Add(node->key) && ok; });
    // Shrinks when under 90% full: 80 keys in a capacity of 100 give 800 < 900.
    if (int64_t(out.Count()) * 10 < int64_t(out.Capacity()) * 9) out.SetCapacity(out.Count());
    return ok;
}

template <class Key>
bool QZRecordStore<Key>::GetSlots(QZTArray<QZRecordSlotInfo<Key>>* out) {
    boost::lock_guard<boost::mutex> hold(m_lock);
    for (Slot* s = m_slots.head; s; s = s->next) {
        // Free slots report a default key and stamp 0.
        QZRecordSlotInfo<Key> info{s->offset, s->used, s->used ? s->key : Key(), s->used ? s->stamp : 0};
        if (!out->Add(info)) return false;
    }
    return true;
}

// Instantiated for the two key types the stores in this program use.
template class QZRecordStore<uint32_t>;
template class QZRecordStore<QZUuid>;
