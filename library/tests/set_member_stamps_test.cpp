/*
 * Tests the table of integer stamps kept per member asset. Merging an incoming map keeps the stamp
 * of larger magnitude unless forced, and a duplicate id is replaced by the incoming one. Write and
 * Read form a round trip that keeps the table's time, with a 16-byte header followed by 20-byte
 * records. The refused cases check which code Read gives for short, mis-versioned or impossible
 * parts.
 */
#include "library/sets/set_member_stamps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "library/tests/set_test_support.h"

namespace {

// Returns the map so that a case can build its input and merge it in one expression.
MemberStampMap& Incoming(MemberStampMap& map, const AssetId& id, int32_t stamp) {
    map.Set(id, MemberStamp{id, stamp});
    return map;
}

// Reads a stamps part on its own from raw bytes, as it appears inside a set payload.
QZRefPtr<SetMemberStamps> ReadStamps(const SetBytes& bytes, int32_t* result) {
    QZValueReader reader(bytes.Data(), bytes.Size());
    return QZRefPtr<SetMemberStamps>(SetMemberStamps::Read(reader, result));
}

}  // namespace

// The incoming stamp wins only when its magnitude is larger. Equal magnitudes keep the held one
// unless force is set, and INT32_MIN beats INT32_MAX because its magnitude is one larger.
TEST(SetMemberStampsTest, MergeTakesTheLargerMagnitude) {
    struct Case {
        const char* what;
        std::optional<int32_t> held;
        int32_t incoming;
        bool force;
        int32_t after;
    } cases[] = {
        {"-7 over 5", 5, -7, false, -7},
        {"5 over -5", -5, 5, false, -5},
        {"5 over -5, forced", -5, 5, true, 5},
        {"4 over 5", 5, 4, false, 5},
        {"a new id", std::nullopt, 3, false, 3},
        {"the lowest stamp over the highest", INT32_MAX, INT32_MIN, false, INT32_MIN},
    };
    for (const Case& c : cases) {
        SetMemberStamps table;
        AssetId id = TestAssetId(1);
        MemberStampMap first, second;
        // Merging the held stamp first must count one change, then clearing the flag leaves only
        // the second merge to be judged.
        if (c.held) { ASSERT_EQ(table.Merge(Incoming(first, id, *c.held), false), 1) << c.what; }
        table.ClearChanged();
        // For a new id, held is empty and compares unequal to any stamp, so a new id always counts
        // as taken.
        bool takes = c.after == c.incoming && c.after != c.held;
        EXPECT_EQ(table.Merge(Incoming(second, id, c.incoming), c.force), takes ? 1 : 0) << c.what;
        EXPECT_EQ(table.HasChanged(), takes) << c.what;
        int32_t stamp = 0;
        EXPECT_TRUE(table.Find(id, &stamp)) << c.what;
        EXPECT_EQ(stamp, c.after) << c.what;
    }
}

TEST(SetMemberStampsTest, MergeOfADuplicateKeepsTheIncomingId) {
    SetMemberStamps table;
    // Both ids share their first and third words, and only richer sets the fourth word, so the
    // table treats them as one asset.
    AssetId plain = AssetId::FromWords(1500000000, 0, 0x800000 | 77, 0);
    AssetId richer = AssetId::FromWords(1500000000, 0, 0x800000 | 77, 0x80000000 | 5);
    MemberStampMap a, b;
    table.Merge(Incoming(a, plain, 1), false);
    EXPECT_EQ(table.Merge(Incoming(b, richer, 2), false), 1);
    EXPECT_EQ(table.Count(), 1u);
    SetBytes bytes;
    QZValueWriter writer;
    // The header takes 16 bytes (a 4-byte format, 8-byte time and 4-byte count), so bytes 16 to 31
    // are the first record's id.
    ASSERT_TRUE(table.Write(writer));
    // format, time, count, then the id the stamp came with
    EXPECT_EQ(std::vector<uint8_t>(writer.GetData() + 16, writer.GetData() + 32),
              std::vector<uint8_t>(richer.Bytes(), richer.Bytes() + 16));
}

TEST(SetMemberStampsTest, RoundTripKeepsTimeAndStamps) {
    SetMemberStamps table;
    MemberStampMap in;
    // The signs alternate: odd ids are negative (3 gives -3) and even ids are positive (4 gives
    // 4).
    for (uint32_t i = 1; i <= 40; ++i) Incoming(in, TestAssetId(i), int32_t(i) * (i % 2 ? -1 : 1));
    ASSERT_EQ(table.Merge(in, false), 40);
    QZValueWriter writer;
    ASSERT_TRUE(table.Write(writer));
    // 16 header bytes plus 40 records of 20 bytes each: a 16-byte id and a 4-byte stamp.
    EXPECT_EQ(writer.GetSize(), 16 + 40 * 20);
    QZValueReader reader(writer.GetData(), writer.GetSize());
    int32_t result = 1;
    QZRefPtr<SetMemberStamps> back = SetMemberStamps::Read(reader, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(back->GetTime().GetRaw(), table.GetTime().GetRaw());
    EXPECT_FALSE(back->HasChanged());
    for (uint32_t i = 1; i <= 40; ++i) {
        int32_t stamp = 0;
        EXPECT_TRUE(back->Find(TestAssetId(i), &stamp));
        EXPECT_EQ(stamp, int32_t(i) * (i % 2 ? -1 : 1));
    }
}

TEST(SetMemberStampsTest, ReadingKeepsTheFirstStampOfARepeatedId) {
    SetBytes bytes;
    // Two records for the same id: the first stamp, 11, is kept and the table holds one entry.
    bytes.U32(4).U64(0).U32(2).Id(TestAssetId(3)).U32(11).Id(TestAssetId(3)).U32(99);
    int32_t result = 1;
    QZRefPtr<SetMemberStamps> table = ReadStamps(bytes, &result);
    ASSERT_EQ(result, 0);
    int32_t stamp = 0;
    EXPECT_TRUE(table->Find(TestAssetId(3), &stamp));
    EXPECT_EQ(stamp, 11);
    EXPECT_EQ(table->Count(), 1u);

    // An id with neither file size nor name hash repeats no id, itself included: both stay.
    AssetId bare = AssetId::FromWords(1400000000, 0, 0, 0);
    SetBytes twice;
    twice.U32(4).U64(0).U32(2).Id(bare).U32(1).Id(bare).U32(2);
    table = ReadStamps(twice, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(table->Count(), 2u);
    EXPECT_FALSE(table->Find(bare, &stamp));
}

TEST(SetMemberStampsTest, RefusedParts) {
    SetBytes one;
    one.U32(4).U64(0).U32(1).Id(TestAssetId(1)).U32(5);
    // Parts shorter than the format field, or of format 3, count as too old, while format 5 is too
    // new. The last case copies the one-record part, adds a byte, and then raises the count to 2:
    // byte 12 starts the count, after the 4-byte format and the 8-byte time.
    SetBytesCase cases[] = {
        {"nothing", SetBytes(), kSetTooOld},
        {"three bytes", SetBytes().U8(4).U8(0).U8(0), kSetTooOld},
        {"format 3", SetBytes().U32(3).U64(0).U32(0), kSetTooOld},
        {"format 5", SetBytes().U32(5).U64(0).U32(0), kSetBadVersion},
        {"no time", SetBytes().U32(4), kSetUnreadable},
        {"a count of 0x7FFFFFFF", SetBytes().U32(4).U64(0).U32(0x7FFFFFFF), kSetUnreadable},
        {"a negative count", SetBytes().U32(4).U64(0).U32(0xFFFFFFFF), kSetUnreadable},
        {"one record more than there are", SetBytes(one).Raw({}).U8(0), kSetUnreadable},
    };
    // The last case: a count of 2 over one record and a byte.
    cases[7].bytes.b[12] = 2;
    // The result starts at 0 so that each refusal must set a nonzero code, and every refused read
    // returns null.
    for (SetBytesCase& c : cases) {
        int32_t result = 0;
        EXPECT_FALSE(ReadStamps(c.bytes, &result)) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
    }
    // The unaltered one-record part reads with result 0.
    int32_t result = 1;
    EXPECT_TRUE(ReadStamps(one, &result));
    EXPECT_EQ(result, 0);
}
