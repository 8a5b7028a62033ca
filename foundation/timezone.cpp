#include "foundation/timezone.h"

#include <time.h>

namespace {

constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;
constexpr int64_t kSecondsPerDay = 86400;
// Daylight-saving periods last months; sampling the zone once a day finds every change, and a
// binary search then finds its second.
constexpr int64_t kScanStepSeconds = kSecondsPerDay;

struct ZoneSample {
    bool daylight;
    int64_t offset;  // seconds east of UTC
};

ZoneSample SampleZone(int64_t unixSeconds) {
    time_t t = time_t(unixSeconds);
    tm parts;
    if (!localtime_r(&t, &parts)) return {false, 0};
    return {parts.tm_isdst > 0, int64_t(parts.tm_gmtoff)};
}

// Unix seconds of January 1st, 00:00 UTC, of a year from 1 to 10000.
int64_t YearStartSeconds(int year) {
    int64_t y = year - 1;
    int64_t days = 365 * y + y / 4 - y / 100 + y / 400;
    return days * kSecondsPerDay - QZDateTime::kUnixEpochTicks / QZDateTime::kTicksPerSecond;
}

int64_t SecondsToTicks(int64_t unixSeconds) {
    return QZDateTime::kUnixEpochTicks + unixSeconds * QZDateTime::kTicksPerSecond;
}

// A change of the daylight flag: the first second of the new state and the offsets (seconds)
// before and after it.
struct ZoneChange {
    int64_t at;
    int64_t before;
    int64_t after;
};

ZoneChange FindChange(int64_t lo, int64_t hi, bool daylightAtLo) {
    while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        if (SampleZone(mid).daylight == daylightAtLo)
            lo = mid;
        else
            hi = mid;
    }
    return {hi, SampleZone(lo).offset, SampleZone(hi).offset};
}

// Fits the year's changes of the daylight flag to one rule: the first change into daylight
// saving is its start, the first change out of it its end. A year with more than one daylight
// period (rare, and only in the past) keeps the first start and the first end.
QZDstRule BuildRule(int year) {
    const int64_t from = YearStartSeconds(year);
    const int64_t to = YearStartSeconds(year + 1) - 1;
    const ZoneSample first = SampleZone(from);
    bool haveStart = false, haveEnd = false;
    ZoneChange start{}, end{};
    ZoneSample prev = first;
    int64_t prevAt = from;
    while (prevAt < to) {
        int64_t at = to - prevAt > kScanStepSeconds ? prevAt + kScanStepSeconds : to;
        ZoneSample s = SampleZone(at);
        if (s.daylight != prev.daylight) {
            ZoneChange c = FindChange(prevAt, at, prev.daylight);
            if (s.daylight && !haveStart) {
                start = c;
                haveStart = true;
            } else if (!s.daylight && !haveEnd) {
                end = c;
                haveEnd = true;
            }
        }
        prev = s;
        prevAt = at;
    }

    QZDstRule rule;
    rule.baseOffset = first.offset * QZDateTime::kTicksPerSecond;
    if (!haveStart && !haveEnd) return rule;
    int64_t base = (haveStart ? start.before : end.after) * QZDateTime::kTicksPerSecond;
    int64_t delta = (haveStart ? start.after - start.before : end.before - end.after) *
                    QZDateTime::kTicksPerSecond;
    rule.baseOffset = base;
    if (delta == 0) return rule;
    rule.hasDaylightSaving = true;
    rule.delta = delta;
    // A year in which daylight saving only begins or only ends runs it from or to the year's
    // edge (the year's first and last local clock times have the ticks of its UTC edges).
    rule.start = haveStart ? SecondsToTicks(start.at) + base : SecondsToTicks(from) - delta;
    rule.end = haveEnd ? SecondsToTicks(end.at) + base + delta : SecondsToTicks(to + 1);
    rule.wrapsLocal = rule.start + delta > rule.end;
    rule.wrapsStandard = rule.start > rule.end - delta;
    if (delta > 0) {
        rule.repeatedStart = rule.end - delta;
        rule.repeatedEnd = rule.end;
    } else {
        rule.repeatedStart = rule.start + delta;
        rule.repeatedEnd = rule.start;
    }
    return rule;
}

bool InRange(int64_t t, int64_t lo, int64_t hi, bool wraps) {
    return wraps ? (t >= lo || t < hi) : (t >= lo && t < hi);
}

}  // namespace

QZTimeZone& QZTimeZone::GetLocal() {
    static QZTimeZone zone;
    static const bool read = (tzset(), true);
    (void)read;
    return zone;
}

void QZTimeZone::Reload() {
    boost::mutex::scoped_lock lock(m_buildLock);
    tzset();
    for (auto& ready : m_ready) ready.store(false, std::memory_order_release);
}

QZDstRule QZTimeZone::GetRuleForYear(int year) {
    if (year < kMinYear) year = kMinYear;
    if (year > kMaxYear) year = kMaxYear;
    if (year < kFirstCachedYear || year > kLastCachedYear) return BuildRule(year);
    int i = year - kFirstCachedYear;
    if (!m_ready[i].load(std::memory_order_acquire)) {
        boost::mutex::scoped_lock lock(m_buildLock);
        if (!m_ready[i].load(std::memory_order_relaxed)) {
            m_rules[i] = BuildRule(year);
            m_ready[i].store(true, std::memory_order_release);
        }
    }
    return m_rules[i];
}

int64_t QZTimeZone::GetUtcOffset(QZDateTime local) {
    if (local.GetKind() == QZDateTime::kUtc) return 0;
    QZDstRule rule = GetRuleForYear(local.GetYear());
    if (!rule.hasDaylightSaving) return rule.baseOffset;
    int64_t t = int64_t(local.GetTicks());
    bool daylight = InRange(t, rule.start + rule.delta, rule.end, rule.wrapsLocal);
    if (t >= rule.repeatedStart && t < rule.repeatedEnd)
        daylight = local.GetKind() == QZDateTime::kLocalDaylightPass;
    return rule.baseOffset + (daylight ? rule.delta : 0);
}

int64_t QZTimeZone::GetUtcOffsetFromUtc(QZDateTime utc, bool* ambiguous) {
    if (ambiguous) *ambiguous = false;
    QZDstRule rule = GetRuleForYear(utc.GetYear());
    if (!rule.hasDaylightSaving) return rule.baseOffset;
    // t: the instant on the standard clock.
    const int64_t t = int64_t(utc.GetTicks()) + rule.baseOffset;
    const int64_t d = rule.delta;
    if (!InRange(t, rule.start, rule.end - d, rule.wrapsStandard)) return rule.baseOffset;
    if (ambiguous) {
        *ambiguous = d > 0 ? (t >= rule.end - 2 * d && t < rule.end - d)
                           : (t >= rule.start && t < rule.start - d);
    }
    return rule.baseOffset + d;
}
