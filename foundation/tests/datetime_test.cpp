/*
 * Checks QZDateTime, a tick count with kind bits above it, against the calendar. It covers the
 * ends of the range, leap years, every day from year 1 to 9999, and rejection of bad parts. It
 * also covers millisecond arithmetic that clamps to the range, FILETIME input, and the stored
 * binary form for the UTC and unspecified kinds.
 */
#include "foundation/datetime.h"

#include <gtest/gtest.h>

namespace {

using DT = QZDateTime;

TEST(DateTimeTest, PartsAtTheEndsOfTheRange) {
    DT first(0);
    EXPECT_EQ(first.GetYear(), 1);
    EXPECT_EQ(first.GetMonth(), 1);
    EXPECT_EQ(first.GetDay(), 1);
    EXPECT_EQ(first.GetDatePart(DT::kDayOfYear), 1);
    // The day of the week counts Monday as 1, so Thursday below is 4.
    EXPECT_EQ(first.GetDayOfWeek(), 1);  // a Monday

    DT last(DT::kMaxTicks);
    EXPECT_EQ(last.GetYear(), 9999);
    EXPECT_EQ(last.GetMonth(), 12);
    EXPECT_EQ(last.GetDay(), 31);
    EXPECT_EQ(last.GetDatePart(DT::kDayOfYear), 365);
    EXPECT_EQ(last.GetHour(), 23);
    EXPECT_EQ(last.GetMinute(), 59);
    EXPECT_EQ(last.GetSecond(), 59);
    EXPECT_EQ(last.GetMillisecond(), 999);
    // With 999 ms, the parts land 9999 ticks below kMaxTicks. A millisecond is 10000 ticks, so
    // kMaxTicks is the final tick of that millisecond.
    EXPECT_EQ(DT::FromParts(9999, 12, 31, 23, 59, 59, 999, DT::kUtc).GetTicks(), DT::kMaxTicks - 9999);
}

TEST(DateTimeTest, LeapYears) {
    EXPECT_FALSE(QZIsLeapYear(1900));
    EXPECT_TRUE(QZIsLeapYear(2000));
    EXPECT_TRUE(QZIsLeapYear(2024));
    EXPECT_FALSE(QZIsLeapYear(2023));
    // DaysToTicks gives -1 for a day that does not exist. 1900 is a century year not divisible by
    // 400, while 2000 is divisible by 400.
    EXPECT_EQ(DT::DaysToTicks(1900, 2, 29), -1);
    EXPECT_GT(DT::DaysToTicks(2000, 2, 29), 0);
    DT leapDay(uint64_t(DT::DaysToTicks(2024, 2, 29)));
    EXPECT_EQ(leapDay.GetMonth(), 2);
    EXPECT_EQ(leapDay.GetDay(), 29);
    EXPECT_EQ(leapDay.GetDayOfWeek(), 4);  // a Thursday
    EXPECT_EQ(DT(uint64_t(DT::DaysToTicks(2000, 12, 31))).GetDatePart(DT::kDayOfYear), 366);
    EXPECT_EQ(DT(uint64_t(DT::DaysToTicks(1900, 12, 31))).GetDatePart(DT::kDayOfYear), 365);
}

// Every day of the whole range: the parts read back from a day's ticks give the same ticks, and
// days follow one another without gaps.
TEST(DateTimeTest, EveryDayRoundTrips) {
    int prevYear = 1, prevDayOfYear = 0;
    // This is the number of whole days in the range, the last of which ends at kMaxTicks.
    const int64_t days = int64_t(DT::kMaxTicks / DT::kTicksPerDay) + 1;
    for (int64_t n = 0; n < days; ++n) {
        // Uses each day's final tick, so the date must still read as day n at the very end of the
        // day.
        DT d(uint64_t(n * DT::kTicksPerDay + DT::kTicksPerDay - 1));
        int year = d.GetYear(), month = d.GetMonth(), day = d.GetDay();
        int dayOfYear = d.GetDatePart(DT::kDayOfYear);
        ASSERT_EQ(DT::DaysToTicks(year, month, day), n * DT::kTicksPerDay) << year << "-" << month << "-" << day;
        if (year == prevYear) {
            ASSERT_EQ(dayOfYear, prevDayOfYear + 1) << year;
        } else {
            // At a change of year, the old year must have ended on day 365 or 366.
            ASSERT_EQ(prevDayOfYear, QZIsLeapYear(prevYear) ? 366 : 365) << prevYear;
            ASSERT_EQ(dayOfYear, 1);
        }
        prevYear = year;
        prevDayOfYear = dayOfYear;
    }
    EXPECT_EQ(prevYear, 9999);
}

TEST(DateTimeTest, InvalidPartsGiveZero) {
    // Each row breaks one part: year 0 or 10000, month 0 or 13, day 31 of April or day 0, hour 24
    // or -1, minute or second 60, or millisecond 1000.
    const int bad[][7] = {
        {0, 1, 1, 0, 0, 0, 0},    {10000, 1, 1, 0, 0, 0, 0}, {2023, 0, 1, 0, 0, 0, 0},
        {2023, 13, 1, 0, 0, 0, 0}, {2023, 4, 31, 0, 0, 0, 0}, {2023, 4, 0, 0, 0, 0, 0},
        {2023, 4, 1, 24, 0, 0, 0}, {2023, 4, 1, 0, 60, 0, 0}, {2023, 4, 1, 0, 0, 60, 0},
        {2023, 4, 1, 0, 0, 0, 1000}, {2023, 4, 1, -1, 0, 0, 0},
    };
    for (const auto& p : bad)
        EXPECT_EQ(DT::FromParts(p[0], p[1], p[2], p[3], p[4], p[5], p[6], DT::kUtc).GetRaw(), 0u)
            << p[0] << "-" << p[1] << "-" << p[2] << " " << p[3] << ":" << p[4] << ":" << p[5];
}

TEST(DateTimeTest, KindsEqualityAndMilliseconds) {
    DT utc = DT::FromParts(1970, 1, 1, 0, 0, 1, 500, DT::kUtc);
    EXPECT_EQ(utc.GetKind(), DT::kUtc);
    // One second and 500 ms after the Unix epoch gives 1500, and one second before it gives -1000.
    EXPECT_EQ(utc.ToUnixMilliseconds(), 1500);
    EXPECT_EQ(DT::FromParts(1969, 12, 31, 23, 59, 59, 0, DT::kUtc).ToUnixMilliseconds(), -1000);
    DT local = DT::FromTicks(utc.GetTicks(), DT::kLocalDaylightPass);
    EXPECT_EQ(utc, local);  // the kinds do not take part
    EXPECT_NE(utc, utc.AddMilliseconds(1));

    DT later = local.AddMilliseconds(2500);
    EXPECT_EQ(later.GetKind(), DT::kLocalDaylightPass);
    // 2500 ms is 25,000,000 ticks at 10000 ticks per millisecond, and the kind is carried over.
    EXPECT_EQ(later.GetTicks(), local.GetTicks() + 25000000);
    EXPECT_EQ(later.AddMilliseconds(-2500).GetRaw(), local.GetRaw());
    // The ticks never run out of range into the kind bits.
    EXPECT_EQ(DT(DT::kMaxTicks).AddMilliseconds(INT64_MAX).GetRaw(), DT::kMaxTicks);
    // Subtracting stops at tick 0 rather than wrapping around.
    EXPECT_EQ(DT::FromTicks(5, DT::kUtc).AddMilliseconds(INT64_MIN).GetRaw(), DT::FromTicks(0, DT::kUtc).GetRaw());
}

TEST(DateTimeTest, FileTimeAndNow) {
    // 2000-01-01 00:00 UTC as a FILETIME.
    DT y2k = DT::FromFileTime(125911584000000000ull);
    EXPECT_EQ(y2k.GetKind(), DT::kUtc);
    // This form of FromParts takes no milliseconds.
    EXPECT_EQ(y2k.GetRaw(), DT::FromParts(2000, 1, 1, 0, 0, 0, DT::kUtc).GetRaw());
    DT now = DT::GetUtcNow();
    EXPECT_EQ(now.GetKind(), DT::kUtc);
    EXPECT_GE(now.GetYear(), 2024);
}

TEST(DateTimeTest, StoredFormOfUtcAndUnspecifiedKinds) {
    for (int kind : {DT::kUnspecified, DT::kUtc}) {
        for (uint64_t ticks : {uint64_t(0), uint64_t(638000000000000000), DT::kMaxTicks}) {
            DT v = DT::FromTicks(ticks, kind);
            EXPECT_EQ(v.ToBinary(), v.GetRaw());
            // Starts at 77 so the checks below see TryFromRaw write 0 when it rejects a value.
            DT back(77);
            ASSERT_TRUE(DT::TryFromRaw(v.ToBinary(), &back));
            EXPECT_EQ(back.GetRaw(), v.GetRaw());
        }
        DT back(77);
        // FromTicks does not clamp, which lets the test build raw values past kMaxTicks;
        // TryFromRaw rejects those values.
        EXPECT_FALSE(DT::TryFromRaw(DT::FromTicks(DT::kMaxTicks + 1, kind).GetRaw(), &back));
        EXPECT_EQ(back.GetRaw(), 0u);
        EXPECT_FALSE(DT::TryFromRaw(DT::FromTicks(DT::kTicksMask, kind).GetRaw(), &back));
        EXPECT_EQ(back.GetRaw(), 0u);
    }
}

}  // namespace
