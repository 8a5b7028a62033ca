#include "library/sets/set_kinds.h"

#include <gtest/gtest.h>

#include <vector>

#include "library/tests/set_test_support.h"

namespace {

std::vector<AssetId> Ids(std::initializer_list<uint32_t> ns) {
    std::vector<AssetId> ids;
    for (uint32_t n : ns) ids.push_back(TestAssetId(n));
    return ids;
}

int32_t Add(PhotoSet* set, std::initializer_list<uint32_t> ns) {
    std::vector<AssetId> ids = Ids(ns);
    return set->Add(ids.data(), int32_t(ids.size()));
}
int32_t Remove(PhotoSet* set, std::initializer_list<uint32_t> ns) {
    std::vector<AssetId> ids = Ids(ns);
    return set->Remove(ids.data(), int32_t(ids.size()));
}

// The ids of the trash in its order, by their number.
std::vector<uint32_t> TrashOrder(const TrashSet& trash) {
    std::vector<uint32_t> order;
    for (int32_t i = 0; i < trash.GetEntryCount(); ++i) order.push_back(trash.GetEntryAt(i).id.GetFileSize());
    return order;
}

}  // namespace

// A step on a set: add or remove ids; its answer; whether the set counts as changed; the members
// afterwards among the ids 1 to 4.
struct MembershipStep {
    bool add;
    std::initializer_list<uint32_t> ids;
    int32_t answer;
    bool changed;
    std::vector<uint32_t> members;
};

void RunSteps(PhotoSet* set, FakeSetOwner& owner, const std::vector<MembershipStep>& steps) {
    int step = 0;
    for (const MembershipStep& s : steps) {
        SCOPED_TRACE(step++);
        int before = owner.changes;
        set->SetDirty(false);
        EXPECT_EQ(s.add ? Add(set, s.ids) : Remove(set, s.ids), s.answer);
        EXPECT_EQ(owner.changes != before, s.changed);
        EXPECT_EQ(set->IsDirty(), s.changed);
        std::vector<uint32_t> members;
        for (uint32_t n = 1; n <= 4; ++n)
            if (set->Contains(TestAssetId(n))) members.push_back(n);
        EXPECT_EQ(members, s.members);
    }
}

TEST(SetKindsTest, MyPhotosExcludesWhatIsRemoved) {
    FakeSetOwner owner;
    AllPhotosSet set(&owner);
    RunSteps(&set, owner,
             {
                 {true, {1, 2}, 2, true, {1, 2}},
                 {true, {}, 0, false, {1, 2}},
                 {true, {1}, 0, false, {1, 2}},
                 {false, {2, 3}, 2, true, {1}},  // 3 was never a member: excluded all the same
                 {false, {3}, 0, false, {1}},
                 {true, {2}, 1, true, {1, 2}},
                 {true, {3}, 1, true, {1, 2, 3}},
             });
    EXPECT_EQ(Remove(&set, {1}), 1);
    EXPECT_EQ(set.GetExcluded().Count(), 1u);
}

// A file may hold an id among both the members and the excluded ids: adding it un-excludes it,
// answers 0 (it was a member already) and is a change all the same.
TEST(SetKindsTest, MyPhotosUnexcludesAMemberFromItsFile) {
    FakeSetOwner owner;
    SetBytes bytes;
    bytes.U8(3).U8(1).U8(3).Common(4, TestUuid(1), "My Photos").U32(1).Id(TestAssetId(1)).U32(1).Id(TestAssetId(1));
    bytes.EmptyTail();
    int32_t result = 1;
    QZRefPtr<PhotoSet> set = ReadSetBytes(&owner, bytes, &result);
    ASSERT_EQ(result, 0);
    EXPECT_FALSE(set->Contains(TestAssetId(1)));
    RunSteps(set, owner, {{true, {1}, 0, true, {1}}});
}

TEST(SetKindsTest, AlbumCountsWhatChanged) {
    FakeSetOwner owner;
    AlbumSet set(&owner);
    RunSteps(&set, owner,
             {
                 {true, {1, 2, 2}, 2, true, {1, 2}},
                 {true, {2}, 0, false, {1, 2}},
                 {false, {3}, 0, false, {1, 2}},
                 {false, {1, 3}, 1, true, {2}},
             });
    // A copy of a member with more fields known is the member.
    AssetId richer = AssetId::FromWords(TestAssetId(2).GetWord(0), 0, TestAssetId(2).GetWord(2), 0x80000009);
    EXPECT_TRUE(set.Contains(richer));
    EXPECT_EQ(set.Add(&richer, 1), 0);
    // An id without file size and name hash is no one's duplicate, not even its own.
    AssetId bare = AssetId::FromWords(5, 0, 0, 0);
    EXPECT_EQ(set.Add(&bare, 1), 1);
    EXPECT_FALSE(set.Contains(bare));
}

TEST(SetKindsTest, TrashKeepsTimeOrder) {
    FakeSetOwner owner;
    TrashSet trash(&owner);
    EXPECT_EQ(Add(&trash, {}), 0);
    EXPECT_FALSE(trash.IsDirty());
    EXPECT_EQ(Add(&trash, {1, 2, 3}), 3);
    EXPECT_EQ(Add(&trash, {1, 2, 3}), 3);  // every id counts, renewed or not
    EXPECT_EQ(trash.GetEntryCount(), 3);
    // Time order by hand: 4 oldest, then 3, 2, 1.
    for (uint32_t n = 4; n >= 1; --n) {
        AssetId id = TestAssetId(n);
        ASSERT_EQ(trash.Add(&id, 1), 1);
        // Entries share a clock tick often; wait for the next one so that the order is defined.
        QZDateTime now = QZDateTime::GetUtcNow();
        while (QZDateTime::GetUtcNow().GetTicks() == now.GetTicks()) {
        }
    }
    EXPECT_EQ(TrashOrder(trash), (std::vector<uint32_t>{4, 3, 2, 1}));
    // A re-added id sorts after every older entry.
    EXPECT_EQ(Add(&trash, {3}), 1);
    EXPECT_EQ(TrashOrder(trash), (std::vector<uint32_t>{4, 2, 1, 3}));
    // Removing one keeps the others in their order; a missing id changes nothing.
    trash.SetDirty(false);
    EXPECT_EQ(Remove(&trash, {9}), 0);
    EXPECT_FALSE(trash.IsDirty());
    EXPECT_EQ(Remove(&trash, {2}), 1);
    EXPECT_TRUE(trash.IsDirty());
    EXPECT_EQ(TrashOrder(trash), (std::vector<uint32_t>{4, 1, 3}));
    EXPECT_EQ(Remove(&trash, {4, 3}), 2);
    EXPECT_EQ(TrashOrder(trash), (std::vector<uint32_t>{1}));
    EXPECT_FALSE(trash.Contains(TestAssetId(4)));
    EXPECT_TRUE(trash.Contains(TestAssetId(1)));
}

TEST(SetKindsTest, TrashFileKeepsOrderFirstEntriesAndUnmarkedCount) {
    QZUuid id = TestUuid(2);
    SetBytes bytes;
    bytes.U8(3).U8(2).U8(1).Common(3, id, "Trash").U32(4);
    bytes.Id(TestAssetId(1)).Time(TestTime(12, 0, 0));
    bytes.Id(TestAssetId(2)).Time(TestTime(9, 0, 0));
    bytes.Id(TestAssetId(1)).Time(TestTime(8, 0, 0));  // a repeated id keeps its first entry
    bytes.Id(TestAssetId(3)).Time(TestTime(10, 0, 0));
    bytes.U32(2).Id(TestAssetId(3)).Id(TestAssetId(7));
    bytes.EmptyTail();
    int32_t result = 1;
    QZRefPtr<PhotoSet> set = ReadSetBytes(nullptr, bytes, &result);
    ASSERT_EQ(result, 0);
    auto* trash = static_cast<TrashSet*>(set.Get());
    EXPECT_EQ(TrashOrder(*trash), (std::vector<uint32_t>{2, 3, 1}));
    EXPECT_EQ(trash->GetEntryAt(2).time.GetRaw(), TestTime(12, 0, 0).GetRaw());
    EXPECT_EQ(trash->GetUnmarkedCount(), 2);
    EXPECT_EQ(trash->GetSetting(), 4);
    // Written back in time order, the second id set unchanged.
    SetBytes again = WriteSetBytes(trash);
    QZRefPtr<PhotoSet> back = ReadSetBytes(nullptr, again, &result);
    ASSERT_EQ(result, 0);
    auto* trash2 = static_cast<TrashSet*>(back.Get());
    EXPECT_EQ(TrashOrder(*trash2), (std::vector<uint32_t>{2, 3, 1}));
    EXPECT_EQ(trash2->GetKeptOut().Count(), 2u);
    EXPECT_EQ(trash2->GetUnmarkedCount(), 2);
    // Removing the kept-out id changes the unmarked count; adding it back too.
    EXPECT_EQ(Remove(trash2, {3}), 1);
    EXPECT_EQ(trash2->GetUnmarkedCount(), 2);
    EXPECT_EQ(Add(trash2, {3, 4}), 2);
    EXPECT_EQ(trash2->GetUnmarkedCount(), 3);
}
