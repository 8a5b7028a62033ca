// QZDateTime: 100-nanosecond ticks since 0001-01-01 00:00:00 in bits 0 to 61 and a kind in
// bits 62 and 63. Files and messages hold a local value as its UTC instant with the local kind
// (the stored form), so it reads back as the same instant in whatever zone the reader runs.
#pragma once

#include <cstdint>

bool QZIsLeapYear(int year);

class QZDateTime {
public:
    enum Kind : int {
        kUnspecified = 0,
        kUtc = 1,
        kLocal = 2,
        // Local time inside the hour that repeats when daylight saving ends, on its daylight
        // pass; kLocal there means the standard pass.
        kLocalDaylightPass = 3,
    };
    enum DatePart : int { kYear = 0, kDayOfYear = 1, kMonth = 2, kDay = 3 };

    static constexpr int64_t kTicksPerMillisecond = 10000;
    static constexpr int64_t kTicksPerSecond = 10000000;
    static constexpr int64_t kTicksPerMinute = 600000000;
    static constexpr int64_t kTicksPerHour = 36000000000;
    static constexpr int64_t kTicksPerDay = 864000000000;
    static constexpr uint64_t kMaxTicks = 3155378975999999999;  // 9999-12-31 23:59:59.9999999
    static constexpr int kKindShift = 62;
    static constexpr uint64_t kTicksMask = (uint64_t(1) << kKindShift) - 1;
    static constexpr uint64_t kStoredLocalBit = uint64_t(1) << 63;
    // FILETIME counts 100 ns from 1601-01-01; Unix time counts from 1970-01-01.
    static constexpr int64_t kFileTimeEpochTicks = 504911232000000000;
    static constexpr int64_t kUnixEpochTicks = 621355968000000000;

    constexpr QZDateTime() = default;
    // The 64 bits as they are (ticks and kind).
    constexpr explicit QZDateTime(uint64_t raw) : m_raw(raw) {}
    static constexpr QZDateTime FromTicks(uint64_t ticks, int kind) {
        return QZDateTime((ticks & kTicksMask) | uint64_t(kind & 3) << kKindShift);
    }
    // A date and time of day; the zero value for parts that name no valid date or time.
    static QZDateTime FromParts(int year, int month, int day, int hour, int minute, int second,
                                int millisecond, int kind);
    static QZDateTime FromParts(int year, int month, int day, int hour, int minute, int second,
                                int kind) {
        return FromParts(year, month, day, hour, minute, second, 0, kind);
    }
    // A FILETIME (100 ns since 1601) as a UTC value.
    static QZDateTime FromFileTime(uint64_t fileTime);
    // The current time, UTC.
    static QZDateTime GetUtcNow();

    // Ticks of the start of the day, or -1 when the date is not valid (year 1 to 9999).
    static int64_t DaysToTicks(int year, int month, int day);

    uint64_t GetRaw() const { return m_raw; }
    uint64_t GetTicks() const { return m_raw & kTicksMask; }
    int GetKind() const { return int(m_raw >> kKindShift); }
    bool IsLocal() const { return GetKind() >= kLocal; }

    // One part of the date (DatePart); the day of the year counts from 1.
    int GetDatePart(int part) const;
    int GetYear() const { return GetDatePart(kYear); }
    int GetMonth() const { return GetDatePart(kMonth); }
    int GetDay() const { return GetDatePart(kDay); }
    // 0 Sunday to 6 Saturday.
    int GetDayOfWeek() const;
    int GetHour() const { return int(GetTicks() % kTicksPerDay / kTicksPerHour); }
    int GetMinute() const { return int(GetTicks() % kTicksPerHour / kTicksPerMinute); }
    int GetSecond() const { return int(GetTicks() % kTicksPerMinute / kTicksPerSecond); }
    int GetMillisecond() const { return int(GetTicks() % kTicksPerSecond / kTicksPerMillisecond); }

    // UTC (and unspecified) values to local time, with kind kLocalDaylightPass for the first
    // pass of the repeated hour; local values come back unchanged.
    QZDateTime UtcToLocal() const;
    // Local (and unspecified) values to UTC; UTC values come back unchanged.
    QZDateTime LocalToUtc() const;
    QZDateTime ToLocalTime() const { return IsLocal() ? *this : UtcToLocal(); }
    QZDateTime ToUniversalTime() const { return GetKind() == kUtc ? *this : LocalToUtc(); }

    // The stored form: kinds 0 and 1 as they are, local kinds through ToBinaryLocal.
    uint64_t ToBinary() const;
    // The UTC instant of a local value with bit 63 set (2^62 added to a negative instant).
    uint64_t ToBinaryLocal() const;
    // Reads a stored form; false with the zero value when it names no valid date.
    static bool TryFromRaw(uint64_t stored, QZDateTime* out);
    static bool FromBinaryLocal(uint64_t stored, QZDateTime* out);

    // Milliseconds between 1970-01-01 and the ticks as they stand (no zone conversion),
    // truncated toward zero.
    int64_t ToUnixMilliseconds() const;
    // Adds ms milliseconds to the ticks and keeps the kind; the ticks stay within 0 and the
    // maximum.
    QZDateTime AddMilliseconds(int64_t ms) const;

    // Equal ticks, whatever the kinds.
    bool operator==(const QZDateTime& o) const { return GetTicks() == o.GetTicks(); }
    bool operator!=(const QZDateTime& o) const { return !(*this == o); }

private:
    uint64_t m_raw = 0;
};
