/*
 * Checks the MOV/MP4 metadata reader on movies assembled in memory with the atom builder helpers
 * and fed to ExtractMovMetadata through a QZMemoryStream. The tests cover size, rotation and
 * duration from the tracks, the cases that must fail, the user-data texts, and how a date text or
 * a header creation time becomes a wall-clock date with its zone plus a UTC instant. ISO date
 * parsing, MakeZonedDate under a TZ set by ZoneScope, and QZIsValidDate are tested directly. Show
 * prints a date with its kind number, so k1 marks the UTC values and k0 the wall-clock ones.
 */
#include "imaging/video_metadata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/timezone.h"
#include "imaging/mov_reader.h"
#include "imaging/testing/mov_atom_builder.h"

using namespace movtest;

namespace {

using DT = QZDateTime;

struct Extracted {
    bool ok = false;
    QZRefPtr<QZVideoMetadata> meta;
};

// The stream covers the whole string, and the same length is passed as the file size; the length
// is cast to int32_t for the stream.
Extracted Extract(const std::string& bytes) {
    Extracted e;
    e.meta = new QZVideoMetadata();
    QZRefPtr<QZMemoryStream> s(new QZMemoryStream(bytes.data(), int32_t(bytes.size())));
    e.ok = e.meta->ExtractMovMetadata(s, int64_t(bytes.size()));
    return e;
}

std::string Show(DT v) {
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d k%d", v.GetYear(), v.GetMonth(), v.GetDay(),
             v.GetHour(), v.GetMinute(), v.GetSecond(), v.GetKind());
    return text;
}

// Puts TZ to a zone for one test and back afterwards.
class ZoneScope {
public:
    // Records whether TZ was set at all, not only its text, so the destructor can unset it rather
    // than set it empty. Reload makes QZTimeZone pick up the new zone.
    explicit ZoneScope(const char* zone) {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (old) m_old = old;
        setenv("TZ", zone, 1);
        QZTimeZone::GetLocal().Reload();
    }
    ~ZoneScope() {
        if (m_had) setenv("TZ", m_old.c_str(), 1);
        else unsetenv("TZ");
        QZTimeZone::GetLocal().Reload();
    }

private:
    bool m_had = false;
    std::string m_old;
};

// The movie header uses a timescale of 1000, so the default duration of 2000 is 2.0 s; created is
// the header creation time, and extra lands inside moov after the tracks.
std::string Movie(const std::string& tracks, uint32_t duration = 2000, uint32_t created = 0, const std::string& extra = "") {
    return Ftyp("isom", {}) + Atom("moov", Mvhd(1000, duration, created) + tracks + extra) + Atom("mdat", "xxxx");
}

// The value 1.0 in the 16.16 fixed point of the track matrix: {0, 1, -1, 0} reads as 90 degrees
// and {-1, 0, 0, -1} as 180.
const int32_t kOne = 0x10000;

}  // namespace

TEST(VideoMetadata, SizeRotationDurationFromTheTracks) {
    Extracted e = Extract(Movie(VideoTrak(1920, 1080, {0, kOne, -kOne, 0})));
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(1920, e.meta->width);
    EXPECT_EQ(1080, e.meta->height);
    EXPECT_EQ(90, e.meta->rotation);
    EXPECT_DOUBLE_EQ(2.0, e.meta->duration);
    EXPECT_EQ(0u, e.meta->utcDate.GetRaw());  // no date anywhere
    // With no date, the zone is 0 and the UTC value's raw form is 0.
    EXPECT_EQ(0, e.meta->date.zone);

    // The last sized video track wins; audio tracks and unsized ones do not count.
    std::string audio = Trak(Tkhd(0, 0), Mdhd(0, 44100, 88200), Stsd({AudioEntry("mp4a", 2, 44100)}));
    std::string mp4v = Trak(Tkhd(320, 240), Mdhd(0, 600, 1200), Stsd({VideoEntry("mp4v", 320, 240)}));
    Extracted two = Extract(Movie(VideoTrak(640, 480) + audio + VideoTrak(1280, 720, {-kOne, 0, 0, -kOne}) + mp4v));
    ASSERT_TRUE(two.ok);
    EXPECT_EQ(1280, two.meta->width);
    EXPECT_EQ(180, two.meta->rotation);
}

TEST(VideoMetadata, FailsWithoutAUsableVideo) {
    struct Case { const char* name; std::string bytes; };
    // A track whose sample description says 1440 wide while its header says 1920 makes the whole
    // movie fail, even though the 640 x 480 track before it is good.
    std::string mismatch = Trak(Tkhd(1920, 1080), Mdhd(0, 600, 1200), Stsd({VideoEntry("avc1", 1440, 1080)}));
    std::string audio = Trak(Tkhd(0, 0), Mdhd(0, 44100, 88200), Stsd({AudioEntry("mp4a", 2, 44100)}));
    std::string mp4v = Trak(Tkhd(320, 240), Mdhd(0, 600, 1200), Stsd({VideoEntry("mp4v", 320, 240)}));
    std::string mvex = Atom("mvex", FullAtom("trex", 0, 0, U32(1) + U32(1) + U32(0) + U32(0) + U32(0)));
    const Case cases[] = {
        {"description size differs from the track header", Movie(VideoTrak(640, 480) + mismatch)},
        {"audio only", Movie(audio)},
        {"MPEG-4 Part 2 leaves the size to the decoder", Movie(mp4v)},
        {"zero duration", Movie(VideoTrak(640, 480, kIdentity, 600, 0), 0)},
        {"no moov", Ftyp("isom", {}) + Atom("mdat", "xxxx")},
        {"cmov", Atom("moov", Atom("cmov", ""))},
        // Fragments hold samples that the header's durations do not count.
        {"fragments after the movie", Movie(VideoTrak(640, 480) + mvex) +
             Atom("moof", Atom("traf", FullAtom("tfhd", 0, 0, U32(1)))) + Atom("mdat", "xx")},
    };
    for (const Case& c : cases) EXPECT_FALSE(Extract(c.bytes).ok) << c.name;

    QZRefPtr<QZVideoMetadata> meta(new QZVideoMetadata());
    std::string bytes = Movie(VideoTrak(640, 480));
    QZRefPtr<QZMemoryStream> s(new QZMemoryStream(bytes.data(), int32_t(bytes.size())));
    // A null stream and a negative file size are both refused.
    EXPECT_FALSE(meta->ExtractMovMetadata(nullptr, 100));
    EXPECT_FALSE(meta->ExtractMovMetadata(s, -1));
}

TEST(VideoMetadata, FragmentedMovieWithoutDurationTakesTheLongestTrack) {
    std::string mvex = Atom("mvex", FullAtom("trex", 0, 0, U32(1) + U32(1) + U32(0) + U32(0) + U32(0)));
    std::string audio = Trak(Tkhd(0, 0), Mdhd(0, 1000, 2080), Stsd({AudioEntry("mp4a", 2, 44100)}));
    // With mvex present, the header's 5000 (5 s) is passed over for the longest track: video 1200
    // / 600 = 2.0 s and audio 2080 / 1000 = 2.08 s, so audio counts for duration though not for
    // size.
    Extracted e = Extract(Movie(VideoTrak(640, 480, kIdentity, 600, 1200) + audio + mvex, 5000));
    ASSERT_TRUE(e.ok);
    EXPECT_DOUBLE_EQ(2.08, e.meta->duration);
}

TEST(VideoMetadata, TextsAndTheDateText) {
    std::string udta = Atom("udta", UdtaText(Copyright("mak"), 0x55C4, "Acme") + UdtaText(Copyright("mod"), 0, "X\x8E") +
                                         UdtaText(Copyright("xyz"), 0x55C4, "+48.85+002.35/") +
                                         UdtaText(Copyright("day"), 0x55C4, "2014-07-05T10:11:12+0200"));
    Extracted e = Extract(Movie(VideoTrak(640, 480), 2000, 3487000000u, udta));
    ASSERT_TRUE(e.ok);
    EXPECT_STREQ("Acme", e.meta->make.GetText());
    // The model's language code is 0, and its byte 0x8E is read as Mac Roman é and stored as the
    // UTF-8 bytes C3 A9.
    EXPECT_STREQ("X\xC3\xA9", e.meta->model.GetText());
    EXPECT_STREQ("+48.85+002.35/", e.meta->location.GetText());
    EXPECT_STREQ("", e.meta->encoder.GetText());
    EXPECT_STREQ("2014-07-05T10:11:12+0200", e.meta->dateText.GetText());
    // The text wins over the header's creation time, and its instant is true UTC.
    EXPECT_EQ("2014-07-05 10:11:12 k0", Show(e.meta->date.time));
    // Zones are stored as 1024 plus the offset in minutes: +0200 gives 1024 + 120 = 1144.
    EXPECT_EQ(1144, e.meta->date.zone);
    EXPECT_EQ("2014-07-05 08:11:12 k1", Show(e.meta->utcDate));
}

TEST(VideoMetadata, CreationTimeWhenTheTextIsMissingOrBad) {
    ZoneScope zone("Europe/Berlin");
    // 3487000000 s after 1904 is 2014-06-30 19:06:40 UTC; Berlin is then 2 hours ahead.
    const std::string bad = Atom("udta", UdtaText(Copyright("day"), 0x55C4, "2014-07-05T10:11:12+02:00"));
    for (const std::string& extra : {std::string(), bad}) {
        Extracted e = Extract(Movie(VideoTrak(640, 480), 2000, 3487000000u, extra));
        ASSERT_TRUE(e.ok);
        EXPECT_EQ("2014-06-30 19:06:40 k1", Show(e.meta->utcDate));
        EXPECT_EQ("2014-06-30 21:06:40 k0", Show(e.meta->date.time));
        EXPECT_EQ(1024 + 120, e.meta->date.zone);
    }
    // Without a movie creation time the first track that has one gives it.
    std::string dated = Trak(Tkhd(640, 480), Mdhd(0, 600, 1200, 0x55C4, 3487000000u), Stsd({VideoEntry("avc1", 640, 480)}));
    Extracted t = Extract(Movie(VideoTrak(640, 480) + dated));
    ASSERT_TRUE(t.ok);
    EXPECT_EQ("2014-06-30 19:06:40 k1", Show(t.meta->utcDate));
    // A 64-bit creation time beyond the calendar gives no date.
    std::string mvhd1 = FullAtom("mvhd", 1, 0, U64(~uint64_t(0) >> 1) + U64(0) + U32(1000) + U64(2000) + std::string(80, '\0'));
    Extracted far = Extract(Ftyp("isom", {}) + Atom("moov", mvhd1 + VideoTrak(64, 64)) + Atom("mdat", "x"));
    ASSERT_TRUE(far.ok);
    EXPECT_DOUBLE_EQ(2.0, far.meta->duration);
    EXPECT_EQ(0u, far.meta->utcDate.GetRaw());
}

TEST(IsoDate, ParsesWallClockOffsetAndUtc) {
    struct Case { const char16_t* text; bool ok; const char* wall; uint16_t zone; const char* utc; };
    const Case cases[] = {
        {u"2014-07-05T10:11:12+0200", true, "2014-07-05 10:11:12 k0", 1144, "2014-07-05 08:11:12 k1"},
        {u"2014-07-05 10:11:12-05", true, "2014-07-05 10:11:12 k0", 724, "2014-07-05 15:11:12 k1"},
        {u"2014-07-05T23:30:00-0930", true, "2014-07-05 23:30:00 k0", 454, "2014-07-06 09:00:00 k1"},
        {u"2014-07-05T10:11:12Z", true, "2014-07-05 10:11:12 k0", 0, "2014-07-05 10:11:12 k0"},
        {u"2014-07-05T10:11:12.250", true, "2014-07-05 10:11:12 k0", 0, "2014-07-05 10:11:12 k0"},
        {u"2014-07-05T10:11:12", true, "2014-07-05 10:11:12 k0", 0, "2014-07-05 10:11:12 k0"},
        {u"2014-07-05T10:11:12+0", true, "2014-07-05 10:11:12 k0", 0, "2014-07-05 10:11:12 k0"},  // too short for an offset
        {u"2014-07-05T10:11:12+02:00", false},
        {u"2014-07-05T10:11:12+1500", false},
        {u"2014-07-05T10:11:12+0260", false},
        {u"2014-02-30T10:11:12", false},
        {u"2023-02-29T10:11:12", false},
        {u"0000-00-00T00:00:00", false},
        {u"2014-07-05T24:00:00", false},
        {u"2014-07-05T10:60:00", false},
        {u"2014-07-05X10:11:12", false},
        {u"2014-7-05T10:11:12", false},
        {u"2014-07-05T10:11:1", false},
        {u"+014-07-05T10:11:12", false},
        {u"", false},
        {u"0001-01-01T00:30:00+0100", false},  // the instant would fall before the calendar
    };
    for (const Case& c : cases) {
        ZonedDate zoned;
        // Starts nonzero so a failed parse can be seen to clear it to raw 0.
        DT utc = DT(1);
        bool ok = ParseIsoDate(c.text, &zoned, &utc);
        std::u16string text(c.text);
        std::string name(text.begin(), text.end());
        ASSERT_EQ(c.ok, ok) << name;
        if (!ok) {
            EXPECT_EQ(0u, utc.GetRaw()) << name;
            EXPECT_EQ(0u, zoned.time.GetRaw()) << name;
            EXPECT_EQ(0, zoned.zone) << name;
            continue;
        }
        // Only a numeric offset gives a k1 instant with a nonzero zone. For -0930, 23:30 plus 9:30
        // is 09:00 the next day, with zone 1024 - 570 = 454. Z, a fraction or no suffix leaves
        // zone 0 and a UTC value equal to the wall clock.
        EXPECT_EQ(c.wall, Show(zoned.time)) << name;
        EXPECT_EQ(c.zone, zoned.zone) << name;
        EXPECT_EQ(c.utc, Show(utc)) << name;
    }
    ZonedDate zoned;
    DT utc;
    EXPECT_FALSE(ParseIsoDate(nullptr, &zoned, &utc));
}

TEST(IsoDate, UtcFormRefusesAnOffset) {
    DT t;
    EXPECT_TRUE(ParseIsoDateUtc(u"2014-07-05T10:11:12", &t));
    // Without an offset the clock is taken as UTC and marked k1.
    EXPECT_EQ("2014-07-05 10:11:12 k1", Show(t));
    EXPECT_TRUE(ParseIsoDateUtc(u"2014-07-05T10:11:12.000000Z", &t));
    EXPECT_EQ("2014-07-05 10:11:12 k1", Show(t));
    EXPECT_FALSE(ParseIsoDateUtc(u"2014-07-05T10:11:12+0200", &t));
    // A refused offset leaves the output cleared to raw 0.
    EXPECT_EQ(0u, t.GetRaw());
    EXPECT_FALSE(ParseIsoDateUtc(u"garbage", &t));
}

TEST(ZonedDates, MakeZonedDateInTheMachineZone) {
    ZoneScope zone("America/New_York");
    ZonedDate zoned;
    DT utc;
    // Summer: four hours behind.
    DT summer = DT::FromParts(2014, 7, 5, 16, 0, 0, DT::kUtc);
    MakeZonedDate(summer, &zoned, &utc);
    EXPECT_EQ("2014-07-05 12:00:00 k0", Show(zoned.time));
    // 12:00 local for 16:00 UTC means four hours behind: 1024 - 240 = 784.
    EXPECT_EQ(1024 - 240, zoned.zone);
    EXPECT_EQ(summer.GetRaw(), utc.GetRaw());
    // An unspecified value counts as UTC; winter is five hours behind.
    MakeZonedDate(DT::FromParts(2014, 1, 5, 16, 0, 0, DT::kUnspecified), &zoned, &utc);
    EXPECT_EQ("2014-01-05 11:00:00 k0", Show(zoned.time));
    EXPECT_EQ(1024 - 300, zoned.zone);
    // A local value keeps its clock and gives its UTC instant.
    MakeZonedDate(DT::FromParts(2014, 7, 5, 12, 0, 0, DT::kLocal), &zoned, &utc);
    EXPECT_EQ("2014-07-05 12:00:00 k0", Show(zoned.time));
    EXPECT_EQ(1024 - 240, zoned.zone);
    EXPECT_EQ("2014-07-05 16:00:00 k1", Show(utc));
}

TEST(ZonedDates, ValidDates) {
    // Gregorian leap rules hold: 1900 has no 29 February, while 2000 and 2024 do; years outside 1
    // to 9999 are refused.
    EXPECT_TRUE(QZIsValidDate(2024, 2, 29));
    EXPECT_FALSE(QZIsValidDate(1900, 2, 29));
    EXPECT_TRUE(QZIsValidDate(2000, 2, 29));
    EXPECT_TRUE(QZIsValidDate(9999, 12, 31));
    EXPECT_FALSE(QZIsValidDate(10000, 1, 1));
    EXPECT_FALSE(QZIsValidDate(0, 1, 1));
    EXPECT_FALSE(QZIsValidDate(2014, 13, 1));
    EXPECT_FALSE(QZIsValidDate(2014, 4, 31));
}
