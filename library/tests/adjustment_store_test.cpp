/*
 * Tests how AdjustmentStore::Load reads adjustments.db from a folder and reports a result code
 * through an out-parameter. Payload builds the inner bytes: a version byte, a 32-bit count, then
 * an id, a 32-bit value and an orientation byte for each entry. WriteAdjustments wraps those bytes
 * with QZWriteDataFile, while the container test writes raw bytes so that it can damage the
 * wrapper itself. Together the cases cover a missing file, duplicate ids, orientations applied to
 * an index, and damage at each level with the code each kind of damage gives.
 */
#include "library/adjustment_store.h"

#include <gtest/gtest.h>

#include "foundation/data_file.h"
#include "foundation/testing/temp_dir.h"
#include "library/tests/set_library_fake.h"
#include "library/tests/set_test_support.h"

namespace {

// An adjustments.db payload of the given entries.
SetBytes Payload(const std::vector<std::tuple<AssetId, uint32_t, uint8_t>>& entries, uint32_t version = 1) {
    SetBytes b;
    // The count always matches the number of entries written, so any test that needs a false count
    // builds its bytes by hand.
    b.U8(version).U32(uint32_t(entries.size()));
    for (const auto& [id, value, orientation] : entries) b.Id(id).U32(value).U8(orientation);
    return b;
}

void WriteAdjustments(const KelvoTempDir& dir, const SetBytes& payload) {
    ASSERT_TRUE(QZWriteDataFile(TestWide(dir.Join("adjustments.db")), payload.Data(), payload.Size()));
}

}  // namespace

TEST(AdjustmentStoreTest, MissingFileGivesAnEmptyStoreAndLeavesTheCode) {
    KelvoTempDir dir;
    // The result is preset to 7 so the test can show that a missing file leaves the code untouched
    // rather than setting it to zero.
    int32_t result = 7;
    QZRefPtr<AdjustmentStore> store = AdjustmentStore::Load(TestWide(dir.Path()), &result);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Count(), 0u);
    EXPECT_EQ(result, 7);
    // Nothing marked it modified: saving writes nothing.
    EXPECT_TRUE(store->Save());
    EXPECT_FALSE(QZFileExists(store->GetPath()));
}

TEST(AdjustmentStoreTest, NonZeroOrientationsApplyToIndexedAssetsAndTheFirstEntryOfAnIdCounts) {
    KelvoTempDir dir;
    FakeIndex index;
    TestAsset* turned = index.Add(1, TestTime(8, 0, 0));
    TestAsset* untouched = index.Add(2, TestTime(9, 0, 0));
    turned->SetOrientation(1);
    untouched->SetOrientation(3);
    // Id 1 appears twice, and only the first entry (value 0xABCD, orientation 6) should count. Id
    // 2 has orientation 0, and id 99 is not in the index.
    WriteAdjustments(dir, Payload({{turned->GetId(), 0xABCD, 6},
                                   {turned->GetId(), 1, 8},
                                   {untouched->GetId(), 5, 0},
                                   {TestAssetId(99), 9, 3}}));
    int32_t result = 0;
    QZRefPtr<AdjustmentStore> store = AdjustmentStore::Load(TestWide(dir.Path()), &result);
    ASSERT_TRUE(store) << result;
    // Four entries hold three distinct ids, so the duplicate adds no entry.
    EXPECT_EQ(store->Count(), 3u);
    const AdjustmentEntry* first = store->Find(*turned);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->value, 0xABCDu);
    EXPECT_EQ(first->orientation, 6u);

    // Only entries with a nonzero orientation change an asset: turned goes from 1 to 6, and
    // untouched keeps 3 because its entry holds 0.
    store->ApplyTo(index);
    EXPECT_EQ(turned->GetOrientation(), 6);
    EXPECT_EQ(untouched->GetOrientation(), 3);
    // The entry of an id that is not indexed stays.
    EXPECT_NE(store->Find(TestAssetId(99)), nullptr);
}

TEST(AdjustmentStoreTest, DamagedPayloadsFailWithTheirCodes) {
    // The version and count take 5 bytes, and 95 zero bytes follow, far too few for 1000 entries.
    // This case expects Corrupt, while a payload that merely ends early expects Unreadable.
    SetBytes tooManyForTheBytes;
    tooManyForTheBytes.U8(1).U32(1000);
    while (tooManyForTheBytes.Size() < 100) tooManyForTheBytes.U8(0);
    SetBytes cutShort = Payload({{TestAssetId(1), 1, 6}, {TestAssetId(2), 1, 6}});
    // Dropping the last 3 bytes cuts into the final entry after a valid count.
    cutShort.b.resize(cutShort.b.size() - 3);
    SetBytes negative;
    // The count's top bit is set, so it is out of range when read as a signed 32-bit value.
    negative.U8(1).U32(0x80000000u);
    const SetBytesCase cases[] = {
        {"empty payload", SetBytes(), kAdjustmentsTooOld},
        {"version 0", Payload({}, 0), kAdjustmentsTooOld},
        {"version 2", Payload({{TestAssetId(1), 0, 6}}, 2), kAdjustmentsBadVersion},
        {"count 1000 in 100 bytes", tooManyForTheBytes, kAdjustmentsCorrupt},
        {"negative count", negative, kAdjustmentsCorrupt},
        {"count but no bytes", SetBytes().U8(1), kAdjustmentsUnreadable},
        {"entries cut short", cutShort, kAdjustmentsUnreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KelvoTempDir dir;
        WriteAdjustments(dir, c.bytes);
        int32_t result = 0;
        // Load returns a null store on failure and writes the failure code into result.
        EXPECT_FALSE(AdjustmentStore::Load(TestWide(dir.Path()), &result));
        EXPECT_EQ(result, c.result);
    }
}

TEST(AdjustmentStoreTest, DamagedContainersFailWithTheirCodes) {
    // These bytes are written with no QZWriteDataFile wrapping, so each case damages the container
    // header rather than the payload inside it.
    const struct {
        const char* what;
        std::string bytes;
        int32_t result;
    } cases[] = {
        {"too short", std::string("\0\x03", 2), kAdjustmentsUnreadable},
        {"container version 4", std::string("\0\x04\0\0", 4) + std::string(20, 'x'), kAdjustmentsBadVersion},
        {"version 3 header cut", std::string("\0\x03\0\0", 4) + std::string(8, 'x'), kAdjustmentsCorrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KelvoTempDir dir;
        // Writing raw bytes keeps the header exactly as each case gives it.
        dir.WriteFile("adjustments.db", c.bytes);
        int32_t result = 0;
        EXPECT_FALSE(AdjustmentStore::Load(TestWide(dir.Path()), &result));
        EXPECT_EQ(result, c.result);
    }
}
