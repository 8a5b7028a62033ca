/*
 * Tests the sets of a library that has a folder source and a local source. SetUp builds the source
 * list. OpenLibrary turns sets on, opens a CountingLibrary and starts its jobs. Each test gives
 * lists to the fake handlers, posts an update and runs the task queue until the first update is
 * counted. It then reads the set store or the local store while holding the index lock. TearDown
 * closes the library and drains the queue before the fixture's own teardown.
 */
#include "library/sets/library_sets.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/files.h"
#include "foundation/task_queue.h"
#include "imaging/jpeg_codec.h"
#include "library/assets/assets_db.h"
#include "library/store/metadata_item.h"
#include "library/render_request.h"
#include "library/indexing/scan_merge.h"
#include "library/sets/set_rebuild.h"
#include "library/sets/sets_db.h"
#include "library/assets/store_assets.h"
#include "library/tests/asset_list_fixture.h"
#include "library/tests/fake_handler.h"
#include "library/tests/own_block_builder.h"
#include "library/tests/set_test_support.h"

namespace {

using namespace ownblock;

// The phone app's photos land in a source of this kind; nothing scans it.
class LocalTestSource : public PhotoSource {
public:
    // Writes no keys of its own (null) and accepts any value when reading them back.
    LocalTestSource(SourceList* list, const QZUuid& id) : PhotoSource(kSourceTypeLocal, list, id, u"local") {}
    QZRefPtr<QZDictionary> WriteOwnKeys() const override { return nullptr; }
    bool ReadOwnKeys(const QZValue*) override { return true; }
};

class LibrarySetsTest : public AssetListFixture {
protected:
    // The order of the list matters. GetAt(0) is the folder source on the test folder's "photos"
    // path and GetAt(1) is the local source, and every test addresses them this way.
    void SetUp() override {
        AssetListFixture::SetUp();
        QZTaskQueue::RunPending();
        m_list = QZMakeRef<SourceList>(m_env.Get());
        m_list->Add(QZRefPtr<PhotoSource>(new FileSource(m_list, TestUuid(1u), TestWide(m_dir.Join("photos")))));
        m_list->Add(QZRefPtr<PhotoSource>(new LocalTestSource(m_list, TestUuid(2u))));
    }
    void TearDown() override {
        CloseLibrary();
        QZTaskQueue::RunPending();
        AssetListFixture::TearDown();
    }

    // The ASSERTs return only from this helper, so a caller goes on running after a failed open.
    void OpenLibrary() {
        m_library = new CountingLibrary(m_env);
        m_library->SetSetsEnabled(true);
        m_library->Subscribe();
        ASSERT_TRUE(m_library->Open(m_list));
        ASSERT_NE(m_library->GetSets(), nullptr);
        m_library->StartJobs();
        m_library->Start();
    }
    void CloseLibrary() { ShutDown(m_library); }
    // Indexes the handler array with no range check, so i must be a valid handler index.
    FakeHandler* Handler(int32_t i) { return static_cast<FakeHandler*>(m_library->GetHandlers()[i].Get()); }
    SetStore* Store() { return m_library->GetSets()->GetStore(); }

    // A photo of the folder source, added now.
    TestAsset* AddPhoto(AssetList* list, uint32_t n, uint32_t native = kAssetFormatJpeg, uint32_t state = 0) {
        // Builds an asset of the given list with path "/p/<n>.jpg", id TestAssetId(n) and the
        // current time as its date added. For example, AddPhoto(photos, 2, kAssetFormatPng) gives
        // "/p/2.jpg" with both file format and native format set to PNG.
        QZRefPtr<TestAsset> asset(new TestAsset(list));
        asset->m_mediaType = kAssetMediaPhoto;
        asset->m_fileFormat = native;
        asset->m_nativeFormat = native;
        asset->m_state = state;
        asset->m_dateAdded = GetSecondsSince2000();
        asset->m_path = QZStringA(("/p/" + std::to_string(n) + ".jpg").c_str());
        asset->SetId(TestAssetId(n));
        list->AddAsset(asset);
        return asset.Get();
    }

    QZRefPtr<SourceList> m_list;
    QZRefPtr<CountingLibrary> m_library;
};

// Narrows a set's member list to SetMembersBuilder so that tests can call HasMember.
const SetMembersBuilder* Members(const PhotoSet* set) {
    return static_cast<const SetMembersBuilder*>(set->GetMemberList());
}

// Three photos go to three places: the one with link text to the link device's set, the 750x1334
// PNG to the screenshots album, and only the plain one to My Photos. After a restart the store
// holds the same number of sets.
TEST_F(LibrarySetsTest, ARefreshFillsTheSetsFromTheIndexAndTheyOutliveARestart) {
    OpenLibrary();
    QZRefPtr<AssetList> photos(new AssetList(m_list->GetAt(0)));
    TestAsset* linked = AddPhoto(photos, 1, kAssetFormatJpeg, kAssetStateLinkText);
    TestAsset* shot = AddPhoto(photos, 2, kAssetFormatPng);
    shot->m_width = 750;
    shot->m_height = 1334;
    TestAsset* plain = AddPhoto(photos, 3);
    // The link payload is read from the photo's stored metadata item.
    QZRefPtr<JpegMetadataItem> item(new JpegMetadataItem());
    std::string payload = GoodLinkPayload();
    item->GetLinkPayload().SetData(payload.data(), int32_t(payload.size()));
    ASSERT_TRUE(linked->StoreMetadataItem(item));
    Handler(0)->Give(photos);
    // The local source gets an empty list so that both handlers hold one when the update is
    // posted.
    Handler(1)->Give(QZRefPtr<AssetList>(new AssetList(m_list->GetAt(1))));
    m_library->PostUpdate();
    QZTaskQueue::RunPending();
    ASSERT_EQ(m_library->firsts, 1);

    {
        PhotoLibraryIndexLock hold(m_library);
        DeviceSet* device = Store()->FindOrCreateDeviceSet(LinkDeviceId());
        EXPECT_TRUE(device->Contains(linked->GetId()));
        PhotoSet* shots = Store()->Find(m_library->GetSets()->GetScreenshotsAlbumId());
        ASSERT_NE(shots, nullptr);
        EXPECT_TRUE(shots->Contains(shot->GetId()));
        const SetMembersBuilder* mine = Members(m_library->GetSets()->GetMyPhotos());
        EXPECT_TRUE(mine->HasMember(plain->GetId()));
        EXPECT_FALSE(mine->HasMember(linked->GetId()));
        EXPECT_FALSE(mine->HasMember(shot->GetId()));
        EXPECT_TRUE(Members(device)->HasMember(linked->GetId()));
    }
    // The new album is announced by an update of its own, after the first one.
    EXPECT_TRUE(m_library->HasPendingUpdate());
    QZTaskQueue::RunPending();
    EXPECT_EQ(m_library->updates, 1);
    EXPECT_FALSE(m_library->HasPendingUpdate());

    // Counted while the first library is open, to compare with the library opened again over the
    // saved sets.db.
    int32_t count = Store()->GetCount();
    CloseLibrary();
    photos->Discard();
    EXPECT_TRUE(QZFileExists(QZCombinePath(m_env->GetDocumentsFolder(), QZString(u"sets.db"))));
    OpenLibrary();
    EXPECT_EQ(Store()->GetCount(), count);
}

// A carrier JPEG holding a packed block of two photos is imported into the local source twice.
// Both passes see the same two assets with the same local ids, and their pictures read back from
// the local store.
TEST_F(LibrarySetsTest, ThePhoneAppsJpegImportsIntoTheLocalSource) {
    OpenLibrary();
    QZRefPtr<AssetList> local(new AssetList(m_list->GetAt(1)));
    Handler(0)->Give(QZRefPtr<AssetList>(new AssetList(m_list->GetAt(0))));
    Handler(1)->Give(local);
    m_library->PostUpdate();
    QZTaskQueue::RunPending();
    ASSERT_EQ(m_library->firsts, 1);

    Block block;
    block.batchId = TestUuid(40u);
    block.photos.resize(2);
    for (uint32_t n = 0; n < 2; ++n) {
        Photo& p = block.photos[n];
        p.id = TestAssetId(10 + n);
        p.width = 800;
        p.height = 600;
        p.record = PhotoRecord(p.id, ("IMG_" + std::to_string(n) + ".JPG").c_str(), true);
        // Photo n is encoded 8+n pixels wide and 8 high. So photo 1 decodes to 9x8, while the
        // block, and with it the render request, report 800x600.
        p.jpeg = jpegtest::Jpeg({}, jpegtest::EncodedImage(8 + int32_t(n), 8));
    }
    // The carrier holds the packed block beside the bytes of TestAssetId(100).
    std::string jpeg = Carrier(Bytes16(TestAssetId(100).Bytes()), Packed(block.Unpacked()));
    // Held to the end of the test, across both imports, the render checks and SaveAfterImport.
    PhotoLibraryIndexLock hold(m_library);
    // The library's "local" store is the one the source list opened for its local source.
    ASSERT_NE(m_library->GetLocalStore(), nullptr);
    ASSERT_EQ(m_library->GetLocalStore(), m_list->GetLocalStore());
    QZUuid localId;
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        OwnJpegImportJob job(*Store());
        EXPECT_EQ(job.Import(reinterpret_cast<const uint8_t*>(jpeg.data()), int32_t(jpeg.size()), nullptr), 0);
        // The second pass finds both photos in the list and keeps them, local ids and all.
        ASSERT_EQ(local->GetAssetCount(), 2);
        // Index 1 is the block's second photo, TestAssetId(11).
        auto* photo = dynamic_cast<LocalAsset*>(local->GetAssets()[1].Get());
        ASSERT_NE(photo, nullptr);
        EXPECT_TRUE(AssetId::Equals(photo->GetId(), TestAssetId(11)));
        if (pass == 0) localId = photo->GetLocalId();
        EXPECT_EQ(photo->GetLocalId(), localId);

        // The picture is read back through the asset from the "local" store, at the block's size.
        QZRefPtr<RenderRequest> whole(new RenderRequest());
        whole->wantPicture = true;
        ASSERT_TRUE(photo->RenderPreview(whole));
        EXPECT_EQ(whole->pictureWidth, 800);
        EXPECT_EQ(whole->pictureHeight, 600);
        QZRefPtr<QZPicture> picture =
            QZDecodeJpegFromMemory(whole->pictureBytes.GetData(), whole->pictureBytes.GetSize());
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->Width(), 9);
        EXPECT_EQ(picture->Height(), 8);
    }
    // The list is written here and then read back from disk by LoadAssetList.
    EXPECT_TRUE(Store()->SaveAfterImport());

    // The saved list reads back as local assets that still find their pictures.
    QZRefPtr<AssetList> saved = LoadAssetList(m_list->GetAt(1));
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->GetAssetCount(), 2);
    auto* reread = dynamic_cast<LocalAsset*>(saved->GetAssets()[1].Get());
    ASSERT_NE(reread, nullptr);
    EXPECT_EQ(reread->GetLocalId(), localId);
    EXPECT_EQ(reread->GetWidth(), 800);
    EXPECT_GT(reread->GetFileSize(), 0);
    saved->Discard();
}

// With no local store, the sets have no local import target even after the first update.
TEST_F(LibrarySetsTest, WithoutALocalStoreNothingIsImported) {
    // A file where the local source's folder should be: its store cannot open.
    QZString folder = m_list->GetAt(1)->GetFolderPath();
    ASSERT_TRUE(QZCreateDirectories(QZGetParentPath(folder)));
    ASSERT_TRUE(QZWriteFile(folder, "x", 1));
    OpenLibrary();
    EXPECT_EQ(m_library->GetLocalStore(), nullptr);
    Handler(0)->Give(QZRefPtr<AssetList>(new AssetList(m_list->GetAt(0))));
    Handler(1)->Give(QZRefPtr<AssetList>(new AssetList(m_list->GetAt(1))));
    m_library->PostUpdate();
    QZTaskQueue::RunPending();
    ASSERT_EQ(m_library->firsts, 1);
    PhotoLibraryIndexLock hold(m_library);
    EXPECT_EQ(m_library->GetSets()->GetLocalImportTarget(), nullptr);
}

}  // namespace
