// Caps on what the photo library reads from its own files and from photo files: every count,
// length and size read from outside is checked against these before it is used to allocate.
#pragma once

// ---- Set files ----
#include <cstdint>

// A count read from a set file is refused unless the bytes left behind it can hold that many
// records of at least these sizes, so no count makes the reader allocate ahead of the file.
inline constexpr int32_t kSetIdRecordBytes = 16;         // a member or excluded id
inline constexpr int32_t kSetTrashRecordBytes = 16 + 8;  // id and time put in the trash
inline constexpr int32_t kSetStampRecordBytes = 16 + 4;  // id and stamp
inline constexpr int32_t kSetMinEntryRecordBytes = 1;    // a length-prefixed dictionary
// The smallest device batch of any version (version 3 with an empty name and no assets).
inline constexpr int32_t kSetMinBatchRecordBytes = 1 + 16 + 2 + 10 + 1 + 4;

// ---- Assets and their records ----

#include <cstdint>

// Asset::ReadFileBlock reads files of at most this many bytes whole into memory.
inline constexpr int64_t kAssetMaxFileBlockBytes = 0x7FFFFFFF;
// A crop value of an XMP adjustment packet has at most this many characters.
inline constexpr int32_t kXmpCropValueMaxChars = 10;
