/*
 * Tests three rebuild helpers. BuildMoments groups capture times into runs, SetMembersBuilder
 * orders assets by capture time and then by file name, and RebuildSetMembers turns an album's
 * stored ids into indexed members. Each test builds its inputs by hand, either directly or through
 * a FakeIndex or FakeSetLibrary, and checks the result at once.
 */
#include "library/sets/set_rebuild.h"

#include <gtest/gtest.h>

#include "library/sets/set_kinds.h"
#include "library/tests/set_library_fake.h"
#include "library/tests/set_test_support.h"

namespace {

// Builds a UTC time on the given day and hour of one fixed month, so a case can cross midnight by
// changing only the day.
QZDateTime At(int day, int hour) { return QZDateTime::FromParts(2020, 5, day, hour, 0, 0, QZDateTime::kUtc); }

}  // namespace

// In every case here, each expected MomentRun pair reads as a first index into the ticks and a
// count, and the times are listed in ascending order.
TEST(SetRebuildTest, MomentsFollowTheWindowSplitAndJoinRules) {
    const struct {
        const char* what;
        std::vector<std::pair<int, int>> times;  // day, hour
        std::vector<MomentRun> moments;
    } cases[] = {
        {"none", {}, {}},
        {"23:00 and 07:00 (8 hours) stay one", {{17, 23}, {18, 7}}, {{0, 2}}},
        {"20:00 and 05:00 (9 hours) split", {{17, 20}, {18, 5}}, {{0, 1}, {1, 1}}},
        {"08:00, 20:00 and 07:00 make two windows", {{17, 8}, {17, 20}, {18, 7}}, {{0, 2}, {2, 1}}},
        {"one day's windows join", {{17, 0}, {17, 23}}, {{0, 2}}},
        {"the largest gap wins", {{17, 14}, {17, 23}, {18, 8}, {18, 9}}, {{0, 2}, {2, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint64_t> ticks;
        for (auto [day, hour] : c.times) ticks.push_back(At(day, hour).GetTicks());
        // The empty case passes the data pointer of an empty vector with a count of 0 and expects
        // no runs.
        EXPECT_EQ(BuildMoments(ticks.data(), int32_t(ticks.size())), c.moments);
    }
}

// Three assets share 08:00, so only the file name orders them and the folders play no part:
// "/z/a.jpg" and "/z/b.jpg" still come before "/a/" plus a name starting with byte 0xC3.
TEST(SetRebuildTest, CaptureOrderFallsBackToFileNameBytes) {
    FakeIndex index;
    TestAsset* later = index.Add(1, TestTime(9, 0, 0), "/a/a.jpg");
    TestAsset* b = index.Add(2, TestTime(8, 0, 0), "/z/b.jpg");
    TestAsset* high = index.Add(3, TestTime(8, 0, 0), "/a/\xC3\xA9.jpg");
    TestAsset* a = index.Add(4, TestTime(8, 0, 0), "/z/a.jpg");
    SetMembersBuilder builder(nullptr, 0);
    for (Asset* x : {static_cast<Asset*>(later), static_cast<Asset*>(b), static_cast<Asset*>(high),
                     static_cast<Asset*>(a)})
        builder.Add(x);
    builder.Sort();
    ASSERT_EQ(builder.GetCount(), 4);
    EXPECT_EQ(builder.GetAssetAt(0), a);
    EXPECT_EQ(builder.GetAssetAt(1), b);
    EXPECT_EQ(builder.GetAssetAt(2), high);  // unsigned bytes: 0xC3 after 'b'
    EXPECT_EQ(builder.GetAssetAt(3), later);
}

TEST(SetRebuildTest, TwoEqualIdsInAnAlbumAppearOnce) {
    FakeSetLibrary library;
    TestAsset* photo = library.index.Add(1, TestTime(8, 0, 0));
    // The photo's id carries both a file size and a name hash, so it can match an id that has only
    // one of the two.
    photo->SetId(AssetId::FromWords(1400000001, 0, 0x800000 | 1, 0x80000000u | 77));
    // One id with the file size, one with the name hash: each matches the photo, not each other,
    // so the album keeps both.
    AssetId bySize = AssetId::FromWords(1400000001, 0, 0x800000 | 1, 0);
    AssetId byName = AssetId::FromWords(1400000001, 0, 0, 0x80000000u | 77);
    ASSERT_FALSE(AssetId::Equals(bySize, byName));
    SetStore store(&library);
    AlbumSet* album = store.CreateAlbum(QZStringA("Album"), QZUuid());
    AssetId ids[] = {bySize, byName};
    // The album accepts both ids because they are not equal to each other.
    ASSERT_EQ(album->Add(ids, 2), 2);
    RebuildSetMembers(store, library.index);
    auto* members = static_cast<const SetMembersBuilder*>(album->GetMemberList());
    // Both stored ids resolve to the same indexed photo, and the rebuilt member list holds that
    // photo once.
    EXPECT_EQ(members->GetCount(), 1);
    store.Close();
}
