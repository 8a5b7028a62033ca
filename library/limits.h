// Caps on what the photo library reads from its own files and from photo files: every count,
// length and size read from outside is checked against these before it is used to allocate.
#pragma once

#include <cstdint>

// ---- Record stores, dynamic records and metadata items ----

// The data file and the index of a store with 4-byte keys keep 32-bit offsets (written as
// offset + 1 in a signed word); with 16-byte keys, 64-bit ones. Neither file may grow past
// these, so every offset and its + 1 stay positive.
inline constexpr uint64_t kQZRecordStoreMaxFile32 = 0x7FFFFEFF;
inline constexpr uint64_t kQZRecordStoreMaxFile64 = 0x7FFFFFFFFFFFFEFF;
// The most slots an index may list. The slots of a loaded index live in memory (about 80 bytes
// each); ten times the largest library we expect keeps a damaged index from eating the memory.
inline constexpr uint32_t kQZRecordStoreMaxSlots = 1u << 24;
// Space freed since the last index write stays untouched until a newer index stops naming it;
// a put appends instead. Once appending would leave more than this much beyond twice the live
// bytes, the index is written first so that the freed space can be taken again.
inline constexpr uint64_t kQZRecordStoreReuseSlack = 4 * 1024 * 1024;
// Slots come from pool blocks of this many.
inline constexpr uint32_t kQZRecordStoreSlotsPerBlock = 256;

// The stored EXIF tree of a metadata item unpacks to at most this many bytes.
inline constexpr uint32_t kQZMaxMetadataTreeBytes = 1048576;

// ---- Set files ----

// A count read from a set file is refused unless the bytes left behind it can hold that many
// records of at least these sizes, so no count makes the reader allocate ahead of the file.
inline constexpr int32_t kSetIdRecordBytes = 16;         // a member or excluded id
inline constexpr int32_t kSetTrashRecordBytes = 16 + 8;  // id and time put in the trash
inline constexpr int32_t kSetStampRecordBytes = 16 + 4;  // id and stamp
inline constexpr int32_t kSetMinEntryRecordBytes = 1;    // a length-prefixed dictionary
// The smallest device batch of any version (version 3 with an empty name and no assets).
inline constexpr int32_t kSetMinBatchRecordBytes = 1 + 16 + 2 + 10 + 1 + 4;

// ---- Assets and their records ----

// Asset::ReadFileBlock reads files of at most this many bytes whole into memory.
inline constexpr int64_t kAssetMaxFileBlockBytes = 0x7FFFFFFF;
// A crop value of an XMP adjustment packet has at most this many characters.
inline constexpr int32_t kXmpCropValueMaxChars = 10;

// ---- File assets and the FFmpeg program ----

// A photo or video whose width or height lies outside 1..this is not indexed.
inline constexpr int32_t kFileAssetMaxDimension = 100000;
// Photo scans read the header and the metadata segments through a buffer of this many bytes.
inline constexpr int32_t kFileAssetReadBuffer = 16384;
// An FFmpeg run waits this long for a line before it asks its cancel test again.
inline constexpr uint32_t kFfmpegPollMs = 100;
// An FFmpeg run that has not ended after this long is killed and counts as failed: a damaged
// file must not hold a scan or a preview for ever.
inline constexpr uint32_t kFfmpegRunTimeoutMs = 60000;
// Lines of one run kept at most (a stream list or a log of errors beyond that is read and
// dropped, so the child never blocks on its pipe).
inline constexpr int32_t kFfmpegMaxLines = 4096;

// ---- The phone app's own JPEG block ----

// LZ4 packs at most about 255:1, so a block announcing more than this many times its packed bytes
// is damaged; and whatever it announces, it never unpacks to more than the absolute cap.
inline constexpr int64_t kOwnBlockMaxPackRatio = 255;
inline constexpr int64_t kOwnBlockMaxUnpackedBytes = 256 * 1024 * 1024;
// The smallest record of each list the block holds: a stamp (id and value), an entry (its
// length byte), a photo (id, two one-byte varints and two empty byte runs).
inline constexpr int32_t kOwnBlockStampBytes = 16 + 4;
inline constexpr int32_t kOwnBlockMinEntryBytes = 1;
inline constexpr int32_t kOwnBlockMinPhotoBytes = 16 + 1 + 1 + 1 + 1;

// ---- Rendering ----

// Rendered sizes come from the phone: a picture or aspect box is refused when a side is 0 or
// less, a side passes this, or its pixels pass kRenderMaxPixels, before anything is allocated
// (the grey stand-in of a picture that does not decode has the requested size).
inline constexpr int32_t kRenderMaxSide = 16384;
inline constexpr int64_t kRenderMaxPixels = int64_t(1) << 25;
