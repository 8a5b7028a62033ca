/*
 * Checks how AssetId packs a capture time and four optional fields, A to D, into four 32-bit
 * words, and how its loose Equals and Merge treat ids that share only some fields. Most tests are
 * tables whose row text labels each failure. The expected words show the layout: time in w0 and
 * the low bits of w1, A with its flag in w1 bits 5 to 15, B with its flag in w2's low 24 bits, C
 * split between w1's high half and w2's top byte, and D in w3.
 */
#include "library/asset_id.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/timezone.h"

namespace {

using DT = QZDateTime;

struct Words {
    uint32_t w0, w1, w2, w3;
};

// Checks each word on its own and tags it with the row's text, so a failure names both the case
// and the word.
void ExpectWords(const AssetId& id, Words w, const std::string& what) {
    EXPECT_EQ(id.GetWord(0), w.w0) << what;
    EXPECT_EQ(id.GetWord(1), w.w1) << what;
    EXPECT_EQ(id.GetWord(2), w.w2) << what;
    EXPECT_EQ(id.GetWord(3), w.w3) << what;
}

// Converts whole seconds from the Unix epoch into ticks with no zone kind; negative values reach
// before 1970, so Seconds(-1) is one second before the epoch.
DT Seconds(int64_t sinceUnix) {
    return DT::FromTicks(uint64_t(DT::kUnixEpochTicks + sinceUnix * DT::kTicksPerSecond), DT::kUnspecified);
}

TEST(AssetIdTest, TimeFieldPacking) {
    struct Row {
        const char* what;
        DT date;
        Words words;
    };
    // Seconds are kept as a 36-bit two's complement field, capped at 2^35 - 1: 1433154030 fits in
    // w0 as 0x556C31EE, -1 fills w0 and puts 0xF in w1, year 1 wraps to 0x1886E0900, and both 2^35
    // and year 3100 clamp to 0x7FFFFFFFF. Sub-seconds are dropped and a UTC kind changes nothing.
    const Row rows[] = {
        {"2015-06-01 10:20:30", DT::FromParts(2015, 6, 1, 10, 20, 30, DT::kUnspecified), {0x556C31EE, 0, 0, 0}},
        {"sub-seconds are cut", DT::FromParts(2015, 6, 1, 10, 20, 30, 999, DT::kUnspecified), {0x556C31EE, 0, 0, 0}},
        {"the epoch", Seconds(0), {0, 0, 0, 0}},
        {"one second before 1970", Seconds(-1), {0xFFFFFFFF, 0xF, 0, 0}},
        {"year 1", DT::FromParts(1, 1, 1, 0, 0, 0, DT::kUnspecified), {0x886E0900, 0x1, 0, 0}},
        {"2^32 seconds reach w1", Seconds(int64_t(1) << 32), {0, 1, 0, 0}},
        {"2^35 - 1 seconds", Seconds((int64_t(1) << 35) - 1), {0xFFFFFFFF, 0x7, 0, 0}},
        {"2^35 seconds are capped", Seconds(int64_t(1) << 35), {0xFFFFFFFF, 0x7, 0, 0}},
        {"year 3100 is capped", DT::FromParts(3100, 1, 1, 0, 0, 0, DT::kUnspecified), {0xFFFFFFFF, 0x7, 0, 0}},
        {"UTC kind taken as it is", DT::FromParts(2015, 6, 1, 10, 20, 30, DT::kUtc), {0x556C31EE, 0, 0, 0}},
    };
    for (const Row& r : rows) {
        ExpectWords(AssetId(r.date), r.words, r.what);
        // The constructor and FromTime must give the same id for every row.
        EXPECT_EQ(AssetId::FromTime(r.date), AssetId(r.date)) << r.what;
    }
    // GetTime returns the raw unsigned field, so one second before 1970 reads back as 0xFFFFFFFFF
    // rather than -1.
    EXPECT_EQ(AssetId(Seconds(-1)).GetTime(), 0xFFFFFFFFF);
    EXPECT_EQ(AssetId(Seconds(1433154030)).GetTime(), 1433154030);
}

// An EXIF date carries no zone: it must keep its wall-clock seconds in every zone, while a local
// value is the instant it names.
TEST(AssetIdTest, OnlyLocalDatesAreConvertedToUtc) {
    // Saves TZ and whether it was set at all, so it can be restored or removed afterwards.
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    // EST5 puts local time five hours behind UTC with no daylight saving; Reload makes the local
    // zone read the new variable.
    setenv("TZ", "EST5", 1);
    QZTimeZone::GetLocal().Reload();

    DT wall = DT::FromParts(2015, 6, 1, 10, 20, 30, DT::kUnspecified);
    // An unspecified date keeps its wall clock, so 10:20:30 on 1 June 2015 gives 1433154030
    // whatever the zone.
    EXPECT_EQ(AssetId(wall).GetTime(), 1433154030);
    DT local = DT::FromTicks(wall.GetTicks(), DT::kLocal);
    // The same ticks marked local are converted: 10:20:30 in EST5 is 15:20:30 UTC, 18000 seconds
    // later.
    EXPECT_EQ(AssetId(local).GetTime(), 1433154030 + 5 * 3600);

    // Restores TZ, or unsets it if it was absent, then reloads so later tests see the original
    // zone.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    QZTimeZone::GetLocal().Reload();
}

TEST(AssetIdTest, OptionalFieldPacking) {
    struct Row {
        const char* what;
        void (*set)(AssetId*);
        Words words;
    };
    // A is milliseconds: flag 0x8000 in w1 plus the value shifted left by 5, capped at 999. B is
    // file size: flag 0x800000 in w2 plus its low 23 bits, so 2^23 is stored as 0. C puts its low
    // 16 bits in w1's high half and its next 7 bits in w2 bits 24 to 30, with flag 0x80000000 in
    // w2, so 0x7ABCDE gives 0xBCDE0000 and 0xFA000000. D hashes only the file title and stays 0
    // when the title is empty.
    const Row rows[] = {
        {"A 0", [](AssetId* id) { id->SetMilliseconds(0); }, {0, 0x8000, 0, 0}},
        {"A 45", [](AssetId* id) { id->SetMilliseconds(45); }, {0, 0x8000 | 45 << 5, 0, 0}},
        {"A 999", [](AssetId* id) { id->SetMilliseconds(999); }, {0, 0x8000 | 999 << 5, 0, 0}},
        {"A capped", [](AssetId* id) { id->SetMilliseconds(1234); }, {0, 0x8000 | 999 << 5, 0, 0}},
        {"B 0", [](AssetId* id) { id->SetFileSize(0); }, {0, 0, 0x800000, 0}},
        {"B low 23 bits", [](AssetId* id) { id->SetFileSize(0x12345678); }, {0, 0, 0x800000 | 0x345678, 0}},
        {"B of 2^23 is 0", [](AssetId* id) { id->SetFileSize(0x800000); }, {0, 0, 0x800000, 0}},
        {"C both parts", [](AssetId* id) { id->SetSecondSize(0x7ABCDE); }, {0, 0xBCDE0000, 0xFA000000, 0}},
        {"C low 23 bits", [](AssetId* id) { id->SetSecondSize(0x1FFFFFF); }, {0, 0xFFFF0000, 0xFF000000, 0}},
        {"C 0", [](AssetId* id) { id->SetSecondSize(0); }, {0, 0, 0x80000000, 0}},
        {"D of ABC", [](AssetId* id) { id->SetNameHash(QZStringA("/photos/2015/ABC.JPG")); }, {0, 0, 0, 0xB2D153FF}},
        {"D with dots in folders", [](AssetId* id) { id->SetNameHash(QZStringA("/a.b/abc")); }, {0, 0, 0, 0xB2D153FF}},
        {"D absent for an empty title", [](AssetId* id) { id->SetNameHash(QZStringA("/photos/.jpg")); }, {0, 0, 0, 0}},
        {"D absent for a folder", [](AssetId* id) { id->SetNameHash(QZStringA("/photos/")); }, {0, 0, 0, 0}},
        {"D absent for nothing", [](AssetId* id) { id->SetNameHash(QZStringA("")); }, {0, 0, 0, 0}},
        {"every field",
         [](AssetId* id) {
             *id = AssetId(Seconds((int64_t(1) << 35) - 1));
             // With every field at its maximum, w1 combines 0x7 from the time, 0xFCE0 from A at
             // 999 and 0xFFFF0000 from C, which gives 0xFFFFFCE7; B and C together fill w2.
             id->SetMilliseconds(999);
             id->SetFileSize(0x7FFFFF);
             id->SetSecondSize(0x7FFFFF);
             id->SetNameHash(QZStringA("ABC"));
         },
         {0xFFFFFFFF, 0xFFFFFCE7, 0xFFFFFFFF, 0xB2D153FF}},
    };
    for (const Row& r : rows) {
        // A default id has all four words 0, so each row shows only the bits its setter writes.
        AssetId id;
        r.set(&id);
        ExpectWords(id, r.words, r.what);
    }
}

TEST(AssetIdTest, SettingAFieldKeepsTheOthers) {
    // Each setter clears its own bits before it writes. From nearly full words, SetSecondSize(0)
    // empties w1's high half and w2 bits 24 to 30 but sets C's flag. SetFileSize(1) rewrites only
    // w2's low 24 bits. SetMilliseconds(1) rewrites w1 bits 5 to 15, which gives 0x802F.
    AssetId id = AssetId::FromWords(0x11111111, 0xFFFF7FEF, 0x7F7FFFFF, 0x7FFFFFFF);
    id.SetSecondSize(0);
    ExpectWords(id, {0x11111111, 0x00007FEF, 0x807FFFFF, 0x7FFFFFFF}, "C cleared first");
    id.SetFileSize(1);
    ExpectWords(id, {0x11111111, 0x00007FEF, 0x80800001, 0x7FFFFFFF}, "B keeps C's high part");
    id.SetMilliseconds(1);
    ExpectWords(id, {0x11111111, 0x0000802F, 0x80800001, 0x7FFFFFFF}, "A keeps time and C");
}

TEST(AssetIdTest, NameHashIgnoresAsciiCaseOnly) {
    auto d = [](const char* path) {
        AssetId id;
        id.SetNameHash(QZStringA(path));
        return id.GetWord(3);
    };
    // Folder, last extension and ASCII case are all left out of D, so these two paths hash alike.
    EXPECT_EQ(d("/x/IMG_0001.JPG"), d("/y/img_0001.jpeg"));
    // Only the last extension goes: the title of "abc.x.jpg" is "abc.x".
    EXPECT_NE(d("abc.x.jpg"), d("abc.jpg"));
    EXPECT_EQ(d("abc.x.jpg"), d("ABC.X.png"));
    // Letters outside ASCII keep their case, as the foundation's case mapping does.
    EXPECT_EQ(d("\xC3\x84" "BC.jpg"), d("\xC3\x84" "bc.jpg"));
    EXPECT_NE(d("\xC3\x84" "BC.jpg"), d("\xC3\xA4" "bc.jpg"));
    // Backslashes and colons are ordinary characters in Linux file names.
    EXPECT_NE(d("a\\abc.jpg"), d("abc.jpg"));
}

// Sets the time in w0 only. A negative ms, b or c leaves that field unset. A nonzero dHash is
// merged in from an id whose w3 is the hash with its top bit set, because no setter takes a ready
// hash; a zero dHash means no D.
AssetId Make(uint32_t time, int ms, int64_t b, int64_t c, uint32_t dHash) {
    AssetId id = AssetId::FromWords(time, 0, 0, 0);
    if (ms >= 0) id.SetMilliseconds(uint32_t(ms));
    if (b >= 0) id.SetFileSize(b);
    if (c >= 0) id.SetSecondSize(c);
    if (dHash) {
        AssetId d = AssetId::FromWords(0, 0, 0, dHash | 0x80000000);
        id.Merge(d);
    }
    return id;
}

TEST(AssetIdTest, Equals) {
    const int N = -1;  // field absent
    struct Row {
        const char* what;
        AssetId a, b;
        bool equal;
    };
    // Time words must match exactly, including w1's time bits. Equal B decides on its own.
    // Different B values match only when both ids carry an equal C. When either id lacks B, D
    // decides, and it must be present and equal. A counts only when both ids have it.
    const Row rows[] = {
        {"same B", Make(100, N, 5000, N, 0), Make(100, N, 5000, N, 0), true},
        {"different time", Make(100, N, 5000, N, 0), Make(101, N, 5000, N, 0), false},
        {"time bits in w1", AssetId::FromWords(100, 1, 0x800000, 0), AssetId::FromWords(100, 0, 0x800000, 0), false},
        {"same B, D differs", Make(100, N, 5000, N, 7), Make(100, N, 5000, N, 8), true},
        {"B differs, no C", Make(100, N, 5000, N, 7), Make(100, N, 5001, N, 7), false},
        {"B differs, same C", Make(100, N, 5000, 4000, 0), Make(100, N, 5100, 4000, 0), true},
        {"B differs, C differs", Make(100, N, 5000, 4000, 0), Make(100, N, 5100, 4001, 0), false},
        {"B differs, one C", Make(100, N, 5000, 4000, 0), Make(100, N, 5100, N, 0), false},
        {"one B, same D", Make(100, N, 5000, N, 7), Make(100, N, N, N, 7), true},
        {"one B, no D", Make(100, N, 5000, N, 0), Make(100, N, N, N, 7), false},
        {"no B, D differs", Make(100, N, N, N, 7), Make(100, N, N, N, 8), false},
        {"A in one only", Make(100, 45, 5000, N, 0), Make(100, N, 5000, N, 0), true},
        {"A equal", Make(100, 45, 5000, N, 0), Make(100, 45, 5000, N, 0), true},
        {"A differs", Make(100, 45, 5000, N, 0), Make(100, 46, 5000, N, 0), false},
        {"neither B nor D", Make(100, 45, N, 4000, 0), Make(100, 45, N, 4000, 0), false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(AssetId::Equals(r.a, r.b), r.equal) << r.what;
        EXPECT_EQ(AssetId::Equals(r.b, r.a), r.equal) << r.what << " (swapped)";
    }
    // Not reflexive without B and D.
    AssetId bare = Make(100, N, N, N, 0);
    EXPECT_FALSE(AssetId::Equals(bare, bare));
}

TEST(AssetIdTest, Merge) {
    const int N = -1;
    struct Row {
        const char* what;
        AssetId self, other, result;
        bool changed;
    };
    // Merge fills each field this id lacks and keeps the ones it has, returning true only if a
    // word changed. C is the exception: an id without B takes other's C along with its B,
    // replacing its own C.
    const Row rows[] = {
        {"fills everything", Make(100, N, N, N, 0), Make(100, 45, 5000, 4000, 7), Make(100, 45, 5000, 4000, 7), true},
        {"keeps what it has", Make(100, 44, 6000, 3000, 9), Make(100, 45, 5000, 4000, 7), Make(100, 44, 6000, 3000, 9), false},
        {"C replaced when B was missing", Make(100, N, N, 3000, 9), Make(100, N, 5000, 4000, 7), Make(100, N, 5000, 4000, 9), true},
        {"C filled beside B", Make(100, N, 6000, N, 0), Make(100, N, 5000, 4000, 0), Make(100, N, 6000, 4000, 0), true},
        {"nothing to take", Make(100, N, 6000, N, 0), Make(100, N, N, N, 0), Make(100, N, 6000, N, 0), false},
        {"same C again is no change", Make(100, N, N, 4000, 0), Make(100, N, N, 4000, 0), Make(100, N, N, 4000, 0), false},
    };
    for (const Row& r : rows) {
        AssetId id = r.self;
        EXPECT_EQ(id.Merge(r.other), r.changed) << r.what;
        EXPECT_EQ(id, r.result) << r.what;
    }
    // Filling B leaves C's high bits of this id in place.
    AssetId withC = Make(100, N, N, 0x7F0000, 0);
    // Filling B writes only w2's low 24 bits, so C's high 7 bits in w2 stay as they were.
    withC.Merge(Make(100, N, 5000, N, 0));
    EXPECT_EQ(withC.GetSecondSize(), 0x7F0000u);
    EXPECT_EQ(withC.GetFileSize(), 5000u);
}

TEST(AssetIdTest, HashContainersFindCopiesUnderEquals) {
    QZHashMap<AssetId, int> map;
    // A lookup succeeds only if ids that Equals accepts also hash alike; here a copy with a
    // different B, no A and no D still finds full through its equal C.
    AssetId full = Make(100, 45, 5000, 4000, 7);
    ASSERT_TRUE(map.Set(full, 1));
    // A copy that lost its metadata segments and its sub-seconds is the same photo.
    EXPECT_NE(map.Find(Make(100, -1, 5100, 4000, 0)), nullptr);
    // Once B differs, a different C breaks the match.
    EXPECT_EQ(map.Find(Make(100, -1, 5100, 4001, 0)), nullptr);
    // An id without B and D never finds itself.
    AssetId bare = Make(100, -1, -1, -1, 0);
    ASSERT_TRUE(map.Set(bare, 2));
    // Because bare never equals itself, both Set calls on it add entries, which makes three in
    // all.
    ASSERT_TRUE(map.Set(bare, 3, false));
    EXPECT_EQ(map.Find(bare), nullptr);
    EXPECT_EQ(map.Count(), 3u);
}

TEST(AssetIdTest, ScreenshotSizes) {
    // Portrait sizes in pixels; each is also checked with width and height swapped.
    const int32_t screens[][2] = {
        {640, 960}, {640, 1136}, {750, 1334}, {1242, 2208}, {320, 480}, {768, 1024}, {1536, 2048}, {480, 800},
        {540, 960}, {540, 900}, {600, 1024}, {600, 1280}, {720, 1280}, {800, 1280}, {1080, 1920}, {1600, 2560},
    };
    for (const auto& s : screens) {
        EXPECT_TRUE(IsScreenshotSize(s[0], s[1])) << s[0] << "x" << s[1];
        EXPECT_TRUE(IsScreenshotSize(s[1], s[0])) << s[1] << "x" << s[0];
    }
    // Near misses and degenerate sizes must be rejected, and so must values that equal a listed
    // size only in their low 16 bits, such as 640 + 65536.
    const int32_t others[][2] = {
        {641, 1136}, {640, 1137}, {640, 640}, {0, 0}, {1136, 0}, {-64896, 1136}, {640 + 65536, 1136}, {1136, 640 - 65536},
    };
    for (const auto& s : others) EXPECT_FALSE(IsScreenshotSize(s[0], s[1])) << s[0] << "x" << s[1];
}

}  // namespace
