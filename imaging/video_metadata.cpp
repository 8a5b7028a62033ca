/*
 * Reads a video's size, rotation, duration, camera texts and recording date from a MOV/MP4 movie
 * built by ParseMovFile, and turns ISO 8601 date texts into a wall-clock ZonedDate plus a UTC
 * instant. ExtractMovMetadata fails on its duration and size checks but never on the date. It
 * tries the container's date text through ParseIsoDate first, then falls back to a creation time
 * read as Unix seconds and passed through MakeZonedDate. ParseIsoParts does the syntax and range
 * checks that both parsers share; they differ only in how they treat an offset.
 */
#include "imaging/video_metadata.h"

#include "imaging/mov_reader.h"

namespace {

// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochSeconds = QZDateTime::kUnixEpochTicks / QZDateTime::kTicksPerSecond;
// The largest Unix-seconds value whose ticks still fit the calendar, so that adding the epoch and
// multiplying by kTicksPerSecond cannot pass kMaxTicks.
constexpr int64_t kMaxUnixSeconds = int64_t(QZDateTime::kMaxTicks / QZDateTime::kTicksPerSecond) - kUnixEpochSeconds;
constexpr int32_t kIsoDateLength = 19;      // YYYY-MM-DDThh:mm:ss
constexpr int32_t kOffsetHoursEnd = 22;     // ...+hh
constexpr int32_t kOffsetMinutesEnd = 24;   // ...+hhmm
constexpr int32_t kMaxOffsetHours = 14;
constexpr int32_t kMaxOffsetMinutes = 59;

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// An unsigned decimal number of exactly n digits at text[at].
bool ReadDigits(const char16_t* text, int32_t at, int32_t n, int32_t* out) {
    // Nothing here checks bounds, so the caller must already know that at + n lies within the
    // text. Leading zeros are fine: "07" gives 7, while "7:" fails on the ':'.
    int32_t v = 0;
    for (int32_t i = 0; i < n; ++i) {
        char16_t c = text[at + i];
        if (!IsDigit(c)) return false;
        v = v * 10 + (c - u'0');
    }
    *out = v;
    return true;
}

// Parses the text; the offset in minutes, and whether the text gave one.
bool ParseIsoParts(const char16_t* text, QZDateTime* wall, int32_t* offsetMinutes, bool* hasOffset) {
    if (!text) return false;
    int32_t length = QZStringLength(text);
    // Anything after the seconds that does not form an offset is ignored, so
    // "2021-03-04T10:00:00Z" parses with no offset.
    if (length < kIsoDateLength) return false;
    if (text[4] != u'-' || text[7] != u'-' || (text[10] != u'T' && text[10] != u' ') ||
        text[13] != u':' || text[16] != u':')
        return false;
    int32_t year, month, day, hour, minute, second;
    if (!ReadDigits(text, 0, 4, &year) || !ReadDigits(text, 5, 2, &month) || !ReadDigits(text, 8, 2, &day))
        return false;
    // The all-zero date is refused outright, and QZIsValidDate refuses every other impossible day.
    if ((year == 0 && month == 0 && day == 0) || !QZIsValidDate(year, month, day)) return false;
    if (!ReadDigits(text, 11, 2, &hour) || !ReadDigits(text, 14, 2, &minute) || !ReadDigits(text, 17, 2, &second))
        return false;
    if (hour > 23 || minute > 59 || second > 59) return false;

    *hasOffset = false;
    *offsetMinutes = 0;
    char16_t sign = text[kIsoDateLength];
    // A sign counts only when two hour digits can follow it; a lone "+" at the end is ignored like
    // any other trailing text.
    if ((sign == u'+' || sign == u'-') && length >= kOffsetHoursEnd) {
        int32_t oh, om = 0;
        if (!ReadDigits(text, 20, 2, &oh) || oh > kMaxOffsetHours) return false;
        // Minutes are read only when the text reaches 24 characters, so "+05" gives 300 and
        // "-0530" gives -330.
        if (length >= kOffsetMinutesEnd && (!ReadDigits(text, 22, 2, &om) || om > kMaxOffsetMinutes)) return false;
        *offsetMinutes = (sign == u'-' ? -1 : 1) * (oh * 60 + om);
        *hasOffset = true;
    }
    *wall = QZDateTime::FromParts(year, month, day, hour, minute, second, QZDateTime::kUnspecified);
    return true;
}

}  // namespace

// This relies on DaysToTicks answering negative for any date it cannot place.
bool QZIsValidDate(int year, int month, int day) { return QZDateTime::DaysToTicks(year, month, day) >= 0; }

bool ParseIsoDate(const char16_t* text, ZonedDate* zoned, QZDateTime* utc) {
    *zoned = ZonedDate();
    *utc = QZDateTime();
    QZDateTime wall;
    int32_t offset;
    bool hasOffset;
    if (!ParseIsoParts(text, &wall, &offset, &hasOffset)) return false;
    // Without an offset the zone stays 0 and utc carries the wall-clock ticks unchanged, still of
    // unspecified kind.
    if (!hasOffset) {
        zoned->time = wall;
        *utc = wall;
        return true;
    }
    // The instant is the wall-clock time less its offset; one that leaves the calendar fails.
    int64_t instant = int64_t(wall.GetTicks()) - int64_t(offset) * QZDateTime::kTicksPerMinute;
    if (instant < 0 || uint64_t(instant) > QZDateTime::kMaxTicks) return false;
    zoned->time = wall;
    // The zone for +0230 is 150 + 1024 = 1174; for -05 it is 724. Offsets are capped at 14:59, so
    // the sum stays positive and never reaches 0.
    zoned->zone = uint16_t(offset + kZonedDateOffsetBias);
    *utc = QZDateTime::FromTicks(uint64_t(instant), QZDateTime::kUtc);
    return true;
}

bool ParseIsoDateUtc(const char16_t* text, QZDateTime* out) {
    *out = QZDateTime();
    QZDateTime wall;
    int32_t offset;
    bool hasOffset;
    // Any text with an offset fails here, because this form cannot be reconciled with an offset.
    if (!ParseIsoParts(text, &wall, &offset, &hasOffset) || hasOffset) return false;
    *out = QZDateTime::FromTicks(wall.GetTicks(), QZDateTime::kUtc);
    return true;
}

void MakeZonedDate(QZDateTime t, ZonedDate* zoned, QZDateTime* utc) {
    QZDateTime local, instant;
    if (t.IsLocal()) {
        local = t;
        instant = t.LocalToUtc();
    } else {
        instant = QZDateTime::FromTicks(t.GetTicks(), QZDateTime::kUtc);
        local = instant.UtcToLocal();
    }
    // A local time of 14:00 against an instant of 12:00 gives 120 minutes, which is stored as zone
    // 1144.
    int64_t offset = (int64_t(local.GetTicks()) - int64_t(instant.GetTicks())) / QZDateTime::kTicksPerMinute;
    // The wall-clock time is stored with unspecified kind, matching ParseIsoDate.
    zoned->time = QZDateTime::FromTicks(local.GetTicks(), QZDateTime::kUnspecified);
    zoned->zone = uint16_t(offset + kZonedDateOffsetBias);
    *utc = t.IsLocal() ? instant : t;
}

bool QZVideoMetadata::ExtractMovMetadata(QZStream* stream, int64_t totalSize) {
    if (!stream || totalSize < 0) return false;
    // The allocation is made with nothrow, so running out of memory fails the read instead of
    // throwing.
    QZRefPtr<MovInput> input(new (std::nothrow) MovInput(stream, totalSize));
    if (!input) return false;
    QZRefPtr<MovMovie> movie = ParseMovFile(input);
    if (!movie) return false;
    // Fragments carry samples the movie header's durations do not count, so the duration is
    // not known from the header alone.
    if (movie->context->foundFragment) return false;

    double seconds = movie->duration;
    // A negative movie duration falls back to the longest positive track duration. A movie
    // duration of exactly 0 gets no fallback and fails below.
    if (seconds < 0) {
        for (int32_t i = 0; i < movie->GetTrackCount(); ++i) {
            double d = movie->GetTrack(i)->duration;
            if (d > 0 && d > seconds) seconds = d;
        }
    }
    // Written as a negation so that NaN fails along with zero and negatives.
    if (!(seconds > 0)) return false;
    duration = seconds;

    bool sized = false;
    // Every video track with a positive size is checked, and the last one sets the fields. Any
    // track whose size disagrees with its track header fails the whole read.
    for (int32_t i = 0; i < movie->GetTrackCount(); ++i) {
        const MovTrack* t = movie->GetTrack(i);
        if (t->mediaKind != MovMediaKind::Video || t->width <= 0 || t->height <= 0) continue;
        if (t->width != t->headerWidth || t->height != t->headerHeight) return false;
        width = t->width;
        height = t->height;
        rotation = t->rotation;
        sized = true;
    }
    if (!sized) return false;

    make = movie->GetMetadata(MovMetaKey::Make);
    model = movie->GetMetadata(MovMetaKey::Model);
    encoder = movie->GetMetadata(MovMetaKey::Encoder);
    location = movie->GetMetadata(MovMetaKey::Location);
    dateText = movie->GetMetadata(MovMetaKey::Date);

    bool dated = false;
    if (!dateText.IsEmpty()) {
        QZString wide;
        // The text is widened from UTF-8 first; a failed conversion counts as no date and leads to
        // the creation-time fallback.
        if (wide.AssignUtf8(dateText)) dated = ParseIsoDate(wide.GetText(), &date, &utcDate);
    }
    if (!dated) {
        int64_t created = movie->creationTime;
        // The movie's own creation time is used first; if it is 0, the first track with a non-zero
        // time supplies it.
        for (int32_t i = 0; created == 0 && i < movie->GetTrackCount(); ++i) created = movie->GetTrack(i)->creationTime;
        if (created > 0 && created <= kMaxUnixSeconds) {
            // A created value of 86400 becomes (86400 + kUnixEpochSeconds) seconds of ticks, that
            // is 1970-01-02 00:00 UTC, which MakeZonedDate shows in the machine's local zone.
            QZDateTime t = QZDateTime::FromTicks(uint64_t(created + kUnixEpochSeconds) * QZDateTime::kTicksPerSecond,
                                                 QZDateTime::kUtc);
            MakeZonedDate(t, &date, &utcDate);
        }
    }
    return true;
}
