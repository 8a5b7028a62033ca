/*
 * Tests a device set: ids added or removed beside the batches, batches kept in time order, files
 * read across batch and kind versions, refused versions and counts, and a "Sent" set's file
 * written without a device id. Batch builds an in-memory batch and DeviceFile wraps raw batch
 * bytes in a whole set file. Most tests read bytes through ReadSetBytes, and some write the set
 * back with WriteSetBytes and read it again. The membership test needs its cases in table order,
 * because each case works on the state the earlier ones left.
 */
#include "library/sets/set_device.h"

#include <gtest/gtest.h>

#include <vector>

#include "library/tests/set_test_support.h"

namespace {

uint64_t Ticks(QZDateTime t) { return t.GetTicks(); }

// Gives the batch a fixed carrier id (asset 99), a value of 1, the name "b", and the time as ticks
// with a zero offset.
QZRefPtr<DeviceBatch> Batch(DeviceSet* set, uint8_t id, QZDateTime time, std::vector<uint32_t> assets) {
    std::vector<AssetId> ids;
    for (uint32_t n : assets) ids.push_back(TestAssetId(n));
    return new DeviceBatch(set, TestUuid(id), TestAssetId(99), 1, {int64_t(Ticks(time)), 0}, "b", ids.data(),
                           int32_t(ids.size()));
}

// A device set's file around its batches: kind version, device id unless "Sent", then the rest.
SetBytes DeviceFile(uint32_t kindVersion, const QZUuid& setId, bool withDeviceId, uint32_t batches,
                    const SetBytes& batchBytes) {
    SetBytes bytes;
    // Only the kind version varies between files; the leading bytes and the Common arguments are
    // the same for every case.
    bytes.U8(3).U8(4).U8(kindVersion).Common(4, setId, "device");
    if (withDeviceId) bytes.Uuid(TestUuid(77));
    // The batch count is written as given, whatever batchBytes holds, so a test can claim
    // 0x7FFFFFFF batches while supplying one.
    bytes.U32(batches).Raw(batchBytes.b);
    // Kind version 2 adds a one-id list (asset 5) and version 3 a second one-id list (asset 6);
    // KindVersionsAndRefusedBatches expects 5 to read as a member and 6 not to.
    if (kindVersion >= 2) bytes.U32(1).Id(TestAssetId(5));
    if (kindVersion >= 3) bytes.U32(1).Id(TestAssetId(6));
    return bytes.EmptyTail();
}

}  // namespace

TEST(SetDeviceTest, SentSetId) {
    // The expected id is a fixed 16-byte value, so any change to GetSentSetId's bytes fails here.
    const uint8_t bytes[16] = {0xC3, 0xEA, 0x11, 0x94, 0x88, 0x87, 0x56, 0x44,
                               0xA9, 0xE8, 0xCB, 0x40, 0x3F, 0x52, 0xFD, 0x18};
    EXPECT_EQ(GetSentSetId(), QZUuid::FromBytes(bytes));
}

TEST(SetDeviceTest, MembershipBesideTheBatches) {
    FakeSetOwner owner;
    QZRefPtr<DeviceSet> set = DeviceSet::Create(&owner, TestUuid(7));
    ASSERT_TRUE(set->AddBatch(Batch(set, 1, TestTime(9, 0, 0), {1, 2})));
    // The batch holds assets 1 and 2. By this table, Contains stays false for an id held by a
    // batch even after Add, removing a batch id excludes it, and adding an excluded batch id
    // answers 2.
    struct Case {
        const char* what;
        bool add;
        uint32_t id;
        int32_t answer;
        bool changed;
        bool member;
    } cases[] = {
        {"an id of a batch", true, 1, 1, true, false},
        {"another id", true, 3, 1, true, true},
        {"the same again", true, 3, 0, false, true},
        {"removing a batch id excludes it", false, 2, 1, true, false},
        {"a batch id that was excluded", true, 2, 2, true, false},
        {"removing a member", false, 3, 1, true, false},
        {"removing it again", false, 3, 0, false, false},
        {"adding it back un-excludes it", true, 3, 1, true, true},
    };
    for (const Case& c : cases) {
        AssetId id = TestAssetId(c.id);
        int before = owner.changes;
        // Clearing the dirty flag first makes IsDirty report only this call, just as comparing
        // owner.changes does.
        set->SetDirty(false);
        EXPECT_EQ(c.add ? set->Add(&id, 1) : set->Remove(&id, 1), c.answer) << c.what;
        EXPECT_EQ(owner.changes != before, c.changed) << c.what;
        EXPECT_EQ(set->IsDirty(), c.changed) << c.what;
        EXPECT_EQ(set->Contains(id), c.member) << c.what;
    }
}

TEST(SetDeviceTest, BatchesStayInTimeOrder) {
    FakeSetOwner owner;
    QZRefPtr<DeviceSet> set = DeviceSet::Create(&owner, TestUuid(7));
    // Batches are added at hours 12, 8, 15, 10, out of order, and each AddBatch must mark the set
    // dirty.
    for (auto [id, hour] : {std::pair<uint8_t, int>{1, 12}, {2, 8}, {3, 15}, {4, 10}}) {
        set->SetDirty(false);
        ASSERT_TRUE(set->AddBatch(Batch(set, id, TestTime(hour, 0, 0), {id})));
        EXPECT_TRUE(set->IsDirty());
    }
    std::vector<int> hours;
    for (int32_t i = 0; i < set->GetBatchCount(); ++i)
        hours.push_back(QZDateTime::FromTicks(uint64_t(set->GetBatchAt(i)->GetTime().ticks), 0).GetHour());
    EXPECT_EQ(hours, (std::vector<int>{8, 10, 12, 15}));
    // FindBatch looks a batch up by its id wherever it sits; id 5 was never added.
    ASSERT_TRUE(set->FindBatch(TestUuid(3)));
    EXPECT_EQ(set->FindBatch(TestUuid(3))->GetTime().ticks, int64_t(Ticks(TestTime(15, 0, 0))));
    EXPECT_FALSE(set->FindBatch(TestUuid(5)));
}

// Version 1 and 2 batches store two times, and the read keeps the second as ticks with the offset
// as first minus second in minutes. For example, ten then nine gives the nine o'clock ticks and
// offset 60, while nine then ten gives ten o'clock and 0xFFC4, which is -60 in 16 bits. Kind bits
// on the first time don't change the offset. Version 3 stores ticks and offset directly, and
// version 5 adds a carrier id before the value.
TEST(SetDeviceTest, BatchVersions) {
    QZDateTime ten = TestTime(10, 0, 0), nine = TestTime(9, 0, 0);
    struct Case {
        const char* what;
        SetBytes batch;
        int64_t ticks;
        uint16_t offset;
        uint16_t value;
        AssetId carrier;
    } cases[] = {
        {"version 1", SetBytes().U8(1).Uuid(TestUuid(1)).Time(ten).Time(nine).Str("n"), int64_t(Ticks(nine)), 60, 0, AssetId()},
        {"version 2, a after b", SetBytes().U8(2).Uuid(TestUuid(1)).U16(7).Time(ten).Time(nine).Str("n"),
         int64_t(Ticks(nine)), 60, 7, AssetId()},
        {"version 2, a before b", SetBytes().U8(2).Uuid(TestUuid(1)).U16(7).Time(nine).Time(ten).Str("n"),
         int64_t(Ticks(ten)), 0xFFC4, 7, AssetId()},
        {"version 2, kind bits", SetBytes().U8(2).Uuid(TestUuid(1)).U16(7).U64(QZDateTime::FromTicks(Ticks(ten), 2).GetRaw()).Time(nine).Str("n"),
         int64_t(Ticks(nine)), 60, 7, AssetId()},
        {"version 3", SetBytes().U8(3).Uuid(TestUuid(1)).U16(7).U64(Ticks(ten)).U16(0xFF88).Str("n"), int64_t(Ticks(ten)),
         0xFF88, 7, AssetId()},
        {"version 5", SetBytes().U8(5).Uuid(TestUuid(1)).Id(TestAssetId(8)).U16(7).U64(Ticks(ten)).U16(30).Str("n"),
         int64_t(Ticks(ten)), 30, 7, TestAssetId(8)},
    };
    for (Case& c : cases) {
        // Every case ends its batch with an asset count of 2 followed by assets 1 and 2.
        c.batch.U32(2).Id(TestAssetId(1)).Id(TestAssetId(2));
        // Version 1 of the kind part: batches only.
        int32_t result = 1;
        QZRefPtr<PhotoSet> set = ReadSetBytes(nullptr, DeviceFile(1, TestUuid(3), true, 1, c.batch), &result);
        ASSERT_EQ(result, 0) << c.what;
        auto* device = static_cast<DeviceSet*>(set.Get());
        EXPECT_EQ(device->GetDeviceId(), TestUuid(77)) << c.what;
        ASSERT_EQ(device->GetBatchCount(), 1) << c.what;
        const DeviceBatch* b = device->GetBatchAt(0);
        EXPECT_EQ(b->GetTime().ticks, c.ticks) << c.what;
        EXPECT_EQ(b->GetTime().offset, c.offset) << c.what;
        EXPECT_EQ(b->GetValue(), c.value) << c.what;
        EXPECT_EQ(b->GetCarrierId(), c.carrier) << c.what;
        EXPECT_STREQ(b->GetName().GetText(), "n") << c.what;
        ASSERT_EQ(b->GetAssetCount(), 2) << c.what;
        EXPECT_EQ(b->GetAssetAt(1), TestAssetId(2)) << c.what;
        // Asset 1 is held only by the batch, and Contains is false for batch-held ids.
        EXPECT_FALSE(device->Contains(TestAssetId(1))) << c.what;
        // Written back in version 5, it reads the same.
        SetBytes again = WriteSetBytes(device);
        QZRefPtr<PhotoSet> back = ReadSetBytes(nullptr, again, &result);
        ASSERT_EQ(result, 0) << c.what;
        const DeviceBatch* b2 = static_cast<DeviceSet*>(back.Get())->GetBatchAt(0);
        // Only ticks, offset and carrier are checked again after the round trip.
        EXPECT_EQ(b2->GetTime().ticks, c.ticks) << c.what;
        EXPECT_EQ(b2->GetTime().offset, c.offset) << c.what;
        EXPECT_EQ(b2->GetCarrierId(), c.carrier) << c.what;
    }
}

TEST(SetDeviceTest, KindVersionsAndRefusedBatches) {
    // A version 5 batch with zero assets, used unchanged or behind a replaced version byte.
    SetBytes good = SetBytes().U8(5).Uuid(TestUuid(1)).Id(TestAssetId(8)).U16(7).U64(1).U16(0).Str("n").U32(0);
    struct Case {
        const char* what;
        SetBytes file;
        int32_t result;
        std::vector<uint32_t> members;  // among 5 and 6
    } cases[] = {
        {"kind version 1", DeviceFile(1, TestUuid(3), true, 1, good), 0, {}},
        {"kind version 2: members", DeviceFile(2, TestUuid(3), true, 1, good), 0, {5}},
        {"kind version 3: members and excluded", DeviceFile(3, TestUuid(3), true, 1, good), 0, {5}},
        {"kind version 4", DeviceFile(4, TestUuid(3), true, 1, good), kSetBadVersion, {}},
        {"batch version 0", DeviceFile(3, TestUuid(3), true, 1, SetBytes().U8(0).Raw(good.b)), kSetTooOld, {}},
        {"batch version 6", DeviceFile(3, TestUuid(3), true, 1, SetBytes().U8(6).Raw(good.b)), kSetBadVersion, {}},
        {"batch asset count 0x7FFFFFFF",
         DeviceFile(3, TestUuid(3), true, 1, SetBytes().U8(5).Uuid(TestUuid(1)).Id(TestAssetId(8)).U16(7).U64(1).U16(0).Str("n").U32(0x7FFFFFFF)),
         kSetUnreadable, {}},
        {"batch count 0x7FFFFFFF", DeviceFile(3, TestUuid(3), true, 0x7FFFFFFF, good), kSetUnreadable, {}},
    };
    for (const Case& c : cases) {
        int32_t result = 1;
        QZRefPtr<PhotoSet> set = ReadSetBytes(nullptr, c.file, &result);
        EXPECT_EQ(result, c.result) << c.what;
        if (c.result != 0) continue;
        std::vector<uint32_t> members;
        for (uint32_t n : {5u, 6u})
            if (set->Contains(TestAssetId(n))) members.push_back(n);
        EXPECT_EQ(members, c.members) << c.what;
    }
}

// The sent set and the other set differ only in id, and the sent file is exactly one 16-byte uuid
// shorter, the device id that DeviceFile writes only when asked.
TEST(SetDeviceTest, SentFileHasNoDeviceId) {
    FakeSetOwner owner;
    QZRefPtr<DeviceSet> sent = DeviceSet::Create(&owner, owner.ownId);
    sent->SetId(GetSentSetId());
    QZRefPtr<DeviceSet> other = DeviceSet::Create(&owner, TestUuid(7));
    other->SetId(TestUuid(8));
    SetBytes sentBytes = WriteSetBytes(sent), otherBytes = WriteSetBytes(other);
    EXPECT_EQ(sentBytes.Size() + 16, otherBytes.Size());
    // Read by another owner, "Sent" takes that owner's own id.
    FakeSetOwner reader;
    int32_t result = 1;
    QZRefPtr<PhotoSet> back = ReadSetBytes(&reader, sentBytes, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(static_cast<DeviceSet*>(back.Get())->GetDeviceId(), reader.ownId);
    back = ReadSetBytes(&reader, otherBytes, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(static_cast<DeviceSet*>(back.Get())->GetDeviceId(), TestUuid(7));
}
