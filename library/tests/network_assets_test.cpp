/*
 * Tests how network and peer assets get previews and renders from a fake peer, and when a fetched
 * preview is cached. The fixture registers a NetworkSource, opens the shared cache store, and
 * connects a proxy to the fake peer. It then links the source to that proxy and activates an asset
 * list whose dyn-data store keeps per-asset rendition entries. Load calls LoadPreviewSource and
 * packs its outputs, and Entries copies an asset's rendition entries under the record lock. The
 * tests count the peer's preview and data calls to tell a cache hit from a fetch, and inspect the
 * entries to see what was cached.
 */
#include "library/assets/network_assets.h"

#include <gtest/gtest.h>

#include <string>

#include "library/store/dyn_data.h"
#include "library/store/preview_store.h"
#include "library/render_request.h"
#include "library/tests/asset_list_fixture.h"
#include "library/tests/fake_photo_service.h"

namespace {

// Every preview the fake peer serves returns these bytes, so delivered previews are compared
// against them.
const std::string kPreview = "\xFF\xD8 a preview of the other server \xFF\xD9";

class NetworkAssetTest : public AssetListFixture {
protected:
    // The cache store is opened before any asset loads, since cached previews are put there.
    void SetUp() override {
        AssetListFixture::SetUp();
        m_network = new NetworkSource(m_sources, TestUuid(3000));
        ASSERT_TRUE(m_sources->Add(m_network));
        ASSERT_TRUE(m_sources->OpenCacheStore());
        m_peer.script->SetPreview(kPreview.data(), int32_t(kPreview.size()));
        m_proxy = m_peer.Connect();
        ASSERT_TRUE(m_proxy);
        m_network->SetLinkState(m_proxy.Get(), QZString(u"127.0.0.1"));
        m_list = Keep(QZMakeRef<AssetList>(m_network.Get()));
        m_list->Activate();
        ASSERT_TRUE(m_list->GetDynDataStore());
    }
    // Unlinks the source before dropping the proxy and closing the peer, so the source no longer
    // refers to the proxy when the base teardown runs.
    void TearDown() override {
        m_network->SetLinkState(nullptr, QZString());
        m_proxy.Reset();
        m_peer.Close();
        AssetListFixture::TearDown();
    }

    // Key and id are both derived from i, so assets added in one test stay distinct. For example,
    // i = 6 gives key TestUuid(106) and an id whose first word is 1600000006.
    QZRefPtr<NetworkAsset> AddAsset(uint32_t i, int32_t orientation) {
        QZRefPtr<KeyedNetworkAsset> asset(new KeyedNetworkAsset(m_list.Get()));
        asset->m_key = TestUuid(100 + i);
        asset->SetId(AssetId::FromWords(1600000000 + i, 0, 0, 0));
        asset->SetOrientation(orientation);
        m_list->AddAsset(asset.Get());
        return QZRefPtr<NetworkAsset>(asset.Get());
    }

    struct Preview {
        bool ok = false;
        std::string bytes;
        int32_t orientation = 0, width = 0, height = 0;
    };
    // Returns ok false together with whatever bytes came back. On success the format must be JPEG.
    // bypass is passed straight through to the loader.
    static Preview Load(Asset* asset, int32_t boxWidth, int32_t boxHeight, bool bypass = false) {
        QZByteBuffer bytes;
        uint32_t format = 0;
        Preview p;
        p.ok = asset->LoadPreviewSource(&bytes, &format, &p.orientation, &p.width, &p.height, bypass, boxWidth, boxHeight);
        p.bytes.assign(reinterpret_cast<const char*>(bytes.GetData()), size_t(bytes.GetSize()));
        if (p.ok) { EXPECT_EQ(uint32_t(kAssetFormatJpeg), format); }
        return p;
    }
    // Returns an empty list when the asset has no dyn record or its lock fails, which the tests
    // read the same as no cached entry.
    static std::vector<DynRendition> Entries(Asset* asset) {
        QZRefPtr<DynRecord> record = asset->GetOrCreateDynRecord();
        std::vector<DynRendition> out;
        if (!record || !record->Lock()) return out;
        for (int32_t i = 0; i < record->Renditions().Count(); ++i) out.push_back(record->Renditions()[i]);
        record->Unlock();
        return out;
    }

    FakePeer m_peer;
    QZRefPtr<PhotoServiceProxy> m_proxy;
    QZRefPtr<NetworkSource> m_network;
    QZRefPtr<AssetList> m_list;
};

TEST_F(NetworkAssetTest, APreviewIsFetchedOnceThenServedFromTheCacheForThatSize) {
    // An upright picture, and one turned a quarter whose preview comes turned the same way: the
    // entry keeps the size as asked, so the repeated request finds it either way.
    for (int32_t orientation : {1, 6}) {
        // Each orientation gets its own asset and a reset preview counter, so the counts below
        // refer to this asset alone.
        SCOPED_TRACE(orientation);
        m_peer.script->previewOrientation = uint8_t(orientation);
        m_peer.script->previews = 0;
        QZRefPtr<NetworkAsset> asset = AddAsset(uint32_t(orientation), orientation);

        Preview first = Load(asset.Get(), 300, 200);
        ASSERT_TRUE(first.ok);
        EXPECT_EQ(kPreview, first.bytes);
        // The requested box reaches the peer unchanged, and the fetch is not in thumbnail mode.
        EXPECT_EQ(300, m_peer.script->lastBoxWidth.load());
        EXPECT_EQ(200, m_peer.script->lastBoxHeight.load());
        EXPECT_FALSE(m_peer.script->lastThumbnailMode.load());
        std::vector<DynRendition> entries = Entries(asset.Get());
        ASSERT_EQ(1u, entries.size());
        // The entry stores the requested 300 x 200 box even for orientation 6, which is what lets
        // the identical second request match it.
        EXPECT_EQ(300u, entries[0].width);
        EXPECT_EQ(200u, entries[0].height);
        EXPECT_EQ(uint32_t(orientation), entries[0].orientation);

        Preview again = Load(asset.Get(), 300, 200);
        ASSERT_TRUE(again.ok);
        EXPECT_EQ(kPreview, again.bytes);
        EXPECT_EQ(orientation, again.orientation);
        // There is still one fetch, because the second load was served from the cache together
        // with the orientation stored in its entry.
        EXPECT_EQ(1, m_peer.script->previews.load());

        // Another size is another fetch and another entry.
        ASSERT_TRUE(Load(asset.Get(), 1024, 768).ok);
        // The 1024 x 768 box matches no entry, so the count rises to 2 and a second entry is kept.
        EXPECT_EQ(2, m_peer.script->previews.load());
        EXPECT_EQ(2u, Entries(asset.Get()).size());
    }
}

TEST_F(NetworkAssetTest, ACachedPreviewThatVanishedIsFetchedAgainAndItsEntryReplaced) {
    QZRefPtr<NetworkAsset> asset = AddAsset(1, 1);
    ASSERT_TRUE(Load(asset.Get(), 300, 200).ok);
    std::vector<DynRendition> before = Entries(asset.Get());
    ASSERT_EQ(1u, before.size());
    {
        // Removes the cached bytes directly from the cache's record store, under its lock. The dyn
        // entry is left pointing at a key with no data.
        QZRecordStore<QZUuid>* store = m_sources->GetCacheStore()->GetRecordStore();
        boost::lock_guard<boost::mutex> hold(store->GetLock());
        ASSERT_TRUE(store->Remove(before[0].cacheKey));
    }

    Preview again = Load(asset.Get(), 300, 200);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(kPreview, again.bytes);
    // The dangling entry leads to a second fetch.
    EXPECT_EQ(2, m_peer.script->previews.load());
    std::vector<DynRendition> after = Entries(asset.Get());
    ASSERT_EQ(1u, after.size());
    // The stale entry is replaced rather than added to: there is still one entry, but under a new
    // cache key.
    EXPECT_NE(before[0].cacheKey, after[0].cacheKey);
    // The replacement entry serves this load, so there is no third fetch.
    ASSERT_TRUE(Load(asset.Get(), 300, 200).ok);
    EXPECT_EQ(2, m_peer.script->previews.load());
}

TEST_F(NetworkAssetTest, BypassingOrFailingToCacheStillDeliversThePreview) {
    QZRefPtr<NetworkAsset> asset = AddAsset(1, 1);
    // Thumbnail mode asks the other server every time and caches nothing.
    for (int i = 0; i < 2; ++i) {
        // With bypass set, the peer sees thumbnail mode, every call reaches the peer, and no entry
        // is written.
        Preview p = Load(asset.Get(), 300, 200, true);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(kPreview, p.bytes);
        EXPECT_TRUE(m_peer.script->lastThumbnailMode.load());
    }
    EXPECT_EQ(2, m_peer.script->previews.load());
    EXPECT_TRUE(Entries(asset.Get()).empty());

    // A "cache" store that cannot take the bytes: the caller still gets them, no entry is left.
    m_sources->GetCacheStore()->Close();
    Preview p = Load(asset.Get(), 300, 200);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(kPreview, p.bytes);
    EXPECT_TRUE(Entries(asset.Get()).empty());
}

TEST_F(NetworkAssetTest, WithoutALinkOrAPictureThereIsNoPreview) {
    QZRefPtr<NetworkAsset> asset = AddAsset(1, 1);
    // An empty preview from the peer still counts as a fetch, but the load fails and no entry is
    // made.
    m_peer.script->SetPreview("", 0);
    EXPECT_FALSE(Load(asset.Get(), 300, 200).ok);
    EXPECT_EQ(1, m_peer.script->previews.load());
    EXPECT_TRUE(Entries(asset.Get()).empty());

    // With no link, neither a preview load nor a render reaches the peer, so both the preview and
    // data counters stay where they were.
    m_network->SetLinkState(nullptr, QZString());
    EXPECT_FALSE(Load(asset.Get(), 300, 200).ok);
    RenderRequest request;
    request.wantPicture = true;
    EXPECT_FALSE(asset->Render(&request, nullptr, nullptr));
    EXPECT_EQ(1, m_peer.script->previews.load());
    EXPECT_EQ(0, m_peer.script->data.load());

    // An asset of the link that went away: its calls fail rather than hang.
    m_network->SetLinkState(m_proxy.Get(), QZString(u"127.0.0.1"));
    // The source still names the proxy, so these failures come from the closed peer itself.
    m_peer.Close();
    EXPECT_FALSE(Load(asset.Get(), 640, 480).ok);
    EXPECT_FALSE(asset->Render(&request, nullptr, nullptr));
}

TEST_F(NetworkAssetTest, ARenderIsTheOtherServersDataAnswer) {
    QZRefPtr<NetworkAsset> asset = AddAsset(1, 1);
    RenderRequest request;
    request.assetId = asset->GetId();
    request.wantPicture = true;
    request.width = 160;
    request.height = 120;
    // The picture bytes are the peer's data reply, which is the preview bytes, and the reported
    // width equals the requested 160.
    ASSERT_TRUE(asset->Render(&request, nullptr, nullptr));
    EXPECT_EQ(int32_t(kPreview.size()), request.pictureBytes.GetSize());
    EXPECT_EQ(160, request.pictureWidth);
    EXPECT_EQ(1, m_peer.script->data.load());

    // An error set on the fake peer's data call comes back in resultCode, along with a false
    // result.
    m_peer.script->dataError = 0x80020001;
    RenderRequest failing;
    failing.wantPicture = true;
    EXPECT_FALSE(asset->Render(&failing, nullptr, nullptr));
    EXPECT_EQ(0x80020001u, failing.resultCode);
}

TEST_F(NetworkAssetTest, APeerAssetAlwaysAsksThePeerAndHasNoFile) {
    // A peer list source is built directly on the proxy. Its assets are never cached, so two loads
    // make two fetches.
    QZRefPtr<PeerListSource> peers(new PeerListSource(m_sources, TestUuid(4000), m_proxy.Get()));
    QZRefPtr<AssetList> list = Keep(QZMakeRef<AssetList>(peers.Get()));
    QZRefPtr<PeerAsset> asset(new PeerAsset(list.Get()));
    list->AddAsset(asset.Get());
    for (int i = 0; i < 2; ++i) {
        Preview p = Load(asset.Get(), 300, 200);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(kPreview, p.bytes);
    }
    EXPECT_EQ(2, m_peer.script->previews.load());
    int64_t size = 0;
    // A peer asset has no file: GetFileSize gives -1, OpenStream fails, and OpenStream sets the
    // size to -1.
    EXPECT_EQ(-1, asset->GetFileSize());
    EXPECT_FALSE(asset->OpenStream(&size));
    EXPECT_EQ(-1, size);

    // A Network asset in a peer list, or a peer asset in a Network list, has no proxy to ask.
    QZRefPtr<NetworkAsset> misplaced(new NetworkAsset(list.Get()));
    list->AddAsset(misplaced.Get());
    EXPECT_FALSE(Load(misplaced.Get(), 300, 200).ok);
    QZRefPtr<PeerAsset> stray(new PeerAsset(m_list.Get()));
    m_list->AddAsset(stray.Get());
    EXPECT_FALSE(Load(stray.Get(), 300, 200).ok);
    EXPECT_EQ(2, m_peer.script->previews.load());
}

}  // namespace
