// Real files made by the system's ffmpeg, read by our atom reader and compared with ffprobe's
// view of the same files.
#include "imaging/video_metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "foundation/testing/temp_dir.h"
#include "imaging/testing/reference_tools.h"

namespace {

using DT = QZDateTime;

bool RunQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// ffprobe's key=value lines for the first video stream and the container.
std::map<std::string, std::string> Probe(const std::string& path) {
    std::string text = CaptureOutput("ffprobe -v error -select_streams v:0 -show_entries "
                               "stream=width,height:stream_side_data=rotation:format=duration:"
                               "format_tags=creation_time,date -of default=nw=1 '" + path + "'");
    std::map<std::string, std::string> values;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        at = end + 1;
    }
    return values;
}

struct Result {
    bool ok = false;
    QZRefPtr<QZVideoMetadata> meta;
};

Result Extract(const std::string& path) {
    Result r;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return r;
    QZRefPtr<QZFileStream> stream(new QZFileStream());
    if (!stream->Open(path.c_str())) return r;
    r.meta = new QZVideoMetadata();
    r.ok = r.meta->ExtractMovMetadata(stream, int64_t(st.st_size));
    return r;
}

// ffprobe's creation_time ("2014-07-05T08:11:12.000000Z") as UTC.
DT ProbeTime(const std::string& text) {
    DT t;
    std::u16string wide(text.begin(), text.end());
    EXPECT_TRUE(ParseIsoDateUtc(wide.c_str(), &t)) << text;
    return t;
}

class VideoFiles : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new KelvoTempDir();
        ASSERT_TRUE(RunQuiet("ffmpeg -version")) << "ffmpeg is needed (scripts/packages.d/video.txt)";
        const std::string src = "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                                "-t 2 -shortest -pix_fmt yuv420p";
        const std::string q = "ffmpeg -v error -y ";
        ASSERT_TRUE(RunQuiet(q + src + " -c:v libx264 -c:a aac '" + P("h264.mp4") + "'"));
        ASSERT_TRUE(RunQuiet(q + "-i '" + P("h264.mp4") + "' -c copy -movflags +faststart '" + P("faststart.mp4") + "'"));
        ASSERT_TRUE(RunQuiet(q + "-i '" + P("h264.mp4") + "' -c copy -movflags +frag_keyframe '" + P("frag_one.mp4") + "'"));
        ASSERT_TRUE(RunQuiet(q + src + " -c:v libx264 -g 10 -c:a aac -movflags +frag_keyframe+empty_moov '" + P("frag_many.mp4") + "'"));
        ASSERT_TRUE(RunQuiet(q + "-f lavfi -i testsrc=size=176x144:rate=15 -t 2 -c:v mpeg4 '" + P("mpeg4.mov") + "'"));
        ASSERT_TRUE(RunQuiet(q + "-i '" + P("h264.mp4") + "' -c copy -metadata creation_time=2014-07-05T08:11:12Z "
                        "-metadata date=2014-07-05T10:11:12+0200 -metadata make=Acme -metadata model='Cam 1' '" + P("dated.mov") + "'"));
        ASSERT_TRUE(RunQuiet(q + "-i '" + P("h264.mp4") + "' -c copy -metadata creation_time=2014-07-05T08:11:12Z '" + P("created.mp4") + "'"));
        for (const char* r : {"90", "180", "270"})
            ASSERT_TRUE(RunQuiet(q + "-i '" + P("h264.mp4") + "' -c copy -metadata:s:v:0 rotate=" + r + " '" + P(std::string("rot") + r + ".mp4") + "'"));
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    static std::string P(const std::string& name) { return s_dir->Join(name); }

    // Size, rotation and duration as ffprobe sees them.
    static void ExpectAgreement(const std::string& name) {
        SCOPED_TRACE(name);
        Result r = Extract(P(name));
        ASSERT_TRUE(r.ok);
        auto probe = Probe(P(name));
        EXPECT_EQ(probe["width"], std::to_string(r.meta->width));
        EXPECT_EQ(probe["height"], std::to_string(r.meta->height));
        // ffprobe gives the counter-clockwise angle of the display matrix; ours is clockwise.
        int ccw = probe.count("rotation") ? std::atoi(probe["rotation"].c_str()) : 0;
        EXPECT_EQ(((-ccw) % 360 + 360) % 360, r.meta->rotation);
        EXPECT_NEAR(std::atof(probe["duration"].c_str()), r.meta->duration, 0.0015);
    }

    static KelvoTempDir* s_dir;
};

KelvoTempDir* VideoFiles::s_dir = nullptr;

TEST_F(VideoFiles, AgreeWithFfprobe) {
    for (const char* name : {"h264.mp4", "faststart.mp4", "frag_one.mp4", "dated.mov", "created.mp4", "rot90.mp4",
                             "rot180.mp4", "rot270.mp4"})
        ExpectAgreement(name);
    Result rot = Extract(P("rot90.mp4"));
    ASSERT_TRUE(rot.ok);
    EXPECT_NE(0, rot.meta->rotation);
}

TEST_F(VideoFiles, FaststartMatchesTheOriginal) {
    Result a = Extract(P("h264.mp4")), b = Extract(P("faststart.mp4"));
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(a.meta->width, b.meta->width);
    EXPECT_EQ(a.meta->duration, b.meta->duration);
    EXPECT_STREQ(a.meta->encoder.GetText(), b.meta->encoder.GetText());
    EXPECT_STRNE("", a.meta->encoder.GetText());  // ffmpeg names itself in the item list
}

TEST_F(VideoFiles, DatesAgreeWithFfprobe) {
    // Creation time only: the header's UTC time and its zoned form in the machine's zone.
    Result created = Extract(P("created.mp4"));
    ASSERT_TRUE(created.ok);
    DT probeCreated = ProbeTime(Probe(P("created.mp4"))["TAG:creation_time"]);
    EXPECT_EQ(probeCreated.GetRaw(), created.meta->utcDate.GetRaw());
    EXPECT_EQ(DT::kUtc, created.meta->utcDate.GetKind());
    EXPECT_NE(0, created.meta->date.zone);
    EXPECT_EQ(int64_t(created.meta->date.time.GetTicks()) - int64_t(created.meta->utcDate.GetTicks()),
              int64_t(created.meta->date.GetOffsetMinutes()) * DT::kTicksPerMinute);

    // A date text with an offset: its own clock and zone, and the same UTC instant.
    Result dated = Extract(P("dated.mov"));
    ASSERT_TRUE(dated.ok);
    auto probe = Probe(P("dated.mov"));
    EXPECT_EQ(probe["TAG:date"], dated.meta->dateText.GetText());
    EXPECT_EQ(ProbeTime(probe["TAG:creation_time"]).GetRaw(), dated.meta->utcDate.GetRaw());
    EXPECT_EQ(1024 + 120, dated.meta->date.zone);
    EXPECT_STREQ("Acme", dated.meta->make.GetText());
    EXPECT_STREQ("Cam 1", dated.meta->model.GetText());

    // No date in the file: none reported.
    Result plain = Extract(P("h264.mp4"));
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(0u, plain.meta->utcDate.GetRaw());
}

// Files whose duration or size the headers do not give fail, so the library falls back to
// asking ffmpeg.
TEST_F(VideoFiles, HeadersWithoutTheAnswerFail) {
    EXPECT_FALSE(Extract(P("frag_many.mp4")).ok);  // samples only in fragments
    EXPECT_FALSE(Extract(P("mpeg4.mov")).ok);      // the size is in the MPEG-4 bitstream
}

TEST_F(VideoFiles, TruncatedAndDamagedFilesFail) {
    std::ifstream in(P("h264.mp4"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 1000u);
    auto write = [](const std::string& path, const std::string& data) {
        std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
        return path;
    };
    // The movie atom comes last in ffmpeg's default layout; a cut before its tracks loses them.
    size_t moov = bytes.rfind("moov");
    ASSERT_NE(std::string::npos, moov);
    for (size_t cut : {size_t(0), size_t(7), size_t(40), bytes.size() / 2, moov, moov + 60})
        EXPECT_FALSE(Extract(write(P("cut.mp4"), bytes.substr(0, cut))).ok) << cut;
    // A cut through the last atoms of the movie keeps what was read before it.
    Result tail = Extract(write(P("cut.mp4"), bytes.substr(0, bytes.size() - 100)));
    ASSERT_TRUE(tail.ok);
    EXPECT_EQ(320, tail.meta->width);

    // Random bytes and a file whose atoms claim huge sizes.
    std::string noise(100000, '\0');
    uint32_t x = 12345;
    for (char& c : noise) c = char((x = x * 1103515245 + 12345) >> 16);
    EXPECT_FALSE(Extract(write(P("noise.mp4"), noise)).ok);
    std::string huge = std::string("\0\0\0\1moov\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xF0", 16) + std::string("\0\0\0\0udta", 8);
    EXPECT_FALSE(Extract(write(P("huge.mp4"), huge)).ok);
}

}  // namespace
