/*
 * Tests the asset kinds whose data lives in a source's record stores. It checks how an MDB asset
 * packs its id, kind code and phone size into its extra bytes, and how MDB and local lists come
 * back through assets.db. It also checks how a local asset built from a phone's record rescales
 * its crop, and that pictures are read only from the store of the asset's own source.
 * StoreSourceFixture supplies a data folder holding MDB, local and File sources. Ids come from
 * TestUuid, so each test can name the record it expects.
 */
#include "library/assets/store_assets.h"

#include <gtest/gtest.h>

#include "library/assets/assets_db.h"
#include "library/tests/store_source_fixture.h"

namespace {

class StoreAssetsTest : public StoreSourceFixture {};

// Each side gets 16 bits unless it exceeds 65535. 4000 x 3000 and 65535 x 65535 fit one word, so
// the extra is 16 + 1 + 4 = 21 bytes. A width of 70000 or a height of 65536 needs two words, so
// the extra is 25 bytes and the kind byte carries 0x80.
TEST_F(StoreAssetsTest, MdbExtraTakesOneWordUnlessASideNeedsMore) {
    struct Case {
        uint32_t width, height;
        bool wide;
    };
    const Case cases[] = {{4000, 3000, false}, {65535, 65535, false}, {70000, 300, true}, {300, 65536, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        MdbAsset a(nullptr);
        a.SetMdbId(TestUuid(9));
        a.SetKindCode(kMdbKindCodeNew);
        a.SetPhoneSize(c.width, c.height);
        QZValueWriter w;
        a.WriteExtra(&w);
        // The 16 bytes before the kind byte hold the MDB id; the size check pins both layouts.
        ASSERT_EQ(w.GetSize(), 16 + 1 + (c.wide ? 8 : 4));
        const uint8_t* p = w.GetData();
        EXPECT_EQ(p[16], uint8_t(kMdbKindCodeNew | (c.wide ? 0x80 : 0)));
        if (!c.wide) {
            // The word is little-endian with the width in the low half; 4000 x 3000 gives 4000 |
            // 3000 << 16.
            uint32_t word = uint32_t(p[17]) | uint32_t(p[18]) << 8 | uint32_t(p[19]) << 16 | uint32_t(p[20]) << 24;
            EXPECT_EQ(word, c.width | c.height << 16);
        }

        // Reading into a fresh asset shows that the wide flag in the kind byte is masked off again
        // and both layouts decode to the same fields.
        MdbAsset b(nullptr);
        QZValueReader r(w.GetData(), w.GetSize());
        ASSERT_TRUE(b.ReadExtra(&r));
        EXPECT_EQ(b.GetMdbId(), TestUuid(9));
        EXPECT_EQ(b.GetKindCode(), kMdbKindCodeNew);
        EXPECT_EQ(b.GetPhoneWidth(), c.width);
        EXPECT_EQ(b.GetPhoneHeight(), c.height);

        // Every cut of the extra fails it.
        for (int32_t cut = 0; cut < w.GetSize(); ++cut) {
            // A new asset for each cut, so a partial read from an earlier cut cannot leave fields
            // that make a later one pass.
            MdbAsset d(nullptr);
            QZValueReader shortReader(w.GetData(), cut);
            EXPECT_FALSE(d.ReadExtra(&shortReader)) << cut;
        }
    }
}

TEST_F(StoreAssetsTest, MdbListRoundTripsThroughAssetsDb) {
    // WriteMdbList saves MakePhoneAsset 0 to 3, so asset i must come back as an MdbAsset with
    // TestUuid(500 + i).
    WriteMdbList(4);
    QZRefPtr<AssetList> loaded = Keep(LoadAssetList(m_mdb));
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->GetAssetCount(), 4);
    for (uint32_t i = 0; i < 4; ++i) {
        auto* a = dynamic_cast<MdbAsset*>(loaded->GetAssets()[int32_t(i)].Get());
        ASSERT_TRUE(a);
        EXPECT_EQ(a->GetMdbId(), TestUuid(500 + i));
        EXPECT_EQ(a->GetKindCode(), kMdbKindCodeNew);  // the list carries its mark
        // MakePhoneAsset gives every third asset (i = 0, 3) the screen size 750 wide and the
        // others 4032.
        EXPECT_EQ(a->GetPhoneWidth(), i % 3 == 0 ? 750u : 4032u);
    }

    // A local list keeps its local ids.
    QZRefPtr<AssetList> local = Keep(QZMakeRef<AssetList>(m_local.Get()));
    QZRefPtr<LocalAsset> made(new LocalAsset(local));
    local->AddAsset(made);
    ASSERT_TRUE(local->Save());
    // Loading through the local source must give LocalAsset objects, so the asset class follows
    // the list's source.
    QZRefPtr<AssetList> back = Keep(LoadAssetList(m_local));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->GetAssetCount(), 1);
    auto* again = dynamic_cast<LocalAsset*>(back->GetAssets()[0].Get());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetLocalId(), made->GetLocalId());
}

// The record of a photo as the phone sends it: full size 4000 x 3000, crop origin (100, 2300)
// from the bottom, 1000 x 500 shown, turned by orientation 6.
QZByteBuffer PhoneRecord(bool cropped) {
    TestAsset a(nullptr);
    a.m_mediaType = kAssetMediaPhoto;
    a.m_fileFormat = a.m_nativeFormat = kAssetFormatPng;
    a.m_key = TestUuid(5);
    // Uncropped, the shown size is the full 4000 x 3000 and no full size is set; cropped, the full
    // size travels beside the 1000 x 500 shown part.
    a.m_width = cropped ? 1000 : 4000;
    a.m_height = cropped ? 500 : 3000;
    if (cropped) {
        a.m_fullWidth = 4000;
        a.m_fullHeight = 3000;
        a.m_cropLeft = 100;
        a.m_cropBottom = 2300;
    }
    a.m_fileOrientation = 6;
    a.SetOrientation(6);
    a.SetId(AssetId::FromWords(1400000000, 0, 0x800001, 0));
    QZValueWriter w;
    a.WriteRecord(&w, true);
    QZByteBuffer out;
    out.SetData(w.GetData(), w.GetSize());
    return out;
}

TEST_F(StoreAssetsTest, LocalAssetFromRecordScalesItsCropToTheNewSize) {
    QZRefPtr<AssetList> list = Keep(QZMakeRef<AssetList>(m_local.Get()));
    QZByteBuffer record = PhoneRecord(true);
    QZValueReader r(record);
    // The new size 2000 x 1500 is half of the record's full 4000 x 3000, so every crop value
    // halves: left 100 to 50, bottom 2300 to 1150, shown 1000 x 500 to 500 x 250. The true flag
    // resets both orientations to 1, the PNG record becomes a JPEG asset, and 777 becomes its date
    // added.
    QZRefPtr<LocalAsset> a = LocalAsset::CreateFromRecord(list, &r, 2000, 1500, true, 777);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetCropLeft(), 50);
    EXPECT_EQ(a->GetCropBottom(), 1150);
    EXPECT_EQ(a->GetWidth(), 500);
    EXPECT_EQ(a->GetHeight(), 250);
    EXPECT_EQ(a->GetFullWidth(), 2000);
    EXPECT_EQ(a->GetFullHeight(), 1500);
    EXPECT_EQ(a->GetOrientation(), 1);
    EXPECT_EQ(a->GetFileOrientation(), 1);
    EXPECT_EQ(a->GetMediaType(), kAssetMediaPhoto);
    EXPECT_EQ(a->GetFileFormat(), kAssetFormatJpeg);
    EXPECT_EQ(a->GetDateAdded(), 777u);
    EXPECT_TRUE(a->GetFilled() & kAssetFilled);
    // The low bit of the first byte is set, as on every id of NewStoreRecordId.
    EXPECT_TRUE(a->GetLocalId().Bytes()[0] & 1);
    a->Detach();

    // Without a crop the new size is the shown size; without the reset the orientation stays.
    QZByteBuffer whole = PhoneRecord(false);
    QZValueReader r2(whole);
    // With no full size in the record, 2000 x 1500 becomes the shown size and the full width stays
    // 0; the false flag keeps orientation 6.
    QZRefPtr<LocalAsset> b = LocalAsset::CreateFromRecord(list, &r2, 2000, 1500, false, 1);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->GetWidth(), 2000);
    EXPECT_EQ(b->GetHeight(), 1500);
    EXPECT_EQ(b->GetFullWidth(), 0);
    EXPECT_EQ(b->GetOrientation(), 6);
    // Both records share key TestUuid(5), yet each created asset gets a local id of its own.
    EXPECT_NE(b->GetLocalId(), a->GetLocalId());
    b->Detach();

    // A record cut inside its head gives nothing.
    QZValueReader cut(record.GetData(), 20);
    EXPECT_FALSE(LocalAsset::CreateFromRecord(list, &cut, 2000, 1500, true, 1));
}

TEST_F(StoreAssetsTest, PicturesComeFromTheStoreOfTheirOwnSourceOnly) {
    QZByteBuffer jpeg = MakeJpeg(400, 300, 10);
    // Asset 0 gets a real record, asset 1 a key with empty data, and asset 2 nothing.
    WriteMobileRecords({0});
    PutRecord(m_mdb, u"mobile", TestUuid(501), QZByteBuffer());  // a key without data
    ASSERT_TRUE(m_sources->OpenPreviewStores());
    ASSERT_TRUE(m_sources->GetMobileStore());
    ASSERT_TRUE(m_sources->GetLocalStore());

    QZRefPtr<AssetList> mdbList = Keep(QZMakeRef<AssetList>(m_mdb.Get()));
    QZRefPtr<PhoneAsset> kept = MakePhoneAsset(mdbList, 0);
    QZRefPtr<PhoneAsset> empty = MakePhoneAsset(mdbList, 1);
    QZRefPtr<PhoneAsset> missing = MakePhoneAsset(mdbList, 2);
    kept->m_fullWidth = 800;  // a crop: the preview stands for the whole picture
    kept->m_fullHeight = 600;
    kept->SetOrientation(6);
    mdbList->AddAsset(kept);
    mdbList->AddAsset(empty);
    mdbList->AddAsset(missing);

    // The file size is the stored record's length: 0 for the empty record and -1 where no record
    // exists.
    EXPECT_EQ(kept->GetFileSize(), jpeg.GetSize());
    EXPECT_EQ(empty->GetFileSize(), 0);
    EXPECT_EQ(missing->GetFileSize(), -1);
    int64_t size = 5;
    // An MDB asset gives no stream even with a record present; the size starting at 5 shows that
    // OpenStream writes -1 into it.
    EXPECT_FALSE(kept->OpenStream(&size));
    EXPECT_EQ(size, -1);

    QZByteBuffer bytes;
    uint32_t format = 0;
    int32_t orientation = 0, width = 0, height = 0;
    // Because the asset has a crop, the reported size is its full 800 x 600, not the record's 400
    // x 300. The bytes are the stored JPEG of shade 0 unchanged.
    ASSERT_TRUE(kept->LoadPreviewSource(&bytes, &format, &orientation, &width, &height, false, 100, 100));
    EXPECT_EQ(format, kAssetFormatJpeg);
    EXPECT_EQ(orientation, 6);
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 600);
    EXPECT_EQ(KelvoBytes(bytes), KelvoBytes(MakeJpeg(400, 300, 0)));
    EXPECT_FALSE(missing->LoadPreviewSource(&bytes, &format, &orientation, &width, &height, false, 100, 100));

    // The same MDB id in a list of another source finds no store.
    QZRefPtr<AssetList> fileList = Keep(QZMakeRef<AssetList>(m_file.Get()));
    // The stray asset has MDB id TestUuid(500) like the kept one, but its list belongs to the File
    // source, so the lookup goes to a store that source does not have.
    QZRefPtr<PhoneAsset> stray = MakePhoneAsset(fileList, 0);
    fileList->AddAsset(stray);
    EXPECT_EQ(stray->GetFileSize(), -1);
    EXPECT_FALSE(stray->LoadPreviewSource(&bytes, &format, &orientation, &width, &height, false, 100, 100));

    // A local asset writes and reads its JPEG under its local id.
    QZRefPtr<AssetList> localList = Keep(QZMakeRef<AssetList>(m_local.Get()));
    QZRefPtr<LocalAsset> local(new LocalAsset(localList));
    localList->AddAsset(local);
    // Nothing has been written under the new local id yet, hence -1.
    EXPECT_EQ(local->GetFileSize(), -1);
    ASSERT_TRUE(local->WritePreviewBytes(jpeg.GetData(), jpeg.GetSize()));
    EXPECT_EQ(local->GetFileSize(), jpeg.GetSize());
    // Even at a 1 x 1 request the stored bytes come back as they were written.
    ASSERT_TRUE(local->LoadPreviewSource(&bytes, &format, &orientation, &width, &height, false, 1, 1));
    EXPECT_EQ(KelvoBytes(bytes), KelvoBytes(jpeg));
}

TEST_F(StoreAssetsTest, StoresOpenOnlyForSourcesTheListHas) {
    // With the local source gone from the list, only the mobile store can open.
    m_sources->Remove(m_local);
    ASSERT_TRUE(m_sources->OpenPreviewStores());
    EXPECT_TRUE(m_sources->GetMobileStore());
    EXPECT_FALSE(m_sources->GetLocalStore());
    // Closing drops the mobile store again.
    m_sources->ClosePreviewStores();
    EXPECT_FALSE(m_sources->GetMobileStore());
    m_local->Detach();
}

TEST(NewStoreRecordIdTest, EveryIdHasItsLowBitAndIsNew) {
    // Each of the 64 ids is compared with the first one only, not with each other.
    QZUuid first = NewStoreRecordId();
    for (int i = 0; i < 64; ++i) {
        QZUuid id = NewStoreRecordId();
        EXPECT_TRUE(id.Bytes()[0] & 1);
        EXPECT_NE(id, first);
    }
}

}  // namespace
