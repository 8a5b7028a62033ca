// The data-file container: one payload behind a short header, packed as an LZ4 block and
// scrambled under a key that is new on every write. Version 3 is written:
//
//   0   1   0
//   1   2   version 3, little-endian (03 00)
//   3   1   0
//   4   16  key
//   20  ..  scrambled: varint payload length, LZ4 block
//
// Readers also take version 1 (byte 0 is 1; from offset 1 a plain varint length and LZ4 block)
// and version 2 (byte 0 is 2; key in bytes 1 to 16, scrambled from offset 17). What the payload
// holds is its owner's business.
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/strings.h"

// Results of reading a container; 0 is success.
constexpr int32_t kQZDataFileMissing = -3;
constexpr int32_t kQZDataFileUnreadable = -1000;  // unreadable, or shorter than kQZDataFileMinSize
constexpr int32_t kQZDataFileBadVersion = -1001;
constexpr int32_t kQZDataFileCorrupt = -1003;  // short header, or the body does not unpack

constexpr uint16_t kQZDataFileVersion = 3;
constexpr int32_t kQZDataFileMinSize = 4;
constexpr int32_t kQZDataFileV2HeaderSize = 17;
constexpr int32_t kQZDataFileHeaderSize = 20;

// The whole file for payload (size bytes, 0 allowed) into out; false (out freed) when packing
// fails.
bool QZEncodeDataFile(const void* payload, int32_t size, QZByteBuffer* out);
// The payload of a whole file. The file's body is unscrambled in place. 0 or a code above
// (payload freed on failure).
int32_t QZDecodeDataFileInPlace(QZByteBuffer& file, QZByteBuffer* payload);
// The same over bytes that stay untouched.
int32_t QZDecodeDataFile(const void* bytes, int32_t size, QZByteBuffer* payload);

// Encodes and saves through the safe replacement; false leaves the old file as it was.
bool QZWriteDataFile(const QZString& path, const void* payload, int32_t size);
// kQZDataFileMissing for a missing file, else as QZDecodeDataFileInPlace.
int32_t QZReadDataFile(const QZString& path, QZByteBuffer* payload);
