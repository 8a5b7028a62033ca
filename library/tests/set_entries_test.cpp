/*
 * Tests set entries and the table that holds them. SetEntryItem writes dictionary keys that depend
 * on its kind, and SetEntry round-trips through a dictionary or a QZValueWriter stream, where a
 * deleted entry keeps only its head. SetEntryTable merges incoming entries by stamp and keeps an
 * index from target to entry. Retarget moves entries whose target is no longer a member onto a
 * member photo dated shortly after them. Reading a part skips a damaged entry but refuses a cut or
 * badly versioned one. TestMembers is a small SetMemberList holding (id, date) pairs in parallel
 * vectors.
 */
#include "library/sets/set_entries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "library/tests/set_test_support.h"

namespace {

// Sets only id, stamp, date and target; text, value and items keep their defaults, and the stamp
// defaults to 10.
QZRefPtr<SetEntry> LiveEntry(uint8_t id, const AssetId& target, QZDateTime date, uint32_t stamp = 10) {
    QZRefPtr<SetEntry> e = new SetEntry();
    e->id = TestUuid(id);
    e->stamp = stamp;
    e->date = date;
    e->target = target;
    return e;
}

// Carries no target or date, so it adds nothing to the table's target index unless a test sets
// them.
QZRefPtr<SetEntry> DeletedEntry(uint8_t id, uint32_t stamp) {
    QZRefPtr<SetEntry> e = new SetEntry();
    e->id = TestUuid(id);
    e->flags = SetEntry::kDeleted;
    e->stamp = stamp;
    return e;
}

// Returns the map, so one expression can build an entry map and pass it to Merge.
SetEntryMap& With(SetEntryMap& map, SetEntry* e) {
    map.Set(e->id, QZRefPtr<SetEntry>(e));
    return map;
}

QZRefPtr<SetEntryItem> Item(uint32_t kind) {
    QZRefPtr<SetEntryItem> item = new SetEntryItem();
    item->kind = kind;
    return item;
}

// Only keys 1 through 9 are probed, so any other key present goes unseen.
std::vector<uint32_t> Keys(const QZDictionary* d) {
    std::vector<uint32_t> keys;
    for (uint32_t k = 1; k <= 9; ++k)
        if (d->HasKey(k)) keys.push_back(k);
    return keys;
}

// n bytes of 0xAB; MissingAndMistypedKeys uses 15 bytes as a target, which reads back as no
// target.
QZValue* Blob(int32_t n) {
    auto* blob = new QZBlob();
    std::vector<uint8_t> bytes(size_t(n), 0xAB);
    blob->SetBytes(bytes.data(), n);
    return blob;
}

// Members as the set store hands them over: (id, date) in date order.
class TestMembers : public SetMemberList {
public:
    void Add(const AssetId& id, QZDateTime date) {
        ids.push_back(id);
        dates.push_back(date);
    }
    int32_t GetCount() const override { return int32_t(ids.size()); }
    QZDateTime GetDateAt(int32_t i) const override { return dates[size_t(i)]; }
    AssetId GetIdAt(int32_t i) const override { return ids[size_t(i)]; }
    // A linear scan using AssetId::Equals, enough for the few members a test adds.
    bool HasMember(const AssetId& id) const override {
        for (const AssetId& m : ids)
            if (AssetId::Equals(m, id)) return true;
        return false;
    }
    std::vector<AssetId> ids;
    std::vector<QZDateTime> dates;
};

}  // namespace

TEST(SetEntryItemTest, WrittenKeysPerKind) {
    // The table expects these keys: 1 (kind) always; 2 (text) only for kind 0; 3 and 5 for kind 0
    // when their numbers are non-zero; 4 for kind 1 even when zero, with 5 if non-zero; 6 for kind
    // 2 even when zero; and 7 whenever the factor is not 1, NaN included. Kind 7 writes only keys
    // 1 and 7.
    struct Case {
        const char* what;
        uint32_t kind;
        uint16_t n3, n4, n5, n6;
        float factor;
        std::vector<uint32_t> keys;
    } cases[] = {
        {"kind 0, numbers 0, factor 1", 0, 0, 0, 0, 0, 1.0f, {1, 2}},
        {"kind 0 with numbers", 0, 3, 4, 5, 6, 1.0f, {1, 2, 3, 5}},
        {"kind 1 with number 4 of 0", 1, 3, 0, 0, 6, 1.0f, {1, 4}},
        {"kind 1 with number 5", 1, 0, 9, 5, 0, 2.0f, {1, 4, 5, 7}},
        {"kind 2", 2, 3, 4, 5, 0, 1.0f, {1, 6}},
        {"a NaN factor is written", 2, 0, 0, 0, 1, std::numeric_limits<float>::quiet_NaN(), {1, 6, 7}},
        {"another kind", 7, 3, 4, 5, 6, 0.5f, {1, 7}},
    };
    for (const Case& c : cases) {
        QZRefPtr<SetEntryItem> item = Item(c.kind);
        item->text = "t";
        item->number3 = c.n3, item->number4 = c.n4, item->number5 = c.n5, item->number6 = c.n6;
        item->factor = c.factor;
        QZRefPtr<QZDictionary> d = item->ToDictionary();
        ASSERT_TRUE(d) << c.what;
        EXPECT_EQ(Keys(d), c.keys) << c.what;
        // Kinds above 2 are not read back, because FromDictionary refuses them (kind 3 in
        // RefusedAndIgnoredKeys).
        if (c.kind > 2) continue;
        QZRefPtr<SetEntryItem> back = SetEntryItem::FromDictionary(d);
        ASSERT_TRUE(back) << c.what;
        EXPECT_EQ(back->kind, c.kind) << c.what;
        // The read keeps only the fields its kind writes; the rest come back as zero or empty.
        EXPECT_EQ(back->text.GetText(), std::string(c.kind == 0 ? "t" : "")) << c.what;
        EXPECT_EQ(back->number3, c.kind == 0 ? c.n3 : 0) << c.what;
        EXPECT_EQ(back->number4, c.kind == 1 ? c.n4 : 0) << c.what;
        EXPECT_EQ(back->number5, c.kind <= 1 ? c.n5 : 0) << c.what;
        EXPECT_EQ(back->number6, c.kind == 2 ? c.n6 : 0) << c.what;
        // NaN never compares equal to itself, so it gets a separate check.
        if (std::isnan(c.factor))
            EXPECT_TRUE(std::isnan(back->factor)) << c.what;
        else
            EXPECT_EQ(back->factor, c.factor) << c.what;
    }
}

TEST(SetEntryItemTest, RefusedAndIgnoredKeys) {
    // Each dictionary carries keys 3 and 6 and a double at key 7; only the kind value at key 1
    // changes between calls.
    auto dict = [](QZValue* kind) {
        QZRefPtr<QZDictionary> d = new QZDictionary();
        if (kind) d->SetValue(1, kind);
        d->SetValue(3, QZValue::NewUInt16(33));
        d->SetValue(6, QZValue::NewUInt16(66));
        d->SetValue(7, QZValue::NewDouble(2.0));  // the wrong type: the factor stays 1
        return d;
    };
    // An item is refused when it has no kind, when its kind is 255 or 3, or when a valid-looking
    // kind has type uint16 rather than uint8.
    EXPECT_FALSE(SetEntryItem::FromDictionary(dict(nullptr)));
    EXPECT_FALSE(SetEntryItem::FromDictionary(dict(QZValue::NewUInt8(255))));
    EXPECT_FALSE(SetEntryItem::FromDictionary(dict(QZValue::NewUInt8(3))));
    EXPECT_FALSE(SetEntryItem::FromDictionary(dict(QZValue::NewUInt16(0))));
    QZRefPtr<SetEntryItem> two = SetEntryItem::FromDictionary(dict(QZValue::NewUInt8(2)));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->number3, 0);  // a key of kind 0
    EXPECT_EQ(two->number6, 66);
    EXPECT_EQ(two->factor, 1.0f);
}

TEST(SetEntryTest, DictionaryRoundTrip) {
    QZRefPtr<SetEntry> e = LiveEntry(1, TestAssetId(5), TestTime(10, 0, 0), 1234);
    e->text = "caption";
    e->value = 7;
    e->flags = 0x02;
    for (uint32_t kind : {0u, 1u, 2u}) e->items.Add(Item(kind));
    e->items[1]->number4 = 4;
    // Going through a writer and reader tests the stream form, and GetRemaining of 0 shows the
    // read used exactly the bytes written.
    QZValueWriter writer;
    ASSERT_TRUE(e->ToDictionary(writer));
    QZValueReader reader(writer.GetData(), writer.GetSize());
    int32_t result = 1;
    QZRefPtr<SetEntry> back = SetEntry::FromDictionary(reader, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(reader.GetRemaining(), 0);
    EXPECT_EQ(back->id, e->id);
    EXPECT_EQ(back->flags, 0x02);
    EXPECT_EQ(back->stamp, 1234u);
    EXPECT_EQ(back->date.GetRaw(), e->date.GetRaw());
    EXPECT_EQ(back->target, e->target);
    EXPECT_EQ(back->value, 7);
    EXPECT_STREQ(back->text.GetText(), "caption");
    ASSERT_EQ(back->items.Count(), 3);
    EXPECT_EQ(back->items[1]->kind, 1u);
    EXPECT_EQ(back->items[1]->number4, 4);
}

TEST(SetEntryTest, DeletedEntryCarriesOnlyItsHead) {
    QZRefPtr<SetEntry> e = LiveEntry(2, TestAssetId(5), TestTime(10, 0, 0), 9);
    e->flags = SetEntry::kDeleted;
    e->text = "gone";
    QZRefPtr<QZDictionary> d = e->MakeDictionary();
    // A deleted entry writes only keys 1 to 4, so its text and target are dropped.
    EXPECT_EQ(Keys(d), (std::vector<uint32_t>{1, 2, 3, 4}));
    // Read from a dictionary that still has the other keys, they are ignored.
    d->SetValue(8, new QZStringValue(QZStringA("left over")));
    int32_t result = 1;
    QZRefPtr<SetEntry> back = SetEntry::FromDictionary(d, &result);
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(back->IsDeleted());
    EXPECT_TRUE(back->text.IsEmpty());
    EXPECT_EQ(back->target, AssetId());
}

TEST(SetEntryTest, MissingAndMistypedKeys) {
    QZRefPtr<SetEntry> e = LiveEntry(3, TestAssetId(5), TestTime(10, 0, 0));
    struct Case {
        const char* what;
        uint32_t key;
        QZValue* value;  // null removes the key
        int32_t result;
    } cases[] = {
        {"no format", 1, nullptr, kSetBadVersion},
        {"format 3", 1, QZValue::NewUInt8(3), kSetBadVersion},
        {"format as uint16", 1, QZValue::NewUInt16(4), kSetBadVersion},
        {"no target", 6, nullptr, 0},
        {"a 15-byte target", 6, Blob(15), 0},
        {"a stamp of the wrong type", 4, QZValue::NewInt32(5), 0},
    };
    for (const Case& c : cases) {
        QZRefPtr<QZValue> hold(c.value);
        // Each case starts from a fresh dictionary of the same live entry and replaces or removes
        // one key.
        QZRefPtr<QZDictionary> d = e->MakeDictionary();
        d->SetValue(c.key, c.value);
        int32_t result = 1;
        QZRefPtr<SetEntry> back = SetEntry::FromDictionary(d, &result);
        // A missing, wrong or uint16 format refuses the entry with kSetBadVersion. A missing or
        // 15-byte target, or a stamp of the wrong type, still reads, with that field at its
        // default.
        EXPECT_EQ(result, c.result) << c.what;
        if (c.result != 0) continue;
        ASSERT_TRUE(back) << c.what;
        if (c.key == 6) { EXPECT_EQ(back->target, AssetId()) << c.what; }
        if (c.key == 4) { EXPECT_EQ(back->stamp, 0u) << c.what; }
    }
}

TEST(SetEntryTableTest, MergeByStamp) {
    AssetId t1 = TestAssetId(1), t2 = TestAssetId(2);
    SetEntryTable table;
    SetEntryMap first;
    // Merge returns how many incoming entries it took. The stored stamp is the merge's own stamp
    // rather than the incoming 50, and it must be no lower than one below a fresh MakeMergeStamp.
    ASSERT_EQ(table.Merge(With(first, LiveEntry(1, t1, TestTime(9, 0, 0), 50)), false), 1);
    uint32_t mergeStamp = table.Find(TestUuid(1))->stamp;
    EXPECT_GE(mergeStamp, SetEntryTable::MakeMergeStamp() - 1);
    // Clearing the flag makes HasChanged in each case report only that case's merge.
    table.ClearChanged();

    struct Case {
        const char* what;
        QZRefPtr<SetEntry> incoming;
        bool force;
        int32_t taken;
    } cases[] = {
        {"an equal stamp", LiveEntry(1, t2, TestTime(9, 0, 0), mergeStamp), false, 0},
        {"a lower stamp", LiveEntry(1, t2, TestTime(9, 0, 0), 3), false, 0},
        {"a lower stamp, forced", LiveEntry(1, t2, TestTime(9, 0, 0), 3), true, 1},
    };
    // The cases share one table. An equal or lower stamp is refused unless forced, and the forced
    // case leaves entry 1 on t2, with t1 gone from the target index.
    for (const Case& c : cases) {
        SetEntryMap in;
        EXPECT_EQ(table.Merge(With(in, c.incoming), c.force), c.taken) << c.what;
        EXPECT_EQ(table.HasChanged(), c.taken != 0) << c.what;
        EXPECT_EQ(table.FindByTarget(t2) != nullptr, c.taken != 0) << c.what;
        EXPECT_EQ(table.FindByTarget(t1) != nullptr, c.taken == 0) << c.what;
    }
    // A higher stamp replaces and carries the merge's stamp, not its own.
    SetEntryMap higher;
    // 0x7FFFFFF0 is above any stamp so far, so the entry is taken, yet the stored stamp is the
    // lower merge stamp.
    ASSERT_EQ(table.Merge(With(higher, LiveEntry(1, t1, TestTime(9, 0, 0), 0x7FFFFFF0)), false), 1);
    EXPECT_LT(table.Find(TestUuid(1))->stamp, 0x7FFFFFF0u);
    EXPECT_TRUE(table.FindByTarget(t1));
    EXPECT_FALSE(table.FindByTarget(t2));
    // A deleted entry replaces the live one and leaves no target behind.
    SetEntryMap deleted;
    ASSERT_EQ(table.Merge(With(deleted, DeletedEntry(1, 0x7FFFFFF0)), false), 1);
    EXPECT_TRUE(table.Find(TestUuid(1))->IsDeleted());
    EXPECT_EQ(table.TargetCount(), 0u);
    EXPECT_EQ(table.Count(), 1u);
    // An empty map takes nothing, even when forced.
    EXPECT_EQ(table.Merge(SetEntryMap(), true), 0);
}

TEST(SetEntryTableTest, ReplacingAnEntryKeepsAnotherEntrysTarget) {
    AssetId t = TestAssetId(1);
    SetEntryTable table;
    ASSERT_TRUE(table.Put(LiveEntry(1, t, TestTime(9, 0, 0))));
    ASSERT_TRUE(table.Put(LiveEntry(2, t, TestTime(9, 0, 0))));  // now the target's entry
    // Deleting entry 1 must not drop t from the index, since t now points at entry 2.
    ASSERT_TRUE(table.Put(DeletedEntry(1, 99)));
    ASSERT_TRUE(table.FindByTarget(t));
    EXPECT_EQ(table.FindByTarget(t)->id, TestUuid(2));
}

// The lost entry is dated 10:00 and its target, asset 100, is not a member. It moves to a member
// dated from the same second up to, but not including, ten minutes later: 10:09:59 and 10:00:00
// attach, while 10:10:00 and 09:59:59 don't. The 08:00 member is never a match, and HasChanged is
// true only when something moved.
TEST(SetEntryTableTest, RetargetWithinTenMinutes) {
    struct Case {
        const char* what;
        QZDateTime photo;
        bool attached;
    } cases[] = {
        {"9 min 59 s after", TestTime(10, 9, 59), true},
        {"the same second", TestTime(10, 0, 0), true},
        {"10 min after", TestTime(10, 10, 0), false},
        {"1 s before", TestTime(9, 59, 59), false},
    };
    for (const Case& c : cases) {
        SetEntryTable table;
        AssetId gone = TestAssetId(100), photo = TestAssetId(7);
        table.Put(LiveEntry(1, gone, TestTime(10, 0, 0)));
        TestMembers members;
        members.Add(TestAssetId(6), TestTime(8, 0, 0));
        members.Add(photo, c.photo);
        table.Retarget(members);
        EXPECT_EQ(table.Find(TestUuid(1))->target, c.attached ? photo : gone) << c.what;
        EXPECT_EQ(table.HasChanged(), c.attached) << c.what;
        EXPECT_EQ(table.FindByTarget(gone) != nullptr, !c.attached) << c.what;
        EXPECT_EQ(table.FindByTarget(photo) != nullptr, c.attached) << c.what;
    }
}

TEST(SetEntryTableTest, RetargetLeavesMembersAndTakenPhotosAlone) {
    AssetId member = TestAssetId(1), photo = TestAssetId(2), lost1 = TestAssetId(91), lost2 = TestAssetId(92);
    SetEntryTable table;
    table.Put(LiveEntry(1, member, TestTime(10, 0, 0)));
    table.Put(LiveEntry(2, lost1, TestTime(11, 0, 0)));
    table.Put(LiveEntry(3, lost2, TestTime(11, 0, 0)));
    QZRefPtr<SetEntry> deleted = DeletedEntry(4, 1);
    deleted->date = TestTime(11, 0, 0);
    table.Put(deleted);
    TestMembers members;
    members.Add(member, TestTime(12, 0, 0));
    members.Add(photo, TestTime(11, 1, 0));
    // The members were added out of date order; swapping ids and dates together puts the 11:01
    // photo first, matching the date order the store hands them over in.
    std::swap(members.ids[0], members.ids[1]);
    std::swap(members.dates[0], members.dates[1]);
    table.Retarget(members);
    EXPECT_EQ(table.Find(TestUuid(1))->target, member);
    // One of the two lost entries takes the photo; the other keeps its old target.
    AssetId a = table.Find(TestUuid(2))->target, b = table.Find(TestUuid(3))->target;
    // Both lost entries are dated 11:00 and only one photo qualifies, so exactly one of them may
    // take it; the test doesn't fix which one.
    EXPECT_TRUE((a == photo && b == lost2) || (a == lost1 && b == photo));
    // The deleted entry has a date in range but stays deleted and gets no target.
    EXPECT_TRUE(table.Find(TestUuid(4))->IsDeleted());
    EXPECT_EQ(table.Find(TestUuid(4))->target, AssetId());
    // Three targets remain: the member, the photo, and the lost entry that didn't move.
    EXPECT_EQ(table.TargetCount(), 3u);
}

TEST(SetEntryTableTest, PartWithADamagedEntryReadsTheOthers) {
    SetEntryTable table;
    for (uint8_t i = 1; i <= 3; ++i) table.Put(LiveEntry(i, TestAssetId(i), TestTime(10, i, 0)));
    QZValueWriter writer;
    ASSERT_TRUE(table.Write(writer));
    std::vector<uint8_t> bytes(writer.GetData(), writer.GetData() + writer.GetSize());
    // The second entry's body: its dictionary count says more entries than it holds.
    size_t first = 13;
    size_t second = first + 1 + bytes[first];
    bytes[second + 1] = 0x7F;
    QZValueReader reader(bytes.data(), int32_t(bytes.size()));
    int32_t result = 1;
    QZRefPtr<SetEntryTable> back = SetEntryTable::Read(reader, &result);
    // The damaged entry is skipped by its length: the read succeeds with the other two entries,
    // uses every byte, and leaves the table unchanged.
    ASSERT_EQ(result, 0);
    EXPECT_EQ(back->Count(), 2u);
    EXPECT_EQ(back->TargetCount(), 2u);
    EXPECT_EQ(reader.GetRemaining(), 0);
    EXPECT_FALSE(back->HasChanged());
}

TEST(SetEntryTableTest, RefusedParts) {
    SetEntryTable table;
    table.Put(LiveEntry(1, TestAssetId(1), TestTime(10, 0, 0)));
    QZValueWriter writer;
    ASSERT_TRUE(table.Write(writer));
    SetBytes whole;
    whole.b.assign(writer.GetData(), writer.GetData() + writer.GetSize());
    SetBytes cut = whole;
    // Dropping the final byte cuts the last entry short. Unlike a damaged body, this refuses the
    // whole part.
    cut.b.pop_back();
    // A part is a format byte, a 64-bit value and an entry count. Nothing at all or format 5 is
    // too old, format 7 is a bad version, and a missing count, a huge count or a cut entry is
    // unreadable.
    SetBytesCase cases[] = {
        {"nothing", SetBytes(), kSetTooOld},
        {"format 5", SetBytes().U8(5).U64(0).U32(0), kSetTooOld},
        {"format 7", SetBytes().U8(7).U64(0).U32(0), kSetBadVersion},
        {"no count", SetBytes().U8(6).U64(0), kSetUnreadable},
        {"a count of 0x7FFFFFFF", SetBytes().U8(6).U64(0).U32(0x7FFFFFFF), kSetUnreadable},
        {"an entry cut short", cut, kSetUnreadable},
        {"the whole part", whole, 0},
    };
    for (const SetBytesCase& c : cases) {
        QZValueReader reader(c.bytes.Data(), c.bytes.Size());
        int32_t result = 1;
        QZRefPtr<SetEntryTable> back = SetEntryTable::Read(reader, &result);
        EXPECT_EQ(result, c.result) << c.what;
        // Read returns a table exactly when the result is 0.
        EXPECT_EQ(back != nullptr, c.result == 0) << c.what;
    }
}
