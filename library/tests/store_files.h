// Helpers the store tests share: paths between std::string and QZString, whole files as byte
// vectors, and payloads that carry their own proof of which key and version they were made for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/byte_buffer.h"
#include "foundation/strings.h"

QZString KelvoW(const std::string& utf8);
std::vector<uint8_t> KelvoBytes(const QZByteBuffer& buffer);
// The file's bytes; empty when it is missing.
std::vector<uint8_t> KelvoReadBytes(const std::string& path);
void KelvoWriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool KelvoExists(const std::string& path);
int64_t KelvoSize(const std::string& path);

// size bytes that begin with the key, the version and the size, followed by a stream drawn from
// all three, so that any mix of two payloads or a payload cut short fails KelvoCheckPayload.
std::vector<uint8_t> KelvoMakePayload(uint32_t key, uint32_t version, uint32_t size);
// Writes `now` over the record of the "thumbs" store in the dyn folder that was put under id with
// the bytes `was` (of the same length), in its data file itself, as damage on the disk would
// land: behind the back of a store that may be open. False when the record is not found there.
bool KelvoOverwriteThumbOnDisk(const std::string& dyn, uint32_t id, const std::string& was, const std::string& now);
// True when the bytes are exactly a KelvoMakePayload for this key (any version).
bool KelvoCheckPayload(uint32_t key, const uint8_t* bytes, size_t size);
