/*
 * Walks the atom tree of a QuickTime or ISO movie and fills a MovMovie with brands, times,
 * durations, per-track size, rotation, language, codec and text metadata. ParseMovFile links a
 * movie to a MovParseContext and starts WalkMovAtoms at a pseudo root. The walk reads each header,
 * finds a handler in kHandlers, passes it the payload, then seeks to the atom's end, so a handler
 * may read less than its payload. Container handlers recurse, and the context carries depth, the
 * current atom start, the movie time scale and the ISO, item-list, moov and mdat flags. Track
 * handlers write into the last track added, so ReadTrak must create it before walking its
 * children.
 */
#include "imaging/mov_reader.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/convert.h"

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// Seconds between 1904-01-01 (the QuickTime epoch) and 1970-01-01.
constexpr int64_t kMacEpochOffset = 2082844800;
// A parent smaller than this has its unread rest skipped at the end of its walk.
constexpr int64_t kSkipRestLimit = 524287;
// Pseudo type of the top level, which, like moov, may hold trak and mdat atoms.
constexpr uint32_t kRootType = MovTag("root");
// Language fields below this, and kMacLanguageUnspecified, are Macintosh language codes.
constexpr uint16_t kFirstIsoLanguage = 1024;
constexpr uint16_t kMacLanguageUnspecified = 32767;
// Data type of an item-list text that is Mac Roman.
constexpr uint32_t kItemDataMacRoman = 3;
// Entries of an edit list are at least this large.
constexpr int64_t kEditEntryBytes = 12;
constexpr int32_t kCompressorNameBytes = 32;
constexpr uint32_t kFixedOne = 0x10000;  // 1.0 in 16.16

// Code points of the Mac Roman bytes 0x80 to 0xFF.
constexpr uint16_t kMacRoman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

}  // namespace

// ---- Language and text ----

bool MovLanguageCode(uint16_t code, char out[4]) {
    // Unpacks three 5-bit letters, the first in bits 14 to 10, each stored as its letter minus
    // 0x60. Example: 5575 = (5<<10)|(14<<5)|7 gives "eng". Any 5-bit value outside 1 to 26 is
    // refused. out[0] is cleared before the checks, so a rejected code leaves an empty string.
    out[0] = 0;
    if (code < kFirstIsoLanguage || code == kMacLanguageUnspecified) return false;
    for (int i = 0; i < 3; ++i) {
        int letter = (code >> (10 - 5 * i)) & 0x1F;
        if (letter < 1 || letter > 26) {
            out[0] = 0;
            return false;
        }
        out[i] = char(letter + 0x60);
    }
    out[3] = 0;
    return true;
}

// Converts n Mac Roman bytes to UTF-8 and always consumes all n bytes from the input, keeping one
// byte of buffer for the NUL. A character that does not fit is dropped, but a later shorter one
// may still be written. Without a usable buffer the bytes are skipped and 0 is returned. Otherwise
// the result is the UTF-8 length.
int32_t ReadMacRomanText(MovInput& input, int32_t n, char* buffer, int32_t bufferSize) {
    if (!buffer || bufferSize < 1) {
        if (n > 0) input.Skip(n);
        return 0;
    }
    char* p = buffer;
    char* end = buffer + bufferSize - 1;
    for (int32_t i = 0; i < n; ++i) {
        uint8_t c = input.ReadU8();
        if (c < 0x80) {
            if (p < end) *p++ = char(c);
            continue;
        }
        uint16_t u = kMacRoman[c - 0x80];
        // Code points below 0x800 take two UTF-8 bytes, the rest three; the table holds 16-bit
        // values, so four bytes are never needed. Example: 0x0123 becomes 0xC4 0xA3.
        if (u < 0x800) {
            if (end - p < 2) continue;
            *p++ = char(0xC0 | (u >> 6));
            *p++ = char(0x80 | (u & 0x3F));
        } else {
            if (end - p < 3) continue;
            *p++ = char(0xE0 | (u >> 12));
            *p++ = char(0x80 | ((u >> 6) & 0x3F));
            *p++ = char(0x80 | (u & 0x3F));
        }
    }
    *p = 0;
    return int32_t(p - buffer);
}

// ---- Movie ----

MovMovie::MovMovie() = default;

// The context keeps a plain pointer back to the movie. Clearing it here means a context still
// referenced elsewhere no longer points at this movie.
MovMovie::~MovMovie() {
    if (context) context->movie = nullptr;
}

// Tracks are numbered in creation order, with index from 0 and number from 1. The result is
// nullptr once kMovMaxTracks exist or allocation fails; ReadTrak turns that into
// kMovErrorInvalidData, which stops the walk.
MovTrack* MovMovie::AddTrack() {
    if (m_trackCount >= kMovMaxTracks) return nullptr;
    MovTrack* track = new (std::nothrow) MovTrack();
    if (!track) return nullptr;
    track->index = m_trackCount;
    track->number = m_trackCount + 1;
    m_tracks[m_trackCount++] = track;
    return track;
}

// ---- Handlers ----

namespace {

using Handler = int32_t (*)(MovParseContext&, MovInput&, uint32_t type, int64_t payload);

// Values at or above the epoch offset are moved to the Unix epoch, and smaller ones are kept as
// they are. Values that turn negative as int64_t (2^63 and above) become 0. Example: the offset
// plus 60 gives 60.
int64_t MacSecondsToUnix(uint64_t t) {
    int64_t s = int64_t(t);
    if (s >= kMacEpochOffset) s -= kMacEpochOffset;
    return s < 0 ? 0 : s;
}

int32_t ReadContainer(MovParseContext& c, MovInput& in, uint32_t type, int64_t payload) {
    return WalkMovAtoms(c, in, type, payload);
}

// foundMoov is set only after the whole moov was walked without error, and ParseMovFile rejects a
// file without it.
int32_t ReadMoov(MovParseContext& c, MovInput& in, uint32_t type, int64_t payload) {
    int32_t r = WalkMovAtoms(c, in, type, payload);
    if (r >= 0) c.foundMoov = true;
    return r;
}

// The walk sets c.atomStart just before this call, so moofOffset is the file position of the moof
// header, which ReadTfhd uses as its default base offset.
int32_t ReadMoof(MovParseContext& c, MovInput& in, uint32_t type, int64_t payload) {
    c.moofOffset = c.atomStart;
    c.foundFragment = true;
    return WalkMovAtoms(c, in, type, payload);
}

// The previous flag is restored afterwards, so when an ilst nested in another one ends, the outer
// walk keeps its own state.
int32_t ReadIlst(MovParseContext& c, MovInput& in, uint32_t type, int64_t payload) {
    bool outer = c.inItemList;
    c.inItemList = true;
    int32_t r = WalkMovAtoms(c, in, type, payload);
    c.inItemList = outer;
    return r;
}

// meta comes with or without a version field; its children start at the word before "hdlr".
int32_t ReadMeta(MovParseContext& c, MovInput& in, uint32_t type, int64_t payload) {
    // Scans four bytes at a time for "hdlr"; the size word before it is where the children start.
    // With a version field hdlr is found at consumed 12, without one at 8. Skip(-8) rewinds to
    // that size word, and the payload shrinks by the bytes passed over. If no hdlr appears,
    // nothing is walked as children.
    int64_t consumed = 0;
    while (consumed + 4 <= payload && !in.IsAtEnd()) {
        uint32_t word = in.ReadU32();
        consumed += 4;
        if (word == MovTag("hdlr") && consumed >= 8) {
            in.Skip(-8);
            return WalkMovAtoms(c, in, type, payload - (consumed - 8));
        }
    }
    return 0;
}

int32_t ReadFtyp(MovParseContext& c, MovInput& in, uint32_t, int64_t payload) {
    // The major brand decides isIso: anything but "qt  " marks the file as ISO, which later limits
    // ReadAudioDescription. Compatible brands are kept up to kMovMaxBrandBytes, and the walk's
    // seek skips the rest. Example: a payload of 20 gives a 12-byte brand list.
    if (payload < 8) return kMovErrorInvalidData;
    char brand[4];
    in.ReadBytes(brand, 4);
    if (memcmp(brand, "qt  ", 4) != 0) c.isIso = true;
    c.movie->SetMetadata(MovMetaKey::MajorBrand, QZStringA(brand, 4));
    char number[24];
    QZFormatUInt64(in.ReadU32(), number);
    c.movie->SetMetadata(MovMetaKey::MinorVersion, QZStringA(number));
    int64_t brandBytes = payload - 8;
    if (brandBytes > kMovMaxBrandBytes) brandBytes = kMovMaxBrandBytes;
    char brands[kMovMaxBrandBytes];
    int32_t n = int32_t(brandBytes);
    in.ReadBytes(brands, n);
    c.movie->SetMetadata(MovMetaKey::CompatibleBrands, QZStringA(brands, n));
    return 0;
}

int32_t ReadMvhd(MovParseContext& c, MovInput& in, uint32_t, int64_t) {
    // Keeps the 32-bit or 64-bit creation time, time scale and duration, and reads past the
    // modification time. Example: a time scale of 600 and a duration of 1200 give 2.0 seconds.
    // c.timeScale stays in the context as the fallback for tracks without their own.
    uint8_t version = in.ReadU8();
    in.ReadU24();
    uint64_t created;
    if (version == 1) {
        created = in.ReadU64();
        in.ReadU64();
    } else {
        created = in.ReadU32();
        in.ReadU32();
    }
    c.movie->creationTime = MacSecondsToUnix(created);
    c.timeScale = in.ReadU32();
    c.duration = version == 1 ? in.ReadU64() : in.ReadU32();
    if (c.timeScale > 0) c.movie->duration = double(c.duration) / c.timeScale;
    return 0;
}

int32_t ReadTrak(MovParseContext& c, MovInput& in, uint32_t type, int64_t payload) {
    // The track is created before its children are walked, because tkhd, mdhd and stsd write into
    // GetLastTrack(). A time scale still below 1 afterwards falls back to the movie's and then to
    // 1, so it is never below 1 once the track is read.
    MovTrack* track = c.movie->AddTrack();
    if (!track) return kMovErrorInvalidData;
    int32_t r = WalkMovAtoms(c, in, type, payload);
    if (r < 0) return r;
    if (track->timeScale < 1) track->timeScale = c.timeScale;
    if (track->timeScale < 1) track->timeScale = 1;
    // These codecs carry their true size in the bitstream, not in the sample description.
    if (track->codecId == MovCodecId::H261 || track->codecId == MovCodecId::H263 ||
        track->codecId == MovCodecId::Mpeg4) {
        track->width = 0;
        track->height = 0;
    }
    return 0;
}

int32_t ReadTkhd(MovParseContext& c, MovInput& in, uint32_t, int64_t) {
    // Reads past the header fields to the 3x3 matrix and to the 16.16 width and height, keeping
    // their integer parts: 0x07800000 gives 1920. Rotation comes from entries a, b, c and d of the
    // matrix. Example: b = 1.0 with c = -1.0 gives 90, and a = d = -1.0 gives 180. Any other
    // matrix, scaled ones included, gives 0.
    MovTrack* track = c.movie->GetLastTrack();
    if (!track) return 0;
    uint8_t version = in.ReadU8();
    in.ReadU24();
    if (version == 1) {
        in.ReadU64();  // creation
        in.ReadU64();  // modification
    } else {
        in.ReadU32();
        in.ReadU32();
    }
    in.ReadU32();  // track id
    in.ReadU32();  // reserved
    if (version == 1) in.ReadU64(); else in.ReadU32();  // duration
    in.ReadU32();  // reserved
    in.ReadU32();
    in.ReadU16();  // layer
    in.ReadU16();  // alternate group
    in.ReadU16();  // volume
    in.ReadU16();  // reserved
    int32_t m[9];
    for (int32_t& v : m) v = int32_t(in.ReadU32());
    track->headerWidth = int32_t(in.ReadU32() >> 16);
    track->headerHeight = int32_t(in.ReadU32() >> 16);
    const int32_t one = int32_t(kFixedOne);
    int32_t a = m[0], b = m[1], cc = m[3], d = m[4];
    if (cc == -one && b == one) track->rotation = 90;
    else if (a == -one && d == -one) track->rotation = 180;
    else if (cc == one && b == -one) track->rotation = 270;
    else track->rotation = 0;
    return 0;
}

int32_t ReadMdhd(MovParseContext& c, MovInput& in, uint32_t, int64_t) {
    // A version above 1 is refused with kMovErrorUnsupported, which ends the whole walk. The time
    // scale is stored even when 0, but the duration in seconds only when the scale is positive;
    // ReadTrak later replaces a zero scale. The language is copied only when it decodes as three
    // letters.
    MovTrack* track = c.movie->GetLastTrack();
    if (!track) return 0;
    uint8_t version = in.ReadU8();
    if (version > 1) return kMovErrorUnsupported;
    in.ReadU24();
    uint64_t created = version == 1 ? in.ReadU64() : in.ReadU32();
    if (version == 1) in.ReadU64(); else in.ReadU32();
    track->creationTime = MacSecondsToUnix(created);
    track->timeScale = in.ReadU32();
    uint64_t duration = version == 1 ? in.ReadU64() : in.ReadU32();
    if (track->timeScale > 0) track->duration = double(duration) / track->timeScale;
    char language[4];
    if (MovLanguageCode(in.ReadU16(), language)) memcpy(track->language, language, 4);
    return 0;
}

bool BrandsNameQuickTime(const QZStringA& brands) {
    // Matches "qt  " at every byte offset, not only at 4-byte boundaries.
    const char* s = brands.GetText();
    int32_t n = brands.GetLength();
    for (int32_t i = 0; i + 4 <= n; ++i)
        if (memcmp(s + i, "qt  ", 4) == 0) return true;
    return false;
}

// Values that do not fit int32_t become 0 rather than negative.
int32_t ClampToInt32(uint32_t v) { return v > uint32_t(std::numeric_limits<int32_t>::max()) ? 0 : int32_t(v); }

void ReadVideoDescription(MovTrack& track, MovInput& in) {
    // Called with the input just past the data reference index of a video sample entry. The
    // compressor name is a 32-byte Pascal string whose first byte is its length, capped at 31. Two
    // names override the table result: the planar 4:2:0 name turns the track into raw I420 video,
    // and a name starting "Sorenson H263" on an "H263" tag gives SorensonSpark.
    in.ReadU16();  // version
    in.ReadU16();  // revision
    in.ReadU32();  // vendor
    in.ReadU32();  // temporal quality
    in.ReadU32();  // spatial quality
    track.width = in.ReadU16();
    track.height = in.ReadU16();
    in.ReadU32();  // horizontal resolution
    in.ReadU32();  // vertical resolution
    in.ReadU32();  // data size
    in.ReadU16();  // frame count
    uint8_t name[kCompressorNameBytes];
    in.ReadBytes(name, kCompressorNameBytes);
    int len = name[0] < kCompressorNameBytes ? name[0] : kCompressorNameBytes - 1;
    const char* text = reinterpret_cast<const char*>(name + 1);
    static const char kPlanar420[] = "Planar Y'CbCr 8-bit 4:2:0";
    static const char kSorenson[] = "Sorenson H263";
    if (len == int(sizeof(kPlanar420) - 1) && memcmp(text, kPlanar420, size_t(len)) == 0) {
        track.codecTag = MovTag("I420");
        track.codecId = MovCodecId::RawVideo;
    }
    if (track.codecTag == MovTag("H263") && len >= int(sizeof(kSorenson) - 1) &&
        memcmp(text, kSorenson, sizeof(kSorenson) - 1) == 0)
        track.codecId = MovCodecId::SorensonSpark;
}

void ReadAudioDescription(MovParseContext& c, MovTrack& track, MovInput& in) {
    // The version 0 fields come first; their rate is 16.16, and only its integer part is kept. The
    // version 1 and 2 extensions are parsed only for QuickTime files (major brand "qt  ", or "qt
    // " among the compatible brands); in ISO files those bytes are left to the walk's seek.
    // Version 2 replaces rate, channels and sample size with its own fields.
    uint16_t version = in.ReadU16();
    in.ReadU16();  // revision
    in.ReadU32();  // vendor
    track.channels = in.ReadU16();
    track.sampleSize = in.ReadU16();
    in.ReadU16();  // compression id
    in.ReadU16();  // packet size
    track.sampleRate = int32_t(in.ReadU32() >> 16);
    if (!c.isIso || BrandsNameQuickTime(c.movie->GetMetadata(MovMetaKey::CompatibleBrands))) {
        if (version == 1) {
            in.Skip(16);  // samples per packet, bytes per packet, frame and sample
        } else if (version == 2) {
            in.ReadU32();  // size of the struct
            uint64_t bits = in.ReadU64();
            double rate;
            // The 64-bit field holds the bits of an IEEE double; a NaN, negative or too large rate
            // is stored as 0.
            memcpy(&rate, &bits, sizeof rate);
            track.sampleRate = std::isfinite(rate) && rate >= 0 && rate <= double(std::numeric_limits<int32_t>::max())
                                   ? int32_t(rate) : 0;
            track.channels = ClampToInt32(in.ReadU32());
            in.ReadU32();  // always 0x7F000000
            track.sampleSize = ClampToInt32(in.ReadU32());
        }
    }
    // For AMR the channel count and rate read above are overwritten with fixed values.
    if (track.codecId == MovCodecId::AmrNb) {
        track.channels = 1;
        track.sampleRate = 8000;
    } else if (track.codecId == MovCodecId::AmrWb) {
        track.channels = 1;
        track.sampleRate = 16000;
    }
}

void ClassifyFormat(MovTrack& track, uint32_t format) {
    // Lookups run in this order: video tags, BMP tags, audio tags, WAV numbers and, for Data
    // tracks only, subtitle tags. The first hit sets both the media kind and the codec id. With no
    // hit the track keeps its previous kind and codec.
    MovCodecId id = FindMovCodecTag(kMovVideoTags, format);
    if (id == MovCodecId::None) id = FindMovCodecTag(kMovBmpTags, format);
    if (id != MovCodecId::None) {
        track.mediaKind = MovMediaKind::Video;
        track.codecId = id;
        return;
    }
    id = FindMovCodecTag(kMovAudioTags, format);
    // "ms" and "TS" followed by a 16-bit WAV format number.
    uint32_t prefix = format >> 16;
    if (id == MovCodecId::None && (prefix == 0x6D73 || prefix == 0x5453))
        id = FindMovCodecTag(kMovWavTags, format & 0xFFFF);
    if (id != MovCodecId::None) {
        track.mediaKind = MovMediaKind::Audio;
        track.codecId = id;
        return;
    }
    if (track.mediaKind == MovMediaKind::Data) {
        id = FindMovCodecTag(kMovSubtitleTags, format);
        if (id != MovCodecId::None) {
            track.mediaKind = MovMediaKind::Subtitle;
            track.codecId = id;
        }
    }
}

int32_t ReadMovSampleDescriptions(MovParseContext& c, MovInput& in, MovTrack& track, int64_t end, uint32_t count) {
    // Each entry starts with a 32-bit size and the format tag. A size below 8, or fewer than 8
    // bytes left, ends parsing with kMovErrorInvalidData, and a size running past end is cut to
    // it. Whatever a reader consumed, the input is then put at start + size, so the next entry is
    // read at its true place.
    for (uint32_t i = 0; i < count && !in.IsAtEnd(); ++i) {
        int64_t start = in.Tell();
        if (end - start < 8) return kMovErrorInvalidData;
        int64_t size = in.ReadU32();
        uint32_t format = in.ReadU32();
        if (size < 8) return kMovErrorInvalidData;
        if (size > end - start) size = end - start;
        if (size >= 16) {
            in.Skip(6);    // reserved
            in.ReadU16();  // data reference index
        }
        // Only the first format is described; a later entry with another tag is skipped, but a
        // "jpeg" track may be replaced. Example: "avc1" then "hvc1" keeps avc1, while "jpeg" then
        // "mjpa" ends as mjpa.
        bool skip = track.codecTag && track.codecTag != format && track.codecTag != MovTag("jpeg");
        if (!skip) {
            track.codecTag = format;
            ClassifyFormat(track, format);
            if (track.mediaKind == MovMediaKind::Video && track.codecTag == format)
                ReadVideoDescription(track, in);
            else if (track.mediaKind == MovMediaKind::Audio)
                ReadAudioDescription(c, track, in);
        }
        // Child atoms of an entry (codec configuration and the like) carry nothing we keep.
        in.Seek(start + size);
    }
    return 0;
}

int32_t ReadStsd(MovParseContext& c, MovInput& in, uint32_t, int64_t payload) {
    MovTrack* track = c.movie->GetLastTrack();
    if (!track) return 0;
    // end is taken before the version word is read, so it marks the end of the stsd payload.
    int64_t end = in.Tell() + payload;
    in.ReadU32();  // version and flags
    uint32_t count = in.ReadU32();
    // Every entry needs at least 8 bytes, so the count is limited by the payload minus the 8 bytes
    // of version and count. Example: a payload of 100 allows 11 entries (88 bytes out of 92),
    // while 12 would need 96.
    if (count > uint32_t(kMovMaxSampleDescriptions) || int64_t(count) * 8 > payload - 8)
        return kMovErrorInvalidData;
    return ReadMovSampleDescriptions(c, in, *track, end, count);
}

int32_t ReadElst(MovParseContext& c, MovInput& in, uint32_t, int64_t payload) {
    if (!c.movie->GetLastTrack()) return 0;
    in.ReadU32();  // version and flags
    int64_t count = in.ReadU32();
    // Checks only that the entries fit, 12 bytes each after the 8 header bytes: a payload of 32
    // allows 2 entries. The count is held in int64_t, so the product cannot overflow.
    if (count * kEditEntryBytes + 8 > payload) return kMovErrorInvalidData;
    // The entries are not used; the walk moves past them.
    return 0;
}

int32_t ReadTmcd(MovParseContext& c, MovInput& in, uint32_t, int64_t) {
    if (c.movie->GetLastTrack()) in.ReadU32();
    return 0;
}

int32_t ReadMdat(MovParseContext& c, MovInput&, uint32_t, int64_t payload) {
    // An empty mdat does not count. foundMdat, together with foundMoov, lets the walk stop at the
    // file's last atom.
    if (payload > 0) c.foundMdat = true;
    return 0;
}

int32_t ReadWide(MovParseContext& c, MovInput& in, uint32_t, int64_t payload) {
    // A wide atom counts as media data when its payload starts with a zero size word followed by
    // "mdat" and more than those 8 bytes remain.
    if (payload < 8) return 0;
    if (in.ReadU32() != 0) return 0;
    if (in.ReadU32() != MovTag("mdat")) return 0;
    if (payload - 8 > 0) c.foundMdat = true;
    return 0;
}

// Compressed movie headers are not read; the error ends the walk, and ParseMovFile returns
// nullptr.
int32_t ReadCmov(MovParseContext&, MovInput&, uint32_t, int64_t) { return kMovErrorCompressedMovie; }

int32_t ReadTrex(MovParseContext& c, MovInput& in, uint32_t, int64_t) {
    // Track extends mark the movie as fragmented by setting its duration to -1, and they keep
    // per-track default sample values for ReadTfhd. Entries beyond kMovMaxTrackExtends are
    // refused.
    c.movie->duration = -1.0;
    if (c.trackExtendsCount >= kMovMaxTrackExtends) return kMovErrorInvalidData;
    MovTrackExtends& t = c.trackExtends[c.trackExtendsCount++];
    in.ReadU32();  // version and flags
    t.trackId = in.ReadU32();
    t.sampleDescriptionIndex = in.ReadU32();
    t.duration = in.ReadU32();
    t.size = in.ReadU32();
    t.flags = in.ReadU32();
    return 0;
}

int32_t ReadTfhd(MovParseContext& c, MovInput& in, uint32_t, int64_t) {
    // Each flag bit says whether a field is in the atom or comes from the track's trex defaults:
    // 0x01 base data offset (else the moof start), 0x02 sample description index, 0x08 duration,
    // 0x10 size, 0x20 flags. Example: flags 0x0A read the index and the duration and take size and
    // flags from trex. A track id of 0, or one with no trex, is invalid, so trex must come before
    // moof. If several trex share an id, the last one wins.
    in.ReadU8();  // version
    uint32_t flags = in.ReadU24();
    uint32_t trackId = in.ReadU32();
    if (trackId == 0) return kMovErrorInvalidData;
    const MovTrackExtends* trex = nullptr;
    for (int32_t i = 0; i < c.trackExtendsCount; ++i)
        if (c.trackExtends[i].trackId == trackId) trex = &c.trackExtends[i];
    if (!trex) return kMovErrorInvalidData;
    MovFragmentState& f = c.fragment;
    f.trackId = trackId;
    f.baseDataOffset = (flags & 0x01) ? in.ReadU64() : uint64_t(c.moofOffset);
    f.sampleDescriptionIndex = (flags & 0x02) ? in.ReadU32() : trex->sampleDescriptionIndex;
    f.duration = (flags & 0x08) ? in.ReadU32() : trex->duration;
    f.size = (flags & 0x10) ? in.ReadU32() : trex->size;
    f.flags = (flags & 0x20) ? in.ReadU32() : trex->flags;
    return 0;
}

// Texts of udta and ilst: the byte 0xA9 and three letters.
bool UserDataKey(uint32_t type, MovMetaKey* key) {
    switch (type) {
        case 0xA96D616B: *key = MovMetaKey::Make; return true;      // mak
        case 0xA96D6F64: *key = MovMetaKey::Model; return true;     // mod
        case 0xA9656E63:                                             // enc
        case 0xA9746F6F:                                             // too
        case 0xA9737772: *key = MovMetaKey::Encoder; return true;   // swr
        case 0xA9646179: *key = MovMetaKey::Date; return true;      // day
        case 0xA978797A: *key = MovMetaKey::Location; return true;  // xyz
        default: return false;
    }
}

int32_t ReadMovUserDataString(MovParseContext& c, MovInput& in, uint32_t type, int64_t payload) {
    // Three layouts are accepted. Inside an item list comes a 16-byte "data" header (size, "data",
    // data type, locale); a mismatching tag stores nothing. Otherwise, above 4 bytes, a 16-bit
    // text size and a 16-bit language come first; smaller payloads are bare text. The size is then
    // capped at kMovMaxUserText and at what the payload still holds. Example: a data size of 24
    // gives 8 text bytes.
    MovMetaKey key;
    if (!UserDataKey(type, &key)) return 0;
    uint32_t dataType = 0;
    uint16_t language = 0;
    int64_t textSize;
    int64_t rest = payload;
    if (c.inItemList && payload > 8) {
        int64_t dataSize = in.ReadU32();
        if (in.ReadU32() != MovTag("data")) return 0;
        dataType = in.ReadU32();
        in.ReadU32();  // locale
        textSize = dataSize - 16;
        rest -= 16;
    } else if (payload > 4) {
        textSize = in.ReadU16();
        language = in.ReadU16();
        rest -= 4;
    } else {
        textSize = payload;
    }
    if (textSize > kMovMaxUserText) textSize = kMovMaxUserText;
    if (textSize > rest) textSize = rest;
    if (textSize < 0) textSize = 0;
    int32_t n = int32_t(textSize);

    // Mac Roman grows to at most three bytes a character.
    char text[kMovMaxUserText * 3 + 1];
    int32_t len;
    // Mac Roman is assumed for data type 3, or, with data type 0, for a Macintosh language code.
    // Text with an ISO language is copied as raw bytes.
    bool macRoman = dataType == kItemDataMacRoman ||
                    (dataType == 0 && (language < kFirstIsoLanguage || language == kMacLanguageUnspecified));
    if (macRoman) {
        len = ReadMacRomanText(in, n, text, int32_t(sizeof text));
    } else {
        in.ReadBytes(text, n);
        text[n] = 0;
        len = n;
    }
    // The text ends at its first NUL, as the file's C strings do.
    len = int32_t(strnlen(text, size_t(len)));
    c.movie->SetMetadata(key, QZStringA(text, len));
    return 0;
}

struct HandlerEntry {
    uint32_t type;
    Handler handler;
};

// FindHandler searches this table linearly. Types absent from it are skipped by the walk unless
// the parent is udta or ilst. Container entries recurse into WalkMovAtoms.
const HandlerEntry kHandlers[] = {
    {MovTag("dinf"), ReadContainer}, {MovTag("edts"), ReadContainer}, {MovTag("mdia"), ReadContainer},
    {MovTag("minf"), ReadContainer}, {MovTag("mvex"), ReadContainer}, {MovTag("stbl"), ReadContainer},
    {MovTag("traf"), ReadContainer}, {MovTag("tref"), ReadContainer}, {MovTag("udta"), ReadContainer},
    {MovTag("moov"), ReadMoov},      {MovTag("moof"), ReadMoof},      {MovTag("ilst"), ReadIlst},
    {MovTag("meta"), ReadMeta},      {MovTag("ftyp"), ReadFtyp},      {MovTag("mvhd"), ReadMvhd},
    {MovTag("trak"), ReadTrak},      {MovTag("tkhd"), ReadTkhd},      {MovTag("mdhd"), ReadMdhd},
    {MovTag("stsd"), ReadStsd},      {MovTag("elst"), ReadElst},      {MovTag("tmcd"), ReadTmcd},
    {MovTag("mdat"), ReadMdat},      {MovTag("wide"), ReadWide},      {MovTag("cmov"), ReadCmov},
    {MovTag("trex"), ReadTrex},      {MovTag("tfhd"), ReadTfhd},
};

Handler FindHandler(uint32_t type) {
    for (const HandlerEntry& e : kHandlers)
        if (e.type == type) return e.handler;
    return nullptr;
}

}  // namespace

// ---- Walk ----

int32_t WalkMovAtoms(MovParseContext& c, MovInput& in, uint32_t parentType, int64_t parentSize) {
    // Refusing nesting beyond kMovMaxNesting bounds the recursion. Every later return path lowers
    // depth again.
    if (c.depth >= kMovMaxNesting) return kMovErrorInvalidData;
    ++c.depth;
    // A negative parentSize (the root when the file size is unknown) makes the walk run until the
    // input ends.
    const bool unlimited = parentSize < 0;
    const bool mayHoldTracks = parentType == kRootType || parentType == MovTag("moov");
    const int64_t walkStart = in.Tell();
    int64_t consumed = 0;
    int32_t result = 0;
    // An atom needs at least its 8-byte header inside the parent.
    while ((unlimited || parentSize - consumed >= 8) && !in.IsAtEnd()) {
        int64_t atomStart = in.Tell();
        int64_t size = in.ReadU32();
        uint32_t type = in.ReadU32();
        int64_t header = 8;
        // Only the root and moov may hold trak and mdat. Elsewhere the rewind leaves the input at
        // this header, and the walk ends without the rest-skip below.
        if (!mayHoldTracks && (type == MovTag("trak") || type == MovTag("mdat"))) {
            // A misplaced track or media atom closes the container it sits in.
            in.Skip(-8);
            --c.depth;
            return 0;
        }
        // A size of 1 means a 64-bit size follows, read only when 16 bytes fit; otherwise size
        // stays 1, the payload comes out negative and the walk stops. A 64-bit size above
        // INT64_MAX becomes -1, which also stops it.
        if (size == 1 && (unlimited || parentSize - consumed >= 16)) {
            uint64_t large = in.ReadU64();
            size = large > uint64_t(kInt64Max) ? -1 : int64_t(large);
            header = 16;
        } else if (size == 0) {
            if (!unlimited) size = parentSize - consumed;
            else if (in.GetTotalSize() >= 0) size = in.GetTotalSize() - atomStart;
            else size = kInt64Max;
        }
        consumed += header;
        int64_t payload = size - header;
        // Sizes 2 to 7, smaller than their header, end the walk here without an error.
        if (payload < 0) break;
        // The payload is cut to the parent's remaining room. In an unlimited parent the room only
        // keeps Tell() + payload from overflowing.
        int64_t room = unlimited ? kInt64Max - in.Tell() : parentSize - consumed;
        if (payload > room) payload = room;

        Handler handler = FindHandler(type);
        // Atoms without their own handler inside udta or ilst all go to the user-data text reader,
        // which ignores types it has no key for.
        if (!handler && (parentType == MovTag("udta") || parentType == MovTag("ilst")))
            handler = ReadMovUserDataString;
        int64_t payloadStart = in.Tell();
        if (handler) {
            // ReadMoof reads atomStart, so it must be set right before the call.
            c.atomStart = atomStart;
            result = handler(c, in, type, payload);
            if (result < 0) break;
        }
        int64_t atomEnd = payloadStart + payload;
        // Once both moov and media data were seen, an atom ending exactly at the file end stops
        // the walk without a seek.
        if (c.foundMoov && c.foundMdat && atomEnd == in.GetTotalSize()) {
            --c.depth;
            return 0;
        }
        // Seeking to the recorded end makes the walk independent of how much the handler read.
        in.Seek(atomEnd);
        // Measured from the start so that an unlimited parent's huge atoms cannot overflow it.
        consumed = atomEnd - walkStart;
    }
    // After a successful walk, unread bytes at the end of a parent smaller than kSkipRestLimit are
    // skipped; a larger parent is left at its last atom's end.
    if (result >= 0 && !unlimited && consumed < parentSize && parentSize < kSkipRestLimit)
        in.Skip(parentSize - consumed);
    --c.depth;
    // Handler results above 0 are reported as 0.
    return result < 0 ? result : 0;
}

QZRefPtr<MovMovie> ParseMovFile(MovInput* input, int32_t* error) {
    // A null error pointer is served by a local, and the error defaults to kMovErrorInvalidData so
    // every early return carries a code.
    int32_t dummy;
    int32_t& err = error ? *error : dummy;
    err = kMovErrorInvalidData;
    if (!input) return nullptr;
    QZRefPtr<MovMovie> movie(new (std::nothrow) MovMovie());
    QZRefPtr<MovParseContext> context(new (std::nothrow) MovParseContext());
    if (!movie || !context) return nullptr;
    // The movie holds the context and the input, and the context points back at the movie for the
    // handlers.
    context->movie = movie.Get();
    movie->context = context;
    movie->input = input;
    // The root walk gets the total size, so with an unknown size it runs to the stream's end.
    err = WalkMovAtoms(*context, *input, kRootType, input->GetTotalSize());
    if (err < 0) return nullptr;
    // A walk that succeeded but saw no moov still fails, because without it no tracks or movie
    // header were read.
    if (!context->foundMoov) {
        err = kMovErrorInvalidData;
        return nullptr;
    }
    return movie;
}
