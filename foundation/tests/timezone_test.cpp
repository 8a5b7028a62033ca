/*
 * Tests QZTimeZone and QZDateTime conversions in real zones chosen through the TZ variable. The
 * zones are Europe/Berlin and America/New_York with daylight saving, Australia/Sydney whose
 * daylight saving spans the year end, Asia/Kolkata with a half-hour offset and no daylight saving,
 * and UTC. The fixture saves TZ, sets it through UseZone and reloads the local zone after each
 * change, so cached rules follow the variable. Table cases pin UTC-to-local and local-to-UTC
 * results at the changeover hours, where the first pass through a repeated hour is marked
 * kLocalDaylightPass. Further tests cover per-year rules, the ambiguity flag, the stored binary
 * form at both ends of the range, and making rules from several threads at once.
 */
#include "foundation/timezone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using DT = QZDateTime;

// Sets TZ for one test and puts the old setting back afterwards.
class TimeZoneTest : public testing::Test {
protected:
    void SetUp() override {
        const char* old = getenv("TZ");
        m_hadTz = old != nullptr;
        if (old) m_oldTz = old;
    }
    void TearDown() override {
        if (m_hadTz)
            setenv("TZ", m_oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        // Reloads after restoring TZ; otherwise the next test would start with this test's zone
        // cached.
        QZTimeZone::GetLocal().Reload();
    }
    void UseZone(const char* name) {
        setenv("TZ", name, 1);
        // The local zone caches its rules, so it must be reloaded after every change of TZ.
        QZTimeZone::GetLocal().Reload();
    }

private:
    bool m_hadTz = false;
    std::string m_oldTz;
};

struct Clock {
    int year, month, day, hour, minute;
};

// Builds a value at a whole minute, with seconds 0 and the given kind.
DT At(const Clock& c, int kind) { return DT::FromParts(c.year, c.month, c.day, c.hour, c.minute, 0, kind); }

// Printing every field and the kind lets a failed comparison show which part differs.
std::string Show(DT v) {
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d kind %d", v.GetYear(), v.GetMonth(), v.GetDay(),
             v.GetHour(), v.GetMinute(), v.GetSecond(), v.GetKind());
    return text;
}

// The expected local clock and kind for a given UTC clock.
struct UtcToLocalCase {
    Clock utc;
    Clock local;
    int kind;
};
// A local clock, with the kind that picks the pass through a repeated hour, and the expected UTC
// clock.
struct LocalToUtcCase {
    Clock local;
    int kind;
    Clock utc;
};
struct ZoneTable {
    const char* zone;
    std::vector<UtcToLocalCase> toLocal;
    std::vector<LocalToUtcCase> toUtc;
};

// A Berlin trace: the spring change is at 2024-03-31 01:00 UTC, so 00:59 UTC reads 01:59 and 01:00
// UTC reads 03:00. In autumn both 00:30 and 01:30 UTC read 02:30, the first on the daylight pass.
// The local 02:30 on 31 March does not exist; read at the standard offset of one hour, it gives
// 01:30 UTC.
const ZoneTable kZones[] = {
    {"Europe/Berlin",
     {
         {{2024, 1, 15, 12, 0}, {2024, 1, 15, 13, 0}, DT::kLocal},
         {{2024, 7, 1, 12, 0}, {2024, 7, 1, 14, 0}, DT::kLocal},
         {{2024, 3, 31, 0, 59}, {2024, 3, 31, 1, 59}, DT::kLocal},
         {{2024, 3, 31, 1, 0}, {2024, 3, 31, 3, 0}, DT::kLocal},
         // Both passes of the repeated hour.
         {{2024, 10, 27, 0, 30}, {2024, 10, 27, 2, 30}, DT::kLocalDaylightPass},
         {{2024, 10, 27, 1, 30}, {2024, 10, 27, 2, 30}, DT::kLocal},
         {{2024, 10, 27, 2, 0}, {2024, 10, 27, 3, 0}, DT::kLocal},
         {{1990, 6, 1, 0, 0}, {1990, 6, 1, 2, 0}, DT::kLocal},
     },
     {
         // The skipped spring hour counts as standard time.
         {{2024, 3, 31, 2, 30}, DT::kLocal, {2024, 3, 31, 1, 30}},
         {{2024, 3, 31, 3, 0}, DT::kLocal, {2024, 3, 31, 1, 0}},
         {{2024, 10, 27, 2, 30}, DT::kLocalDaylightPass, {2024, 10, 27, 0, 30}},
         {{2024, 10, 27, 2, 30}, DT::kLocal, {2024, 10, 27, 1, 30}},
         {{2024, 10, 27, 2, 30}, DT::kUnspecified, {2024, 10, 27, 1, 30}},
         {{2024, 10, 27, 1, 59}, DT::kLocal, {2024, 10, 26, 23, 59}},
         {{2024, 12, 31, 23, 30}, DT::kLocal, {2024, 12, 31, 22, 30}},
     }},
    {"America/New_York",
     {
         {{2024, 1, 15, 12, 0}, {2024, 1, 15, 7, 0}, DT::kLocal},
         {{2024, 7, 1, 16, 0}, {2024, 7, 1, 12, 0}, DT::kLocal},
         {{2024, 3, 10, 7, 0}, {2024, 3, 10, 3, 0}, DT::kLocal},
         {{2024, 11, 3, 5, 30}, {2024, 11, 3, 1, 30}, DT::kLocalDaylightPass},
         {{2024, 11, 3, 6, 30}, {2024, 11, 3, 1, 30}, DT::kLocal},
         {{2025, 1, 1, 2, 0}, {2024, 12, 31, 21, 0}, DT::kLocal},
     },
     {
         {{2024, 3, 10, 2, 30}, DT::kLocal, {2024, 3, 10, 7, 30}},
         {{2024, 11, 3, 1, 30}, DT::kLocalDaylightPass, {2024, 11, 3, 5, 30}},
         {{2024, 11, 3, 1, 30}, DT::kLocal, {2024, 11, 3, 6, 30}},
         {{2024, 7, 4, 12, 0}, DT::kLocal, {2024, 7, 4, 16, 0}},
     }},
    {"Australia/Sydney",
     {
         // Daylight saving runs over the end of the year.
         {{2024, 1, 15, 0, 0}, {2024, 1, 15, 11, 0}, DT::kLocal},
         {{2024, 12, 31, 20, 0}, {2025, 1, 1, 7, 0}, DT::kLocal},
         {{2024, 7, 1, 0, 0}, {2024, 7, 1, 10, 0}, DT::kLocal},
         {{2024, 4, 6, 15, 30}, {2024, 4, 7, 2, 30}, DT::kLocalDaylightPass},
         {{2024, 4, 6, 16, 30}, {2024, 4, 7, 2, 30}, DT::kLocal},
         {{2024, 10, 5, 16, 0}, {2024, 10, 6, 3, 0}, DT::kLocal},
     },
     {
         {{2025, 1, 1, 7, 0}, DT::kLocal, {2024, 12, 31, 20, 0}},
         {{2024, 10, 6, 2, 30}, DT::kLocal, {2024, 10, 5, 16, 30}},
         {{2024, 4, 7, 2, 30}, DT::kLocalDaylightPass, {2024, 4, 6, 15, 30}},
         {{2024, 4, 7, 2, 30}, DT::kLocal, {2024, 4, 6, 16, 30}},
         {{2024, 7, 1, 10, 0}, DT::kLocal, {2024, 7, 1, 0, 0}},
     }},
    {"Asia/Kolkata",
     {
         {{2024, 6, 1, 0, 0}, {2024, 6, 1, 5, 30}, DT::kLocal},
         {{2024, 12, 31, 20, 0}, {2025, 1, 1, 1, 30}, DT::kLocal},
     },
     {
         {{2024, 1, 1, 0, 0}, DT::kLocal, {2023, 12, 31, 18, 30}},
     }},
    {"UTC",
     {
         {{2024, 6, 1, 0, 0}, {2024, 6, 1, 0, 0}, DT::kLocal},
     },
     {
         {{2024, 10, 27, 2, 30}, DT::kLocalDaylightPass, {2024, 10, 27, 2, 30}},
     }},
};

TEST_F(TimeZoneTest, ConversionTables) {
    for (const ZoneTable& z : kZones) {
        UseZone(z.zone);
        for (const auto& c : z.toLocal) {
            // Each UTC clock is tried as both kUtc and kUnspecified, and both must give the same
            // local result.
            for (int kind : {DT::kUtc, DT::kUnspecified}) {
                DT local = At(c.utc, kind).UtcToLocal();
                EXPECT_EQ(Show(local), Show(At(c.local, c.kind))) << z.zone << " from UTC " << Show(At(c.utc, kind));
                // A value that is already local must come back unchanged from ToLocalTime.
                EXPECT_EQ(local.ToLocalTime().GetRaw(), local.GetRaw());
            }
        }
        for (const auto& c : z.toUtc) {
            // The case's kind picks the pass through a repeated hour: kLocalDaylightPass gives the
            // earlier instant, while kLocal and kUnspecified give the standard one.
            DT utc = At(c.local, c.kind).LocalToUtc();
            EXPECT_EQ(Show(utc), Show(At(c.utc, DT::kUtc))) << z.zone << " from local " << Show(At(c.local, c.kind));
            EXPECT_EQ(utc.ToUniversalTime().GetRaw(), utc.GetRaw());
            // ToUniversalTime on the local value must agree with LocalToUtc.
            EXPECT_EQ(At(c.local, c.kind).ToUniversalTime().GetRaw(), utc.GetRaw());
        }
    }
}

TEST_F(TimeZoneTest, YearRules) {
    UseZone("Europe/Berlin");
    // Berlin in 2024 has a one-hour base offset and one more hour of daylight saving, from 31
    // March 02:00 to 27 October 03:00, both on the local clock.
    QZDstRule r = QZTimeZone::GetLocal().GetRuleForYear(2024);
    EXPECT_TRUE(r.hasDaylightSaving);
    EXPECT_EQ(r.baseOffset, DT::kTicksPerHour);
    EXPECT_EQ(r.delta, DT::kTicksPerHour);
    EXPECT_EQ(r.start, DT::DaysToTicks(2024, 3, 31) + 2 * DT::kTicksPerHour);
    EXPECT_EQ(r.end, DT::DaysToTicks(2024, 10, 27) + 3 * DT::kTicksPerHour);
    EXPECT_FALSE(r.wrapsLocal);
    // The repeated hour starts one hour before the end, so 02:00 to 03:00 local is passed twice.
    EXPECT_EQ(r.repeatedStart, r.end - DT::kTicksPerHour);
    // Before daylight saving was brought back (and beyond the kept years) there is none.
    EXPECT_FALSE(QZTimeZone::GetLocal().GetRuleForYear(1975).hasDaylightSaving);
    EXPECT_TRUE(QZTimeZone::GetLocal().GetRuleForYear(2100).hasDaylightSaving);

    // In Sydney daylight saving starts in October and ends in April, so within one year the start
    // comes after the end and both wrap flags are set.
    UseZone("Australia/Sydney");
    r = QZTimeZone::GetLocal().GetRuleForYear(2024);
    EXPECT_TRUE(r.hasDaylightSaving);
    EXPECT_EQ(r.baseOffset, 10 * DT::kTicksPerHour);
    EXPECT_TRUE(r.wrapsLocal);
    EXPECT_TRUE(r.wrapsStandard);
    EXPECT_EQ(r.start, DT::DaysToTicks(2024, 10, 6) + 2 * DT::kTicksPerHour);
    EXPECT_EQ(r.end, DT::DaysToTicks(2024, 4, 7) + 3 * DT::kTicksPerHour);

    UseZone("Asia/Kolkata");
    r = QZTimeZone::GetLocal().GetRuleForYear(2024);
    EXPECT_FALSE(r.hasDaylightSaving);
    // 330 minutes is five and a half hours.
    EXPECT_EQ(r.baseOffset, 330 * DT::kTicksPerMinute);
}

TEST_F(TimeZoneTest, AmbiguousFlag) {
    UseZone("Europe/Berlin");
    // The flag starts true so the first check proves that the call clears it.
    bool ambiguous = true;
    auto offset = [&](int hour, int minute) {
        return QZTimeZone::GetLocal().GetUtcOffsetFromUtc(At({2024, 10, 26, hour, minute}, DT::kUtc), &ambiguous);
    };
    // 23:59 UTC on 26 October is 01:59 daylight time in Berlin, before the repeated hour begins.
    EXPECT_EQ(offset(23, 59), 2 * DT::kTicksPerHour);
    EXPECT_FALSE(ambiguous);
    // 00:00 UTC reads 02:00 daylight time, the first pass of the repeated hour, so the flag is
    // set.
    EXPECT_EQ(QZTimeZone::GetLocal().GetUtcOffsetFromUtc(At({2024, 10, 27, 0, 0}, DT::kUtc), &ambiguous),
              2 * DT::kTicksPerHour);
    EXPECT_TRUE(ambiguous);
    // 01:00 UTC is the same local clock on the standard pass, and a null flag pointer is accepted.
    EXPECT_EQ(QZTimeZone::GetLocal().GetUtcOffsetFromUtc(At({2024, 10, 27, 1, 0}, DT::kUtc), nullptr),
              DT::kTicksPerHour);
    // GetUtcOffset gives 0 for a value whose kind is UTC.
    EXPECT_EQ(QZTimeZone::GetLocal().GetUtcOffset(At({2024, 10, 27, 0, 0}, DT::kUtc)), 0);
}

// A local value written in its stored form reads back as the same ticks and kind in the same
// zone, for every kind, across the changes and at both ends of the range.
TEST_F(TimeZoneTest, StoredFormRoundTrips) {
    // The clocks include the changeover hours of the tested zones and the first and last days of
    // the range.
    const Clock kClocks[] = {
        {2024, 1, 15, 12, 0},   {2024, 7, 1, 12, 0},  {2024, 10, 27, 2, 30}, {2024, 11, 3, 1, 30},
        {2024, 4, 7, 2, 30},    {1, 1, 1, 0, 0},      {1, 1, 2, 3, 0},       {9999, 12, 31, 23, 59},
        {1960, 6, 1, 12, 0},    {2024, 12, 31, 23, 30},
    };
    for (const char* zone : {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Kolkata", "UTC"}) {
        UseZone(zone);
        for (const Clock& c : kClocks) {
            for (int kind : {DT::kUnspecified, DT::kUtc, DT::kLocal, DT::kLocalDaylightPass}) {
                DT v = At(c, kind);
                // A daylight-pass value exists only inside the repeated hour.
                if (kind == DT::kLocalDaylightPass && v.LocalToUtc().UtcToLocal().GetKind() != kind) continue;
                uint64_t stored = v.ToBinary();
                // Starting back at raw 77 shows that TryFromRaw overwrites it.
                DT back(77);
                ASSERT_TRUE(DT::TryFromRaw(stored, &back)) << zone << " " << Show(v);
                EXPECT_EQ(Show(back), Show(v)) << zone;
                if (kind >= DT::kLocal) {
                    // Both local kinds store 2 in the top two bits.
                    EXPECT_EQ(stored >> 62, 2u) << zone << " " << Show(v);
                }
                // Instants past either end are checked on their own below.
                if (kind >= DT::kLocal && c.year > 1 && c.year < 9999) {
                    // The low bits hold the UTC instant rather than the local clock, so a
                    // daylight-pass value and a standard-pass value at the same local clock are
                    // stored differently.
                    EXPECT_EQ(stored & DT::kTicksMask, v.LocalToUtc().GetTicks()) << zone << " " << Show(v);
                }
            }
        }
    }
}

TEST_F(TimeZoneTest, StoredFormBeforeTheFirstInstant) {
    UseZone("Europe/Berlin");  // east of UTC: local midnight of year 1 lies before tick 0 in UTC
    // Local tick 0 is 0001-01-01 00:00 on the Berlin clock.
    DT first = DT::FromTicks(0, DT::kLocal);
    uint64_t stored = first.ToBinaryLocal();
    const int64_t kBerlinMeanTime = (53 * 60 + 28) * DT::kTicksPerSecond;
    // The UTC instant is tick 0 minus 53 min 28 s, which is below zero. The ticks field therefore
    // holds 2^62 minus that span, with bit 63 set and bit 62 clear, the top-bit value of 2 used
    // for local kinds.
    EXPECT_EQ(stored, (uint64_t(1) << 63) | ((uint64_t(1) << 62) - kBerlinMeanTime));
    DT back(77);
    ASSERT_TRUE(DT::TryFromRaw(stored, &back));
    // Reading it back gives the original local tick 0 and its kind.
    EXPECT_EQ(back.GetRaw(), first.GetRaw());
    // An instant that would land before tick 0 on the local clock as well is invalid.
    EXPECT_FALSE(DT::FromBinaryLocal((uint64_t(1) << 63) | ((uint64_t(1) << 62) - 2 * DT::kTicksPerDay), &back));
    // A failed read leaves the target at raw 0, not at its old 77.
    EXPECT_EQ(back.GetRaw(), 0u);
}

TEST_F(TimeZoneTest, StoredFormPastTheLastInstant) {
    UseZone("UTC");
    DT back(77);
    // Under UTC, one tick past kMaxTicks is rejected and back is zeroed.
    EXPECT_FALSE(DT::TryFromRaw((uint64_t(1) << 63) | (DT::kMaxTicks + 1), &back));
    EXPECT_EQ(back.GetRaw(), 0u);
    UseZone("America/New_York");  // west of UTC: the last local instants lie past the range in UTC
    DT last = DT::FromTicks(DT::kMaxTicks, DT::kLocal);
    // New York is behind UTC, so the stored UTC ticks of its last local instant exceed kMaxTicks,
    // yet the value must still read back.
    EXPECT_GT(last.ToBinaryLocal() & DT::kTicksMask, DT::kMaxTicks);
    ASSERT_TRUE(DT::TryFromRaw(last.ToBinaryLocal(), &back));
    EXPECT_EQ(back.GetRaw(), last.GetRaw());
}

// Threads meeting on rules not made yet must all see complete rules.
TEST_F(TimeZoneTest, RulesAreMadeOnceUnderConcurrentUse) {
    UseZone("Europe/Berlin");
    std::vector<std::thread> threads;
    // One counter per thread, so no two threads write the same element.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            // Every thread walks all the cached years, so all four ask for the same rules, not yet
            // made, at about the same time.
            for (int year = QZTimeZone::kFirstCachedYear; year <= QZTimeZone::kLastCachedYear; ++year) {
                DT summer = DT::FromParts(year, 7, 1, 12, 0, 0, DT::kUtc).UtcToLocal();
                // The expected hour follows the Berlin rules checked above: daylight saving from
                // 1980 on, and none before.
                if (summer.GetHour() != (year >= 1980 ? 14 : 13)) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
