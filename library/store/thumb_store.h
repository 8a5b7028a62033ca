// ThumbStore: the "thumbs" store of one photo source, the encoded thumbnails that the photo
// service rendered, kept in the source's dyn folder under 32-bit ids with bit 0 set. Every
// record is scrambled whole under a key derived from its id (DeriveThumbKey), so a record read
// under another id's key does not decode: the thumbnail reference must keep the id Put gave.
//
// Scrambling runs outside the store's lock on private copies; every store operation takes the
// lock of the record store for its length.
//
// A record about to be served is checked (a whole JPEG whose image data decodes strictly) the
// first time it is served after the store is opened, and remembered as checked until it is
// removed or the store is closed: the store is this process's own, so what passed once stays
// whole while it stays open, and the decode, which costs more than the serve itself, is paid
// once per record and open. An id leaves the set of checked ids when its record is removed or
// put again, so the set grows no larger than the store's index (about 24 bytes an id).
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "library/store/record_store.h"

// The 16-byte scrambler key of a "thumbs" record, and of an "hdr" record's seed: a fixed
// function of the 32-bit value alone.
void DeriveThumbKey(uint32_t value, uint8_t key[16]);

// A copy of size bytes scrambled under key into out; false when memory ran out.
bool QZScrambledCopy(const void* bytes, int32_t size, const uint8_t key[16], QZByteBuffer* out);

class ThumbStore : public QZMTRefClass {
public:
    // dynFolder: the source's dyn folder, which holds "thumbs.dbi" and "thumbs.dbd".
    explicit ThumbStore(const QZString& dynFolder) : m_folder(dynFolder) {}
    ~ThumbStore() override = default;

    // Already open: true. Creates the dyn folder when missing and opens the store; false (no
    // store held) when that fails.
    bool Open();
    bool IsOpen() const { return m_store != nullptr; }
    // The record under id, unscrambled. False when not open, absent or unreadable.
    bool Get(uint32_t id, QZByteBuffer* out);
    // The same for a record about to be served: one that is not a whole JPEG (QZIsWholeJpeg) or
    // whose image data does not decode cleanly is removed, so that it is made again, and gives
    // false (out emptied). The decode runs at 1/8 scale: every coefficient is still read. Only
    // the first serve of a record after Open checks it; later ones are plain Gets.
    bool GetWholeJpeg(uint32_t id, QZByteBuffer* out);
    // Stores a scrambled copy of the bytes. An odd id not yet in the store is kept; otherwise
    // (0, even, or in use: a thumbnail is never overwritten) a fresh id is chosen and written to
    // *id. False when the record could not be stored; *id is then 0.
    bool Put(uint32_t* id, const void* bytes, int32_t size);
    // Removes the record under id; false when absent or not open.
    bool Remove(uint32_t id);
    // Empties the store and deletes its files; a store that is not open stays closed.
    bool Clear();
    // Writes the index when something changed; false when not open or the write failed.
    bool Flush();
    // Flushes, closes and drops the store.
    void Close();
    // The record store itself (null while closed), for the asset list's reconciliation.
    QZRecordStore<uint32_t>* GetRecordStore() const { return m_store.Get(); }

private:
    QZString BasePath() const;
    // The record under id, unscrambled; with it, read under the same hold of the store's lock,
    // whether it passed its check and the count of changes, each where given.
    bool Read(uint32_t id, QZByteBuffer* out, bool* checked, uint64_t* changes);
    // Whether id passed its check while this store is open; under the store's lock.
    bool IsChecked(uint32_t id) const { return m_checked.Find(id) != nullptr; }
    // Forgets every check; under the store's lock, or while no other thread can use the store.
    void ForgetChecks();

    QZString m_folder;
    QZRefPtr<QZRecordStore<uint32_t>> m_store;
    // The ids that passed GetWholeJpeg's check, and a count of every put, remove and clear, so
    // that a check that raced with a change to its record is not remembered; both under the
    // store's lock.
    QZHashMap<uint32_t, QZNoValue> m_checked;
    uint64_t m_changes = 0;
};
