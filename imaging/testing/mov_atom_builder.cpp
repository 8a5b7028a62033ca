/*
 * Writes QuickTime / MP4 atoms as raw big-endian bytes: the U8 to U64 writers emit integers most
 * significant byte first, Atom, Atom64 and FullAtom put size and type headers around a finished
 * payload, and the box builders nest these into ftyp, moov and mdat trees. Each builder returns a
 * plain string, so trees are made by concatenating and nesting calls. A header's size comes from
 * its finished payload, so inner atoms are built before the atom that holds them.
 */
#include "imaging/testing/mov_atom_builder.h"

namespace movtest {

// Only the low byte is kept, so the wider writers drop higher bits: U16(0x12345) gives 0x23 0x45.
std::string U8(uint32_t v) { return std::string(1, char(v & 0xFF)); }
std::string U16(uint32_t v) { return U8(v >> 8) + U8(v); }
std::string U32(uint32_t v) { return U16(v >> 16) + U16(v); }
std::string U64(uint64_t v) { return U32(uint32_t(v >> 32)) + U32(uint32_t(v)); }

std::string Atom(const std::string& type, const std::string& payload) {
    // The size counts the 8-byte header: a 4-byte payload gives size 12. The type is taken to be
    // four characters.
    return U32(uint32_t(payload.size() + 8)) + type + payload;
}

std::string Atom64(const std::string& type, const std::string& payload) {
    // Size field 1 means a 64-bit size follows the type, so the header is 16 bytes and the 64-bit
    // size includes them.
    return U32(1) + type + U64(payload.size() + 16) + payload;
}

std::string FullAtom(const std::string& type, uint8_t version, uint32_t flags, const std::string& payload) {
    // Only the low 24 bits of flags are written: flags 3 gives 00 00 03.
    return Atom(type, U8(version) + U8(flags >> 16) + U16(flags) + payload);
}

std::string Concat(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) out += p;
    return out;
}

std::string Ftyp(const std::string& major, std::initializer_list<std::string> compatible) {
    // The minor version is always 512, followed by the compatible brands as given.
    std::string p = major + U32(512);
    for (const std::string& c : compatible) p += c;
    return Atom("ftyp", p);
}

std::string Mvhd(uint32_t timeScale, uint32_t duration, uint32_t created) {
    // Creation and modification times both take created; the 80 bytes after the duration are all
    // zero.
    return FullAtom("mvhd", 0, 0, U32(created) + U32(created) + U32(timeScale) + U32(duration) +
                                      std::string(80, '\0'));
}

std::string Mdhd(uint8_t version, uint32_t timeScale, uint32_t duration, uint16_t language, uint32_t created) {
    // Version 1 widens both times and the duration to 64 bits; version 0 keeps them at 32.
    std::string times = version == 1 ? U64(created) + U64(created) : U32(created) + U32(created);
    std::string dur = version == 1 ? U64(duration) : U32(duration);
    return FullAtom("mdhd", version, 0, times + U32(timeScale) + dur + U16(language) + U16(0));
}

std::string Tkhd(int32_t width, int32_t height, Matrix m) {
    // Flags 3 (track enabled, in movie) with track id 1 and zero times and duration.
    std::string p = U32(0) + U32(0) + U32(1) + U32(0) + U32(0);  // times, id, reserved, duration
    p += U32(0) + U32(0) + U16(0) + U16(0) + U16(0) + U16(0);
    // The matrix is written as a, b, 0, c, d, 0, 0, 0, then 0x40000000, which is 1.0 in 2.30 fixed
    // point.
    p += U32(uint32_t(m.a)) + U32(uint32_t(m.b)) + U32(0) + U32(uint32_t(m.c)) + U32(uint32_t(m.d)) + U32(0) +
         U32(0) + U32(0) + U32(0x40000000);
    // Width and height are stored as 16.16 fixed point, so 640 becomes 0x02800000.
    p += U32(uint32_t(width) << 16) + U32(uint32_t(height) << 16);
    return FullAtom("tkhd", 0, 3, p);
}

std::string VideoEntry(const std::string& format, uint16_t width, uint16_t height, const std::string& compressor) {
    std::string p = std::string(6, '\0') + U16(1);             // reserved, data reference index
    p += U16(0) + U16(0) + "appl" + U32(0) + U32(0);           // version, revision, vendor, qualities
    // 0x480000 is 72 in 16.16 fixed point for both resolutions, followed by a frame count of 1.
    p += U16(width) + U16(height) + U32(0x480000) + U32(0x480000) + U32(0) + U16(1);
    std::string name(32, '\0');
    // The compressor name is a 32-byte field holding a length byte and then the text.
    name[0] = char(compressor.size());
    name.replace(1, compressor.size(), compressor);
    // Depth 24 and color table id -1 (0xFFFF), then a 1:1 pixel aspect atom.
    p += name + U16(24) + U16(0xFFFF);
    p += Atom("pasp", U32(1) + U32(1));
    return Atom(format, p);
}

std::string AudioEntry(const std::string& format, uint16_t channels, uint16_t rate) {
    std::string p = std::string(6, '\0') + U16(1);
    // Sample size 16 bits; the rate goes in the high half of a 16.16 value.
    p += U16(0) + U16(0) + U32(0) + U16(channels) + U16(16) + U16(0) + U16(0) + U32(uint32_t(rate) << 16);
    return Atom(format, p);
}

std::string Stsd(std::initializer_list<std::string> entries) {
    std::string p = U32(uint32_t(entries.size()));
    for (const std::string& e : entries) p += e;
    return FullAtom("stsd", 0, 0, p);
}

std::string Trak(const std::string& tkhd, const std::string& mdhd, const std::string& stsd) {
    return Atom("trak", tkhd + Atom("mdia", mdhd + Atom("minf", Atom("stbl", stsd))));
}

std::string VideoTrak(int32_t width, int32_t height, Matrix m, uint32_t timeScale, uint32_t duration) {
    return Trak(Tkhd(width, height, m), Mdhd(0, timeScale, duration),
                Stsd({VideoEntry("avc1", uint16_t(width), uint16_t(height))}));
}

std::string IlstItem(const std::string& type, uint32_t dataType, const std::string& text) {
    return Atom(type, Atom("data", U32(dataType) + U32(0) + text));
}

std::string UdtaText(const std::string& type, uint16_t language, const std::string& text) {
    // The length counts the text's bytes and no terminator.
    return Atom(type, U16(uint32_t(text.size())) + U16(language) + text);
}

std::string Copyright(const char* three) { return std::string("\xA9") + three; }

std::string SimpleMovie(const std::string& moovExtra, const std::string& major) {
    // Both the movie (2000 at scale 1000) and the track (1200 at scale 600) last two seconds; mdat
    // holds 64 bytes of 0x55.
    return Ftyp(major, {"isom", "mp41"}) + Atom("moov", Mvhd(1000, 2000) + VideoTrak(640, 480) + moovExtra) +
           Atom("mdat", std::string(64, '\x55'));
}

}  // namespace movtest
