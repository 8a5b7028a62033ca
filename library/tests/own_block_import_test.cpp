/*
 * Tests importing a phone app's carrier JPEG into a set store. Each test packs a Block (batch id,
 * stamps, one entry, photos with an EXIF orientation), wraps it with Carrier, and passes the bytes
 * to OwnJpegImportJob through the fixture's Import helper. The fixture points a FakeSetLibrary at
 * a FakeLocalTarget, so photos land in local.assets and the local preview store, while device sets
 * and batches land in the SetStore. Each test then checks the result code and what changed on both
 * sides: a good import and its repeat, replacement by size, refusals, own batches, a cut-short
 * block, and import through ApplyNewAssets.
 */
#include "library/sets/own_block_import.h"

#include <gtest/gtest.h>

#include "foundation/testing/temp_dir.h"
#include "library/sets/set_device.h"
#include "library/sets/set_store.h"
#include "library/tests/own_block_builder.h"
#include "library/tests/set_library_fake.h"
#include "library/tests/set_test_support.h"

namespace {

using namespace ownblock;

// A photo's JPEG with an EXIF orientation.
std::string PhotoJpeg(uint16_t orientation, int32_t size) {
    // Only IFD0's orientation tag is written, so the EXIF segment carries just the value the
    // importer reads into each asset's orientation.
    jpegtest::TiffBuilder tiff(false);
    tiff.Short(jpegtest::kIfd0, kOwnBlockOrientationTag, orientation);
    // The encoded image is size by size pixels; MakePhoto passes 8 + n, so every test photo has
    // its own bytes.
    return jpegtest::Jpeg({jpegtest::ExifSegment(tiff.Build())}, jpegtest::EncodedImage(size, size));
}

// width and height are the declared size, independent of the encoded image; the replacement test
// varies only these. Orientation defaults to 6.
Photo MakePhoto(uint32_t n, uint32_t width, uint32_t height, uint16_t orientation = 6) {
    Photo p;
    p.id = TestAssetId(n);
    p.width = width;
    p.height = height;
    p.record = PhotoRecord(p.id, ("IMG_" + std::to_string(n) + ".JPG").c_str());
    // The record and the JPEG both derive from n, so two photos with the same n are one asset.
    p.jpeg = PhotoJpeg(orientation, 8 + int32_t(n));
    return p;
}

struct OwnBlockImportTest : ::testing::Test {
    // local is built in the initializer list from dir, which is declared before local, so the temp
    // folder exists when local's store is created.
    OwnBlockImportTest() : local(TestWide(dir.Join("src-local"))) {
        library.folder = TestWide(dir.Path());
        library.local = &local;
        // Opened only after folder and local are set, because Open takes the library.
        store = SetStore::Open(&library);
        block.batchId = TestUuid(40);
        // Two stamps, one of them negative; the first test expects the device set to hold exactly
        // these two.
        block.stamps = {{TestAssetId(1), 5}, {TestAssetId(2), -9}};
        QZRefPtr<SetEntry> entry(new SetEntry());
        entry->id = TestUuid(41);
        entry->date = TestTime(12, 0, 0);
        entry->target = TestAssetId(1);
        entry->text = QZStringA("note");
        block.entries.push_back(entry);
        // Photo 1 is 800x600 with orientation 6, photo 2 is 640x480 with orientation 1; the first
        // test checks both orientations.
        block.photos = {MakePhoto(1, 800, 600), MakePhoto(2, 640, 480, 1)};
        // The 16 bytes of asset id 100; the first test expects it back as the batch's carrier id,
        // and the refusal cases cut it to 15 bytes.
        carrierId = Bytes16(TestAssetId(100).Bytes());
    }

    // A fresh job for each call; batch, when given, receives the DeviceBatch the import added.
    int32_t Import(const std::string& jpeg, QZRefPtr<DeviceBatch>* batch = nullptr) {
        OwnJpegImportJob job(*store);
        return job.Import(reinterpret_cast<const uint8_t*>(jpeg.data()), int32_t(jpeg.size()), batch);
    }
    // Rebuilt from the current block on every call, so tests that change block.photos or
    // block.batchId between imports get the new content.
    std::string Good() const { return Carrier(carrierId, Packed(block.Unpacked())); }
    DeviceSet* Device() { return store->FindOrCreateDeviceSet(LinkDeviceId()); }
    // Counts only sets of device type, because the store also holds other sets.
    int32_t DeviceSetCount() {
        int32_t n = 0;
        for (int32_t i = 0; i < store->GetCount(); ++i) n += store->GetAt(i)->GetType() == kSetTypeDevice;
        return n;
    }

    KelvoTempDir dir;
    FakeSetLibrary library;
    FakeLocalTarget local;
    QZRefPtr<SetStore> store;
    Block block;
    std::string carrierId;
};

}  // namespace

TEST_F(OwnBlockImportTest, APhoneAppJpegImportsItsPhotosAndOneBatchAndASecondImportChangesNothing) {
    ASSERT_TRUE(local.store.IsOpen());
    QZRefPtr<DeviceBatch> batch;
    ASSERT_EQ(Import(Good(), &batch), 0);
    ASSERT_EQ(local.assets.size(), 2u);
    Asset* first = local.assets[0].Get();
    EXPECT_EQ(first->GetId(), TestAssetId(1));
    EXPECT_EQ(first->GetWidth(), 800);
    EXPECT_EQ(first->GetOrientation(), 6);  // from the photo's EXIF
    EXPECT_EQ(local.assets[1]->GetOrientation(), 1);
    // The "local" store holds the photo without its EXIF segment.
    QZByteBuffer stored;
    ASSERT_TRUE(local.store.GetLocalPreview(first->GetKey(), &stored));
    std::string bytes(reinterpret_cast<const char*>(stored.GetData()), size_t(stored.GetSize()));
    // The stored copy is smaller than the photo's JPEG because its EXIF segment is dropped.
    EXPECT_LT(bytes.size(), block.photos[0].jpeg.size());
    EXPECT_EQ(bytes.find("Exif"), std::string::npos);
    EXPECT_EQ(local.itemsStored, 2);

    DeviceSet* device = Device();
    EXPECT_EQ(std::string(device->GetName().GetText()), "Ann\xE2\x80\x99s phone");
    ASSERT_EQ(device->GetBatchCount(), 1);
    ASSERT_EQ(batch.Get(), device->GetBatchAt(0));
    EXPECT_EQ(batch->GetBatchId(), block.batchId);
    EXPECT_EQ(batch->GetCarrierId(), TestAssetId(100));
    EXPECT_EQ(batch->GetValue(), 7);
    EXPECT_EQ(std::string(batch->GetName().GetText()), "Trip");
    EXPECT_EQ(batch->GetAssetCount(), 2);
    // Photo 1 is the last added, and both photos count as new.
    EXPECT_EQ(device->GetLastAdded(), TestAssetId(1));
    EXPECT_EQ(device->GetNewCount(), 2u);
    EXPECT_EQ(device->GetStamps()->Count(), 2u);
    EXPECT_EQ(device->GetEntries()->Count(), 1u);

    // Again: the batch exists, nothing new lands anywhere.
    ASSERT_EQ(Import(Good()), 0);
    EXPECT_EQ(local.assets.size(), 2u);
    EXPECT_EQ(device->GetBatchCount(), 1);
    EXPECT_EQ(device->GetNewCount(), 2u);
    EXPECT_EQ(device->GetStamps()->Count(), 2u);
    EXPECT_EQ(device->GetEntries()->Count(), 1u);
    EXPECT_EQ(DeviceSetCount(), 1);
    // The boolean wrapper reports success even when the batch already exists.
    EXPECT_TRUE(ImportOwnJpeg(*store, reinterpret_cast<const uint8_t*>(Good().data()), int32_t(Good().size())));
}

TEST_F(OwnBlockImportTest, AStoredCopyIsReplacedUnlessItIsLargerInBothDirections) {
    block.photos = {MakePhoto(1, 800, 600)};
    ASSERT_EQ(Import(Good()), 0);
    const struct {
        uint32_t width, height;
        bool replaced;
    } rows[] = {{640, 480, false}, {1024, 480, true}, {1024, 768, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height));
        // thumbnailsForgotten grows by one each time a stored copy is replaced. Starting from
        // 800x600: 640x480 is smaller in both directions, so it is kept; 1024x480 is wider but not
        // taller, so it is replaced.
        int before = local.thumbnailsForgotten;
        block.photos = {MakePhoto(1, r.width, r.height)};
        // A new batch id for every row; reusing one would make the import a repeat that changes
        // nothing.
        block.batchId = QZUuid::NewRandom();
        ASSERT_EQ(Import(Good()), 0);
        EXPECT_EQ(local.thumbnailsForgotten - before, r.replaced ? 1 : 0);
        EXPECT_EQ(local.assets.size(), 1u);
    }
}

TEST_F(OwnBlockImportTest, RefusedJpegsChangeNothing) {
    Block v3 = block;
    v3.version = 3;
    Block v1 = block;
    v1.version = 1;
    Block manyStamps = block;
    manyStamps.stampCount = 100000;
    Block badLink = block;
    badLink.link = "xyz";
    std::string packed = Packed(block.Unpacked());
    // An announced length far beyond what the packed bytes can give.
    std::string inflated = std::string(1, char(kOwnBlockPackingLz4)) + Varint(0x7FFFFFF0) + packed.substr(1 + 2);
    const struct {
        const char* what;
        std::string jpeg;
        int32_t result;
    } cases[] = {
        {"not a JPEG", "plain text", kOwnImportNoBlock},
        {"no segment 5", Carrier("", packed), kOwnImportNoBlock},
        {"segment 5 of 15 bytes", Carrier(carrierId.substr(0, 15), packed), kOwnImportNoBlock},
        {"no segment 4", Carrier(carrierId, "", false), kOwnImportNoBlock},
        {"segment 4 of one byte", Carrier(carrierId, "\x01"), kOwnImportNoBlock},
        {"packing 0", Carrier(carrierId, Packed(block.Unpacked(), 0)), kOwnImportCorrupt},
        {"packing 2", Carrier(carrierId, Packed(block.Unpacked(), 2)), kOwnImportBadVersion},
        {"does not unpack", Carrier(carrierId, packed.substr(0, packed.size() - 4)), kOwnImportCorrupt},
        {"announces too much", Carrier(carrierId, inflated), kOwnImportCorrupt},
        {"block version 3", Carrier(carrierId, Packed(v3.Unpacked())), kOwnImportBadVersion},
        {"block version 1", Carrier(carrierId, Packed(v1.Unpacked())), kOwnImportNoBlock},
        {"invalid link", Carrier(carrierId, Packed(badLink.Unpacked())), kOwnImportCorrupt},
        {"stamp count beyond the block", Carrier(carrierId, Packed(manyStamps.Unpacked())), kOwnImportCorrupt},
    };
    // Every case must leave the set count and local.assets as they were. The cases show that block
    // version 1 is reported as no block while version 3 is a bad version, and packing 2 is a bad
    // version while packing 0 is corrupt.
    int32_t sets = store->GetCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Import(c.jpeg), c.result);
        EXPECT_TRUE(local.assets.empty());
        EXPECT_EQ(store->GetCount(), sets);
    }
}

TEST_F(OwnBlockImportTest, OwnBatchesAndAMissingLocalSourceImportNothing) {
    // The library's own id equals the link's device id, so the block is treated as the library's
    // own batch.
    library.ownId = LinkDeviceId();
    EXPECT_EQ(Import(Good()), kOwnImportOwnBatch);
    // An own batch still counts as success for the boolean wrapper, but adds no asset and no set.
    EXPECT_TRUE(ImportOwnJpeg(*store, reinterpret_cast<const uint8_t*>(Good().data()), int32_t(Good().size())));
    EXPECT_TRUE(local.assets.empty());
    EXPECT_EQ(store->GetCount(), 1);

    library.ownId = QZUuid::NewRandom();
    // Without a local target there is nowhere to store the photos, so the import is refused before
    // any set is added.
    library.local = nullptr;
    EXPECT_EQ(Import(Good()), kOwnImportNoLocalSource);
    EXPECT_EQ(store->GetCount(), 1);
    EXPECT_FALSE(ImportOwnJpeg(*store, nullptr, 0));
}

TEST_F(OwnBlockImportTest, APhotoCutShortKeepsThoseBeforeButAddsNoBatch) {
    std::string unpacked = block.Unpacked();
    // Dropping the last 10 unpacked bytes cuts into the last photo.
    unpacked.resize(unpacked.size() - 10);
    EXPECT_EQ(Import(Carrier(carrierId, Packed(unpacked))), kOwnImportCorrupt);
    // Photo 1 was already stored when the cut was found and stays; no device set or batch is
    // added.
    EXPECT_EQ(local.assets.size(), 1u);
    EXPECT_EQ(DeviceSetCount(), 0);
}

TEST_F(OwnBlockImportTest, ApplyingNewAssetsImportsPhoneAppJpegsAndSavesWithTheLocalSource) {
    // Asset 100, with the carrier id and the from-app state, stands for the carrier file in the
    // library index.
    TestAsset* carrier = library.index.Add(100, TestTime(9, 0, 0), "", kAssetStateFromApp);
    carrier->file = Good();
    EXPECT_TRUE(store->ApplyNewAssets());
    EXPECT_EQ(local.assets.size(), 2u);
    // One flush of the local target after both photos, and the store is left clean.
    EXPECT_EQ(local.flushes, 1);
    EXPECT_FALSE(store->IsDirty());
    // The carrier itself is not in "My Photos"; the photos are in the device set's batch.
    store->RebuildSets();
    EXPECT_FALSE(store->FindMyPhotos()->GetMemberList()->HasMember(carrier->GetId()));
}
