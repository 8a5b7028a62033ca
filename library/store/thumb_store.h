// ThumbStore: the "thumbs" store of one photo source, the encoded thumbnails that the photo
// service rendered, kept in the source's dyn folder under 32-bit ids with bit 0 set. Every
// record is scrambled whole under a key derived from its id (DeriveThumbKey), so a record read
// under another id's key does not decode: the thumbnail reference must keep the id Put gave.
//
// Scrambling, hashing and decoding run outside the store's lock on private copies; every store
// operation takes the lock of the record store for its length.
//
// A record about to be served is served only when it is known whole. A record put by this process
// is whole as written (its bytes are the process's own encoding); one read the first time after
// the store opens is whole when a digest of its bytes (XXH3, 64 bits) matches the one kept for it
// in "thumbs.sums" beside the store, and else when its image data decodes strictly, after which
// its digest is kept. So a record damaged on disk is found at its first serve after an open, and
// the strict decode, which costs more than the serve itself, is paid only by a record that has no
// digest yet (a store written before digests were kept, or a process that died between a record
// and the next flush). What passed once is remembered until it is removed or the store is closed:
// the store is this process's own while it stays open. The digests take about 40 bytes an id in
// memory and are kept only for ids in the store's index.
//
// "thumbs.sums" is written whole after each flush of the store and removed with it. It is only a
// shortcut: a digest that is missing, stale or damaged costs one decode, never a damaged serve,
// so a process that dies between a flush of the store and the write of its digests, or two
// flushes whose writes land out of order, lose nothing but time.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/array.h"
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

// One record's digest as "thumbs.sums" keeps it.
struct ThumbDigestEntry {
    uint32_t id;
    uint64_t sum;
};

// "thumbs.sums" is a data file (foundation/data_file.h) whose payload is this version and the count
// of entries, then each entry's id and digest, all little-endian.
inline constexpr uint32_t kThumbDigestsVersion = 1;
inline constexpr int32_t kThumbDigestEntrySize = 4 + 8;

// The entries of a "thumbs.sums" payload into out; false, with out emptied, when the payload is
// not of this version or its length is not that of its count. The fuzz target's entry.
bool ReadThumbDigests(const QZByteBuffer& payload, QZTArray<ThumbDigestEntry>* out);

class ThumbStore : public QZMTRefClass {
public:
    // dynFolder: the source's dyn folder, which holds "thumbs.dbi", "thumbs.dbd" and "thumbs.sums".
    explicit ThumbStore(const QZString& dynFolder) : m_folder(dynFolder) {}
    ~ThumbStore() override = default;

    // Already open: true. Creates the dyn folder when missing, opens the store and reads the
    // digests of its records; false (no store held) when the store cannot be opened. Digests that
    // cannot be read are as missing.
    bool Open();
    bool IsOpen() const { return m_store != nullptr; }
    // The record under id, unscrambled. False when not open, absent or unreadable.
    bool Get(uint32_t id, QZByteBuffer* out);
    // The same for a record about to be served, known whole as the header says: a record whose
    // digest does not match (or that has none) is decoded strictly, and one that is not a whole
    // JPEG (QZIsWholeJpeg) or whose image data does not decode cleanly is removed, so that it is
    // made again, and gives false (out emptied). The decode runs at 1/8 scale: every coefficient
    // is still read. Later serves while the store stays open are plain Gets.
    bool GetWholeJpeg(uint32_t id, QZByteBuffer* out);
    // Stores a scrambled copy of the bytes, which are taken as whole (this process encoded them)
    // and served without a check. An odd id not yet in the store is kept; otherwise (0, even, or
    // in use: a thumbnail is never overwritten) a fresh id is chosen and written to *id. False
    // when the record could not be stored; *id is then 0.
    bool Put(uint32_t* id, const void* bytes, int32_t size);
    // Removes the record under id; false when absent or not open.
    bool Remove(uint32_t id);
    // Empties the store and deletes its files, digests included; a store that is not open stays
    // closed.
    bool Clear();
    // Writes the index when something changed, then the digests when they changed; false when
    // not open or a write failed (what failed is tried again at the next flush).
    bool Flush();
    // Flushes, closes and drops the store.
    void Close();
    // The record store itself (null while closed), for the asset list's reconciliation.
    QZRecordStore<uint32_t>* GetRecordStore() const { return m_store.Get(); }
    // How many records GetWholeJpeg has decoded to check them since construction; for tests and
    // the log.
    uint64_t GetDecodeCount() const { return m_decodes.load(std::memory_order_relaxed); }

private:
    // What is known of a record's bytes: the digest they had when last found whole, and whether
    // they were found whole (or put) while this store is open.
    struct Digest {
        uint64_t sum = 0;
        bool checked = false;
    };
    // A record's digest as Read saw it; known is false when none is kept.
    struct Known {
        Digest digest;
        bool known = false;
    };

    QZString BasePath() const;
    QZString SumsPath() const;
    // The record under id, unscrambled; with it, read under the same hold of the store's lock,
    // what is known of it and the count of changes, each where given.
    bool Read(uint32_t id, QZByteBuffer* out, Known* known, uint64_t* changes);
    // The digests of the file beside the store, for the ids in the store; before the store is
    // shared.
    void LoadDigests();
    // Writes the digests when they changed; false when the write failed.
    bool WriteDigests();
    // Forgets every digest; under the store's lock, or while no other thread can use the store.
    void ForgetDigests();

    QZString m_folder;
    QZRefPtr<QZRecordStore<uint32_t>> m_store;
    // The digest of every record whose digest is known, whether it was checked in this open, and
    // a count of every put, remove and clear, so that a check that raced with a change to its
    // record is not remembered; all under the store's lock, with whether the digests changed
    // since they were last written.
    QZHashMap<uint32_t, Digest> m_digests;
    uint64_t m_changes = 0;
    bool m_digestsChanged = false;
    std::atomic<uint64_t> m_decodes{0};
};
