// The local time zone as one daylight-saving rule per year, read from the system's zone data
// (tzdata through localtime_r). A year's rule is a standard offset, the daylight delta and the
// local clock times at which daylight saving starts and ends; the rules of 1970 to 2050 are made
// once and kept.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/thread/mutex.hpp>

#include "foundation/datetime.h"

struct QZDstRule {
    bool hasDaylightSaving = false;
    int64_t baseOffset = 0;  // standard offset from UTC in ticks (east positive)
    int64_t delta = 0;       // daylight offset minus standard offset, in ticks
    // Local clock times of the changes, as ticks: start as the standard clock shows it before
    // the change, end as the daylight clock shows it before the change.
    int64_t start = 0;
    int64_t end = 0;
    // Daylight saving runs over the end of the year on the local clock (start + delta lies
    // after end) and on the standard clock (start lies after end - delta).
    bool wrapsLocal = false;
    bool wrapsStandard = false;
    // The local clock times that occur twice, [repeatedStart, repeatedEnd).
    int64_t repeatedStart = 0;
    int64_t repeatedEnd = 0;
};

class QZTimeZone {
public:
    static constexpr int kFirstCachedYear = 1970;
    static constexpr int kLastCachedYear = 2050;

    // The process-wide local zone.
    static QZTimeZone& GetLocal();

    // Offset of a local (or unspecified) value from UTC, in ticks; 0 for a UTC value. Clock
    // times that the change to daylight saving skips count as standard time; in the repeated
    // hour only kLocalDaylightPass counts as daylight time.
    int64_t GetUtcOffset(QZDateTime local);
    // Offset of the local time at a UTC instant (the value's ticks, kind ignored); ambiguous
    // (may be null) tells whether the local time falls on the daylight pass of the repeated
    // hour.
    int64_t GetUtcOffsetFromUtc(QZDateTime utc, bool* ambiguous);
    QZDstRule GetRuleForYear(int year);

    // Reads the zone setting (TZ) again and forgets every kept rule. For tests and for a caller
    // that wants a change of zone picked up; no other thread may convert dates meanwhile.
    void Reload();

private:
    static constexpr int kCachedYears = kLastCachedYear - kFirstCachedYear + 1;

    QZDstRule m_rules[kCachedYears];
    std::atomic<bool> m_ready[kCachedYears] = {};
    boost::mutex m_buildLock;
};
