// Caps on sizes that reach the imaging code from files and from the phone. Every size is checked
// against these in 64-bit arithmetic before anything is allocated or indexed with it.
#pragma once

#include <cstdint>

// The most pixels one picture may hold (16384 x 16384). At four bytes per pixel that is 1 GiB,
// and every stride and row offset of such a picture still fits a signed 32-bit value.
inline constexpr int64_t kQZMaxPicturePixels = int64_t(1) << 28;

// EXIF directories nest at most this deep below IFD0 (a sub-directory or IFD1 is one level).
inline constexpr int32_t kQZMaxExifDepth = 32;
// The most directories one EXIF block or one stored tree may hold. Every directory is read at
// most once, so pointers back to a directory already read cannot multiply the work.
inline constexpr int32_t kQZMaxExifDirectories = 64;
// The embedded thumbnail must fit one JPEG segment.
inline constexpr int32_t kQZMaxExifThumbnailBytes = 65535;
// The most data one of the program's own JPEG segments may gather from its chunks; the block
// grows as chunks arrive, so a chunk index cannot make the reader allocate ahead of the file.
inline constexpr int32_t kQZMaxOwnSegmentBytes = 16 * 1024 * 1024;

// Compressed data cannot describe a picture of any size: a file whose data is too short for the
// size its header claims is refused before the picture is allocated, whatever scale it is
// decoded at. Each bound is one that no complete file can fall below, so a real photo cut short
// near its end still decodes as far as its data goes.
//
// A JPEG spends at least one bit on every 8x8 block of every component (the code of the
// block's DC difference).
inline constexpr int64_t kQZJpegMinBitsPerBlock = 1;
// Deflate gives at most 1032 bytes per compressed byte (a 258-byte match in two one-bit codes).
inline constexpr int64_t kQZMaxDeflateRatio = 1032;
// A GIF's LZW code of w bits gives at most 2^w indices, so 12-bit codes give the most: 4096
// indices per 12 bits, 2731 per byte rounded up.
inline constexpr int64_t kQZMaxLzwIndicesPerByte = 2731;
