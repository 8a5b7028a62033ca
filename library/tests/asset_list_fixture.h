// A data folder with a source list, sources of each kind, and lists of test assets whose every
// field differs from asset to asset: what the asset list, assets.db and merge tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/data_file.h"
#include "foundation/testing/temp_dir.h"
#include "library/assets/asset_list.h"
#include "library/assets/assets_db.h"
#include "library/sources/source_list.h"
#include "library/tests/test_asset.h"
#include "library/tests/test_environment.h"

// A test asset that also carries an MDB kind code, and counts its scans.
class KindAsset : public TestAsset {
public:
    explicit KindAsset(AssetList* list) : TestAsset(list) {}
    bool Scan(void* context) override {
        ++scans;
        return TestAsset::Scan(context);
    }
    uint32_t kindCode = 0;
    int scans = 0;
};

inline QZRefPtr<Asset> MakeKindAsset(AssetList* list) { return QZRefPtr<Asset>(new KindAsset(list)); }
inline void SetKindCode(Asset* asset, uint32_t code) { static_cast<KindAsset*>(asset)->kindCode = code; }
inline const AssetKind kKindAssetKind = {&MakeKindAsset, &SetKindCode};

inline QZUuid TestUuid(uint32_t seed) {
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = uint8_t(seed * 7 + uint32_t(i) * 13 + (seed >> ((i % 4) * 8)));
    bytes[0] |= 1;
    return QZUuid::FromBytes(bytes);
}

class AssetListFixture : public testing::Test {
protected:
    void SetUp() override {
        m_env = MakeTestEnvironment(m_dir.Join("data"));
        ASSERT_TRUE(m_env);
        m_sources = QZMakeRef<SourceList>(m_env.Get());
        m_file = new FileSource(m_sources, TestUuid(1000), TestWide(m_dir.Join("photos")));
        ASSERT_TRUE(m_sources->Add(m_file));
    }
    void TearDown() override {
        for (auto& list : m_lists) list->Discard();
        m_sources->CloseCacheStore();
        m_sources->Close();
    }

    // Keeps the list for release at the end of the test.
    QZRefPtr<AssetList> Keep(QZRefPtr<AssetList> list) {
        if (list) m_lists.push_back(list);
        return list;
    }

    // Asset i of a list: every field a function of i.
    QZRefPtr<KindAsset> MakeAsset(AssetList* list, uint32_t i) {
        QZRefPtr<KindAsset> a(new KindAsset(list));
        a->m_key = TestUuid(i);
        a->m_mediaType = kAssetMediaPhoto;
        a->m_fileFormat = a->m_nativeFormat = kAssetFormatJpeg;
        std::string path = "/photos/" + std::to_string(i) + ".jpg";
        a->m_path = QZStringA::FromBytes(path.data(), int32_t(path.size()));
        a->m_width = int32_t(1000 + i);
        a->m_height = int32_t(700 + i % 300);
        a->m_fileOrientation = 1;
        a->SetOrientation(1);
        a->m_fileSize = int64_t(50000 + i);
        a->m_dateAdded = 600000000 + i;
        a->m_captureDate = QZDateTime::FromParts(2020, 1 + int(i % 12), 1 + int(i % 28), 10, 0, 0, QZDateTime::kUtc);
        AssetId id = AssetId::FromTime(a->m_captureDate);
        id.SetFileSize(a->m_fileSize);
        id.SetNameHash(a->m_path);
        a->SetId(id);
        a->SetHdrRecordId(i % 3 == 0 ? 0 : 2 * i + 1);
        return a;
    }

    // n assets; one folder of every third asset when withFolder.
    QZRefPtr<AssetList> MakeList(PhotoSource* source, uint32_t n, bool withFolder = true) {
        QZRefPtr<AssetList> list = Keep(QZMakeRef<AssetList>(source));
        QZRefPtr<AssetFolder> folder(new AssetFolder(list));
        folder->SetId(TestUuid(77));
        folder->SetName(QZString(u"Holiday"));
        for (uint32_t i = 0; i < n; ++i) {
            QZRefPtr<KindAsset> a = MakeAsset(list, i);
            list->AddAsset(a);
            if (i % 3 == 0) folder->AddAsset(a);
        }
        if (withFolder) list->AddFolder(folder);
        return list;
    }

    // The entry bytes of every asset, for comparing lists.
    static std::vector<std::string> Entries(AssetList* list) {
        std::vector<std::string> out;
        for (int32_t i = 0; i < list->GetAssetCount(); ++i) {
            QZValueWriter w;
            list->GetAssets()[i]->WriteListEntry(&w);
            out.emplace_back(reinterpret_cast<const char*>(w.GetData()), size_t(w.GetSize()));
        }
        return out;
    }

    // The unpacked payload of the source's assets.db.
    static std::string ReadPayload(PhotoSource* source) {
        QZByteBuffer payload;
        if (QZReadDataFile(source->GetAssetsPath(), &payload) != 0) return std::string();
        return std::string(reinterpret_cast<const char*>(payload.GetData()), size_t(payload.GetSize()));
    }

    KelvoTempDir m_dir;
    QZRefPtr<AppEnvironment> m_env;
    QZRefPtr<SourceList> m_sources;
    QZRefPtr<FileSource> m_file;
    std::vector<QZRefPtr<AssetList>> m_lists;
};
