// Reader of the atom (box) structure of QuickTime movies and ISO base media files (.mov, .mp4,
// .m4v). It reads metadata only: the movie and track headers, sample descriptions, the file
// type and the user-data texts. Sample tables and media data are skipped by seeking, so a file
// whose moov follows a large mdat costs a few reads. Everything here comes from outside: every
// size is checked against its parent and the end of the stream in 64-bit arithmetic, the
// nesting of containers is capped, and reads past the end give zeros and end the walk.
#pragma once

#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/streams.h"
#include "foundation/strings.h"
#include "imaging/mov_input.h"

// Results of the walk and its handlers, besides the input's kMovErrorEndOfFile and kMovErrorSeek.
// The first two are the demuxer-style codes made of the letters "INDA" and "PAWE".
inline constexpr int32_t kMovErrorInvalidData = -1094995529;
inline constexpr int32_t kMovErrorUnsupported = -1163346256;
inline constexpr int32_t kMovErrorCompressedMovie = -40;  // cmov: compressed movie headers

// Caps on what a file may make us hold or do.
inline constexpr int32_t kMovMaxNesting = 32;        // container levels below the root
inline constexpr int32_t kMovMaxTracks = 256;        // trak atoms per movie
inline constexpr int32_t kMovMaxTrackExtends = 256;  // trex records per movie
inline constexpr int32_t kMovMaxSampleDescriptions = 1024;
inline constexpr int32_t kMovMaxUserText = 1023;     // bytes of one user-data text
inline constexpr int32_t kMovMaxBrandBytes = 1024;   // compatible brands kept from ftyp

// A four-character code as the big-endian 32-bit value of its bytes.
constexpr uint32_t MovTag(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

enum class MovMediaKind : uint8_t { Data = 0, Video, Audio, Subtitle };

// Codec identifiers of the tag tables. Only the media kind and a handful of special cases reach
// the metadata; the rest tell tracks apart.
enum class MovCodecId : uint16_t {
    None = 0,
    // video
    RawVideo, H261, H263, SorensonSpark, Mpeg4, H264, Hevc, Vvc, Av1, Vp8, Vp9, Mpeg1Video,
    Mpeg2Video, Mjpeg, MjpegB, Jpeg2000, Png, Tiff, Gif, ProRes, DvVideo, Dnxhd, Cinepak,
    QtRle, Svq1, Svq3, Cineform, Wmv, Vc1, Msmpeg4, Smc, Rpza, Bps8, Theora, Aic,
    // audio
    Aac, Ac3, Eac3, Ac4, Alac, AmrNb, AmrWb, Pcm, Mp1, Mp2, Mp3, Opus, Flac, Dts, AdpcmImaQt,
    AdpcmMs, AdpcmImaWav, Alaw, Mulaw, Qdmc, Qdm2, Qcelp, Speex, Gsm, TrueHd, MpegH, Wma,
    Vorbis,
    // subtitles
    MovText, Eia608, Eia708, Ttml, WebVtt, DvdSubtitle,
};

struct MovCodecTag {
    uint32_t tag;
    MovCodecId id;
};

// A table of codec tags ends with a zero tag.
extern const MovCodecTag kMovVideoTags[];
extern const MovCodecTag kMovBmpTags[];
extern const MovCodecTag kMovAudioTags[];
extern const MovCodecTag kMovWavTags[];  // 16-bit WAV format numbers
extern const MovCodecTag kMovSubtitleTags[];

// The identifier of a four-character code: an exact match first, then one without regard to
// letter case; MovCodecId::None when absent.
MovCodecId FindMovCodecTag(const MovCodecTag* table, uint32_t tag);

// The ISO 639-2 letters of a 16-bit language field (and a NUL); false for the Macintosh codes
// (below 1024, and 32767) and fields that do not give three letters.
bool MovLanguageCode(uint16_t code, char out[4]);

// Reads n bytes of Mac Roman text and writes their UTF-8 form into buffer, stopping one byte
// short of its end, NUL-terminated. Returns the UTF-8 length. All n bytes are consumed.
int32_t ReadMacRomanText(MovInput& input, int32_t n, char* buffer, int32_t bufferSize);

// Keys of the movie metadata.
enum class MovMetaKey : uint8_t {
    MajorBrand = 0,   // "mb"
    MinorVersion,     // "mv"
    CompatibleBrands, // "cb"
    Make,
    Model,
    Encoder,
    Location,
    Date,
    Count
};

class MovTrack : public QZMTRefClass {
public:
    int32_t index = 0;   // position in the movie's track list
    int32_t number = 0;  // index + 1

    // codec parameters
    MovMediaKind mediaKind = MovMediaKind::Data;
    uint32_t codecTag = 0;
    MovCodecId codecId = MovCodecId::None;
    int32_t width = 0;  // of the sample description
    int32_t height = 0;
    int32_t channels = 0;
    int32_t sampleSize = 0;
    int32_t sampleRate = 0;

    // track state
    uint32_t timeScale = 0;
    int32_t headerWidth = 0;  // of the track header
    int32_t headerHeight = 0;
    int32_t rotation = 0;     // 0, 90, 180 or 270
    double duration = -1.0;   // seconds
    char language[4] = {};    // ISO 639-2, empty when none
    int64_t creationTime = 0; // seconds since 1970, 0 when none
};

class MovParseContext;

class MovMovie : public QZMTRefClass {
public:
    MovMovie();
    ~MovMovie() override;

    int32_t GetTrackCount() const { return m_trackCount; }
    MovTrack* GetTrack(int32_t i) const { return i >= 0 && i < m_trackCount ? m_tracks[i].Get() : nullptr; }
    MovTrack* GetLastTrack() const { return m_trackCount ? m_tracks[m_trackCount - 1].Get() : nullptr; }
    // Null when the cap is reached or memory runs out.
    MovTrack* AddTrack();

    const QZStringA& GetMetadata(MovMetaKey key) const { return m_metadata[static_cast<int>(key)]; }
    void SetMetadata(MovMetaKey key, const QZStringA& value) { m_metadata[static_cast<int>(key)] = value; }

    double duration = -1.0;    // seconds, -1.0 until known
    int64_t creationTime = 0;  // seconds since 1970, 0 when none
    QZRefPtr<MovParseContext> context;
    QZRefPtr<MovInput> input;

private:
    QZRefPtr<MovTrack> m_tracks[kMovMaxTracks];
    int32_t m_trackCount = 0;
    QZStringA m_metadata[static_cast<int>(MovMetaKey::Count)];
};

struct MovTrackExtends {
    uint32_t trackId = 0;
    uint32_t sampleDescriptionIndex = 0;
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
};

struct MovFragmentState {
    uint32_t trackId = 0;
    uint64_t baseDataOffset = 0;
    uint32_t sampleDescriptionIndex = 0;
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
};

class MovParseContext : public QZMTRefClass {
public:
    MovMovie* movie = nullptr;  // not held: the movie holds the context
    uint32_t timeScale = 0;
    uint64_t duration = 0;
    bool foundMoov = false;
    bool foundMdat = false;
    bool isIso = false;        // the major brand is not "qt  "
    bool inItemList = false;
    bool foundFragment = false; // a moof was met: the track durations do not cover the file
    int64_t moofOffset = 0;
    int64_t atomStart = 0;     // file position of the current atom's header
    int32_t depth = 0;
    MovFragmentState fragment;
    MovTrackExtends trackExtends[kMovMaxTrackExtends];
    int32_t trackExtendsCount = 0;
};

// Walks the children of a container atom from the input's position. parentSize counts the
// parent's payload; a negative size means unlimited. 0 or a negative code.
int32_t WalkMovAtoms(MovParseContext& context, MovInput& input, uint32_t parentType, int64_t parentSize);

// Parses a whole file; null when a handler failed or no moov was found. error (optional)
// receives 0 or the failing code.
QZRefPtr<MovMovie> ParseMovFile(MovInput* input, int32_t* error = nullptr);
