/*
 * Exercises QZRecordStore through its two files: a .dbi index and a .dbd data file, where each
 * record sits behind a copy of its key. Records are put, read and removed under the store's mutex
 * through small helpers. The tests then check the slot layout, file sizes and what survives Flush,
 * Close and reopen. Hand-built index files show which headers and slot lists load and which ones
 * make the store open empty and delete both files. The 16-byte-key variant adds access stamps that
 * drive least-recently-used eviction under a size limit.
 */
#include "library/store/record_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/scrambler.h"
#include "foundation/testing/file_size_limit.h"
#include "foundation/testing/temp_dir.h"
#include "library/limits.h"
#include "library/tests/store_files.h"

namespace {

using Store32 = QZRecordStore<uint32_t>;
using Store128 = QZRecordStore<QZUuid>;

// Each instance gets its own temporary folder. dir is declared first so it exists when base is
// joined from it, and index and data follow from base. Open only records a failure and still
// returns the store.
struct Stores32 {
    KelvoTempDir dir;
    std::string base = dir.Join("thumbs");
    std::string index = base + ".dbi";
    std::string data = base + ".dbd";

    QZRefPtr<Store32> Open() {
        QZRefPtr<Store32> s(new Store32());
        s->SetPath(KelvoW(base));
        EXPECT_TRUE(s->Open());
        return s;
    }
};

// These wrappers hold the store's mutex around Put, Get and Remove. Flush, Contains and Open are
// called in this file without it.
bool Put(Store32* s, uint32_t key, const std::vector<uint8_t>& bytes) {
    boost::lock_guard<boost::mutex> hold(s->GetLock());
    return s->Put(key, bytes.data(), int32_t(bytes.size()));
}

// out is overwritten even when the read fails, so a value left over from an earlier call never
// passes for a hit.
bool Get(Store32* s, uint32_t key, std::vector<uint8_t>* out) {
    boost::lock_guard<boost::mutex> hold(s->GetLock());
    QZByteBuffer b;
    bool ok = s->Get(key, &b);
    *out = KelvoBytes(b);
    return ok;
}

bool Remove(Store32* s, uint32_t key) {
    boost::lock_guard<boost::mutex> hold(s->GetLock());
    return s->Remove(key);
}

// "used@offset:key" and "free@offset" for every slot.
std::string Layout(Store32* s) {
    // An empty store prints only free@0: its single slot is the free one marking the end of the
    // data.
    QZTArray<QZRecordSlotInfo<uint32_t>> slots;
    s->GetSlots(&slots);
    std::ostringstream out;
    for (int32_t i = 0; i < slots.Count(); ++i) {
        if (i) out << ' ';
        if (slots[i].used) out << slots[i].key << '@' << slots[i].offset;
        else out << "free@" << slots[i].offset;
    }
    return out.str();
}

TEST(RecordStoreTest, EmptyStoreWritesNothingUntilItHoldsARecord) {
    Stores32 f;
    QZRefPtr<Store32> s = f.Open();
    // Flushing a store with no record succeeds but creates neither file.
    EXPECT_EQ(Layout(s.Get()), "free@0");
    EXPECT_TRUE(s->Flush());
    EXPECT_FALSE(KelvoExists(f.index));
    EXPECT_FALSE(KelvoExists(f.data));

    std::vector<uint8_t> a = KelvoMakePayload(1, 0, 100), back;
    ASSERT_TRUE(Put(s.Get(), 1, a));
    ASSERT_TRUE(s->Flush());
    EXPECT_TRUE(KelvoExists(f.index));
    // 104 bytes: the 100 payload bytes behind the 4-byte key copy.
    EXPECT_EQ(KelvoSize(f.data), 104);
    struct stat st;
    ASSERT_EQ(::stat(f.data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // previews are the user's own
    ASSERT_EQ(::stat(f.index.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    s->Close();
    EXPECT_FALSE(s->IsOpen());
    s = f.Open();
    ASSERT_TRUE(Get(s.Get(), 1, &back));
    EXPECT_EQ(back, a);
    // The payload total counts only the 100 payload bytes; the byte total adds the key copy.
    EXPECT_EQ(s->GetPayloadTotal(), 100u);
    EXPECT_EQ(s->GetByteTotal(), 104u);
}

TEST(RecordStoreTest, KeysWithoutData) {
    Stores32 f;
    QZRefPtr<Store32> s = f.Open();
    std::vector<uint8_t> back{1};
    // An empty vector stores the key with no record. Get then succeeds and empties back, which
    // held one byte.
    ASSERT_TRUE(Put(s.Get(), 3, {}));
    EXPECT_TRUE(Get(s.Get(), 3, &back));
    EXPECT_TRUE(back.empty());
    // Alone they do not survive: with no record both files go at the next write.
    ASSERT_TRUE(s->Flush());
    EXPECT_FALSE(KelvoExists(f.index));
    s->Close();
    s = f.Open();
    EXPECT_FALSE(s->Contains(3));

    // Beside a record they are listed after the slots and come back.
    ASSERT_TRUE(Put(s.Get(), 3, {}));
    ASSERT_TRUE(Put(s.Get(), 5, KelvoMakePayload(5, 0, 20)));
    ASSERT_TRUE(s->Flush());
    s->Close();
    s = f.Open();
    EXPECT_TRUE(s->Contains(3));
    EXPECT_TRUE(Get(s.Get(), 3, &back));
    EXPECT_TRUE(back.empty());
    QZArray<uint32_t> keys;
    ASSERT_TRUE(s->GetAllKeys(keys));
    // Keys 3 and 5: the bare key is listed alongside the one with a record.
    EXPECT_EQ(keys.Count(), 2);
    EXPECT_TRUE(Remove(s.Get(), 3));
    // The second Remove finds nothing to remove and fails.
    EXPECT_FALSE(Remove(s.Get(), 3));
}

TEST(RecordStoreTest, PutRefusesEvenKeysAndKeysAlreadyHeld) {
    Stores32 f;
    QZRefPtr<Store32> s = f.Open();
    std::vector<uint8_t> a = KelvoMakePayload(7, 0, 30), b = KelvoMakePayload(7, 1, 30), back;
    // Key 8 is even and refused. Unlike CacheStore, a second Put under a held key fails and keeps
    // the first payload.
    EXPECT_FALSE(Put(s.Get(), 8, a));
    ASSERT_TRUE(Put(s.Get(), 7, a));
    EXPECT_FALSE(Put(s.Get(), 7, b));
    ASSERT_TRUE(Get(s.Get(), 7, &back));
    EXPECT_EQ(back, a);
    uint32_t fresh = 0;
    {
        boost::lock_guard<boost::mutex> hold(s->GetLock());
        // NewKey fills in an odd key that the store does not hold yet.
        s->NewKey(&fresh);
    }
    EXPECT_EQ(fresh & 1, 1u);
    EXPECT_FALSE(s->Contains(fresh));
}

// Every record is 20 payload bytes behind a 4-byte key copy unless it says: 24 bytes a slot.
struct LayoutCase {
    const char* name;
    const char* ops;  // "+k" put key k, "-k" remove key k, "f" flush, "+k:n" put n payload bytes
    // The expected Layout() output after all ops ran.
    const char* layout;
    int64_t dataSize;  // after the ops
};

// Parses space-separated ops. A failed ASSERT returns from RunOps only, so the caller's layout and
// size checks still run and report.
void RunOps(Store32* s, const std::string& ops) {
    std::istringstream in(ops);
    std::string op;
    while (in >> op) {
        if (op == "f") {
            ASSERT_TRUE(s->Flush());
            continue;
        }
        uint32_t size = 20;
        size_t colon = op.find(':');
        // For "+9:12" the colon is at 2, so the key text is the one character "9" and size becomes
        // 12. Without a colon the whole rest is the key and size stays 20.
        uint32_t key = uint32_t(std::stoul(op.substr(1, colon == std::string::npos ? std::string::npos : colon - 1)));
        if (colon != std::string::npos) size = uint32_t(std::stoul(op.substr(colon + 1)));
        if (op[0] == '+') ASSERT_TRUE(Put(s, key, KelvoMakePayload(key, 0, size))) << op;
        else ASSERT_TRUE(Remove(s, key)) << op;
    }
}

TEST(RecordStoreTest, FreeSpaceMergesIsCutAndIsReusedOnceNoIndexNamesIt) {
    // Traced first case: four 24-byte records fill 0 to 96. Removing 1 and 5 leaves holes at 0 and
    // 48, and removing 3 joins 0 to 72 into one hole; with no flush the file stays 96 bytes. In
    // the "waits" case, the index on disk still names 3 at 24, so the 16-byte record 9 goes to 72
    // and the file grows to 88.
    const LayoutCase cases[] = {
        {"free neighbours on both sides merge into one", "+1 +3 +5 +7 -1 -5 -3", "free@0 7@72 free@96", 96},
        {"freeing the last record moves the end; the write cuts the file", "+1 +3 +5 f -5 f", "1@0 3@24 free@48", 48},
        {"all three merge into the end", "+1 +3 +5 f -3 -5", "1@0 free@24", 72},
        {"a hole the index on disk no longer names is reused", "+1 +3 +5 f -3 f +9:12",
         "1@0 9@24 free@40 5@48 free@72", 72},
        {"an exact fit takes the whole hole", "+1 +3 +5 f -3 f +9", "1@0 9@24 5@48 free@72", 72},
        {"a record too large for every hole goes to the end", "+1 +3 +5 f -3 f +9:40",
         "1@0 free@24 5@48 9@72 free@116", 116},
        {"a hole freed since the last write waits for the next", "+1 +3 +5 f -3 +9:12",
         "1@0 free@24 5@48 9@72 free@88", 88},
        {"space at the end freed since the last write is not written over", "+1 +3 +5 f -5 +9:12",
         "1@0 3@24 free@48 9@72 free@88", 88},
        {"before any write nothing is named on disk", "+1 +3 +5 -3 +9:12", "1@0 9@24 free@40 5@48 free@72", 72},
    };
    // Every case starts from a new folder, so no files carry over.
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Stores32 f;
        QZRefPtr<Store32> s = f.Open();
        RunOps(s.Get(), c.ops);
        EXPECT_EQ(Layout(s.Get()), c.layout);
        // Measured before the final flush: a freed tail stays in the file until a write cuts it.
        EXPECT_EQ(KelvoSize(f.data), c.dataSize);
        // Whatever the layout, every record reads back, also after a reopen.
        ASSERT_TRUE(s->Flush());
        s->Close();
        s = f.Open();
        QZArray<uint32_t> keys;
        s->GetAllKeys(keys);
        for (int32_t i = 0; i < keys.Count(); ++i) {
            std::vector<uint8_t> back;
            ASSERT_TRUE(Get(s.Get(), keys[i], &back));
            EXPECT_TRUE(KelvoCheckPayload(keys[i], back.data(), back.size())) << keys[i];
        }
    }
}

// Replacing records again and again without a flush cannot reuse their old space at once; the
// file grows only until the dead space passes the slack, then the index is written and the
// space taken again.
TEST(RecordStoreTest, ReplacementsWithoutFlushKeepTheFileBounded) {
    Stores32 f;
    QZRefPtr<Store32> s = f.Open();
    // 262144 payload bytes per record.
    constexpr uint32_t kSize = 256 << 10;
    for (uint32_t k = 1; k <= 9; k += 2) ASSERT_TRUE(Put(s.Get(), k, KelvoMakePayload(k, 0, kSize)));
    ASSERT_TRUE(s->Flush());
    for (uint32_t round = 1; round <= 8; ++round) {
        for (uint32_t k = 1; k <= 9; k += 2) {
            ASSERT_TRUE(Remove(s.Get(), k));
            ASSERT_TRUE(Put(s.Get(), k, KelvoMakePayload(k, round, kSize)));
        }
    }
    // Five live records of 262148 bytes make 1310740. The bound allows twice that, plus the reuse
    // slack, plus one more record.
    const int64_t live = 5 * (int64_t(kSize) + 4);
    EXPECT_LE(KelvoSize(f.data), 2 * live + int64_t(kQZRecordStoreReuseSlack) + int64_t(kSize) + 4);
    for (uint32_t k = 1; k <= 9; k += 2) {
        std::vector<uint8_t> back;
        ASSERT_TRUE(Get(s.Get(), k, &back));
        EXPECT_EQ(back, KelvoMakePayload(k, 8, kSize));
    }
}

// Removing the last record deletes both files at once, with no Flush in between.
TEST(RecordStoreTest, LastRecordGoneDeletesBothFiles) {
    Stores32 f;
    QZRefPtr<Store32> s = f.Open();
    ASSERT_TRUE(Put(s.Get(), 1, KelvoMakePayload(1, 0, 12)));
    ASSERT_TRUE(s->Flush());
    ASSERT_TRUE(Remove(s.Get(), 1));
    EXPECT_FALSE(KelvoExists(f.index));
    EXPECT_FALSE(KelvoExists(f.data));
    EXPECT_EQ(Layout(s.Get()), "free@0");
}

TEST(RecordStoreTest, RecordWhoseKeyCopyDiffersIsDropped) {
    Stores32 f;
    QZRefPtr<Store32> s = f.Open();
    ASSERT_TRUE(Put(s.Get(), 1, KelvoMakePayload(1, 0, 12)));
    ASSERT_TRUE(Put(s.Get(), 3, KelvoMakePayload(3, 0, 12)));
    ASSERT_TRUE(s->Flush());
    s->Close();
    std::vector<uint8_t> data = KelvoReadBytes(f.data);
    // Record 1 fills bytes 0 to 15 (a 4-byte key copy and 12 payload bytes), so byte 16 is the
    // first byte of record 3's key copy. Flipping 0x40 there makes it disagree with the index.
    data[16] ^= 0x40;  // key copy of record 3
    KelvoWriteBytes(f.data, data);
    s = f.Open();
    std::vector<uint8_t> back;
    // After the failed read the key is no longer held, record 1 still reads, and the store is
    // dirty so the next flush writes the shorter index.
    EXPECT_FALSE(Get(s.Get(), 3, &back));
    EXPECT_FALSE(s->Contains(3));
    EXPECT_FALSE(Get(s.Get(), 3, &back));
    EXPECT_TRUE(Get(s.Get(), 1, &back));
    EXPECT_TRUE(s->IsDirty());
}

TEST(RecordStoreTest, DataFileCutShortFailsTheReadWithoutHarm) {
    Stores32 f;
    QZRefPtr<Store32> s = f.Open();
    ASSERT_TRUE(Put(s.Get(), 1, KelvoMakePayload(1, 0, 12)));
    ASSERT_TRUE(Put(s.Get(), 3, KelvoMakePayload(3, 0, 100)));
    ASSERT_TRUE(s->Flush());
    s->Close();
    // An index whose last offset passes the data file is refused outright.
    ASSERT_EQ(::truncate(f.data.c_str(), 20), 0);
    s = f.Open();
    EXPECT_FALSE(s->Contains(1));
    EXPECT_FALSE(KelvoExists(f.index));
}

// ---- Index files made by hand ----

struct Entry {
    int64_t value;  // the stored slot word: offset + 1 for used, -1 - offset for free
    // Written to the file only for used slots, where value is not negative.
    uint32_t key;
};

// Writes the version, then for version 7 sixteen bytes and a marker byte 1. Next come the key
// width, the slot and bare-key counts, the flags, and the creation date as two 32-bit halves with
// the low half first. Then come the 32-bit slot words with keys of used slots, then the bare keys.
std::vector<uint8_t> BuildIndex(uint32_t version, uint8_t width, const std::vector<Entry>& entries,
                                const std::vector<uint32_t>& bare, uint32_t flags = 1) {
    std::vector<uint8_t> out;
    auto u8 = [&](uint8_t v) { out.push_back(v); };
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
    };
    u32(version);
    if (version == 7) {
        for (int i = 0; i < 16; ++i) out.push_back(uint8_t(0xA0 + i));
        u8(1);
    }
    u8(width);
    u32(uint32_t(entries.size()));
    u32(uint32_t(bare.size()));
    u32(flags);
    u32(0x12345678);
    u32(0x08D00000);
    for (const Entry& e : entries) {
        u32(uint32_t(int32_t(e.value)));
        if (e.value >= 0) u32(e.key);
    }
    for (uint32_t k : bare) u32(k);
    // Version 7 scrambles everything from offset 20, which starts at the marker byte, passing the
    // 16 bytes at offset 4 to Scramble. Other versions stay plain.
    if (version == 7) QZScrambler::Scramble(out.data() + 20, out.size() - 20, out.data() + 20, out.data() + 4);
    return out;
}

TEST(RecordStoreTest, IndexThatDoesNotCheckOutOpensEmptyAndDeletesBothFiles) {
    // Three 12-byte records at 0, 16 and 32 under keys 1, 3 and 5; the data file holds 48 bytes.
    const std::vector<Entry> good = {{1, 1}, {17, 3}, {33, 5}, {-49, 0}};
    struct Case {
        const char* name;
        std::vector<uint8_t> index;
    };
    // The good version-7 index with its last 3 bytes dropped.
    std::vector<uint8_t> cut = BuildIndex(7, 4, good, {});
    cut.resize(cut.size() - 3);
    // Each case breaks one check. "A record shorter than its key copy" puts the end at 34, leaving
    // record 5 at 32 two bytes against a 4-byte key copy. "An offset past the data file" puts the
    // end at 100 against 48 bytes of data.
    const Case cases[] = {
        {"last slot used", BuildIndex(7, 4, {{1, 1}, {17, 3}, {33, 5}}, {})},
        {"offsets not increasing", BuildIndex(7, 4, {{17, 3}, {1, 1}, {33, 5}, {-49, 0}}, {})},
        {"the same offset twice", BuildIndex(7, 4, {{1, 1}, {1, 3}, {33, 5}, {-49, 0}}, {})},
        {"a key held twice", BuildIndex(7, 4, {{1, 1}, {17, 1}, {33, 5}, {-49, 0}}, {})},
        {"a key held twice, once without data", BuildIndex(7, 4, good, {3})},
        {"a key without its low bit", BuildIndex(7, 4, {{1, 1}, {17, 2}, {33, 5}, {-49, 0}}, {})},
        {"a bare key without its low bit", BuildIndex(7, 4, good, {8})},
        {"an offset past the data file", BuildIndex(7, 4, {{1, 1}, {17, 3}, {33, 5}, {-101, 0}}, {})},
        {"a record shorter than its key copy", BuildIndex(7, 4, {{1, 1}, {17, 3}, {33, 5}, {-35, 0}}, {})},
        {"a used slot at offset -1", BuildIndex(7, 4, {{0, 1}, {17, 3}, {33, 5}, {-49, 0}}, {})},
        {"no slot at all", BuildIndex(7, 4, {}, {})},
        {"key width of the other variant", BuildIndex(7, 16, good, {})},
        {"version 5", BuildIndex(5, 4, good, {})},
        {"version 8", BuildIndex(8, 4, good, {})},
        {"cut short", cut},
        {"a slot count beyond the file", [&] {
             std::vector<uint8_t> v = BuildIndex(6, 4, good, {});
             // Version 6 has no sixteen bytes or marker, so the width is byte 4 and byte 5 is the
             // low byte of the slot count. It now reads 255, more slots than the file holds.
             v[5] = 0xFF;
             return v;
         }()},
        {"three bytes", {7, 0, 0}},
        {"marker byte not 1", [&] {
             std::vector<uint8_t> v = BuildIndex(7, 4, good, {});
             // Unscrambles, changes only the marker, and scrambles again, so every other byte
             // stays valid.
             QZScrambler::Unscramble(v.data() + 20, v.size() - 20, v.data() + 20, v.data() + 4);
             v[20] = 2;
             QZScrambler::Scramble(v.data() + 20, v.size() - 20, v.data() + 20, v.data() + 4);
             return v;
         }()},
    };
    std::vector<uint8_t> data;
    // Each record is the key as 4 little-endian bytes, then its 12 payload bytes.
    for (uint32_t k : {1u, 3u, 5u}) {
        std::vector<uint8_t> rec = KelvoMakePayload(k, 0, 12);
        for (int i = 0; i < 4; ++i) data.push_back(uint8_t(k >> (8 * i)));
        data.insert(data.end(), rec.begin(), rec.end());
    }
    ASSERT_EQ(data.size(), 48u);
    {
        // The good index itself loads, in both versions.
        for (uint32_t version : {6u, 7u}) {
            Stores32 f;
            // The control case: the same slots load unchanged from version 6 and version 7 files.
            KelvoWriteBytes(f.index, BuildIndex(version, 4, good, {}));
            KelvoWriteBytes(f.data, data);
            QZRefPtr<Store32> s = f.Open();
            EXPECT_EQ(Layout(s.Get()), "1@0 3@16 5@32 free@48") << version;
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stores32 f;
        KelvoWriteBytes(f.index, c.index);
        KelvoWriteBytes(f.data, data);
        QZRefPtr<Store32> s = f.Open();
        // A refused index still leaves the store open, but empty and with both files deleted.
        EXPECT_TRUE(s->IsOpen());
        EXPECT_EQ(Layout(s.Get()), "free@0");
        EXPECT_EQ(s->GetKeyCount(), 0u);
        EXPECT_FALSE(KelvoExists(f.index));
        EXPECT_FALSE(KelvoExists(f.data));
    }
}

TEST(RecordStoreTest, VersionSixIndexIsReadAndWrittenBackAsSeven) {
    Stores32 f;
    // 16 bytes of data: the key copy of 9, then 12 payload bytes.
    std::vector<uint8_t> rec = KelvoMakePayload(9, 0, 12), data = {9, 0, 0, 0};
    data.insert(data.end(), rec.begin(), rec.end());
    KelvoWriteBytes(f.data, data);
    // Version 6: key 9 used at offset 0, the free end at 16, and bare key 11.
    KelvoWriteBytes(f.index, BuildIndex(6, 4, {{1, 9}, {-17, 0}}, {11}));
    QZRefPtr<Store32> s = f.Open();
    std::vector<uint8_t> back;
    ASSERT_TRUE(Get(s.Get(), 9, &back));
    EXPECT_EQ(back, rec);
    EXPECT_TRUE(s->Contains(11));
    // The two halves written by BuildIndex, high half 0x08D00000 and low half 0x12345678.
    EXPECT_EQ(s->GetCreationDate(), 0x08D0000012345678u);
    // Reading marks nothing; a change makes the next flush write version 7.
    EXPECT_FALSE(s->IsDirty());
    // Adding bare key 13 marks the store dirty, so the Flush below rewrites the index.
    ASSERT_TRUE(Put(s.Get(), 13, {}));
    ASSERT_TRUE(s->Flush());
    std::vector<uint8_t> index = KelvoReadBytes(f.index);
    // 42 bytes is the version-7 header: 4 for the version, 16, the marker, the width, 12 for the
    // two counts and flags, and 8 for the date.
    ASSERT_GE(index.size(), 42u);
    // The low byte of the version field, which is not scrambled.
    EXPECT_EQ(index[0], 7);
    QZScrambler::Unscramble(index.data() + 20, index.size() - 20, index.data() + 20, index.data() + 4);
    // Byte 20 is the marker and byte 21 the key width, as BuildIndex lays them out.
    EXPECT_EQ(index[20], 1);
    EXPECT_EQ(index[21], 4);
    s->Close();
    s = f.Open();
    ASSERT_TRUE(Get(s.Get(), 9, &back));
    EXPECT_EQ(back, rec);
    EXPECT_TRUE(s->Contains(11));
    EXPECT_TRUE(s->Contains(13));
    EXPECT_EQ(s->GetCreationDate(), 0x08D0000012345678u);
}

TEST(RecordStoreTest, FailedIndexWriteLosesNothingAndTheNextFlushSucceeds) {
    Stores32 f;
    QZRefPtr<Store32> s = f.Open();
    std::map<uint32_t, std::vector<uint8_t>> put;
    // Lengths of 50 + k make every payload a different size, so a record read from the wrong place
    // fails the compare.
    for (uint32_t k = 1; k < 40; k += 2) put[k] = KelvoMakePayload(k, 0, 50 + k);
    for (uint32_t k = 1; k < 20; k += 2) ASSERT_TRUE(Put(s.Get(), k, put[k]));
    ASSERT_TRUE(s->Flush());
    std::vector<uint8_t> before = KelvoReadBytes(f.index);
    for (uint32_t k = 21; k < 40; k += 2) ASSERT_TRUE(Put(s.Get(), k, put[k]));
    // Keys 21 to 39 and the removal of 5 are the changes the failing flush must write.
    ASSERT_TRUE(Remove(s.Get(), 5));
    put.erase(5);

    // A disk that takes no more bytes makes the new index fail.
    {
        KelvoFileSizeLimit full(16);
        // With the size limit in scope the flush fails.
        EXPECT_FALSE(s->Flush());
    }
    EXPECT_TRUE(s->IsDirty());
    // The old index on disk is left byte for byte as it was.
    EXPECT_EQ(KelvoReadBytes(f.index), before);
    for (const auto& [k, bytes] : put) {
        std::vector<uint8_t> back;
        ASSERT_TRUE(Get(s.Get(), k, &back)) << k;
        EXPECT_EQ(back, bytes);
    }
    // Another reader of the files still finds the last flushed state whole.
    {
        // A second store reads the old index, which still names key 5. Its space is not reused
        // while a written index names it, so it still checks out.
        QZRefPtr<Store32> other = f.Open();
        std::vector<uint8_t> back;
        for (uint32_t k = 1; k < 20; k += 2) {
            ASSERT_TRUE(Get(other.Get(), k, &back)) << k;
            EXPECT_TRUE(KelvoCheckPayload(k, back.data(), back.size()));
        }
        EXPECT_FALSE(other->Contains(21));
        other->Close();
    }

    EXPECT_TRUE(s->Flush());
    EXPECT_FALSE(s->IsDirty());
    s->Close();
    s = f.Open();
    // Twenty odd keys from 1 to 39, minus key 5, leave 19.
    EXPECT_EQ(s->GetKeyCount(), put.size());
    for (const auto& [k, bytes] : put) {
        std::vector<uint8_t> back;
        ASSERT_TRUE(Get(s.Get(), k, &back)) << k;
        EXPECT_EQ(back, bytes);
    }
}

TEST(RecordStoreTest, ClearEmptiesOpenAndClosedStores) {
    Stores32 f;
    QZRefPtr<Store32> s = f.Open();
    ASSERT_TRUE(Put(s.Get(), 1, KelvoMakePayload(1, 0, 12)));
    ASSERT_TRUE(s->Flush());
    // On an open store Clear deletes the index and leaves the store open, and puts keep working.
    EXPECT_TRUE(s->Clear());
    EXPECT_TRUE(s->IsOpen());
    EXPECT_FALSE(s->Contains(1));
    EXPECT_FALSE(KelvoExists(f.index));
    ASSERT_TRUE(Put(s.Get(), 3, KelvoMakePayload(3, 0, 12)));
    ASSERT_TRUE(s->Flush());
    s->Close();
    // On a closed store Clear deletes both files and the store stays closed.
    EXPECT_TRUE(s->Clear());
    EXPECT_FALSE(KelvoExists(f.index));
    EXPECT_FALSE(KelvoExists(f.data));
    EXPECT_FALSE(s->IsOpen());
}

// ---- 16-byte keys with access stamps ----

QZUuid Key16(uint8_t n) {
    QZUuid id;
    // Byte 0 gets its low bit set so the store takes the key; byte 15 repeats n.
    id.Bytes()[0] = uint8_t(n * 2 + 1);
    id.Bytes()[15] = n;
    return id;
}

TEST(RecordStoreTest, AccessStampsEvictLeastRecentlyUsedAndRebaseOnLoad) {
    KelvoTempDir dir;
    const std::string base = dir.Join("cache");
    // 1016 is a 1000-byte payload plus the 16-byte key copy, so the limit is 10160.
    constexpr uint64_t kLimit = 10 * 1016;  // ten records of 1000 bytes and their key copies
    auto open = [&] {
        QZRefPtr<Store128> s(new Store128());
        s->SetPath(KelvoW(base));
        s->SetAccessStamps(true);
        s->SetSizeLimit(kLimit);
        s->Open();
        return s;
    };
    QZRefPtr<Store128> s = open();
    std::vector<uint8_t> bytes(1000, 0x5A);
    QZByteBuffer out;
    // A unique_lock, so it can be released before the Flush below.
    boost::unique_lock<boost::mutex> hold(s->GetLock());
    for (uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(s->Put(Key16(i), bytes.data(), 1000));
    EXPECT_EQ(s->GetByteTotal(), kLimit);
    // Reading 0 and 1 makes 2 and 3 the oldest; a record needing two slots' room evicts both.
    ASSERT_TRUE(s->Get(Key16(0), &out));
    ASSERT_TRUE(s->Get(Key16(1), &out));
    std::vector<uint8_t> big(1900, 1);
    // 1900 bytes plus the key copy make 1916, against a store full at 10160. Evicting key 2 frees
    // only 1016, so key 3 goes too, leaving 10160 - 2032 + 1916 = 10044.
    ASSERT_TRUE(s->Put(Key16(20), big.data(), 1900));
    EXPECT_FALSE(s->Contains(Key16(2)));
    EXPECT_FALSE(s->Contains(Key16(3)));
    for (uint8_t i : {0, 1, 4, 9, 20}) EXPECT_TRUE(s->Contains(Key16(i))) << int(i);
    EXPECT_LE(s->GetByteTotal(), kLimit);
    // A record above the limit is refused without evicting anything.
    std::vector<uint8_t> huge(kLimit, 2);
    uint32_t before = s->GetKeyCount();
    // kLimit payload bytes plus a key copy exceed the limit even in an empty store, so the put
    // fails before anything is evicted.
    EXPECT_FALSE(s->Put(Key16(30), huge.data(), int32_t(kLimit)));
    EXPECT_EQ(s->GetKeyCount(), before);
    hold.unlock();
    // Flush runs after the lock is released, as in the other tests.
    ASSERT_TRUE(s->Flush());
    s->Close();

    QZRefPtr<Store128> again = open();
    boost::lock_guard<boost::mutex> hold2(again->GetLock());
    ASSERT_TRUE(again->Get(Key16(20), &out));
    EXPECT_EQ(KelvoBytes(out), big);
    // Evictions reach disk: key 2 stays gone after reopening.
    EXPECT_FALSE(again->Contains(Key16(2)));
}

TEST(RecordStoreTest, LoadedStampsStartAtZeroAndTheCreationDateMovesUp) {
    KelvoTempDir dir;
    const std::string base = dir.Join("cache");
    // Three records of 4 bytes (20 with the key copy) with stamps 9, 5 and 7, version 6.
    std::vector<uint8_t> index, data;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) index.push_back(uint8_t(v >> (8 * i)));
    };
    auto u64 = [&](uint64_t v) {
        for (int i = 0; i < 8; ++i) index.push_back(uint8_t(v >> (8 * i)));
    };
    // Version 6 with width 16, four slots and no bare keys, then flags 3 instead of BuildIndex's
    // 1, then the 8-byte creation date.
    u32(6);
    index.push_back(16);
    u32(4);
    u32(0);
    u32(3);
    const uint64_t created = 0x08D0000000000000;
    u64(created);
    const uint32_t stamps[3] = {9, 5, 7};
    for (uint8_t i = 0; i < 3; ++i) {
        // With 16-byte keys each slot word is 64 bits. Used slots are offset + 1 for 0, 20 and 40,
        // followed by the 16 key bytes and a 4-byte stamp.
        u64(uint64_t(i) * 20 + 1);
        QZUuid k = Key16(i);
        index.insert(index.end(), k.Bytes(), k.Bytes() + 16);
        u32(stamps[i]);
        data.insert(data.end(), k.Bytes(), k.Bytes() + 16);
        for (int b = 0; b < 4; ++b) data.push_back(uint8_t(i));
    }
    // The free end at 60, written as -1 - 60.
    u64(uint64_t(-1 - 60));
    KelvoWriteBytes(base + ".dbi", index);
    KelvoWriteBytes(base + ".dbd", data);

    QZRefPtr<Store128> s(new Store128());
    s->SetPath(KelvoW(base));
    s->Open();  // without asking for stamps: the index brings its own flag
    EXPECT_TRUE(s->HasAccessStamps());
    // Stamps 9, 5 and 7 lose their smallest, 5, becoming 4, 0 and 2. The creation date rises by 5
    // << 20 to match.
    EXPECT_EQ(s->GetCreationDate(), created + (uint64_t(5) << 20));
    QZTArray<QZRecordSlotInfo<QZUuid>> slots;
    ASSERT_TRUE(s->GetSlots(&slots));
    ASSERT_EQ(slots.Count(), 4);
    EXPECT_EQ(slots[0].stamp, 4u);
    EXPECT_EQ(slots[1].stamp, 0u);
    EXPECT_EQ(slots[2].stamp, 2u);
    // The oldest goes first when room is needed.
    s->SetSizeLimit(60);
    boost::lock_guard<boost::mutex> hold(s->GetLock());
    uint8_t four[4] = {7, 7, 7, 7};
    // With the limit at 60 and 60 bytes held, the new 20 bytes need one eviction, and key 1,
    // stamped 0, is the oldest.
    ASSERT_TRUE(s->Put(Key16(9), four, 4));
    EXPECT_FALSE(s->Contains(Key16(1)));
    EXPECT_TRUE(s->Contains(Key16(0)));
    EXPECT_TRUE(s->Contains(Key16(2)));
}

}  // namespace
