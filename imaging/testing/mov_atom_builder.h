// Builds QuickTime / MP4 atom trees byte by byte for the reader's tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace movtest {

std::string U8(uint32_t v);
std::string U16(uint32_t v);
std::string U32(uint32_t v);
std::string U64(uint64_t v);

// An atom with a 32-bit size; Atom64 with size field 1 and a 64-bit size.
std::string Atom(const std::string& type, const std::string& payload);
std::string Atom64(const std::string& type, const std::string& payload);
// Version byte and three flag bytes before the payload.
std::string FullAtom(const std::string& type, uint8_t version, uint32_t flags, const std::string& payload);
std::string Concat(std::initializer_list<std::string> parts);

std::string Ftyp(const std::string& major, std::initializer_list<std::string> compatible);
// created counts seconds since 1904.
std::string Mvhd(uint32_t timeScale, uint32_t duration, uint32_t created = 0);
std::string Mdhd(uint8_t version, uint32_t timeScale, uint32_t duration, uint16_t language = 0x55C4,
                 uint32_t created = 0);

struct Matrix {
    int32_t a, b, c, d;  // 16.16
};
inline constexpr Matrix kIdentity{0x10000, 0, 0, 0x10000};
std::string Tkhd(int32_t width, int32_t height, Matrix m = kIdentity);

// A video sample description entry of the given format and size.
std::string VideoEntry(const std::string& format, uint16_t width, uint16_t height,
                       const std::string& compressor = "");
std::string AudioEntry(const std::string& format, uint16_t channels, uint16_t rate);
std::string Stsd(std::initializer_list<std::string> entries);

// trak > tkhd, mdia > mdhd, minf > stbl > stsd.
std::string Trak(const std::string& tkhd, const std::string& mdhd, const std::string& stsd);
std::string VideoTrak(int32_t width, int32_t height, Matrix m = kIdentity, uint32_t timeScale = 600,
                      uint32_t duration = 1200);

// An item-list entry: atom of the type holding a data atom.
std::string IlstItem(const std::string& type, uint32_t dataType, const std::string& text);
// A udta text: 16-bit length, 16-bit language, the text.
std::string UdtaText(const std::string& type, uint16_t language, const std::string& text);

// "\xA9" followed by three letters.
std::string Copyright(const char* three);

// ftyp, moov (mvhd, one 640x480 video track and extra), mdat.
std::string SimpleMovie(const std::string& moovExtra = "", const std::string& major = "isom");

}  // namespace movtest
