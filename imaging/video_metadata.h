// What the library learns of a video from its container: pixel size, rotation, duration,
// recording date and the camera's texts, read by the MOV/MP4 atom reader. Also the zoned date
// and the ISO 8601 date parsing used for video dates.
#pragma once

#include <cstdint>

#include "foundation/datetime.h"
#include "foundation/refcount.h"
#include "foundation/streams.h"
#include "foundation/strings.h"

// The zone field holds the UTC offset in minutes plus this bias; 0 means no offset is known.
inline constexpr uint16_t kZonedDateOffsetBias = 1024;

// A wall-clock date and time with the UTC offset it was recorded in.
struct ZonedDate {
    QZDateTime time;    // local wall-clock ticks (unspecified kind)
    uint16_t zone = 0;  // offset in minutes + kZonedDateOffsetBias, or 0

    bool HasOffset() const { return zone != 0; }
    int32_t GetOffsetMinutes() const { return zone ? int32_t(zone) - kZonedDateOffsetBias : 0; }
};

class QZVideoMetadata : public QZMTRefClass {
public:
    QZVideoMetadata() = default;
    ~QZVideoMetadata() override = default;

    // Reads the atoms of a MOV or MP4 file from the stream's position, totalSize bytes long, and
    // fills the record. False for an unreadable container, no moov, no positive duration, no
    // video size or a sample description that disagrees with its track header; fields set
    // before the failure keep their values. Date problems never fail it.
    bool ExtractMovMetadata(QZStream* stream, int64_t totalSize);

    int32_t width = 0;   // pixels, as stored (before rotation)
    int32_t height = 0;
    int32_t rotation = 0;  // clockwise degrees: 0, 90, 180 or 270
    double duration = 0;   // seconds
    ZonedDate date;        // the recording date as the camera's clock showed it
    QZDateTime utcDate;    // the same instant in UTC (unspecified kind when no offset is known)
    QZStringA make;        // UTF-8
    QZStringA model;
    QZStringA encoder;
    QZStringA location;
    QZStringA dateText;    // the date text as found in the file
};

// Year 1 to 9999, month 1 to 12, day within the month (leap years counted).
bool QZIsValidDate(int year, int month, int day);

// "YYYY-MM-DDThh:mm:ss" (or a space for the T), optionally followed by "+hh", "-hh", "+hhmm" or
// "-hhmm". Fills the zoned date with the wall-clock time and the offset, and utc with the
// instant in UTC (wall-clock minus the offset, kind UTC); without an offset utc holds the
// wall-clock time with the unspecified kind. Both are 0 when the text does not parse.
bool ParseIsoDate(const char16_t* text, ZonedDate* zoned, QZDateTime* utc);
// Only a text without an offset; the wall-clock time taken as UTC.
bool ParseIsoDateUtc(const char16_t* text, QZDateTime* out);
// A UTC (or unspecified, taken as UTC) value becomes the machine's local wall-clock time with
// its offset, and utc is the value itself; a local value keeps its wall-clock time and utc is
// its UTC instant.
void MakeZonedDate(QZDateTime t, ZonedDate* zoned, QZDateTime* utc);
