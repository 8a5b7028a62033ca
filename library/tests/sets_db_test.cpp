/*
 * Tests LoadSetsDb and the store's Save against real files in a temporary folder. A missing or
 * damaged sets.db gives a null store and a result code, after which SetStore::Open falls back to a
 * dirty store holding only My Photos. The payload is a version byte, a 4-byte stamp, a 4-byte
 * count and fixed-size entries, which the tests read and patch through ReadPayload and
 * WritePayload.
 */
#include "library/sets/sets_db.h"

#include <gtest/gtest.h>

#include "foundation/data_file.h"
#include "foundation/files.h"
#include "foundation/testing/temp_dir.h"
#include "library/sets/set_store.h"
#include "library/tests/set_library_fake.h"
#include "library/tests/set_test_support.h"

namespace {

struct SetsDbTest : ::testing::Test {
    SetsDbTest() { library.folder = TestWide(dir.Path()); }

    // The payload of the library's sets.db.
    SetBytes ReadPayload() {
        // The check expects 0 from QZReadDataFile, and any other code fails the test without
        // stopping it.
        QZByteBuffer payload;
        EXPECT_EQ(QZReadDataFile(GetSetsDbPath(library), &payload), 0);
        SetBytes b;
        b.b.assign(payload.GetData(), payload.GetData() + payload.GetSize());
        return b;
    }
    void WritePayload(const SetBytes& b) {
        ASSERT_TRUE(QZWriteDataFile(GetSetsDbPath(library), b.Data(), b.Size()));
    }

    KelvoTempDir dir;
    FakeSetLibrary library;
};

}  // namespace

TEST_F(SetsDbTest, NoFileGivesOnlyMyPhotosMarkedDirty) {
    int32_t result = 0;
    EXPECT_FALSE(LoadSetsDb(&library, GetSetsDbPath(library), &result));
    EXPECT_EQ(result, kSetFileMissing);
    QZRefPtr<SetStore> store = SetStore::Open(&library);
    ASSERT_EQ(store->GetCount(), 1);
    EXPECT_EQ(store->GetAt(0)->GetId(), GetMyPhotosSetId());
    EXPECT_EQ(std::string(store->GetAt(0)->GetName().GetText()), kMyPhotosName);
    // Dirty means the fallback store is not yet on disk, so the next Save writes it.
    EXPECT_TRUE(store->IsDirty());

    // Saved, it is 53 bytes of payload: version, stamp, count and one entry.
    ASSERT_TRUE(store->Save());
    EXPECT_FALSE(store->IsDirty());
    SetBytes payload = ReadPayload();
    ASSERT_EQ(payload.Size(), 9 + kSetsDbEntryBytes);
    EXPECT_EQ(payload.b[0], kSetsDbVersion);
    // Byte 5 is the low byte of the count, since it follows the version byte and the 4-byte stamp.
    EXPECT_EQ(payload.b[5], 1);
}

TEST_F(SetsDbTest, SummariesRoundTripAndAZeroListDateTakesTheSetsChangeDate) {
    QZRefPtr<SetStore> store = SetStore::Open(&library);
    AlbumSet* album = store->CreateAlbum(QZStringA("Holiday"), QZUuid());
    AssetId latest = TestAssetId(4);
    album->SetLastAdded(latest);
    album->AddNewCount(3);
    store->SetStamp(123456);
    ASSERT_TRUE(store->Save());

    int32_t result = 1;
    QZRefPtr<SetStore> back = LoadSetsDb(&library, GetSetsDbPath(library), &result);
    ASSERT_TRUE(back) << result;
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(back->IsDirty());
    EXPECT_EQ(back->GetStamp(), 123456u);
    ASSERT_EQ(back->GetCount(), 2);
    PhotoSet* again = back->Find(album->GetId());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetLastAdded(), latest);
    EXPECT_EQ(again->GetNewCount(), 3u);
    // The list date in the entry carries the album's last change back exactly, down to the tick.
    EXPECT_EQ(again->GetLastChange().GetTicks(), album->GetLastChange().GetTicks());

    // The list date of 0 in the album's entry: the album's change date from its file.
    SetBytes payload = ReadPayload();
    // The album's entry comes second, after the My Photos entry. Its first 16 bytes are the set id
    // and the next 8 are the list date zeroed below.
    int32_t albumEntry = 9 + kSetsDbEntryBytes;
    for (int i = 0; i < 8; ++i) payload.b[size_t(albumEntry + 16 + i)] = 0;
    WritePayload(payload);
    back = LoadSetsDb(&library, GetSetsDbPath(library), &result);
    ASSERT_TRUE(back);
    // With a zero list date, the loaded last change comes from the set file's modified date.
    EXPECT_EQ(back->Find(album->GetId())->GetLastChange().GetTicks(), album->GetModified().GetTicks());
}

TEST_F(SetsDbTest, AnEntryWhoseSetFileIsMissingIsDroppedAndTheNextSaveWritesOneFewer) {
    QZRefPtr<SetStore> store = SetStore::Open(&library);
    AlbumSet* gone = store->CreateAlbum(QZStringA("Gone"), QZUuid());
    store->CreateAlbum(QZStringA("Kept"), QZUuid());
    ASSERT_TRUE(store->Save());
    ASSERT_TRUE(QZDeleteFile(gone->GetFilePath()));

    QZRefPtr<SetStore> back = SetStore::Open(&library);
    // The count of 2 is My Photos and Kept, because the album whose file was deleted is not
    // loaded.
    EXPECT_EQ(back->GetCount(), 2);
    EXPECT_EQ(back->Find(gone->GetId()), nullptr);
    // Dropping an entry marks the store dirty, so the smaller index is written back.
    EXPECT_TRUE(back->IsDirty());
    ASSERT_TRUE(back->Save());
    EXPECT_EQ(ReadPayload().Size(), 9 + 2 * kSetsDbEntryBytes);
}

TEST_F(SetsDbTest, DamagedPayloadsAreRefusedAndTheLibraryStartsEmpty) {
    SetBytes hugeCount;
    // Version 5, stamp 0 and a count of 1000, with no entry bytes after it.
    hugeCount.U8(5).U32(0).U32(1000);
    SetBytes cutShort;
    // One entry that stops right after its 16-byte id.
    cutShort.U8(5).U32(0).U32(1).Uuid(TestUuid(1));
    // Version 4 gives kSetTooOld and version 6 gives kSetBadVersion, while version 5 gets as far
    // as the count and the entries.
    const SetBytesCase cases[] = {
        {"version 4", SetBytes().U8(4).U32(0).U32(0), kSetTooOld},
        {"version 6", SetBytes().U8(6).U32(0).U32(0), kSetBadVersion},
        {"count beyond the bytes", hugeCount, kSetUnreadable},
        {"entry cut short", cutShort, kSetUnreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WritePayload(c.bytes);
        int32_t result = 0;
        EXPECT_FALSE(LoadSetsDb(&library, GetSetsDbPath(library), &result));
        EXPECT_EQ(result, c.result);
        QZRefPtr<SetStore> store = SetStore::Open(&library);
        EXPECT_EQ(store->GetCount(), 1);
        // Every damaged file leads Open to the same fallback: one set, marked dirty.
        EXPECT_TRUE(store->IsDirty());
    }
}

TEST_F(SetsDbTest, AFailedWriteKeepsTheStoreDirtySoTheNextSaveTriesAgain) {
    QZRefPtr<SetStore> store = SetStore::Open(&library);
    // A folder where sets.db should be makes the write fail.
    ASSERT_TRUE(QZCreateDirectories(GetSetsDbPath(library)));
    // The failed Save leaves the dirty flag set, so nothing is forgotten; once the folder is
    // removed, the same store saves and loads.
    EXPECT_FALSE(store->Save());
    EXPECT_TRUE(store->IsDirty());
    ASSERT_TRUE(QZRemoveDirectoryTree(GetSetsDbPath(library), false));
    EXPECT_TRUE(store->Save());
    EXPECT_FALSE(store->IsDirty());
    int32_t result = 0;
    EXPECT_TRUE(LoadSetsDb(&library, GetSetsDbPath(library), &result));
}
