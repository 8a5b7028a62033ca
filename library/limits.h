// Caps on what the photo library reads from its own files and from photo files: every count,
// length and size read from outside is checked against these before it is used to allocate.
#pragma once

// ---- Assets and their records ----

#include <cstdint>

// Asset::ReadFileBlock reads files of at most this many bytes whole into memory.
inline constexpr int64_t kAssetMaxFileBlockBytes = 0x7FFFFFFF;
// A crop value of an XMP adjustment packet has at most this many characters.
inline constexpr int32_t kXmpCropValueMaxChars = 10;
