/*
 * Tests SetStore against a FakeSetLibrary whose folder is a temporary directory. It covers the
 * built-in sets and their fixed ids, device sets named from link info, dirty tracking on rename,
 * the pass that files newly added assets into device and screenshot sets, and RebuildSets filling
 * each set's member list from the index. Tests change the store first and then read the rebuilt
 * lists through Members.
 */
#include "library/sets/set_store.h"

#include <gtest/gtest.h>

#include "foundation/testing/temp_dir.h"
#include "library/sets/set_rebuild.h"
#include "library/sets/sets_db.h"
#include "library/tests/set_library_fake.h"
#include "library/tests/set_test_support.h"

namespace {

// Members are constructed in declaration order, so the folder exists before the store opens on it.
// They are destroyed in reverse order, so the store goes before the library it points to.
struct SetStoreTest : ::testing::Test {
    SetStoreTest() {
        library.folder = TestWide(dir.Path());
        store = SetStore::Open(&library);
    }

    // Fills in only the device id and name, which are the two fields these tests vary.
    QZRefPtr<LinkInfo> Link(const QZUuid& device, const char* name) {
        QZRefPtr<LinkInfo> link(new LinkInfo());
        link->deviceId = device;
        link->deviceName = QZStringA(name);
        return link;
    }

    KelvoTempDir dir;
    FakeSetLibrary library;
    QZRefPtr<SetStore> store;
};

// The cast relies on the member list being the SetMembersBuilder that a rebuild leaves, and every
// caller here rebuilds first.
const SetMembersBuilder* Members(const PhotoSet* set) {
    return static_cast<const SetMembersBuilder*>(set->GetMemberList());
}

}  // namespace

TEST_F(SetStoreTest, BuiltInSetsKeepTheirFixedIdsAndTheOwnDeviceIsSent) {
    // A freshly opened store holds only My Photos. Sent and Trash appear when first ensured, which
    // takes the count to 3.
    ASSERT_EQ(store->GetCount(), 1);
    EXPECT_EQ(store->EnsureMyPhotos(), store->FindMyPhotos());
    DeviceSet* sent = store->EnsureSent();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->GetId(), GetSentSetId());
    EXPECT_EQ(sent->GetDeviceId(), library.ownId);
    // Asking for the device set of the library's own id returns Sent rather than making a second
    // set.
    EXPECT_EQ(store->FindOrCreateDeviceSet(library.ownId), sent);
    PhotoSet* trash = store->EnsureTrash();
    EXPECT_EQ(trash->GetId(), GetTrashSetId());
    EXPECT_EQ(trash->GetType(), kSetTypeTrash);
    EXPECT_EQ(store->EnsureTrash(), trash);
    EXPECT_EQ(store->GetCount(), 3);

    // A phone's device set is named after it once; "Sent" keeps its name.
    QZUuid phone = TestUuid(7);
    DeviceSet* device = store->GetDeviceSet(*Link(phone, "Anna's phone"));
    EXPECT_EQ(std::string(device->GetName().GetText()), "Anna's phone");
    EXPECT_EQ(store->GetDeviceSet(*Link(phone, "Renamed")), device);
    EXPECT_EQ(std::string(device->GetName().GetText()), "Anna's phone");
    EXPECT_EQ(std::string(store->GetDeviceSet(*Link(library.ownId, "Me"))->GetName().GetText()), kSentName);

    // A new random id is a version-4 identifier.
    const uint8_t* b = device->GetId().Bytes();
    // Bytes() uses a layout where the version nibble is the high half of byte 7 and the variant
    // bits 10 are the top of byte 8.
    EXPECT_EQ(b[7] >> 4, 4);
    EXPECT_EQ(b[8] >> 6, 2);
}

TEST_F(SetStoreTest, RenamingToTheCurrentNameLeavesTheStoreClean) {
    AlbumSet* album = store->CreateAlbum(QZStringA("Trip"), QZUuid());
    // Saving first clears the dirty flag, so the checks below see only what the renames do.
    ASSERT_TRUE(store->Save());
    ASSERT_FALSE(store->IsDirty());
    SetStore::RenameSet(album, QZStringA("Trip"));
    EXPECT_FALSE(store->IsDirty());
    EXPECT_FALSE(album->IsDirty());
    SetStore::RenameSet(album, QZStringA("Trip 2"));
    EXPECT_TRUE(store->IsDirty());
    EXPECT_TRUE(album->IsDirty());
}

TEST_F(SetStoreTest, NewAssetsReachDeviceSetsAndScreenshotsAndLeaveMyPhotos) {
    // Assets whose m_dateAdded is at or above the stamp count as new: 999 is old, while 1000 and
    // 2000 are new.
    store->SetStamp(1000);
    TestAsset* old = library.index.Add(1, TestTime(8, 0, 0), "", kAssetStateLinkText);
    old->m_dateAdded = 999;
    TestAsset* linked = library.index.Add(2, TestTime(9, 0, 0), "", kAssetStateLinkText);
    linked->m_dateAdded = 1000;  // at the stamp: new
    // This PNG with these dimensions is the asset the test expects to land in the screenshots set.
    TestAsset* shot = library.index.Add(3, TestTime(10, 0, 0), "/p/shot.png", 0, kAssetFormatPng);
    shot->m_dateAdded = 2000;
    shot->m_width = 750;
    shot->m_height = 1334;
    TestAsset* plain = library.index.Add(4, TestTime(11, 0, 0));
    plain->m_dateAdded = 2000;
    QZUuid phone = TestUuid(9);
    // Both links name the same phone, but only the linked asset is expected in its device set,
    // because the old one predates the stamp.
    library.links.push_back({old->GetId(), Link(phone, "Phone")});
    library.links.push_back({linked->GetId(), Link(phone, "Phone")});

    EXPECT_FALSE(store->ApplyNewAssets());
    EXPECT_GT(store->GetStamp(), 1000u);
    // The pass saved the store.
    EXPECT_FALSE(store->IsDirty());
    EXPECT_TRUE(QZFileExists(GetSetsDbPath(library)));

    // This call finds the set the pass made for the phone; if it made a new one, the Contains
    // check below would fail.
    DeviceSet* device = store->FindOrCreateDeviceSet(phone);
    EXPECT_TRUE(device->Contains(linked->GetId()));
    EXPECT_FALSE(device->Contains(old->GetId()));
    EXPECT_EQ(device->GetLastAdded(), linked->GetId());
    // Only the linked asset counts, so the new count is 1 and that asset is also the last one
    // added.
    EXPECT_EQ(device->GetNewCount(), 1u);
    PhotoSet* shots = store->Find(library.screenshots);
    ASSERT_NE(shots, nullptr);
    EXPECT_EQ(std::string(shots->GetName().GetText()), kScreenshotsName);
    EXPECT_TRUE(shots->Contains(shot->GetId()));
    EXPECT_EQ(library.notices, 1);

    // The next refresh shows them in their sets and out of "My Photos".
    store->RebuildSets();
    const SetMembersBuilder* mine = Members(store->FindMyPhotos());
    // The old asset was never filed into the device set, so it stays in My Photos despite its
    // link, while the filed assets drop out.
    EXPECT_TRUE(mine->HasMember(old->GetId()));
    EXPECT_TRUE(mine->HasMember(plain->GetId()));
    EXPECT_FALSE(mine->HasMember(linked->GetId()));
    EXPECT_FALSE(mine->HasMember(shot->GetId()));
    EXPECT_TRUE(Members(device)->HasMember(linked->GetId()));
    EXPECT_TRUE(Members(shots)->HasMember(shot->GetId()));

    // A second pass finds nothing new and saves nothing.
    EXPECT_FALSE(store->ApplyNewAssets());
    EXPECT_EQ(library.notices, 1);
}

TEST_F(SetStoreTest, RefreshFillsMyPhotosTrashAlbumsAndDeviceSets) {
    TestAsset* a = library.index.Add(1, TestTime(8, 0, 0));
    TestAsset* b = library.index.Add(2, TestTime(9, 0, 0));
    TestAsset* fromApp = library.index.Add(3, TestTime(10, 0, 0), "", kAssetStateFromApp);
    TestAsset* video = library.index.Add(4, TestTime(11, 0, 0));
    video->m_mediaType = kAssetMediaVideo;
    AlbumSet* album = store->CreateAlbum(QZStringA("Album"), QZUuid());
    // Id 50 has no asset in the index, so the rebuilt album shows 2 members while its stored ids
    // keep all 3.
    AssetId ids[] = {b->GetId(), video->GetId(), TestAssetId(50)};
    album->Add(ids, 3);
    auto* trash = static_cast<TrashSet*>(store->EnsureTrash());
    // Trash gets the same treatment: the unindexed id 51 drops out of its rebuilt list.
    AssetId trashed[] = {a->GetId(), TestAssetId(51)};
    trash->Add(trashed, 2);
    DeviceSet* device = store->FindOrCreateDeviceSet(TestUuid(3));
    AssetId batchIds[] = {fromApp->GetId()};
    // The batch holds the from-app asset's id, and the rebuild turns it into one batch of one
    // asset in the device set's member list.
    device->AddBatch(new DeviceBatch(device, TestUuid(4), AssetId(), 0, {}, QZStringA("b"), batchIds, 1));

    store->RebuildSets();
    const SetMembersBuilder* mine = Members(store->FindMyPhotos());
    ASSERT_EQ(mine->GetCount(), 3);  // the phone app's photo is not in "My Photos"
    // My Photos is in capture order, so a (08:00) comes first. The trashed asset a still counts
    // here, and with b and the video that makes 3.
    EXPECT_EQ(mine->GetIdAt(0), a->GetId());
    EXPECT_EQ(mine->GetVideoCount(), 1);
    const SetMembersBuilder* inAlbum = Members(album);
    ASSERT_EQ(inAlbum->GetCount(), 2);
    EXPECT_EQ(inAlbum->GetIdAt(0), b->GetId());
    EXPECT_EQ(inAlbum->GetIdAt(1), video->GetId());
    EXPECT_EQ(album->GetMembers().Count(), 3u);  // the unindexed id stays stored
    const SetMembersBuilder* inTrash = Members(trash);
    ASSERT_EQ(inTrash->GetCount(), 1);
    EXPECT_EQ(inTrash->GetIdAt(0), a->GetId());
    const SetMembersBuilder* inDevice = Members(device);
    ASSERT_EQ(inDevice->GetCount(), 1);
    EXPECT_EQ(inDevice->GetIdAt(0), fromApp->GetId());
    ASSERT_EQ(inDevice->GetBatchAssets().size(), 1u);
    EXPECT_EQ(inDevice->GetBatchAssets()[0].size(), 1u);
}
