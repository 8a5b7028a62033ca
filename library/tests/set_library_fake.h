// What the set store tests hand in for the library: a merged index over test assets, a library
// with a test folder and its own id, and a local source whose "local" store is a real one in the
// test's folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "foundation/strings.h"
#include "library/assets/asset_index_view.h"
#include "library/assets/asset_list.h"
#include "library/sets/own_block_import.h"
#include "library/store/preview_store.h"
#include "library/sets/set_format.h"
#include "library/sets/set_store.h"
#include "library/tests/test_asset.h"
#include "library/tests/test_environment.h"

class FakeIndex : public AssetIndexView {
public:
    int32_t GetAssetCount() const override { return int32_t(assets.size()); }
    Asset* GetAssetAt(int32_t index) const override { return assets[size_t(index)].Get(); }
    Asset* FindAsset(const AssetId& id) const override {
        for (const auto& a : assets)
            if (AssetId::Equals(a->GetId(), id)) return a.Get();
        return nullptr;
    }

    // A photo with an id of n (time and file size), a capture date and a path.
    TestAsset* Add(uint32_t n, QZDateTime captured, const std::string& path = "", uint32_t state = 0,
                   uint32_t native = 1) {
        QZRefPtr<TestAsset> a(new TestAsset(nullptr));
        a->m_mediaType = 1;
        a->m_nativeFormat = native;
        a->m_state = state;
        a->m_captureDate = captured;
        a->m_path = QZStringA(path.empty() ? ("/p/" + std::to_string(n) + ".jpg").c_str() : path.c_str());
        a->SetId(AssetId::FromWords(1400000000 + n, 0, 0x800000 | n, 0));
        assets.emplace_back(a.Get());
        return a.Get();
    }

    std::vector<QZRefPtr<TestAsset>> assets;
};

// The local source: a list of test assets read from their records, and the real "local" store.
class FakeLocalTarget : public LocalImportTarget {
public:
    explicit FakeLocalTarget(const QZString& folder) : list(new AssetList(nullptr)) {
        QZCreateDirectories(folder);
        store.OpenLocal(folder);
    }
    ~FakeLocalTarget() override { store.Close(); }

    Asset* FindAsset(const AssetId& id) override {
        for (const auto& a : assets)
            if (AssetId::Equals(a->GetId(), id)) return a.Get();
        return nullptr;
    }
    QZRefPtr<Asset> CreateAsset(const uint8_t* record, int32_t size, int32_t width, int32_t height,
                                uint32_t dateAdded) override {
        QZRefPtr<TestAsset> a(new TestAsset(list.Get()));
        QZValueReader reader(record, size);
        if (!a->ReadRecord(&reader)) return nullptr;
        a->m_width = width;
        a->m_height = height;
        a->m_dateAdded = dateAdded;
        // Keys of the record stores have their lowest bit set.
        uint8_t key[16] = {};
        std::memcpy(key, a->GetId().Bytes(), 16);
        key[0] |= 1;
        a->m_key = QZUuid::FromBytes(key);
        return QZRefPtr<Asset>(a.Get());
    }
    void ForgetThumbnail(Asset*) override { ++thumbnailsForgotten; }
    bool PutPreview(Asset* asset, const uint8_t* bytes, int32_t size) override {
        return store.PutLocalPreview(asset->GetKey(), bytes, size);
    }
    bool AppendAsset(Asset* asset) override {
        assets.emplace_back(asset);
        return true;
    }
    bool StoreMetadataItem(Asset*, MetadataItem*) override {
        ++itemsStored;
        return true;
    }
    void Flush() override { ++flushes; }

    QZRefPtr<AssetList> list;
    SourcePreviewStore store;
    std::vector<QZRefPtr<Asset>> assets;
    int thumbnailsForgotten = 0;
    int itemsStored = 0;
    int flushes = 0;
};

class FakeSetLibrary : public SetLibrary {
public:
    QZUuid GetOwnId() const override { return ownId; }
    QZString GetDocumentsFolder() const override { return folder; }
    const AssetIndexView* GetIndex() const override { return &index; }
    QZUuid GetScreenshotsAlbumId() const override { return screenshots; }
    void SetScreenshotsAlbumId(const QZUuid& id) override { screenshots = id; }
    void NotifySetsChanged() override { ++notices; }
    QZRefPtr<LinkInfo> ReadLinkItem(Asset* asset) override {
        for (const auto& [id, link] : links)
            if (AssetId::Equals(id, asset->GetId())) return link;
        return nullptr;
    }
    LocalImportTarget* GetLocalImportTarget() override { return local; }

    QZUuid ownId = QZUuid::NewRandom();
    QZString folder;
    FakeIndex index;
    QZUuid screenshots;
    int notices = 0;
    std::vector<std::pair<AssetId, QZRefPtr<LinkInfo>>> links;
    LocalImportTarget* local = nullptr;
};
