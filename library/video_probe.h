// What the library learns of a video file: from its own atoms (the MOV/MP4 reader) and, when
// those cannot be read (an old codec the reader does not describe, a fragmented file whose
// movie header holds no duration), from the description FFmpeg prints for "-i file". Also the
// first frame of a video, grabbed by FFmpeg as a JPEG.
//
// FFmpeg's description is read line by line, each line tested for the labels FFmpeg prints:
//     "    date            : " the recording date (ISO 8601, maybe with an offset)
//     "  Duration: "          HH:MM:SS.CC
//     "    make            : ", "    model           : ", "    encoder         : ",
//     "    location        : " the camera's texts
//     "    creation_time   : " the container's date, taken as UTC when there is no date line
//     "      rotate          : " or "displaymatrix: rotation of " the rotation
//     "Stream #...: Video: codec, pixel format, WxH, ..." the pixel size
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/datetime.h"
#include "foundation/files.h"
#include "foundation/strings.h"
#include "imaging/picture.h"
#include "imaging/video_metadata.h"

class AppEnvironment;

struct VideoScanResult {
    ZonedDate date;
    QZDateTime utcDate;
    int32_t width = 0;
    int32_t height = 0;
    int32_t orientation = 1;  // EXIF code: 1, 6, 3 or 8
    uint32_t durationMs = 0;
    QZStringA make, model, encoder, location;  // UTF-8, trimmed
};

// The EXIF orientation of a clockwise rotation of 0, 90, 180 or 270 degrees; other values give
// fallback.
int32_t OrientationOfRotation(int64_t degrees, int32_t fallback);

// "HH:MM:SS.CC" (at least 11 characters; the rest is ignored): each two-character field read
// as an unsigned number that takes both characters, minutes and seconds at most 59.
bool ParseFfmpegDuration(const char16_t* text, int32_t length, uint32_t* ms);
// The pixel size of a stream line ("Stream #0:0...: Video: h264 (High), yuv420p(tv, bt709),
// 1920x1080 [SAR 1:1 DAR 16:9], ..."): the third comma-separated part after ": Video: ", commas
// inside brackets not counted; both sides of its 'x' in 1..kFileAssetMaxDimension.
bool ParseFfmpegStreamSize(const char16_t* text, int32_t length, int32_t* width, int32_t* height);

// What the lines of an "ffmpeg -i" run say. Without a date line or a usable creation time,
// the date is the file's last-write time (lastWrite, UTC). False without a usable pixel size.
bool ParseFfmpegDescription(const QZArray<QZString>& lines, QZDateTime lastWrite, VideoScanResult* out);

// The video's metadata: its atoms first, else FFmpeg's description (the environment's FFmpeg,
// run with cancel asked every kFfmpegPollMs). False for an empty file, one that does not open,
// or when neither way gives a pixel size in 1..kFileAssetMaxDimension.
bool ReadVideoMetadata(const QZString& path, const AppEnvironment* environment, QZCancelFunction cancel,
                       const void* cancelArg, VideoScanResult* out);

// The first frame of the video as FFmpeg encodes it to JPEG, decoded at the smallest reduced
// scale that still reaches the wanted size (0 and 0: full size); cancel doubles as the
// decoder's progress test. Null when FFmpeg fails or gives no readable JPEG.
QZRefPtr<QZPicture> GrabVideoFrame(const QZString& path, const AppEnvironment* environment, int32_t wantedWidth,
                                   int32_t wantedHeight, QZCancelFunction cancel, const void* cancelArg);
