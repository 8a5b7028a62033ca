/*
 * Tests the MOV/MP4 reader from the buffered MovInput up to ParseMovFile. The first tests drive
 * MovInput directly over a QZMemoryStream, covering big- and little-endian reads, seeks and zero
 * fill past the end; the next ones check language codes, codec tag lookup and Mac Roman text. The
 * walk tests build files with the atom builder and run them through Parse, which wraps a
 * CountingStream in a MovInput of the file's size. They then check the MovMovie fields or the
 * error code, and the stream's counters bound how much data the walk touched.
 */
#include "imaging/mov_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "imaging/testing/mov_atom_builder.h"

using namespace movtest;

namespace {

// Copies the bytes into a block from QZMemAlloc that is one byte larger than the data, so even an
// empty input gets a nonzero allocation.
void* CopyBlock(const std::string& bytes) {
    void* block = QZMemAlloc(bytes.size() + 1);
    memcpy(block, bytes.data(), bytes.size());
    return block;
}

// A memory stream over its own copy of the bytes that counts what it hands out.
class CountingStream : public QZMemoryStream {
public:
    explicit CountingStream(const std::string& bytes) : CountingStream(CopyBlock(bytes), bytes.size()) {}
    // The size is narrowed to int32_t, so test inputs must stay below that range.
    CountingStream(void* block, size_t n) : QZMemoryStream(block, int32_t(n)) { SetOwnedBlock(block); }
    // Every call counts in reads, including ones that return nothing; bytesRead adds only positive
    // results.
    int32_t Read(void* buffer, int32_t n) override {
        ++reads;
        int32_t r = QZMemoryStream::Read(buffer, n);
        if (r > 0) bytesRead += r;
        return r;
    }
    // Every seek counts, whether or not it succeeds.
    bool Seek64(int64_t position) override {
        ++seeks;
        return QZMemoryStream::Seek64(position);
    }
    int64_t bytesRead = 0;
    int32_t reads = 0;
    int32_t seeks = 0;
};

// Keeps the stream alive past the parse so tests can read its counters.
struct Parsed {
    QZRefPtr<MovMovie> movie;
    int32_t error = 0;
    QZRefPtr<CountingStream> stream;
};

// The full byte count is passed as the input size, so MovInput knows where the file ends.
Parsed Parse(const std::string& bytes) {
    Parsed p;
    p.stream = new CountingStream(bytes);
    QZRefPtr<MovInput> input(new MovInput(p.stream, int64_t(bytes.size())));
    p.movie = ParseMovFile(input, &p.error);
    return p;
}

std::string Text(const Parsed& p, MovMetaKey key) { return p.movie ? p.movie->GetMetadata(key).GetText() : "<none>"; }

}  // namespace

TEST(MovInput, ReadsBigEndianAcrossBlocksAndZeroFillsPastTheEnd) {
    std::string bytes;
    // Each byte holds its offset mod 256, so expected values follow from positions: offset 2046 is
    // 0xFE, 2047 is 0xFF, then 0x00, 0x01.
    for (int i = 0; i < 5000; ++i) bytes += char(i & 0xFF);
    QZRefPtr<QZMemoryStream> stream(new QZMemoryStream(bytes.data(), int32_t(bytes.size())));
    MovInput in(stream, int64_t(bytes.size()));

    ASSERT_EQ(0, in.Seek(2046));
    EXPECT_EQ(0xFEFF0001u, in.ReadU32());  // straddles the first block's end
    EXPECT_EQ(2050, in.Tell());
    ASSERT_EQ(0, in.Seek(10));  // back into an earlier block
    // Reads advance in sequence: 10 and 11 give 0x0A0B, 12 to 14 give 0x0C0D0E, 15 and 16 read
    // little-endian give 0x100F, and 17 to 20 give 0x14131211.
    EXPECT_EQ(0x0A0Bu, in.ReadU16());
    EXPECT_EQ(0x0C0D0Eu, in.ReadU24());
    EXPECT_EQ(0x100Fu, in.ReadU16LE());
    EXPECT_EQ(0x14131211u, in.ReadU32LE());

    // A read larger than the buffer goes straight through and agrees with the bytes.
    std::string big(3000, '\0');
    ASSERT_EQ(0, in.Seek(1000));
    EXPECT_EQ(3000, in.ReadBytes(big.data(), 3000));
    EXPECT_EQ(bytes.substr(1000, 3000), big);
    EXPECT_EQ(4000, in.Tell());

    // Past the end: what is there, then zeros, the end flag and the end-of-file code.
    ASSERT_EQ(0, in.Seek(4998));
    // Offsets 4998 and 4999 hold 0x86 and 0x87; the two bytes past the end read as zero, giving
    // 0x86870000.
    EXPECT_EQ(uint32_t((4998 & 0xFF) << 24 | (4999 & 0xFF) << 16), in.ReadU32());
    EXPECT_TRUE(in.IsAtEnd());
    char buf[4] = {1, 1, 1, 1};
    // Once at the end, ReadBytes returns the end-of-file code and still overwrites buf with zeros,
    // replacing the preset ones.
    EXPECT_EQ(kMovErrorEndOfFile, in.ReadBytes(buf, 4));
    EXPECT_EQ(std::string(4, '\0'), std::string(buf, 4));

    // A seek clears the end; a negative target is refused.
    ASSERT_EQ(0, in.Seek(0));
    EXPECT_FALSE(in.IsAtEnd());
    EXPECT_EQ(kMovErrorSeek, in.Seek(-1));
    EXPECT_EQ(0, in.Seek(int64_t(1) << 40));  // far past the end: no stream seek, reads give zeros
    EXPECT_EQ(0u, in.ReadU64());
    EXPECT_TRUE(in.IsAtEnd());
}

TEST(MovInput, ShortSizeGivenByTheCallerEndsTheInputThere) {
    std::string bytes(100, 'x');
    QZRefPtr<QZMemoryStream> stream(new QZMemoryStream(bytes.data(), int32_t(bytes.size())));
    // The caller's size of 10 caps the input although the stream holds 100 bytes.
    MovInput in(stream, 10);
    char buf[20];
    EXPECT_EQ(10, in.ReadBytes(buf, 20));
    EXPECT_EQ(std::string(10, 'x') + std::string(10, '\0'), std::string(buf, 20));
    EXPECT_TRUE(in.IsAtEnd());
}

TEST(MovInput, ClaimedSizeBeyondTheStreamBecomesAStickyError) {
    std::string bytes(10, 'x');
    QZRefPtr<QZMemoryStream> stream(new QZMemoryStream(bytes.data(), int32_t(bytes.size())));
    // The claimed 1000 bytes exceed the stream's 10. The read returns the real 10 and sets an
    // error, and after that even a seek inside the claimed size fails.
    MovInput in(stream, 1000);
    char buf[20];
    EXPECT_EQ(10, in.ReadBytes(buf, 20));
    EXPECT_TRUE(in.IsAtEnd());
    EXPECT_NE(0, in.GetError());
    EXPECT_EQ(kMovErrorSeek, in.Seek(500));
}

TEST(MovLanguage, IsoCodesAndMacintoshCodes) {
    char code[4];
    // Each of three 5-bit fields plus 0x60 gives a letter: 0x15C7 splits into 5, 14, 7, which is
    // "eng".
    EXPECT_TRUE(MovLanguageCode(0x55C4, code));
    EXPECT_STREQ("und", code);
    EXPECT_TRUE(MovLanguageCode(0x15C7, code));  // e n g
    EXPECT_STREQ("eng", code);
    // Values the reader treats as Macintosh codes, such as 0, 1023 and 32767, give no ISO code.
    EXPECT_FALSE(MovLanguageCode(0, code));
    EXPECT_FALSE(MovLanguageCode(1023, code));
    EXPECT_FALSE(MovLanguageCode(32767, code));
}

TEST(MovCodecTags, ExactMatchThenWithoutCase) {
    EXPECT_EQ(MovCodecId::H264, FindMovCodecTag(kMovVideoTags, MovTag("avc1")));
    // An upper-case tag matches only through the case-insensitive fallback.
    EXPECT_EQ(MovCodecId::H264, FindMovCodecTag(kMovVideoTags, MovTag("AVC1")));
    EXPECT_EQ(MovCodecId::Mpeg4, FindMovCodecTag(kMovVideoTags, MovTag("mp4v")));
    EXPECT_EQ(MovCodecId::Aac, FindMovCodecTag(kMovAudioTags, MovTag("mp4a")));
    EXPECT_EQ(MovCodecId::None, FindMovCodecTag(kMovVideoTags, MovTag("zzzz")));
    // A null table returns None instead of being searched.
    EXPECT_EQ(MovCodecId::None, FindMovCodecTag(nullptr, MovTag("avc1")));
}

TEST(MovMacRoman, EveryHighByteBecomesItsCharacter) {
    // Spot checks over the table's rows, and the cut one byte short of the buffer.
    struct Case { uint8_t byte; const char* utf8; } cases[] = {
        {0x80, "\xC3\x84"}, {0x8E, "\xC3\xA9"}, {0xA5, "\xE2\x80\xA2"}, {0xBD, "\xCE\xA9"},
        {0xCA, "\xC2\xA0"}, {0xDB, "\xE2\x82\xAC"}, {0xF0, "\xEF\xA3\xBF"}, {0xFF, "\xCB\x87"},
        {'A', "A"},
    };
    for (const Case& c : cases) {
        std::string bytes(1, char(c.byte));
        QZRefPtr<QZMemoryStream> s(new QZMemoryStream(bytes.data(), 1));
        MovInput in(s, 1);
        char out[8];
        // Each byte is read as one Mac Roman character and written as UTF-8; ASCII passes through
        // unchanged.
        int32_t n = ReadMacRomanText(in, 1, out, sizeof out);
        EXPECT_EQ(std::string(c.utf8), std::string(out, size_t(n))) << int(c.byte);
    }
    std::string bytes = "ab\x8E";
    QZRefPtr<QZMemoryStream> s(new QZMemoryStream(bytes.data(), 3));
    MovInput in(s, 3);
    // "ab" plus the NUL uses 3 of the 4 bytes, so the two-byte character is dropped rather than
    // cut. The call returns 2 and still consumes all three input bytes, so Tell is 3.
    char out[4];  // room for "ab" and the NUL, not for the two bytes of the last character
    EXPECT_EQ(2, ReadMacRomanText(in, 3, out, sizeof out));
    EXPECT_STREQ("ab", out);
    EXPECT_EQ(3, in.Tell());
}

TEST(MovWalk, ReadsHeadersTracksAndBrands) {
    Parsed p = Parse(SimpleMovie());
    ASSERT_TRUE(p.movie) << p.error;
    EXPECT_EQ("isom", Text(p, MovMetaKey::MajorBrand));
    // The minor version comes out in decimal, and the compatible brands are joined with no
    // separator.
    EXPECT_EQ("512", Text(p, MovMetaKey::MinorVersion));
    EXPECT_EQ("isommp41", Text(p, MovMetaKey::CompatibleBrands));
    EXPECT_DOUBLE_EQ(2.0, p.movie->duration);
    ASSERT_EQ(1, p.movie->GetTrackCount());
    const MovTrack* t = p.movie->GetTrack(0);
    EXPECT_EQ(1, t->number);
    EXPECT_EQ(MovMediaKind::Video, t->mediaKind);
    EXPECT_EQ(MovCodecId::H264, t->codecId);
    EXPECT_EQ(640, t->width);
    EXPECT_EQ(480, t->height);
    EXPECT_EQ(640, t->headerWidth);
    EXPECT_DOUBLE_EQ(2.0, t->duration);
    EXPECT_STREQ("und", t->language);
}

TEST(MovWalk, MoovAfterALargeMdatIsReachedBySeeking) {
    const std::string moov = Atom("moov", Mvhd(1000, 2000) + VideoTrak(640, 480));
    // In first the movie atom precedes a small mdat; in last it follows an 8 MiB mdat with a
    // 64-bit size.
    const std::string first = Ftyp("isom", {}) + moov + Atom("mdat", std::string(64, 'x'));
    // 8 MB of media data in a 64-bit atom before the movie atom.
    const std::string last = Ftyp("isom", {}) + Atom64("mdat", std::string(8 << 20, 'x')) + moov;
    Parsed a = Parse(first), b = Parse(last);
    ASSERT_TRUE(a.movie);
    ASSERT_TRUE(b.movie) << b.error;
    EXPECT_EQ(a.movie->duration, b.movie->duration);
    EXPECT_EQ(a.movie->GetTrack(0)->width, b.movie->GetTrack(0)->width);
    // Reading less than 16 KiB from the 8 MiB file shows the mdat payload is skipped by seeking,
    // not read.
    EXPECT_LT(b.stream->bytesRead, 16 * 1024);
}

TEST(MovWalk, SizeZeroRunsToTheEndOfTheParent) {
    // A final mdat of size 0 runs to the end of the file; a udta text of size 0 to the end of udta.
    std::string udta = Atom("udta", U32(0) + Copyright("mak") + U16(4) + U16(0x55C4) + "Acme");
    // The last atom has size 0 and runs to the end of the file.
    std::string bytes = Ftyp("isom", {}) + Atom("moov", Mvhd(1000, 2000) + VideoTrak(64, 64) + udta) +
                        U32(0) + "mdat" + std::string(100, 'x');
    Parsed p = Parse(bytes);
    ASSERT_TRUE(p.movie) << p.error;
    EXPECT_EQ("Acme", Text(p, MovMetaKey::Make));
}

TEST(MovWalk, AtomStructureRules) {
    // Each case: the moov's extra children and the make text expected (or "" when not reached).
    struct Case { const char* name; std::string extra; const char* make; };
    const std::string mak = UdtaText(Copyright("mak"), 0x55C4, "Acme");
    // A trak or mdat inside udta stops the udta walk, so the make text after it is never reached,
    // yet the parse still succeeds. A size field of 4 is smaller than an atom header and ends the
    // parent's walk. meta is read both with and without a version field.
    const Case cases[] = {
        {"plain udta", Atom("udta", mak), "Acme"},
        {"trak inside udta closes it", Atom("udta", Atom("trak", "") + mak), ""},
        {"mdat inside udta closes it", Atom("udta", Atom("mdat", "xxxx") + mak), ""},
        {"size field 4 ends the parent's walk", Atom("udta", U32(4) + "junk" + mak), ""},
        {"64-bit size is followed", Atom("udta", Atom64("free", "12345678") + mak), "Acme"},
        {"meta without version field", Atom("udta", Atom("meta", Atom("hdlr", std::string(25, '\0')) +
                                         Atom("ilst", IlstItem(Copyright("mak"), 1, "Acme")))), "Acme"},
        {"meta with version field", Atom("udta", FullAtom("meta", 0, 0, Atom("hdlr", std::string(25, '\0')) +
                                      Atom("ilst", IlstItem(Copyright("mak"), 1, "Acme")))), "Acme"},
        {"meta without hdlr", Atom("udta", Atom("meta", U32(0) + U32(0) + U32(7))), ""},
        {"unknown keys are ignored", Atom("udta", UdtaText(Copyright("xyq"), 0x55C4, "x")), ""},
    };
    for (const Case& c : cases) {
        Parsed p = Parse(SimpleMovie(c.extra));
        ASSERT_TRUE(p.movie) << c.name << " error " << p.error;
        EXPECT_EQ(c.make, Text(p, MovMetaKey::Make)) << c.name;
        // A trak nested in udta is never counted as a track.
        EXPECT_EQ(1, p.movie->GetTrackCount()) << c.name;
    }
}

TEST(MovWalk, FailuresEndTheParseWithTheirCodes) {
    struct Case { const char* name; std::string bytes; int32_t error; };
    const std::string trak = VideoTrak(64, 64);
    // Each case must give no movie and exactly the listed code. An elst entry count of 0xFFFFFFFF
    // or an stsd count of 1000 claims more than the payload holds, and a sample description of 4
    // bytes is smaller than its own header. A tfhd with no trex in mvex, or one naming track 0, is
    // refused.
    const Case cases[] = {
        {"no moov", Ftyp("isom", {}) + Atom("mdat", "xxxx"), kMovErrorInvalidData},
        {"empty file", "", kMovErrorInvalidData},
        {"cmov", Atom("moov", Atom("cmov", Atom("dcom", "zlib"))), kMovErrorCompressedMovie},
        {"mdhd version 2", Atom("moov", Trak(Tkhd(64, 64), Mdhd(2, 600, 600), Stsd({}))), kMovErrorUnsupported},
        {"short ftyp", Atom("ftyp", "isom") + Atom("moov", trak), kMovErrorInvalidData},
        {"elst count overflows", Atom("moov", Atom("trak", Tkhd(64, 64) +
             Atom("edts", FullAtom("elst", 0, 0, U32(0xFFFFFFFF) + U32(0) + U32(0) + U32(0))))),
         kMovErrorInvalidData},
        {"stsd count beyond its payload", Atom("moov", Atom("trak", Tkhd(64, 64) +
             FullAtom("stsd", 0, 0, U32(1000) + U32(0)))), kMovErrorInvalidData},
        {"sample description below 8 bytes", Atom("moov", Atom("trak", Tkhd(64, 64) +
             FullAtom("stsd", 0, 0, U32(1) + U32(4) + "avc1"))), kMovErrorInvalidData},
        {"tfhd without trex", Atom("moov", trak) + Atom("moof", Atom("traf", FullAtom("tfhd", 0, 0, U32(1)))),
         kMovErrorInvalidData},
        {"tfhd of track 0", Atom("moov", trak + Atom("mvex", FullAtom("trex", 0, 0, U32(1) + U32(1) + U32(0) + U32(0) + U32(0)))) +
             Atom("moof", Atom("traf", FullAtom("tfhd", 0, 0, U32(0)))), kMovErrorInvalidData},
    };
    for (const Case& c : cases) {
        Parsed p = Parse(c.bytes);
        EXPECT_FALSE(p.movie) << c.name;
        EXPECT_EQ(c.error, p.error) << c.name;
    }
}

TEST(MovWalk, NestingIsCapped) {
    std::string inner = UdtaText(Copyright("mak"), 0x55C4, "deep");
    // Forty udta levels inside moov exceed the nesting cap, and the whole parse fails with invalid
    // data.
    for (int i = 0; i < 40; ++i) inner = Atom("udta", inner);
    Parsed p = Parse(Atom("moov", inner));
    EXPECT_FALSE(p.movie);
    EXPECT_EQ(kMovErrorInvalidData, p.error);
}

TEST(MovWalk, MatrixGivesRotation) {
    // Matrix entries are 16.16 fixed point, so one is 0x10000. Only the sign pattern of a rotation
    // counts: a uniform scale of 2 is rotation 0, and the mirror with both off-diagonal entries
    // positive gives 0, not 90.
    const int32_t one = 0x10000;
    struct Case { Matrix m; int32_t rotation; } cases[] = {
        {kIdentity, 0},
        {{0, one, -one, 0}, 90},
        {{-one, 0, 0, -one}, 180},
        {{0, -one, one, 0}, 270},
        {{2 * one, 0, 0, 2 * one}, 0},
        {{0, one, one, 0}, 0},  // a mirror is no rotation
    };
    for (const Case& c : cases) {
        Parsed p = Parse(Atom("moov", Mvhd(600, 600) + VideoTrak(64, 32, c.m)));
        ASSERT_TRUE(p.movie);
        EXPECT_EQ(c.rotation, p.movie->GetTrack(0)->rotation) << c.m.a << "," << c.m.b;
    }
}

TEST(MovWalk, TrackExtendsAndFragments) {
    // The trex fields are track 1, default description index 1, default duration 512, then size
    // and flags of 0.
    std::string mvex = Atom("mvex", FullAtom("trex", 0, 0, U32(1) + U32(1) + U32(512) + U32(0) + U32(0)));
    // tfhd flag 0x08 marks a default duration, here 1024, which replaces trex's 512 for this
    // fragment.
    std::string moof = Atom("moof", Atom("traf", FullAtom("tfhd", 0, 0x08, U32(1) + U32(1024))));
    Parsed p = Parse(Atom("moov", Mvhd(1000, 5000) + VideoTrak(64, 64) + mvex) + moof + Atom("mdat", "x"));
    ASSERT_TRUE(p.movie) << p.error;
    // Once a fragment is found, the movie duration becomes -1.0 and the header's duration is set
    // aside.
    EXPECT_EQ(-1.0, p.movie->duration);  // the header's duration does not cover fragments
    const MovParseContext& c = *p.movie->context;
    EXPECT_TRUE(c.foundFragment);
    EXPECT_EQ(1u, c.fragment.trackId);
    EXPECT_EQ(1024u, c.fragment.duration);       // from the tfhd field
    EXPECT_EQ(1u, c.fragment.sampleDescriptionIndex);  // from the trex record
    // Without an explicit base offset in tfhd, the base data offset must equal the offset of the
    // moof.
    EXPECT_EQ(uint64_t(c.moofOffset), c.fragment.baseDataOffset);
}

TEST(MovWalk, UserDataTexts) {
    struct Case { const char* name; std::string udta; MovMetaKey key; std::string expected; };
    const std::string ilstHead = Atom("hdlr", std::string(25, '\0'));
    auto ilst = [&](const std::string& items) { return Atom("udta", FullAtom("meta", 0, 0, ilstHead + Atom("ilst", items))); };
    // Language 0 and 32767 mean Mac Roman, while an ISO language leaves the bytes unchanged. In an
    // item list, data type 1 is taken as text and type 3 as Mac Roman. A text length larger than
    // the atom is cut to the bytes present, a bare 4-byte payload is taken as the text, and a NUL
    // ends the text early.
    const Case cases[] = {
        {"Macintosh language is Mac Roman", Atom("udta", UdtaText(Copyright("day"), 0, "caf\x8E")), MovMetaKey::Date, "caf\xC3\xA9"},
        {"language 32767 is Mac Roman", Atom("udta", UdtaText(Copyright("mod"), 32767, "\x8E")), MovMetaKey::Model, "\xC3\xA9"},
        {"ISO language is taken as it is", Atom("udta", UdtaText(Copyright("mod"), 0x55C4, "caf\xC3\xA9")), MovMetaKey::Model, "caf\xC3\xA9"},
        {"too in an item list", ilst(IlstItem(Copyright("too"), 1, "Lavf")), MovMetaKey::Encoder, "Lavf"},
        {"a later enc replaces too", ilst(IlstItem(Copyright("too"), 1, "Lavf")) +
             Atom("udta", UdtaText(Copyright("enc"), 0x55C4, "Cam 1.0")), MovMetaKey::Encoder, "Cam 1.0"},
        {"item data type 3 is Mac Roman", ilst(IlstItem(Copyright("xyz"), 3, "\x8E")), MovMetaKey::Location, "\xC3\xA9"},
        {"item without a data atom", ilst(Atom(Copyright("mak"), Atom("name", "12345678"))), MovMetaKey::Make, ""},
        {"data size below its header", ilst(Atom(Copyright("mak"), U32(4) + "data" + U32(1) + U32(0) + "Acme")), MovMetaKey::Make, ""},
        {"text length beyond the atom", Atom("udta", Atom(Copyright("mak"), U16(500) + U16(0x55C4) + "Acme")), MovMetaKey::Make, "Acme"},
        {"payload of 4 bytes is the text", Atom("udta", Atom(Copyright("mak"), "Acme")), MovMetaKey::Make, "Acme"},
        {"text ends at NUL", Atom("udta", UdtaText(Copyright("mak"), 0x55C4, std::string("Ac\0me", 5))), MovMetaKey::Make, "Ac"},
        {"swr is the encoder", Atom("udta", UdtaText(Copyright("swr"), 0x55C4, "Lavf")), MovMetaKey::Encoder, "Lavf"},
    };
    for (const Case& c : cases) {
        Parsed p = Parse(SimpleMovie(c.udta));
        ASSERT_TRUE(p.movie) << c.name;
        EXPECT_EQ(c.expected, Text(p, c.key)) << c.name;
    }
    // A long text is cut to 1023 bytes.
    Parsed p = Parse(SimpleMovie(Atom("udta", UdtaText(Copyright("mak"), 0x55C4, std::string(3000, 'a')))));
    ASSERT_TRUE(p.movie);
    EXPECT_EQ(kMovMaxUserText, p.movie->GetMetadata(MovMetaKey::Make).GetLength());
}

TEST(MovWalk, SampleDescriptions) {
    auto trackOf = [](const std::string& stsd) {
        Parsed p = Parse(Atom("moov", Mvhd(600, 600) + Trak(Tkhd(64, 48), Mdhd(0, 600, 600), stsd)));
        EXPECT_TRUE(p.movie) << p.error;
        return p;
    };
    // A raw entry with this compressor name is reported with the I420 tag and as raw video.
    Parsed raw = trackOf(Stsd({VideoEntry("raw ", 64, 48, "Planar Y'CbCr 8-bit 4:2:0")}));
    EXPECT_EQ(MovTag("I420"), raw.movie->GetTrack(0)->codecTag);
    EXPECT_EQ(MovCodecId::RawVideo, raw.movie->GetTrack(0)->codecId);

    Parsed spark = trackOf(Stsd({VideoEntry("H263", 64, 48, "Sorenson H263")}));
    EXPECT_EQ(MovCodecId::SorensonSpark, spark.movie->GetTrack(0)->codecId);
    EXPECT_EQ(64, spark.movie->GetTrack(0)->width);

    // MPEG-4 Part 2 and H.263 keep their size in the bitstream: the description's is dropped.
    Parsed mp4v = trackOf(Stsd({VideoEntry("mp4v", 64, 48)}));
    EXPECT_EQ(MovCodecId::Mpeg4, mp4v.movie->GetTrack(0)->codecId);
    EXPECT_EQ(0, mp4v.movie->GetTrack(0)->width);

    // A second entry of another format is skipped; one of the same format is read.
    Parsed two = trackOf(Stsd({VideoEntry("avc1", 64, 48), VideoEntry("hvc1", 32, 32)}));
    EXPECT_EQ(MovCodecId::H264, two.movie->GetTrack(0)->codecId);
    EXPECT_EQ(64, two.movie->GetTrack(0)->width);

    // For samr the track reports 1 channel at 8000 Hz, whatever the entry's 2 and 44100 say.
    Parsed amr = trackOf(Stsd({AudioEntry("samr", 2, 44100)}));
    const MovTrack* a = amr.movie->GetTrack(0);
    EXPECT_EQ(MovMediaKind::Audio, a->mediaKind);
    EXPECT_EQ(1, a->channels);
    EXPECT_EQ(8000, a->sampleRate);

    // This four-byte tag maps to Mp3 and keeps the entry's 44100 sample rate.
    Parsed wav = trackOf(Stsd({AudioEntry(std::string("ms\0\x55", 4), 2, 44100)}));
    EXPECT_EQ(MovCodecId::Mp3, wav.movie->GetTrack(0)->codecId);
    EXPECT_EQ(44100, wav.movie->GetTrack(0)->sampleRate);

    // A tx3g entry makes the track a subtitle track.
    Parsed text = trackOf(Stsd({Atom("tx3g", std::string(8, '\0'))}));
    EXPECT_EQ(MovMediaKind::Subtitle, text.movie->GetTrack(0)->mediaKind);
}

TEST(MovWalk, WideBeforeMdatMarksMediaData) {
    // The wide atom's payload begins with an mdat header of size 0; the test requires foundMdat
    // from it. A "qt  " major brand leaves isIso false.
    std::string bytes = Ftyp("qt  ", {}) + Atom("wide", U32(0) + "mdat" + "xxxx") + Atom("moov", Mvhd(600, 600) + VideoTrak(64, 64));
    Parsed p = Parse(bytes);
    ASSERT_TRUE(p.movie);
    EXPECT_TRUE(p.movie->context->foundMdat);
    EXPECT_FALSE(p.movie->context->isIso);
}

// Every prefix of a valid file ends the parse without harm: with a movie once the track headers
// are in, else with an error.
TEST(MovWalk, EveryTruncationEnds) {
    const std::string full = SimpleMovie(Atom("udta", UdtaText(Copyright("mak"), 0, "Acme")));
    // The loop includes n equal to the full size. The only requirement is that a failed parse
    // reports a negative code.
    for (size_t n = 0; n <= full.size(); ++n) {
        Parsed p = Parse(full.substr(0, n));
        if (!p.movie) {
            EXPECT_LT(p.error, 0) << n;
        }
    }
}

// Without a known total size, atoms that claim the largest sizes still end the walk.
TEST(MovWalk, UnknownSizeWithHugeAtoms) {
    // Size field 1 means a 64-bit size follows, here INT64_MAX, far past any real end.
    const std::string huge64 = U32(1) + "free" + U64(uint64_t(INT64_MAX)) + "rest";
    const std::string cases[] = {
        SimpleMovie() + huge64 + huge64,
        huge64 + SimpleMovie(),
        SimpleMovie() + U32(0) + "free" + "tail",
        Atom("moov", huge64 + VideoTrak(64, 64)),
    };
    for (const std::string& bytes : cases) {
        QZRefPtr<CountingStream> stream(new CountingStream(bytes));
        // A size of -1 gives MovInput no known total, so only the atoms' own sizes bound the walk.
        QZRefPtr<MovInput> input(new MovInput(stream, -1));
        int32_t error = 0;
        QZRefPtr<MovMovie> movie = ParseMovFile(input, &error);
        if (!movie) {
            EXPECT_LT(error, 0);
        }
        // Fewer than 20 reads per case shows that the huge claimed sizes are seeked over, not
        // read.
        EXPECT_LT(stream->reads, 20);
    }
}
