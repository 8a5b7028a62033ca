/*
 * Tests the parsers that turn the text "ffmpeg -i" prints into video facts. Durations become
 * milliseconds, "Video:" stream lines give a pixel size, and a whole listing fills a
 * VideoScanResult. That covers size, duration, local and UTC dates, orientation, and the make,
 * model, encoder and location tags. Rotation angles map to orientation codes. Each table row runs
 * on its own under SCOPED_TRACE, so a failure names the input that caused it.
 */
#include "library/video_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/tests/test_environment.h"

namespace {

// Turns UTF-8 test lines into the wide-string array ParseFfmpegDescription takes, one entry per
// line, in the same order.
QZArray<QZString> Lines(const std::vector<std::string>& lines) {
    QZArray<QZString> out;
    for (const std::string& line : lines) out.Add(TestWide(line));
    return out;
}

// The file's last-write time given to every description parse; rows expect it as the UTC date
// whenever no usable date or creation-time line is present.
const QZDateTime kLastWrite = QZDateTime::FromParts(2021, 3, 4, 5, 6, 7, QZDateTime::kUtc);

TEST(VideoProbeTest, DurationTexts) {
    struct Row {
        const char* text;
        bool ok;
        uint32_t ms;
    };
    // The rows accept only two-digit minutes and seconds below 60 and exactly two fraction digits,
    // and ignore text after the fraction. For example, "00:01:05.50" gives 1*60000 + 5*1000 +
    // 50*10 = 65500, and "99:59:59.99" gives 356400000 + 3540000 + 59000 + 990 = 359999990. A
    // one-character hours field passes only with a leading space or plus.
    const Row rows[] = {
        {"00:01:05.50", true, 65500},
        {"00:00:01.50, start: 0.000000, bitrate: 186 kb/s", true, 1500},
        {"12:00:00.01", true, 43200010},
        {"99:59:59.99", true, 359999990},
        {" 1:05:00.00", true, 3900000},
        {"+1:05:00.00", true, 3900000},
        {"1:05:00.00", false, 0},
        {"00:60:00.00", false, 0},
        {"00:00:60.00", false, 0},
        {"00:00:01.5", false, 0},
        {"00-00:01.50", false, 0},
        {"00:00:01,50", false, 0},
        {"0a:00:01.50", false, 0},
        {"N/A, start: 0.000000, bitrate: N/A", false, 0},
        {"", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        QZString text = TestWide(row.text);
        // Starts at 7 so a success that never writes the value would be caught; after a failure
        // the value is not checked.
        uint32_t ms = 7;
        EXPECT_EQ(ParseFfmpegDuration(text.GetText(), text.GetLength(), &ms), row.ok);
        if (row.ok) {
            EXPECT_EQ(ms, row.ms);
        }
    }
}

TEST(VideoProbeTest, StreamSizes) {
    struct Row {
        const char* line;
        int32_t width, height;  // 0: no size
    };
    // Per these rows, the size is read only from a "Stream" line with "Video:" whose size sits
    // after at least two comma-separated fields ("h264, 1920x1080" is refused). Width must be 1 to
    // 100000: 0 and 100001 fail, and a digit run too long for any integer also fails. Audio
    // streams and lines not starting with "Stream" give no size.
    const Row rows[] = {
        {"    Stream #0:0: Video: h264 (High), yuv420p, 1920x1080, 2000 kb/s", 1920, 1080},
        {"  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709, progressive), 1920x1080 "
         "[SAR 1:1 DAR 16:9], 9 kb/s, 30 fps, 30 tbr, 15360 tbn (default)", 1920, 1080},
        {"  Stream #0:0[0x1]: Video: mpeg4 (Simple Profile) (mp4v / 0x7634706D), yuv420p, 320x240 [SAR 1:1 DAR 4:3], "
         "181 kb/s, 10 fps", 320, 240},
        {"    Stream #0:0: Video: rawvideo, gray, 100000x1", 100000, 1},
        {"    Stream #0:0: Video: h264 (High), yuv420p, 1920 by 1080, 2000 kb/s", 0, 0},
        {"    Stream #0:0: Video: h264 (High), yuv420p, x1080, 2000 kb/s", 0, 0},
        {"    Stream #0:0: Video: h264 (High), yuv420p, 0x1080, 2000 kb/s", 0, 0},
        {"    Stream #0:0: Video: h264 (High), yuv420p, 100001x1080, 2000 kb/s", 0, 0},
        {"    Stream #0:0: Video: h264 (High), yuv420p, 99999999999x1080, 2000 kb/s", 0, 0},
        {"    Stream #0:0: Video: h264 (High), yuv420p, 1920x, 2000 kb/s", 0, 0},
        {"    Stream #0:1: Audio: aac (LC), 48000 Hz, stereo, fltp, 128 kb/s", 0, 0},
        {"    Stream #0:0: Video: h264, 1920x1080", 0, 0},
        {"Video: h264 (High), yuv420p, 1920x1080, 2000 kb/s", 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        QZString line = TestWide(row.line);
        // Both start at -1 and are compared only when the parse succeeds.
        int32_t w = -1, h = -1;
        bool ok = ParseFfmpegStreamSize(line.GetText(), line.GetLength(), &w, &h);
        EXPECT_EQ(ok, row.width != 0);
        if (ok) {
            EXPECT_EQ(w, row.width);
            EXPECT_EQ(h, row.height);
        }
    }
}

// What "ffmpeg -i" printed for a phone's video (FFmpeg 5.1), stream and format tags included.
const std::vector<std::string> kPhoneVideo = {
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'file:/photos/IMG_0001.MOV':",
    "  Metadata:",
    "    major_brand     : qt  ",
    "    creation_time   : 2019-07-14T16:03:11.000000Z",
    "    make            :  Apple ",
    "    model           : iPhone 8",
    "    encoder         : 12.3.1",
    "    location        : +52.5200+013.4050+034.000/",
    "    date            : 2019-07-14T18:03:11+0200",
    "  Duration: 00:00:12.34, start: 0.000000, bitrate: 8000 kb/s",
    "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709), 1920x1080, 7900 kb/s, "
    "29.98 fps (default)",
    "    Metadata:",
    "      rotate          : 90",
    "      creation_time   : 2019-07-14T16:03:11.000000Z",
    "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, 96 kb/s (default)",
    "At least one output file must be specified",
};

TEST(VideoProbeTest, DescriptionOfAPhoneVideo) {
    VideoScanResult v;
    // The size comes from the video stream line, and the duration 12.34 s gives 12340 ms. "rotate:
    // 90" gives orientation 6. The date line's local time and its +0200 offset (120 minutes) win,
    // and the UTC date is 120 minutes earlier, equal to creation_time. The make tag's surrounding
    // spaces are trimmed.
    ASSERT_TRUE(ParseFfmpegDescription(Lines(kPhoneVideo), kLastWrite, &v));
    EXPECT_EQ(v.width, 1920);
    EXPECT_EQ(v.height, 1080);
    EXPECT_EQ(v.durationMs, 12340u);
    EXPECT_EQ(v.orientation, 6);
    EXPECT_EQ(v.date.time.GetTicks(), QZDateTime::FromParts(2019, 7, 14, 18, 3, 11, 0).GetTicks());
    EXPECT_EQ(v.date.GetOffsetMinutes(), 120);
    EXPECT_EQ(v.utcDate.GetTicks(), QZDateTime::FromParts(2019, 7, 14, 16, 3, 11, 0).GetTicks());
    EXPECT_STREQ(v.make.GetText(), "Apple");
    EXPECT_STREQ(v.model.GetText(), "iPhone 8");
    EXPECT_STREQ(v.encoder.GetText(), "12.3.1");
    EXPECT_STREQ(v.location.GetText(), "+52.5200+013.4050+034.000/");
}

TEST(VideoProbeTest, DatesRotationsAndMissingSizes) {
    const std::string stream = "  Stream #0:0: Video: mpeg4, yuv420p, 320x240, 181 kb/s";
    const QZDateTime creation = QZDateTime::FromParts(2015, 6, 1, 10, 20, 30, 0);
    struct Row {
        const char* what;
        std::vector<std::string> lines;
        bool ok;
        QZDateTime utc;
        int32_t orientation;
    };
    // Dates are taken in order: the date line, then creation_time, but only in its UTC form (one
    // with an offset is refused), then the last-write time. "rotate" 90, 180 and 270 give 6, 3 and
    // 8. A display matrix turns the other way: -90 gives 6 and 90 gives 8. Any other angle or text
    // leaves 1.
    const Row rows[] = {
        {"creation time when no date line", {"    creation_time   : 2015-06-01T10:20:30.000000Z", stream}, true, creation, 1},
        {"a creation time with an offset is refused", {"    creation_time   : 2015-06-01T10:20:30+0100", stream}, true, kLastWrite, 1},
        {"an unreadable date falls back", {"    date            : yesterday", "    creation_time   : 2015-06-01T10:20:30Z", stream}, true, creation, 1},
        {"the file time last", {stream}, true, kLastWrite, 1},
        {"rotate 180", {stream, "      rotate          : 180"}, true, kLastWrite, 3},
        {"rotate 270", {stream, "      rotate          : 270"}, true, kLastWrite, 8},
        {"rotate 45 leaves 1", {stream, "      rotate          : 45"}, true, kLastWrite, 1},
        {"rotate not a number", {stream, "      rotate          : 90deg"}, true, kLastWrite, 1},
        {"display matrix -90 is clockwise 90", {stream, "      displaymatrix: rotation of -90.00 degrees"}, true, kLastWrite, 6},
        {"display matrix 90", {stream, "      displaymatrix: rotation of 90.00 degrees"}, true, kLastWrite, 8},
        {"display matrix 180", {stream, "      displaymatrix: rotation of -180.00 degrees"}, true, kLastWrite, 3},
        {"display matrix 33", {stream, "      displaymatrix: rotation of 33.00 degrees"}, true, kLastWrite, 1},
        {"no stream line", {"  Duration: 00:00:01.50, start: 0.0"}, false, kLastWrite, 1},
        {"an audio stream only", {"  Stream #0:0: Audio: aac (LC), 48000 Hz, stereo, fltp"}, false, kLastWrite, 1},
        {"nothing at all", {}, false, kLastWrite, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        VideoScanResult v;
        EXPECT_EQ(ParseFfmpegDescription(Lines(row.lines), kLastWrite, &v), row.ok);
        // Checked even when the parse fails: a listing with no video stream still gets the
        // fallback date and orientation 1.
        EXPECT_EQ(v.utcDate.GetTicks(), row.utc.GetTicks());
        EXPECT_EQ(v.orientation, row.orientation);
    }
}

TEST(VideoProbeTest, TheFirstPassStopsOnceDateAndDurationAreFound) {
    VideoScanResult v;
    // Once the date and duration are found the first pass stops, so the later make line is never
    // read, yet the stream size is still found. A date with no offset leaves zone 0.
    ASSERT_TRUE(ParseFfmpegDescription(Lines({"    date            : 2019-07-14T18:03:11", "  Duration: 00:00:02.00, x",
                                              "    make            : Late", "  Stream #0:0: Video: a, b, 10x20, c"}),
                                       kLastWrite, &v));
    EXPECT_TRUE(v.make.IsEmpty());
    EXPECT_EQ(v.durationMs, 2000u);
    EXPECT_EQ(v.date.zone, 0);
}

TEST(VideoProbeTest, RotationCodes) {
    // The second argument is what angles other than 0, 90, 180 and 270 give: -90, 360 and 45 all
    // return it.
    const std::pair<int64_t, int32_t> rows[] = {{0, 1}, {90, 6}, {180, 3}, {270, 8}, {-90, 4}, {360, 4}, {45, 4}};
    for (const auto& [degrees, code] : rows) EXPECT_EQ(OrientationOfRotation(degrees, 4), code) << degrees;
}

}  // namespace
