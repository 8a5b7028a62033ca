/*
 * Exercises the dyn data store, which keeps per source a set of uuid-keyed records, each with an
 * optional thumbnail reference and a list of renditions, saved to dyndata.db in its folder. Tests
 * write through one store, save, then load a second from the same folder to compare, or pass
 * hand-built payloads to LoadPayload for cases the writer never produces. FileLayout pins the
 * saved bytes; the rest cover rejected files, zero keys, removal, failed saves, emptying the
 * thumbnail store and the rendition lookups.
 */
#include "library/store/dyn_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/data_file.h"
#include "foundation/testing/temp_dir.h"
#include "library/tests/store_files.h"

namespace {

// The first byte is n * 16 + 1, so ids differ for each n below 16 and tests can name keys by small
// numbers.
QZUuid Id(uint8_t n) {
    QZUuid id;
    for (int i = 0; i < 16; ++i) id.Bytes()[i] = uint8_t(n * 16 + i + 1);
    return id;
}

// Each fixture has its own temporary folder; Make builds an empty store there and Load reads back
// what was saved.
struct DynFixture {
    KelvoTempDir dir;
    std::string dyn = dir.Join("src-1/dyn");
    QZUuid source = Id(9);
    QZRefPtr<DynDataStore> Make() { return QZRefPtr<DynDataStore>(new DynDataStore(KelvoW(dyn), source)); }
    QZRefPtr<DynDataStore> Load() { return DynDataStore::Load(KelvoW(dyn), source); }
};

// The rectangle defaults to all zeros, the form used here for a whole-picture preview.
DynRendition Rendition(uint32_t w, uint32_t h, uint32_t orientation, uint8_t key, std::vector<int32_t> rect = {0, 0, 0, 0}) {
    DynRendition r;
    r.width = w;
    r.height = h;
    r.orientation = orientation;
    r.cacheKey = Id(key);
    for (int i = 0; i < 4; ++i) r.rect[i] = rect[size_t(i)];
    return r;
}

TEST(DynDataTest, RecordsRoundTripInTheirNarrowAndWideForms) {
    struct Case {
        const char* name;
        DynThumbRef thumb;
        std::vector<DynRendition> renditions;
        DynThumbRef thumbBack;
        std::vector<DynRendition> renditionsBack;
    };
    // A size or rectangle value outside 16 bits forces the 32-bit form; smaller values take the
    // 16-bit form and must read back unchanged, negative rectangle values and a height of 40000
    // included.
    const Case cases[] = {
        {"nothing", {}, {}, {}, {}},
        {"thumbnail 640 x 480, 16-bit form", {0x11, 640, 480, 6}, {}, {0x11, 640, 480, 6}, {}},
        {"thumbnail 70000 x 100, 32-bit form", {0x13, 70000, 100, 1}, {}, {0x13, 70000, 100, 1}, {}},
        {"rendition of height 40000 stays unsigned", {}, {Rendition(300, 40000, 3, 1)}, {}, {Rendition(300, 40000, 3, 1)}},
        {"rendition with orientation 0 reads back as 1", {}, {Rendition(10, 20, 0, 2)}, {}, {Rendition(10, 20, 1, 2)}},
        {"rendition of width 65536 in 32-bit form with a rectangle", {},
         {Rendition(65536, 5, 16, 3, {-70000, 2, 90000, -4})}, {}, {Rendition(65536, 5, 16, 3, {-70000, 2, 90000, -4})}},
        {"16-bit rectangle values sign-extend", {}, {Rendition(8, 8, 8, 4, {-3, 4, 5, -6})}, {},
         {Rendition(8, 8, 8, 4, {-3, 4, 5, -6})}},
        {"both", {0x15, 1, 2, 8}, {Rendition(1, 2, 5, 5), Rendition(3, 4, 6, 6)}, {0x15, 1, 2, 8},
         {Rendition(1, 2, 5, 5), Rendition(3, 4, 6, 6)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DynFixture f;
        QZRefPtr<DynDataStore> store = f.Make();
        QZRefPtr<DynRecord> rec = store->GetOrCreate(Id(1));
        ASSERT_TRUE(rec);
        // GetOrCreate marks the store modified by itself; Save clears that and a loaded store
        // starts clean.
        EXPECT_TRUE(store->IsModified());
        ASSERT_TRUE(rec->SetThumbRef(c.thumb));
        ASSERT_TRUE(rec->Lock());
        for (const DynRendition& r : c.renditions) rec->Renditions().Add(r);
        rec->Unlock();
        ASSERT_TRUE(store->Save());
        EXPECT_FALSE(store->IsModified());

        QZRefPtr<DynDataStore> back = f.Load();
        ASSERT_TRUE(back);
        QZRefPtr<DynRecord> got = back->Find(Id(1));
        ASSERT_TRUE(got);
        EXPECT_FALSE(back->IsModified());
        DynThumbRef t;
        ASSERT_TRUE(got->GetThumbRef(&t));
        EXPECT_EQ(t.id, c.thumbBack.id);
        EXPECT_EQ(t.width, c.thumbBack.width);
        EXPECT_EQ(t.height, c.thumbBack.height);
        EXPECT_EQ(t.orientation, c.thumbBack.orientation);
        ASSERT_EQ(got->Renditions().Count(), int32_t(c.renditionsBack.size()));
        for (int32_t i = 0; i < got->Renditions().Count(); ++i) {
            const DynRendition& a = got->Renditions()[i];
            const DynRendition& b = c.renditionsBack[size_t(i)];
            EXPECT_EQ(a.width, b.width);
            EXPECT_EQ(a.height, b.height);
            EXPECT_EQ(a.orientation, b.orientation);
            EXPECT_EQ(a.cacheKey, b.cacheKey);
            EXPECT_EQ(std::memcmp(a.rect, b.rect, sizeof a.rect), 0);
        }
        EXPECT_GT(back->GetSavedDate().GetTicks(), 0u);
        store->Close();
        back->Close();
    }
}

// The payload as Save writes it, for one record written by itself.
std::vector<uint8_t> PayloadOf(const DynFixture& f) {
    QZByteBuffer payload;
    EXPECT_EQ(QZReadDataFile(KelvoW(f.dyn + "/dyndata.db"), &payload), 0);
    return KelvoBytes(payload);
}

TEST(DynDataTest, FileLayout) {
    DynFixture f;
    QZRefPtr<DynDataStore> store = f.Make();
    ASSERT_TRUE(store->GetOrCreate(Id(1)));
    ASSERT_TRUE(store->GetOrCreate(Id(2))->SetThumbRef({0x21, 70000, 100, 6}));
    ASSERT_TRUE(store->Save());
    std::vector<uint8_t> p = PayloadOf(f);
    // Header of 32 bytes (4 version, 16 source, an 8-byte field, 4 count), then per record a
    // 16-byte key and flags byte; the second adds a 4-byte id, two 4-byte sizes and an orientation
    // byte. Values are little-endian, so p[28] and p[70] are low bytes.
    ASSERT_EQ(p.size(), 32u + 17 + 17 + 4 + 8 + 1);
    EXPECT_EQ(p[0], 6);
    EXPECT_EQ(std::memcmp(p.data() + 4, f.source.Bytes(), 16), 0);
    EXPECT_EQ(p[28], 2);
    // A record with neither thumbnail nor renditions is its key and a flags byte of 0.
    EXPECT_EQ(std::memcmp(p.data() + 32, Id(1).Bytes(), 16), 0);
    EXPECT_EQ(p[48], 0);
    EXPECT_EQ(p[65], 3);  // thumbnail, 32-bit size
    EXPECT_EQ(p[66], 0x21);
    EXPECT_EQ(p[70], 0x70);  // 70000 = 0x11170
    EXPECT_EQ(p[78], 6);
    store->Close();
}

// Payloads made by hand, for what the writer never makes.
struct Payload {
    QZValueWriter w;
    // Writes the same 32-byte header as Save with the 8-byte field left 0; count is written as
    // given, so it can claim more records than follow.
    explicit Payload(const QZUuid& source, uint32_t count, uint32_t version = 6) {
        w.WriteUInt32(version);
        w.WriteUuid(source);
        w.WriteUInt64(0);
        w.WriteUInt32(count);
    }
    // A record with nothing but its key.
    Payload& Bare(const QZUuid& key) {
        w.WriteUuid(key);
        w.WriteUInt8(0);
        return *this;
    }
    // A record with a thumbnail in the 16-bit form.
    Payload& Thumb(const QZUuid& key, uint32_t id, uint16_t width, uint16_t height) {
        w.WriteUuid(key);
        w.WriteUInt8(1);
        w.WriteUInt32(id);
        w.WriteUInt16(width);
        w.WriteUInt16(height);
        w.WriteUInt8(1);
        return *this;
    }
    QZByteBuffer Bytes() {
        QZByteBuffer b;
        b.SetData(w.GetData(), w.GetSize());
        return b;
    }
};

TEST(DynDataTest, ReadingOddRecords) {
    DynFixture f;
    {
        // An all-zero key is read through and dropped; the records after it stay in step.
        Payload p(f.source, 3);
        // The zero-key record carries a thumbnail that must be read through for the third record
        // to be read from the right place.
        p.Bare(Id(1)).Thumb(QZUuid(), 0x31, 10, 20).Bare(Id(2));
        QZRefPtr<DynDataStore> s = DynDataStore::LoadPayload(KelvoW(f.dyn), f.source, p.Bytes());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->GetRecords().Count(), 2);
        EXPECT_TRUE(s->Find(Id(2)));
        s->Close();
    }
    {
        // A thumbnail id of 0 carries no size or orientation; a 32-bit size of 0 clears the
        // thumbnail.
        Payload p(f.source, 3);
        // Record 1 has flags 1 and thumbnail id 0 with nothing after; record 2 has flags 3, id
        // 0x41, width 0, height 50; finding all 3 records shows both were read to their true ends.
        p.w.WriteUuid(Id(1));
        p.w.WriteUInt8(1);
        p.w.WriteUInt32(0);
        p.w.WriteUuid(Id(2));
        p.w.WriteUInt8(3);
        p.w.WriteUInt32(0x41);
        p.w.WriteUInt32(0);
        p.w.WriteUInt32(50);
        p.w.WriteUInt8(1);
        p.Bare(Id(3));
        QZRefPtr<DynDataStore> s = DynDataStore::LoadPayload(KelvoW(f.dyn), f.source, p.Bytes());
        ASSERT_TRUE(s);
        ASSERT_EQ(s->GetRecords().Count(), 3);
        DynThumbRef t;
        ASSERT_TRUE(s->Find(Id(2))->GetThumbRef(&t));
        EXPECT_EQ(t.id, 0u);
        s->Close();
    }
    {
        // The same key twice: both are listed, the later one is found.
        Payload p(f.source, 2);
        p.Thumb(Id(1), 0x51, 1, 1).Thumb(Id(1), 0x53, 1, 1);
        QZRefPtr<DynDataStore> s = DynDataStore::LoadPayload(KelvoW(f.dyn), f.source, p.Bytes());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->GetRecords().Count(), 2);
        DynThumbRef t;
        ASSERT_TRUE(s->Find(Id(1))->GetThumbRef(&t));
        EXPECT_EQ(t.id, 0x53u);
        // Removing the earlier one keeps the later one findable.
        s->RemoveAt(0);
        ASSERT_TRUE(s->Find(Id(1)));
        s->Close();
    }
}

TEST(DynDataTest, UnusableFilesGiveNoStore) {
    DynFixture f;
    auto load = [&](Payload& p) { return DynDataStore::LoadPayload(KelvoW(f.dyn), f.source, p.Bytes()); };
    // Another source, version 5 and a count of 1000 with no records behind it are rejected at the
    // header, while a count of 0 with nothing after is a valid empty store.
    Payload otherSource(Id(8), 0);
    EXPECT_FALSE(load(otherSource));
    Payload version5(f.source, 0, 5);
    EXPECT_FALSE(load(version5));
    Payload tooMany(f.source, 1000);
    EXPECT_FALSE(load(tooMany));
    Payload empty(f.source, 0);
    EXPECT_TRUE(load(empty));
    // A rendition count beyond what is left ends the records there.
    Payload renditions(f.source, 2);
    renditions.Bare(Id(1));
    renditions.w.WriteUuid(Id(2));
    // Flags 4 introduce a varint rendition count, here far more than the bytes left.
    renditions.w.WriteUInt8(4);
    renditions.w.WriteVarInt(100000);
    QZRefPtr<DynDataStore> s = load(renditions);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetRecords().Count(), 1);
    s->Close();
    EXPECT_FALSE(f.Load());  // no file
    KelvoWriteBytes(f.dir.Join("junk"), {0, 3, 0, 0, 1, 2});
    EXPECT_FALSE(DynDataStore::Load(KelvoW(f.dir.Path()), f.source));
}

TEST(DynDataTest, ZeroKeysAreNeverMade) {
    DynFixture f;
    QZRefPtr<DynDataStore> store = f.Make();
    // The default uuid is refused before anything is added, so the store is not even marked
    // modified.
    EXPECT_FALSE(store->GetOrCreate(QZUuid()));
    EXPECT_EQ(store->GetRecords().Count(), 0);
    EXPECT_FALSE(store->IsModified());
}

TEST(DynDataTest, RemovingMarksModifiedEvenOutsideTheList) {
    DynFixture f;
    QZRefPtr<DynDataStore> store = f.Make();
    QZRefPtr<DynRecord> a = store->GetOrCreate(Id(1));
    QZRefPtr<DynRecord> b = store->GetOrCreate(Id(2));
    ASSERT_TRUE(store->Save());
    // An index past the two records removes nothing yet still marks the store modified.
    store->RemoveAt(5);
    EXPECT_TRUE(store->IsModified());
    ASSERT_TRUE(store->Save());
    store->RemoveAt(0);
    EXPECT_FALSE(store->Find(Id(1)));
    EXPECT_TRUE(store->Find(Id(2)));
    // The removed record is detached, so Lock and GetThumbRef fail on it although the test still
    // holds it.
    EXPECT_FALSE(a->Lock());  // detached
    DynThumbRef t;
    EXPECT_FALSE(a->GetThumbRef(&t));
    ASSERT_TRUE(store->Save());
    QZRefPtr<DynDataStore> back = f.Load();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetRecords().Count(), 1);
    back->Close();
    store->Close();
}

TEST(DynDataTest, FailedSaveStaysModifiedAndRetries) {
    DynFixture f;
    // A file where the dyn folder should be makes the save fail.
    KelvoWriteBytes(f.dir.Join("src-1"), {1});
    QZRefPtr<DynDataStore> store = f.Make();
    ASSERT_TRUE(store->GetOrCreate(Id(1)));
    EXPECT_FALSE(store->Save());
    EXPECT_TRUE(store->IsModified());
    // The store stayed modified, so the same store can save again once the blocking file is gone.
    ASSERT_EQ(::unlink(f.dir.Join("src-1").c_str()), 0);
    EXPECT_TRUE(store->Save());
    EXPECT_FALSE(store->IsModified());
    QZRefPtr<DynDataStore> back = f.Load();
    ASSERT_TRUE(back);
    back->Close();
    store->Close();
}

TEST(DynDataTest, ThumbStoreOfAStoreWithoutRecordsIsEmptied) {
    DynFixture f;
    {
        // Filling a thumbnail store first leaves index and data files for OpenThumbStore to find.
        QZRefPtr<ThumbStore> thumbs(new ThumbStore(KelvoW(f.dyn)));
        ASSERT_TRUE(thumbs->Open());
        uint32_t id = 0;
        uint8_t bytes[40] = {1, 2, 3};
        ASSERT_TRUE(thumbs->Put(&id, bytes, sizeof bytes));
        thumbs->Close();
    }
    ASSERT_TRUE(KelvoExists(f.dyn + "/thumbs.dbi"));
    QZRefPtr<DynDataStore> store = f.Make();
    // For a store without records, opening its thumbnail store deletes both files and leaves an
    // open, empty one.
    ASSERT_TRUE(store->OpenThumbStore());
    EXPECT_FALSE(KelvoExists(f.dyn + "/thumbs.dbi"));
    EXPECT_FALSE(KelvoExists(f.dyn + "/thumbs.dbd"));
    ASSERT_TRUE(store->GetThumbStore());
    EXPECT_EQ(store->GetThumbStore()->GetRecordStore()->GetKeyCount(), 0u);
    store->Close();
}

TEST(DynDataTest, RenditionsAreFoundByTheSizeTheyAreShownAt) {
    DynFixture f;
    QZRefPtr<DynDataStore> store = f.Make();
    QZRefPtr<DynRecord> record = store->GetOrCreate(Id(1));
    ASSERT_TRUE(record->Lock());
    // A preview asked for as 300 x 200 of a picture turned by orientation 6 is kept with the
    // size as asked; the lookup of the same request (its size exchanged) must find it again.
    ASSERT_TRUE(record->SetRendition(Rendition(300, 200, 6, 1)));
    EXPECT_EQ(record->FindRenditionBySize(200, 300), 0);
    EXPECT_EQ(record->FindRenditionBySize(300, 200), -1);
    // The same request again replaces the entry instead of adding one.
    ASSERT_TRUE(record->SetRendition(Rendition(300, 200, 6, 2)));
    ASSERT_EQ(record->Renditions().Count(), 1);
    EXPECT_EQ(record->Renditions()[0].cacheKey, Id(2));

    // A part of the picture is found by size and rectangle only, and never as a plain preview.
    ASSERT_TRUE(record->SetRendition(Rendition(300, 200, 1, 3, {10, 20, 30, 40})));
    ASSERT_TRUE(record->SetRendition(Rendition(300, 200, 1, 4)));
    ASSERT_TRUE(record->SetRendition(Rendition(300, 200, 1, 5, {10, 20, 30, 40})));
    // Key 5 replaced key 3, sharing size and rectangle, and key 4 was appended, so the entries
    // hold keys 2, 5 and 4.
    ASSERT_EQ(record->Renditions().Count(), 3);
    // Entry 2 is the plain preview of 300 x 200; entry 0 answers only to the exchanged size and
    // entry 1 is a part.
    EXPECT_EQ(record->FindRenditionBySize(300, 200), 2);
    EXPECT_EQ(record->FindRenditionBySizeAndRect(Rendition(300, 200, 1, 0, {10, 20, 30, 40})), 1);
    EXPECT_EQ(record->FindRenditionBySizeAndRect(Rendition(300, 200, 1, 0, {10, 20, 30, 41})), -1);
    EXPECT_EQ(record->FindRenditionByCacheKey(Id(5)), 1);
    EXPECT_EQ(record->FindRenditionByCacheKey(Id(3)), -1);

    // Removal keeps the order of the rest; appending grows from at least 4.
    EXPECT_TRUE(record->RemoveRenditionByCacheKey(Id(2)));
    EXPECT_FALSE(record->RemoveRenditionByCacheKey(Id(2)));
    ASSERT_EQ(record->Renditions().Count(), 2);
    EXPECT_EQ(record->Renditions()[0].cacheKey, Id(5));
    EXPECT_EQ(record->Renditions()[1].cacheKey, Id(4));
    for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(record->SetRendition(Rendition(10 + i, 10, 1, uint8_t(10 + i))));
    EXPECT_EQ(record->Renditions().Count(), 7);
    EXPECT_GE(record->Renditions().Capacity(), 7);
    record->Unlock();
    store->Close();
}

}  // namespace
