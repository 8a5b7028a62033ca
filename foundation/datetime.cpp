/*
 * Calendar arithmetic and time-zone conversion for QZDateTime, a tick count paired with a kind.
 * Dates become day counts through cumulative month tables and the 400, 100, 4 and 1-year cycle
 * lengths, and come back by dividing through the same cycles. UTC and local conversions ask the
 * local QZTimeZone for an offset and saturate to 0 through kMaxTicks; the stored local form keeps
 * the UTC instant, so it reads back under the offset in force then.
 */
#include "foundation/datetime.h"

#include <time.h>

#include "foundation/timezone.h"

namespace {

constexpr int kDaysPer400Years = 146097;
constexpr int kDaysPer100Years = 36524;
constexpr int kDaysPer4Years = 1461;
constexpr int kDaysPerYear = 365;
constexpr int kMaxYear = 9999;
// Stored local instants above this stand for negative instants with 2^62 added.
constexpr uint64_t kStoredWrap = uint64_t(1) << QZDateTime::kKindShift;
// Raw values within one day below kStoredWrap are read as negative instants wrapped upward.
constexpr uint64_t kNegativeStoredThreshold = kStoredWrap - uint64_t(QZDateTime::kTicksPerDay);

// Days before each month, common then leap; index 12 is the year's length.
const int kDaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

int64_t ClampTicks(int64_t ticks) {
    if (ticks < 0) return 0;
    if (ticks > int64_t(QZDateTime::kMaxTicks)) return int64_t(QZDateTime::kMaxTicks);
    return ticks;
}

}  // namespace

bool QZIsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int64_t QZDateTime::DaysToTicks(int year, int month, int day) {
    if (year < 1 || year > kMaxYear || month < 1 || month > 12 || day < 1) return -1;
    const int* table = kDaysBeforeMonth[QZIsLeapYear(year)];
    // For 2000-03-01: 60 + 365 * 1999 + 499 - 19 + 4 + 0 = 730179 days.
    if (day > table[month] - table[month - 1]) return -1;
    int64_t y = year - 1;
    int64_t days = table[month - 1] + 365 * y + y / 4 - y / 100 + y / 400 + day - 1;
    return days * kTicksPerDay;
}

QZDateTime QZDateTime::FromParts(int year, int month, int day, int hour, int minute, int second,
                                 int millisecond, int kind) {
    int64_t dayTicks = DaysToTicks(year, month, day);
    if (dayTicks < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 59 || millisecond < 0 || millisecond > 999)
        return QZDateTime();
    int64_t ticks = dayTicks + hour * kTicksPerHour + minute * kTicksPerMinute +
                    second * kTicksPerSecond + millisecond * kTicksPerMillisecond;
    return FromTicks(uint64_t(ticks), kind);
}

QZDateTime QZDateTime::FromFileTime(uint64_t fileTime) {
    uint64_t ticks = fileTime + uint64_t(kFileTimeEpochTicks);
    if (fileTime > kMaxTicks - uint64_t(kFileTimeEpochTicks)) ticks = kMaxTicks;
    return FromTicks(ticks, kUtc);
}

QZDateTime QZDateTime::GetUtcNow() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t ticks = kUnixEpochTicks + int64_t(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
    return FromTicks(uint64_t(ClampTicks(ticks)), kUtc);
}

int QZDateTime::GetDatePart(int part) const {
    int n = int(GetTicks() / uint64_t(kTicksPerDay));
    // Day 146096, the last of the first 400 years, gives a 0, b 4 clamped to 3, n 36524, c 24, n
    // 1460, d 4 clamped to 3, n 365: year 400, day of year 366.
    int a = n / kDaysPer400Years;
    n -= a * kDaysPer400Years;
    int b = n / kDaysPer100Years;
    if (b == 4) b = 3;  // the last day of a 400-year cycle
    n -= b * kDaysPer100Years;
    int c = n / kDaysPer4Years;
    n -= c * kDaysPer4Years;
    int d = n / kDaysPerYear;
    if (d == 4) d = 3;  // the last day of a leap year
    n -= d * kDaysPerYear;
    int year = 400 * a + 100 * b + 4 * c + d + 1;
    if (part == kYear) return year;
    if (part == kDayOfYear) return n + 1;
    // The fourth year of a 4-year group is leap, except the last group of a century (c 24) unless
    // that century ends the 400 years (b 3).
    bool leap = d == 3 && (c != 24 || b == 3);
    const int* table = kDaysBeforeMonth[leap];
    // For n 365 the estimate is month 12; table[12] is 366, so it stays, and the day is 365 - 335
    // + 1 = 31.
    int month = (n >> 5) + 1;  // never past the right month: none has more than 32 days
    while (n >= table[month]) ++month;
    if (part == kMonth) return month;
    return n - table[month - 1] + 1;
}

// With day 0 a Monday, Monday gives 1 through Saturday 6, and Sunday gives 0.
int QZDateTime::GetDayOfWeek() const {
    // Day 0 was a Monday.
    return int((GetTicks() / uint64_t(kTicksPerDay) + 1) % 7);
}

QZDateTime QZDateTime::UtcToLocal() const {
    if (IsLocal()) return *this;
    bool ambiguous = false;
    int64_t offset = QZTimeZone::GetLocal().GetUtcOffsetFromUtc(*this, &ambiguous);
    int64_t ticks = ClampTicks(int64_t(GetTicks()) + offset);
    return FromTicks(uint64_t(ticks), ambiguous ? kLocalDaylightPass : kLocal);
}

QZDateTime QZDateTime::LocalToUtc() const {
    if (GetKind() == kUtc) return *this;
    // An unspecified value is taken as local time.
    QZDateTime local = GetKind() == kUnspecified ? FromTicks(GetTicks(), kLocal) : *this;
    int64_t offset = QZTimeZone::GetLocal().GetUtcOffset(local);
    return FromTicks(uint64_t(ClampTicks(int64_t(GetTicks()) - offset)), kUtc);
}

uint64_t QZDateTime::ToBinary() const { return IsLocal() ? ToBinaryLocal() : m_raw; }

uint64_t QZDateTime::ToBinaryLocal() const {
    int64_t instant = int64_t(GetTicks()) - QZTimeZone::GetLocal().GetUtcOffset(*this);
    // A negative instant is stored with kStoredWrap added, so it stays below the local flag;
    // FromBinaryLocal undoes this.
    if (instant < 0) instant += int64_t(kStoredWrap);
    return uint64_t(instant) | kStoredLocalBit;
}

bool QZDateTime::TryFromRaw(uint64_t stored, QZDateTime* out) {
    QZDateTime value(stored);
    if (value.IsLocal()) return FromBinaryLocal(stored, out);
    if (value.GetTicks() > kMaxTicks) {
        *out = QZDateTime();
        return false;
    }
    *out = value;
    return true;
}

bool QZDateTime::FromBinaryLocal(uint64_t stored, QZDateTime* out) {
    uint64_t low = stored & kTicksMask;
    int64_t instant = low > kNegativeStoredThreshold ? int64_t(low) - int64_t(kStoredWrap) : int64_t(low);
    // Instants outside the valid range take the offset of the nearest end of it.
    bool ambiguous = false;
    // The offset is looked up at the instant clamped into range, so an instant below 0 uses the
    // offset at tick 0.
    QZDateTime probe = FromTicks(uint64_t(ClampTicks(instant)), kUtc);
    int64_t local = instant + QZTimeZone::GetLocal().GetUtcOffsetFromUtc(probe, &ambiguous);
    if (local < 0) local += kTicksPerDay;
    if (local < 0 || local > int64_t(kMaxTicks)) {
        *out = QZDateTime();
        return false;
    }
    *out = FromTicks(uint64_t(local), ambiguous ? kLocalDaylightPass : kLocal);
    return true;
}

int64_t QZDateTime::ToUnixMilliseconds() const {
    // Integer division truncates toward zero, so instants before the Unix epoch round toward it.
    return (int64_t(GetTicks()) - kUnixEpochTicks) / kTicksPerMillisecond;
}

QZDateTime QZDateTime::AddMilliseconds(int64_t ms) const {
    // Beyond this many milliseconds any start lands outside the valid range.
    constexpr int64_t kMaxSpanMs = int64_t(kMaxTicks / kTicksPerMillisecond) + 1;
    if (ms > kMaxSpanMs) ms = kMaxSpanMs;
    if (ms < -kMaxSpanMs) ms = -kMaxSpanMs;
    int64_t ticks = ClampTicks(int64_t(GetTicks()) + ms * kTicksPerMillisecond);
    return FromTicks(uint64_t(ticks), GetKind());
}
