/*
 * Tests saving and loading photo sets and reading hand-built set payloads. Each kind of set is
 * filled, saved into a temporary folder as "set-" plus its hex id, read back and compared field by
 * field. Byte-level cases check which result code the reader gives for wrong versions, cut-short
 * parts and huge counts, and that a huge count is refused before a large block is allocated.
 * Further tests cover how the stored setting byte is read for each common-part version, failures
 * of the file container, which changes make SaveFile write, and which calls report a change to the
 * owner. LargestAllocation swaps the global allocation hooks while it lives so a test can bound
 * the largest request made during a read.
 */
#include "library/sets/set_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/data_file.h"
#include "foundation/files.h"
#include "foundation/memory.h"
#include "foundation/testing/temp_dir.h"
#include "library/sets/set_device.h"
#include "library/sets/set_kinds.h"
#include "library/tests/set_test_support.h"

namespace {

// Set paths are QZString, so the UTF-8 folder and file names from the temp dir are converted here
// before being handed to the set code.
QZString Wide(const std::string& utf8) {
    QZString w;
    w.AssignUtf8(utf8.c_str(), int32_t(utf8.size()));
    return w;
}

// Records the largest block asked of the allocation switch while it lives.
class LargestAllocation {
public:
    // The current hooks are saved first so the replacements can forward to them, which leaves
    // allocation itself unchanged and only records sizes; the running maximum starts from zero for
    // each instance.
    LargestAllocation() {
        s_alloc = QZMemAlloc;
        s_realloc = QZMemRealloc;
        s_largest = 0;
        QZMemAlloc = [](size_t n) {
            s_largest = std::max(s_largest, n);
            return s_alloc(n);
        };
        QZMemRealloc = [](void* p, size_t n) {
            s_largest = std::max(s_largest, n);
            return s_realloc(p, n);
        };
    }
    // Restoring the saved hooks here keeps the recording hooks from outliving the object.
    ~LargestAllocation() {
        QZMemAlloc = s_alloc;
        QZMemRealloc = s_realloc;
    }
    size_t Largest() const { return s_largest; }

private:
    // The replacement lambdas capture nothing, so the forwarded hooks and the maximum live in
    // these statics, which every instance shares.
    static inline QZAllocFn s_alloc;
    static inline QZReallocFn s_realloc;
    static inline size_t s_largest;
};

// One set of each kind with some of everything in it.
std::vector<QZRefPtr<PhotoSet>> FilledSets(FakeSetOwner* owner) {
    // Yields one set for each type value from kSetTypeAllPhotos to kSetTypeDevice, each holding
    // members, removals, a stamp and an entry.
    std::vector<QZRefPtr<PhotoSet>> sets;
    AssetId ids[6];
    for (uint32_t i = 0; i < 6; ++i) ids[i] = TestAssetId(i + 1);
    for (int32_t type = kSetTypeAllPhotos; type <= kSetTypeDevice; ++type) {
        QZRefPtr<PhotoSet> set = PhotoSet::Create(owner, type);
        // The id is derived from the type so that each set saves to a different file in the same
        // folder.
        set->SetId(TestUuid(uint8_t(type)));
        // The name holds two UTF-8 encoded accented letters, so the round trip also checks text
        // that is not ASCII.
        set->SetNameText("Set \xC3\xA9t\xC3\xA9");
        set->SetDates(TestTime(1, 0, 0), TestTime(2, 0, 0), TestTime(3, 0, 0));
        // Albums get setting 0 and every other kind gets 7; the round trip compares the setting
        // that is read back.
        set->SetSetting(type == kSetTypeAlbum ? 0 : 7);
        // Only device sets take a batch, which refers to the first two ids.
        if (auto* device = dynamic_cast<DeviceSet*>(set.Get())) {
            device->AddBatch(new DeviceBatch(device, TestUuid(40), ids[0], 3, {int64_t(TestTime(5, 0, 0).GetRaw() & QZDateTime::kTicksMask), 120},
                                             "batch", ids, 2));
        }
        // Ids 1 to 4 are added, then ids 4 and 5 are removed. Id 5 was never added, and id 6 is
        // never touched, so the membership check covers members, removed ids and unknown ids.
        set->Add(ids, 4);
        set->Remove(ids + 3, 2);
        MemberStampMap stamps;
        // Id 2 gets stamp -9, which the loaded set must give back.
        stamps.Set(ids[1], MemberStamp{ids[1], -9});
        set->GetStamps()->Merge(stamps, false);
        // The entry targets id 3, and the loaded set must find it by that target.
        QZRefPtr<SetEntry> entry = new SetEntry();
        entry->id = TestUuid(50);
        entry->date = TestTime(4, 0, 0);
        entry->target = ids[2];
        entry->text = "note";
        set->GetEntries()->Put(entry);
        sets.push_back(set);
    }
    return sets;
}

}  // namespace

TEST(SetFileTest, EveryKindRoundTripsThroughItsFile) {
    KelvoTempDir dir;
    FakeSetOwner owner;
    owner.folder = Wide(dir.Path());
    for (QZRefPtr<PhotoSet>& set : FilledSets(&owner)) {
        SCOPED_TRACE(set->GetType());
        // A filled set starts dirty. A successful save must clear both the set's dirty flag and
        // the stamps' changed flag.
        ASSERT_TRUE(set->IsDirty());
        ASSERT_TRUE(set->SaveFile());
        EXPECT_FALSE(set->IsDirty());
        EXPECT_FALSE(set->GetStamps()->HasChanged());
        // Holds 32 hex digits plus the terminator.
        char hex[33];
        set->GetId().FormatHex(hex, true);
        std::string path = dir.Join(std::string("set-") + hex);
        ASSERT_TRUE(QZFileExists(Wide(path)));
        // Starting at 1 lets the test see that a successful load sets the result to 0.
        int32_t result = 1;
        QZRefPtr<PhotoSet> back = PhotoSet::LoadFileByPath(&owner, set->GetId(), &result);
        ASSERT_EQ(result, 0);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->GetType(), set->GetType());
        EXPECT_STREQ(back->GetName().GetText(), "Set \xC3\xA9t\xC3\xA9");
        EXPECT_EQ(back->GetModified().GetRaw(), set->GetModified().GetRaw());
        EXPECT_EQ(back->GetSetting(), set->GetSetting());
        EXPECT_FALSE(back->IsDirty());
        // Membership must match for ids 1 to 6, whatever the kind makes of the removal of id 5.
        for (uint32_t i = 1; i <= 6; ++i) EXPECT_EQ(back->Contains(TestAssetId(i)), set->Contains(TestAssetId(i))) << i;
        int32_t stamp = 0;
        EXPECT_TRUE(back->GetStamps()->Find(TestAssetId(2), &stamp));
        EXPECT_EQ(stamp, -9);
        ASSERT_TRUE(back->GetEntries()->FindByTarget(TestAssetId(3)));
        EXPECT_STREQ(back->GetEntries()->FindByTarget(TestAssetId(3))->text.GetText(), "note");
        // Small sets come back in their order, so the payload is the same byte for byte.
        EXPECT_EQ(WriteSetBytes(back).b, WriteSetBytes(set).b);
    }
}

TEST(SetFileTest, RefusedPayloads) {
    QZUuid id = TestUuid(9);
    // Builds an album payload: format byte 3, type byte 3, the given kind version, then a
    // version-4 common part.
    auto album = [&](uint32_t kindVersion) { return SetBytes().U8(3).U8(3).U8(kindVersion).Common(4, id, "a"); };
    // Builds a My Photos payload of type 1 and kind version 3, up to its member count.
    auto myPhotos = [&]() { return SetBytes().U8(3).U8(1).U8(3).Common(4, id, "m"); };
    // Each case cuts or alters the payload at a later point. The order is format, type (1 to 4),
    // kind version, common part, the kind's counts and ids, the stamps part, then the entries
    // part. Missing later parts and old part versions give kSetTooOld, unknown kind, format and
    // entries versions give kSetBadVersion, and cut-short data or impossible counts give
    // kSetUnreadable.
    SetBytesCase cases[] = {
        {"nothing", SetBytes(), kSetBadVersion},
        {"format 2", SetBytes().U8(2).U8(1), kSetBadVersion},
        {"format 4", SetBytes().U8(4).U8(1), kSetBadVersion},
        {"no type", SetBytes().U8(3), kSetUnreadable},
        {"type 0", SetBytes().U8(3).U8(0), kSetUnreadable},
        {"type 5", SetBytes().U8(3).U8(5), kSetUnreadable},
        {"no kind part", SetBytes().U8(3).U8(3), kSetTooOld},
        {"kind version 0", album(0).U32(0).EmptyTail(), kSetTooOld},
        {"album of kind version 2", album(2).U32(0).EmptyTail(), kSetBadVersion},
        {"My Photos of kind version 4", SetBytes().U8(3).U8(1).U8(4).Common(4, id, "m").U32(0).U32(0).EmptyTail(), kSetBadVersion},
        {"common version 0", SetBytes().U8(3).U8(3).U8(1).Common(0, id, "a").U32(0).EmptyTail(), kSetTooOld},
        {"common version 5", SetBytes().U8(3).U8(3).U8(1).Common(5, id, "a").U32(0).EmptyTail(), kSetTooOld},
        {"common part cut short", SetBytes().U8(3).U8(3).U8(1).U8(4).Uuid(id), kSetUnreadable},
        {"members 0x7FFFFFFF", myPhotos().U32(0x7FFFFFFF), kSetUnreadable},
        {"excluded 0x7FFFFFFF", myPhotos().U32(0).U32(0x7FFFFFFF), kSetUnreadable},
        {"a negative count", myPhotos().U32(0x80000001), kSetUnreadable},
        {"two members and the file ends after one", myPhotos().U32(2).Id(TestAssetId(1)), kSetUnreadable},
        {"the file ends inside the excluded ids", myPhotos().U32(0).U32(1).U8(7), kSetUnreadable},
        {"no stamps part", myPhotos().U32(0).U32(0), kSetTooOld},
        {"stamps format 3", myPhotos().U32(0).U32(0).U32(3).U64(0).U32(0), kSetTooOld},
        {"no entries part", myPhotos().U32(0).U32(0).U32(4).U64(0).U32(0), kSetTooOld},
        {"entries format 7", myPhotos().U32(0).U32(0).U32(4).U64(0).U32(0).U8(7).U64(0).U32(0), kSetBadVersion},
        {"entries 0x7FFFFFFF", myPhotos().U32(0).U32(0).U32(4).U64(0).U32(0).U8(6).U64(0).U32(0x7FFFFFFF), kSetUnreadable},
        {"complete", myPhotos().U32(1).Id(TestAssetId(1)).U32(0).EmptyTail(), 0},
    };
    // Each case gets a fresh owner, so its change count reflects that read alone.
    for (const SetBytesCase& c : cases) {
        FakeSetOwner owner;
        int32_t result = 1;
        QZRefPtr<PhotoSet> set = ReadSetBytes(&owner, c.bytes, &result);
        EXPECT_EQ(result, c.result) << c.what;
        // A set is returned exactly when the result is 0.
        EXPECT_EQ(set != nullptr, c.result == 0) << c.what;
        // Reading reports no change to the owner, even when it succeeds.
        EXPECT_EQ(owner.changes, 0) << c.what;
    }
}

// Every payload ends right after a count of 0x7FFFFFFF in a different place: My Photos members,
// trash entries, device batches, a device batch's ids, and album stamps. Each must be refused as
// unreadable while no request reaches 4096 bytes, so the count has to be turned down before any
// room is reserved for it.
TEST(SetFileTest, HugeCountsAreRefusedBeforeAllocating) {
    QZUuid id = TestUuid(9);
    const SetBytes files[] = {
        SetBytes().U8(3).U8(1).U8(3).Common(4, id, "m").U32(0x7FFFFFFF),
        SetBytes().U8(3).U8(2).U8(3).Common(4, id, "t").U32(0x7FFFFFFF),
        SetBytes().U8(3).U8(4).U8(3).Common(4, id, "d").Uuid(id).U32(0x7FFFFFFF),
        SetBytes().U8(3).U8(4).U8(3).Common(4, id, "d").Uuid(id).U32(1).U8(5).Uuid(id).Uuid(id).U16(0).U64(0).U16(0).Str("").U32(0x7FFFFFFF),
        SetBytes().U8(3).U8(3).U8(1).Common(4, id, "a").U32(0).U32(4).U64(0).U32(0x7FFFFFFF),
    };
    for (const SetBytes& bytes : files) {
        int32_t result = 1;
        // Created inside the loop so that each read's maximum starts from zero.
        LargestAllocation largest;
        // A null owner is enough for reading.
        QZRefPtr<PhotoSet> set = ReadSetBytes(nullptr, bytes, &result);
        EXPECT_EQ(result, kSetUnreadable);
        EXPECT_LT(largest.Largest(), size_t(4096));
    }
}

// With a common part of version 3, trash reads as 4 and the other kinds read as -1 whatever byte
// is stored. With version 4 the byte is taken as it stands (0x7F gives 127, 0 gives 0), except
// 0xFF, which gives -1. Version 1 gives -1.
TEST(SetFileTest, SettingByCommonVersion) {
    struct Case {
        int32_t type;
        uint32_t commonVersion;
        int setting;  // the stored byte
        int32_t expected;
    } cases[] = {
        {kSetTypeTrash, 3, 0, 4},   {kSetTypeAllPhotos, 3, 0, -1}, {kSetTypeAlbum, 3, 0, -1},
        {kSetTypeDevice, 3, 0, -1}, {kSetTypeAlbum, 4, 0xFF, -1},  {kSetTypeTrash, 4, 0, 0},
        {kSetTypeAlbum, 4, 0x7F, 127}, {kSetTypeAlbum, 1, 0, -1},
    };
    for (const Case& c : cases) {
        SetBytes bytes;
        // Every case uses kind version 1, and the stored setting byte is passed to Common.
        bytes.U8(3).U8(uint32_t(c.type)).U8(1).Common(c.commonVersion, TestUuid(3), "s", c.setting);
        // Each kind gets the smallest kind part it accepts: two empty counts for My Photos and
        // trash, one count for an album, and a uuid plus a count for a device.
        if (c.type == kSetTypeAllPhotos) bytes.U32(0).U32(0);
        if (c.type == kSetTypeTrash) bytes.U32(0).U32(0);
        if (c.type == kSetTypeAlbum) bytes.U32(0);
        if (c.type == kSetTypeDevice) bytes.Uuid(TestUuid(4)).U32(0);
        bytes.EmptyTail();
        int32_t result = 1;
        QZRefPtr<PhotoSet> set = ReadSetBytes(nullptr, bytes, &result);
        ASSERT_EQ(result, 0) << c.type << " v" << c.commonVersion;
        EXPECT_EQ(set->GetSetting(), c.expected) << c.type << " v" << c.commonVersion;
    }
}

// Covers failures of the file itself rather than of the set payload: a missing file, a file too
// short to read, an unknown container version, and a cut-short container header.
TEST(SetFileTest, ContainerFailures) {
    KelvoTempDir dir;
    FakeSetOwner owner;
    owner.folder = Wide(dir.Path());
    QZUuid id = TestUuid(1);
    // Builds the same "set-" plus hex id name that LoadFileByPath looks for in the owner's folder.
    std::string path = std::string("set-") + [&] {
        char hex[33];
        id.FormatHex(hex, true);
        return std::string(hex);
    }();
    int32_t result = 0;
    EXPECT_FALSE(PhotoSet::LoadFileByPath(&owner, id, &result));
    EXPECT_EQ(result, kSetFileMissing);
    struct Case {
        const char* what;
        std::string bytes;
        int32_t result;
    } cases[] = {
        {"three bytes", std::string("\0\3\0", 3), kSetUnreadable},
        {"container version 9", std::string(30, '\x09'), kSetBadVersion},
        {"container header cut short", std::string("\0\3\0\0\1\2", 6), kSetCorrupt},
    };
    for (const Case& c : cases) {
        // Each case overwrites the same file before loading it.
        dir.WriteFile(path, c.bytes);
        EXPECT_FALSE(PhotoSet::LoadFileByPath(&owner, id, &result)) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
    }
}

TEST(SetFileTest, SaveWritesOnlyWhatChanged) {
    KelvoTempDir dir;
    FakeSetOwner owner;
    // Points at a subfolder that does not exist yet, so the first write that is needed fails.
    owner.folder = Wide(dir.Path() + "/later");
    QZRefPtr<PhotoSet> set = PhotoSet::Create(&owner, kSetTypeAlbum);
    set->SetId(TestUuid(2));
    QZString path = set->GetFilePath();

    // Nothing changed: nothing written.
    EXPECT_TRUE(set->SaveFile());
    // A freshly created set is not dirty, so SaveFile succeeds without creating a file.
    EXPECT_FALSE(QZFileExists(path));

    // Only the stamps changed, and the folder is not there yet: the write fails and the change
    // waits for the next save.
    MemberStampMap stamps;
    stamps.Set(TestAssetId(1), MemberStamp{TestAssetId(1), 3});
    set->GetStamps()->Merge(stamps, false);
    // The stamps change alone makes the set dirty. The write fails because the folder is missing,
    // and the set stays dirty, so the next save retries.
    EXPECT_FALSE(set->SaveFile());
    EXPECT_TRUE(set->IsDirty());
    ASSERT_TRUE(QZCreateDirectories(owner.folder));
    EXPECT_TRUE(set->SaveFile());
    EXPECT_FALSE(set->IsDirty());
    EXPECT_FALSE(set->GetStamps()->HasChanged());
    int32_t result = 1;
    QZRefPtr<PhotoSet> back = PhotoSet::LoadFile(&owner, path, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(back->GetStamps()->Count(), 1u);

    // Only the entries changed.
    ASSERT_TRUE(QZDeleteFile(path));
    QZRefPtr<SetEntry> entry = new SetEntry();
    SetEntryMap entries;
    entries.Set(entry->id, entry);
    set->GetEntries()->Merge(entries, false);
    EXPECT_TRUE(set->SaveFile());
    EXPECT_TRUE(QZFileExists(path));
}

TEST(SetFileTest, ChangesReachTheOwner) {
    FakeSetOwner owner;
    QZRefPtr<PhotoSet> set = PhotoSet::Create(&owner, kSetTypeAlbum);
    // Repeating the same last-added id and adding a count of 0 report nothing, so only the first
    // SetLastAdded and AddNewCount(2) count: 2 changes.
    set->SetLastAdded(TestAssetId(1));
    set->SetLastAdded(TestAssetId(1));
    set->AddNewCount(0);
    set->AddNewCount(2);
    EXPECT_EQ(owner.changes, 2);
    EXPECT_EQ(set->GetNewCount(), 2u);
    // What sets.db hands back is restored without a change.
    set->RestoreSummary(TestTime(1, 2, 3), TestAssetId(9), 5);
    EXPECT_EQ(owner.changes, 2);
    EXPECT_EQ(set->GetNewCount(), 5u);
    EXPECT_EQ(set->GetLastAdded(), TestAssetId(9));
    EXPECT_FALSE(set->IsDirty());
    AssetId id = TestAssetId(5);
    // Adding a member is a change: the owner hears of it, the set turns dirty, and the modified
    // and last-change times are set.
    set->Add(&id, 1);
    EXPECT_EQ(owner.changes, 3);
    EXPECT_TRUE(set->IsDirty());
    EXPECT_NE(set->GetModified().GetTicks(), 0u);
    EXPECT_NE(set->GetLastChange().GetTicks(), 0u);
    // After Close the owner, stamps and file path are gone, and SaveFile reports success without
    // writing.
    set->Close();
    EXPECT_EQ(set->GetOwner(), nullptr);
    EXPECT_FALSE(set->GetStamps());
    EXPECT_TRUE(set->GetFilePath().IsEmpty());
    EXPECT_TRUE(set->SaveFile());  // nothing to write once closed
    // A set without an owner has no folder: it never writes beside the working directory.
    QZRefPtr<PhotoSet> orphan = PhotoSet::Create(nullptr, kSetTypeAlbum);
    orphan->Add(&id, 1);
    EXPECT_FALSE(orphan->SaveFile());
    EXPECT_TRUE(orphan->IsDirty());
}
