/*
 * Reads and writes the per-asset records of one source and keeps them in a list and a key map.
 * LoadPayload checks the version and source id, then calls DynRecord::Read once per record and
 * adds each result to both the list and the map. Save walks the list under the lock and calls
 * DynRecord::Write for every record that has a key. Each record holds a reference to its store and
 * takes the store's lock to touch its fields, and SetModified on a record raises the store's flag,
 * which Save tests before writing. Close and RemoveAt unlink records under the lock and call
 * Detach only afterwards, because Detach takes that same lock.
 */
#include "library/store/dyn_data.h"

#include <algorithm>

#include "foundation/data_file.h"
#include "foundation/files.h"
#include "foundation/paths.h"

namespace {

constexpr uint8_t kFlagThumb = 1;
constexpr uint8_t kFlagThumbWide = 2;
constexpr uint8_t kFlagRenditions = 4;
constexpr uint8_t kRenditionRect = 1;
constexpr uint8_t kRenditionWide = 2;
// A rendition's orientation, 1 to 16, is stored minus one in the high four bits of its flags byte;
// orientation 6 gives 5 << 4 = 0x50.
constexpr int kRenditionOrientationShift = 4;
// A width or height above this switches a thumbnail or a rendition from the 16-bit size form to
// the 32-bit one.
constexpr uint32_t kMax16 = 65535;
// A rendition takes at least its flags, its key and two 16-bit sizes.
constexpr int32_t kMinRenditionBytes = 1 + 16 + 4;
// The fixed part of the payload: version, source id, saved date, count.
constexpr int32_t kPayloadHeader = 4 + 16 + 8 + 4;

}  // namespace

// ---- DynRecord ----

DynRecord::DynRecord(DynDataStore* store, const QZUuid& assetKey) : m_store(store), m_assetKey(assetKey) {}

void DynRecord::Detach() {
    // Under the store's lock, so that a holder of the lock (Lock, Unlock) never sees the store go
    // between the two; the local reference keeps the lock alive until it is released.
    QZRefPtr<DynDataStore> store = m_store;
    // Once detached there is no lock to take, so only the thumbnail is cleared.
    if (!store) {
        m_thumb = DynThumbRef();
        return;
    }
    boost::lock_guard<boost::mutex> hold(store->GetLock());
    m_thumb = DynThumbRef();
    m_store.Reset();
}

bool DynRecord::Lock() {
    // The reference is taken first: a record detached meanwhile still names a live store.
    QZRefPtr<DynDataStore> store = m_store;
    if (!store) return false;
    store->GetLock().lock();
    return true;
}

void DynRecord::Unlock() {
    if (m_store) m_store->GetLock().unlock();
}

void DynRecord::SetModified() {
    // Only the first change reaches the store; Write clears the flag again, so the first change
    // after a save marks the store anew.
    if (m_modified) return;
    m_modified = true;
    if (m_store) m_store->MarkModified();
}

void DynRecord::ForgetThumbnail() {
    // Returning early keeps an unchanged record from marking the store modified.
    if (m_thumb.id == 0) return;
    m_thumb = DynThumbRef();
    SetModified();
}

bool DynRecord::GetThumbRef(DynThumbRef* out) {
    // The local reference keeps the store, and with it the mutex, alive while the guard holds it,
    // even if another thread detaches the record meanwhile.
    QZRefPtr<DynDataStore> store = m_store;
    if (!store) return false;
    boost::lock_guard<boost::mutex> hold(store->GetLock());
    *out = m_thumb;
    return true;
}

bool DynRecord::SetThumbRef(const DynThumbRef& ref) {
    QZRefPtr<DynDataStore> store = m_store;
    if (!store) return false;
    boost::lock_guard<boost::mutex> hold(store->GetLock());
    m_thumb = ref;
    SetModified();
    return true;
}

QZRefPtr<DynRecord> DynRecord::Read(QZValueReader* reader, DynDataStore* store) {
    QZUuid key = reader->ReadUuid();
    uint8_t flags = reader->ReadUInt8();
    QZRefPtr<DynRecord> record(new DynRecord(store, key));
    if (flags & kFlagThumb) {
        DynThumbRef& t = record->m_thumb;
        t.id = reader->ReadUInt32();
        // An id of 0 carries nothing more.
        if (t.id != 0) {
            if (flags & kFlagThumbWide) {
                t.width = reader->ReadUInt32();
                t.height = reader->ReadUInt32();
            } else {
                t.width = reader->ReadUInt16();
                t.height = reader->ReadUInt16();
            }
            t.orientation = reader->ReadUInt8();
            // A 32-bit size that is 0, or negative read as a signed value, empties the whole
            // reference; width 0x80000000 is negative as int32_t, so t ends with id 0.
            if ((flags & kFlagThumbWide) && (int32_t(t.width) <= 0 || int32_t(t.height) <= 0)) t = DynThumbRef();
        }
    }
    if (flags & kFlagRenditions) {
        uint32_t count = reader->ReadVarInt();
        // Each rendition needs at least 21 bytes, so the count is bounded before anything is
        // reserved; 100 bytes left allows at most 4.
        if (reader->HasError() || count > uint32_t(reader->GetRemaining() / kMinRenditionBytes)) return nullptr;
        if (!record->m_renditions.Reserve(int32_t(count))) return nullptr;
        for (uint32_t i = 0; i < count; ++i) {
            DynRendition r;
            uint8_t rflags = reader->ReadUInt8();
            // The four stored bits, 0 to 15, map back to orientations 1 to 16.
            r.orientation = uint32_t(rflags >> kRenditionOrientationShift) + 1;
            r.cacheKey = reader->ReadUuid();
            const bool wide = (rflags & kRenditionWide) != 0;
            r.width = wide ? reader->ReadUInt32() : reader->ReadUInt16();
            r.height = wide ? reader->ReadUInt32() : reader->ReadUInt16();
            // In the narrow form each value is sign-extended from 16 bits, so 0xFFFF reads as -1.
            if (rflags & kRenditionRect)
                for (int32_t& v : r.rect) v = wide ? int32_t(reader->ReadUInt32()) : int16_t(reader->ReadUInt16());
            if (!record->m_renditions.Add(r)) return nullptr;
        }
    }
    // The all-zero key is rejected only after the whole record has been read, so the reader
    // already stands at the next record.
    if (reader->HasError() || key.IsNull()) return nullptr;
    record->m_modified = false;
    return record;
}

bool DynRecord::Write(QZValueWriter* writer) {
    const bool thumb = m_thumb.id != 0;
    // The form is chosen per thumbnail: 70000 x 100 needs it and writes both sizes as u32, while
    // 640 x 480 writes two u16.
    const bool thumbWide = thumb && (m_thumb.width > kMax16 || m_thumb.height > kMax16);
    const int32_t count = m_renditions.Count();
    writer->WriteUuid(m_assetKey);
    writer->WriteUInt8(uint8_t((thumb ? kFlagThumb : 0) | (thumbWide ? kFlagThumbWide : 0) |
                               (count > 0 ? kFlagRenditions : 0)));
    if (thumb) {
        writer->WriteUInt32(m_thumb.id);
        if (thumbWide) {
            writer->WriteUInt32(m_thumb.width);
            writer->WriteUInt32(m_thumb.height);
        } else {
            writer->WriteUInt16(uint16_t(m_thumb.width));
            writer->WriteUInt16(uint16_t(m_thumb.height));
        }
        writer->WriteUInt8(uint8_t(m_thumb.orientation));
    }
    if (count > 0) {
        writer->WriteVarInt(uint32_t(count));
        for (int32_t i = 0; i < count; ++i) {
            const DynRendition& r = m_renditions[i];
            const bool wide = r.width > kMax16 || r.height > kMax16;
            // A rectangle counts as present when its third value is nonzero; otherwise its four
            // values are not written and read back as 0.
            const bool rect = r.rect[2] != 0;
            // Orientation 0 goes out as 1, so that orientation - 1 stays within the four bits
            // instead of wrapping around.
            uint32_t orientation = r.orientation == 0 ? 1 : r.orientation;
            writer->WriteUInt8(uint8_t(((orientation - 1) << kRenditionOrientationShift) | (rect ? kRenditionRect : 0) |
                                       (wide ? kRenditionWide : 0)));
            writer->WriteUuid(r.cacheKey);
            if (wide) {
                writer->WriteUInt32(r.width);
                writer->WriteUInt32(r.height);
            } else {
                writer->WriteUInt16(uint16_t(r.width));
                writer->WriteUInt16(uint16_t(r.height));
            }
            if (rect)
                for (int32_t v : r.rect) wide ? writer->WriteUInt32(uint32_t(v)) : writer->WriteUInt16(uint16_t(v));
        }
    }
    // The flag is cleared even when the writer holds an error; the false return then makes Save
    // fail and leaves the store's flag set.
    m_modified = false;
    return writer->GetError() == 0;
}

namespace {

// As the header states, orientations from 5 up turn the picture, so the shown width and height are
// exchanged.
bool TurnsPicture(uint32_t orientation) { return orientation >= 5; }

// Whether the entry, as it is shown, has the size asked for.
bool HasShownSize(const DynRendition& entry, uint32_t width, uint32_t height) {
    // An entry stored as 300 x 200 with orientation 6 is shown as 200 x 300, so it answers a
    // request for width 200 and height 300.
    if (TurnsPicture(entry.orientation)) return entry.height == width && entry.width == height;
    return entry.width == width && entry.height == height;
}

constexpr int32_t kMinRenditionCapacity = 4;

}  // namespace

int32_t DynRecord::FindRenditionBySize(uint32_t width, uint32_t height) const {
    for (int32_t i = 0; i < m_renditions.Count(); ++i) {
        const DynRendition& r = m_renditions[i];
        // An entry with a rectangle is a part of the picture and never answers a plain size
        // request.
        if (r.rect[2] == 0 && HasShownSize(r, width, height)) return i;
    }
    return -1;
}

int32_t DynRecord::FindRenditionBySizeAndRect(const DynRendition& entry) const {
    for (int32_t i = 0; i < m_renditions.Count(); ++i) {
        const DynRendition& r = m_renditions[i];
        if (HasShownSize(r, entry.width, entry.height) && std::equal(r.rect, r.rect + 4, entry.rect)) return i;
    }
    return -1;
}

int32_t DynRecord::FindRenditionByCacheKey(const QZUuid& key) const {
    for (int32_t i = 0; i < m_renditions.Count(); ++i)
        if (m_renditions[i].cacheKey == key) return i;
    return -1;
}

bool DynRecord::RemoveRenditionByCacheKey(const QZUuid& key) {
    int32_t i = FindRenditionByCacheKey(key);
    if (i < 0) return false;
    // The kept entries go into a new array of the same capacity, so a failed allocation or Add
    // returns false and leaves the list unchanged.
    QZArray<DynRendition> kept;
    if (!kept.SetCapacity(m_renditions.Capacity())) return false;
    for (int32_t j = 0; j < m_renditions.Count(); ++j)
        if (j != i && !kept.Add(m_renditions[j])) return false;
    m_renditions = kept;
    return true;
}

bool DynRecord::SetRendition(const DynRendition& entry) {
    // The entry's size as the lookup of a request for it sees it.
    DynRendition shown = entry;
    // shown holds the size in request terms, and HasShownSize turns stored entries the same way. A
    // new 300 x 200 entry at orientation 6 looks for 200 x 300, which a stored 300 x 200 at
    // orientation 6 answers.
    if (TurnsPicture(entry.orientation)) std::swap(shown.width, shown.height);
    int32_t i = entry.rect[2] != 0 ? FindRenditionBySizeAndRect(shown) : FindRenditionBySize(shown.width, shown.height);
    if (i >= 0) return m_renditions.SetAt(i, entry);
    // When the list is full its capacity doubles, with a minimum of 4: 0 becomes 4, then 8. A
    // failed grow leaves the list as it was.
    if (m_renditions.Count() == m_renditions.Capacity() &&
        !m_renditions.SetCapacity(std::max(m_renditions.Capacity() * 2, kMinRenditionCapacity)))
        return false;
    return m_renditions.Add(entry);
}

// ---- DynDataStore ----

DynDataStore::DynDataStore(const QZString& dynFolder, const QZUuid& sourceId)
    : m_folder(dynFolder), m_sourceId(sourceId) {}

QZString DynDataStore::GetFilePath() const { return QZCombinePath(m_folder, QZString(u"dyndata.db")); }

QZRefPtr<DynDataStore> DynDataStore::Load(const QZString& dynFolder, const QZUuid& sourceId) {
    QZByteBuffer payload;
    if (QZReadDataFile(QZCombinePath(dynFolder, QZString(u"dyndata.db")), &payload) != 0) return nullptr;
    return LoadPayload(dynFolder, sourceId, payload);
}

QZRefPtr<DynDataStore> DynDataStore::LoadPayload(const QZString& dynFolder, const QZUuid& sourceId,
                                                 const QZByteBuffer& payload) {
    QZValueReader reader(payload);
    // A wrong version fails before the id is read.
    if (reader.ReadUInt32() != kDynDataVersion || reader.ReadUuid() != sourceId) return nullptr;
    QZRefPtr<DynDataStore> store(new DynDataStore(dynFolder, sourceId));
    uint64_t saved = reader.ReadUInt64();
    uint32_t count = reader.ReadUInt32();
    // Every record takes more than one byte, so a count above the bytes after the header cannot be
    // met.
    if (reader.HasError() || count > uint32_t(payload.GetSize() - kPayloadHeader)) return nullptr;
    QZDateTime::TryFromRaw(saved, &store->m_savedDate);
    // Records are at least a key and a flags byte, which bounds what the list may reserve.
    if (!store->m_records.Reserve(int32_t(std::min<uint32_t>(count, uint32_t(reader.GetRemaining() / 17)) + 1)))
        return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t before = reader.GetPosition();
        QZRefPtr<DynRecord> record = DynRecord::Read(&reader, store.Get());
        if (record) {
            // If the list cannot grow, the record is detached so that it lets go of the store, and
            // loading keeps what it has read so far.
            if (!store->m_records.Add(record)) {
                record->Detach();
                break;
            }
            // A key that appears twice maps to its later record, while both records stay in the
            // list.
            store->m_byKey.Set(record->GetAssetKey(), record.Get());
        } else if (reader.HasError() || reader.GetPosition() == before) {
            // Past this point the records are out of step: keep what was read.
            break;
        }
    }
    // The records are read straight into fields and nothing marks them; clearing the flag here
    // makes a freshly loaded store unmodified.
    store->m_modified.store(false);
    return store;
}

bool DynDataStore::Save() {
    // The thumbs store is flushed even when the records are unchanged.
    if (m_thumbs && m_thumbs->IsOpen()) m_thumbs->Flush();
    if (!m_modified.load()) return true;
    boost::lock_guard<boost::mutex> hold(m_lock);
    if (!QZCreateDirectories(m_folder)) return false;
    m_savedDate = QZDateTime::GetUtcNow();
    QZValueWriter writer;
    writer.WriteUInt32(kDynDataVersion);
    writer.WriteUuid(m_sourceId);
    writer.WriteUInt64(m_savedDate.ToBinary());
    // Records with the all-zero key are left out of the count and skipped below, so the count
    // matches the records written.
    uint32_t count = 0;
    for (int32_t i = 0; i < m_records.Count(); ++i)
        if (!m_records[i]->GetAssetKey().IsNull()) ++count;
    writer.WriteUInt32(count);
    for (int32_t i = 0; i < m_records.Count(); ++i)
        if (!m_records[i]->GetAssetKey().IsNull() && !m_records[i]->Write(&writer)) return false;
    if (writer.GetError() != 0) return false;
    if (!QZWriteDataFile(GetFilePath(), writer.GetData(), writer.GetSize())) return false;
    m_modified.store(false);
    return true;
}

bool DynDataStore::OpenThumbStore() {
    if (!QZCreateDirectories(m_folder)) return false;
    if (!m_thumbs) {
        QZRefPtr<ThumbStore> thumbs(new ThumbStore(m_folder));
        if (!thumbs->Open()) return false;
        // m_thumbs is set only after Open succeeds, so a failed open leaves it null and a later
        // call tries again.
        m_thumbs = thumbs;
        bool empty;
        {
            boost::lock_guard<boost::mutex> hold(m_lock);
            empty = m_records.IsEmpty();
        }
        // Thumbnails no record names are of no use.
        if (empty) m_thumbs->Clear();
    }
    return true;
}

void DynDataStore::Close() {
    if (m_modified.load()) Save();
    if (m_thumbs) {
        m_thumbs->Close();
        m_thumbs.Reset();
    }
    QZArray<QZRefPtr<DynRecord>> records;
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        // The copy keeps every record referenced after the list and the map are emptied, until its
        // Detach runs.
        records = m_records;
        m_records.RemoveAll();
        m_byKey.Clear();
    }
    // Outside the lock: the last record to let go may take the store with it.
    for (int32_t i = 0; i < records.Count(); ++i) records[i]->Detach();
}

QZRefPtr<DynRecord> DynDataStore::Find(const QZUuid& assetKey) {
    boost::lock_guard<boost::mutex> hold(m_lock);
    return m_byKey.Lookup(assetKey);
}

QZRefPtr<DynRecord> DynDataStore::GetOrCreate(const QZUuid& assetKey) {
    if (assetKey.IsNull()) return nullptr;
    boost::lock_guard<boost::mutex> hold(m_lock);
    // An existing record comes back without marking the store modified.
    if (DynRecord* found = m_byKey.Lookup(assetKey)) return found;
    QZRefPtr<DynRecord> record(new DynRecord(this, assetKey));
    if (!m_records.Add(record)) return nullptr;
    // If the map insert fails, the record is taken back out of the list so that the list and the
    // map stay in step.
    if (!m_byKey.Set(assetKey, record.Get())) {
        m_records.Remove(record);
        return nullptr;
    }
    MarkModified();
    return record;
}

void DynDataStore::RemoveAt(int32_t position) {
    QZRefPtr<DynRecord> record;
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        MarkModified();
        if (position < 0 || position >= m_records.Count()) return;
        record = m_records[position];
        // A key loaded twice maps to its later record; that one stays mapped.
        if (m_byKey.Lookup(record->GetAssetKey()) == record.Get()) m_byKey.Remove(record->GetAssetKey());
        m_records.Remove(record);
    }
    // This runs after the guard is gone because Detach takes the same boost::mutex, which is not
    // recursive; an out-of-range position has already returned.
    record->Detach();
}
