// A data folder with an MDB source and a local source beside the fixture's File source, written
// with the program's own writers: assets.db through AssetList::Save, the "mobile" and "local"
// records through the record store and the scrambler, as the phone's side would leave them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/paths.h"
#include "imaging/picture.h"
#include "library/assets/asset_render.h"
#include "library/store/preview_store.h"
#include "library/store/record_store.h"
#include "library/assets/store_assets.h"
#include "library/store/thumb_store.h"
#include "library/tests/asset_list_fixture.h"
#include "library/tests/store_files.h"

// An MDB asset whose common fields the test sets.
class PhoneAsset : public MdbAsset {
public:
    explicit PhoneAsset(AssetList* list) : MdbAsset(list) {}
    using Asset::m_fileFormat;
    using Asset::m_fullHeight;
    using Asset::m_fullWidth;
    using Asset::m_height;
    using Asset::m_key;
    using Asset::m_mediaType;
    using Asset::m_nativeFormat;
    using Asset::m_width;
    using Asset::m_cropBottom;
    using Asset::m_cropLeft;
};

// A JPEG of a width x height picture in one colour.
inline QZByteBuffer MakeJpeg(int32_t width, int32_t height, uint8_t shade) {
    QZRefPtr<QZPicture> picture = QZCreatePicture(kQZFormatRGB, width, height);
    QZByteBuffer out;
    if (!picture) return out;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = picture->GetRow(y);
        for (int32_t x = 0; x < width * 3; ++x) row[x] = uint8_t(shade + x % 3 * 40);
    }
    EncodeJpegToBuffer(picture, 90, &out, nullptr, nullptr);
    return out;
}

class StoreSourceFixture : public AssetListFixture {
protected:
    void SetUp() override {
        AssetListFixture::SetUp();
        m_mdb = new MdbSource(m_sources);
        m_local = new LocalSource(m_sources, TestUuid(2000));
        ASSERT_TRUE(m_sources->Add(m_mdb));
        ASSERT_TRUE(m_sources->Add(m_local));
    }
    void TearDown() override {
        m_sources->ClosePreviewStores();
        AssetListFixture::TearDown();
    }

    // Asset i of an MDB list: a phone photo 400 x 300 with its MDB id, the phone's size and,
    // every third one, a PNG of a phone screen's size on the phone.
    QZRefPtr<PhoneAsset> MakePhoneAsset(AssetList* list, uint32_t i) {
        QZRefPtr<PhoneAsset> a(new PhoneAsset(list));
        a->m_key = TestUuid(300 + i);
        a->m_mediaType = kAssetMediaPhoto;
        a->m_fileFormat = kAssetFormatJpeg;
        bool screen = i % 3 == 0;
        a->m_nativeFormat = screen ? kAssetFormatPng : kAssetFormatJpeg;
        a->m_width = 400;
        a->m_height = 300;
        a->SetOrientation(1);
        AssetId id = AssetId::FromWords(1500000000 + i, 0, 0, 0);
        id.SetFileSize(60000 + i);
        a->SetId(id);
        a->SetMdbId(TestUuid(500 + i));
        if (screen)
            a->SetPhoneSize(750, 1334);
        else
            a->SetPhoneSize(4032, 3024);
        return a;
    }

    // The MDB source's assets.db with n assets, saved with its mark.
    void WriteMdbList(uint32_t n) {
        QZRefPtr<AssetList> list = Keep(QZMakeRef<AssetList>(m_mdb.Get()));
        for (uint32_t i = 0; i < n; ++i) list->AddAsset(MakePhoneAsset(list, i));
        ASSERT_TRUE(list->Save());
    }

    // Puts the bytes under the key into the source's store named name, scrambled as the store
    // keeps them.
    static void PutRecord(PhotoSource* source, const char16_t* name, const QZUuid& key, const QZByteBuffer& bytes) {
        QZRefPtr<QZRecordStore<QZUuid>> store(new QZRecordStore<QZUuid>());
        ASSERT_TRUE(QZCreateDirectories(source->GetFolderPath()));
        store->SetPath(QZCombinePath(source->GetFolderPath(), QZString(name)));
        ASSERT_TRUE(store->Open());
        QZByteBuffer scrambled;
        ASSERT_TRUE(QZScrambledCopy(bytes.GetData(), bytes.GetSize(), key.Bytes(), &scrambled));
        {
            boost::lock_guard<boost::mutex> hold(store->GetLock());
            store->Remove(key);
            ASSERT_TRUE(store->Put(key, scrambled.GetData(), scrambled.GetSize()));
        }
        ASSERT_TRUE(store->Flush());
        store->Close();
    }

    // The "mobile" previews of the MDB assets with these indexes (of MakePhoneAsset).
    void WriteMobileRecords(const std::vector<uint32_t>& indexes) {
        for (uint32_t i : indexes) PutRecord(m_mdb, u"mobile", TestUuid(500 + i), MakeJpeg(400, 300, uint8_t(i * 20)));
    }

    QZRefPtr<MdbSource> m_mdb;
    QZRefPtr<LocalSource> m_local;
};
