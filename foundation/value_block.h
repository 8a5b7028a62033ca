// Value blocks: a dictionary in the value encoding, stored plain or packed with raw deflate or
// LZ4, and the compression wrappers that the data-file container shares.
//
//   stored: method 0, varint L, L bytes of content
//   packed: method 1 (raw deflate) or 2 (LZ4), varint P, varint U, P bytes unpacking to U
//
// Message form: the content is a dictionary body. File form: the content is a length-prefixed
// dictionary, so a stored file block is byte for byte a stored message block, while a packed one
// packs the length prefix along with the body. Content of 16 bytes or less is never packed, and
// a packed form is kept only when it is strictly smaller.
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/streams.h"
#include "foundation/value.h"
#include "foundation/value_codec.h"

// Compression settings of the writer of a block.
constexpr int32_t kQZCompressStore = 0;
constexpr int32_t kQZCompressLz4 = 1;
constexpr int32_t kQZCompressDeflateFirst = 11;  // deflate level 1
constexpr int32_t kQZCompressDeflateLast = 19;   // deflate level 9

// Method bytes inside a block.
constexpr uint8_t kQZBlockStored = 0;
constexpr uint8_t kQZBlockDeflate = 1;
constexpr uint8_t kQZBlockLz4 = 2;

// Content up to this size is always stored.
constexpr int32_t kQZMaxStoredOnlyContent = 16;
// No valid packed run unpacks to more than this many times its size plus kQZPackSlack (raw
// deflate tops out near 1032:1, LZ4 near 255:1); an announced size beyond it is refused before
// the buffer for it is allocated.
constexpr int64_t kQZMaxPackRatio = 1100;
constexpr int64_t kQZPackSlack = 64;

// Setting 1 gives LZ4 (method 2), settings 11 to 19 raw deflate (method 1); any other fails.
bool QZCompressBlock(int32_t setting, const void* bytes, int32_t count, uint8_t* method, QZByteBuffer* out);
// Method 1 inflates into out, which the caller has sized to the expected content size (it is
// cut to what was produced); method 2 unpacks an LZ4 block; any other fails. out is freed on
// failure.
bool QZDecompressBlock(uint8_t method, const QZByteBuffer& in, QZByteBuffer* out);

// Deflate into out (raw: no zlib header, window bits -15, memory level 8); an empty input gives
// an empty output. Level 1 to 9.
bool QZDeflate(const void* bytes, int32_t count, QZByteBuffer* out, int32_t level, bool raw);
// Inflate into a block of known capacity; the stream must end within it.
bool QZInflate(const void* bytes, int32_t count, void* destination, int32_t capacity, int32_t* produced, bool raw);
// The same into out, sized by the caller; out is cut to the produced size.
bool QZInflateBuffer(const QZByteBuffer& in, QZByteBuffer* out, bool raw);

// The count as a varint, then the raw LZ4 block, after prefix bytes left for the caller; an
// empty input writes only the varint 0.
bool QZLz4Compress(const void* bytes, int32_t count, QZByteBuffer* out, int32_t prefix);
// The reverse: the block must unpack to exactly the announced length.
bool QZLz4Decompress(const void* bytes, int32_t count, QZByteBuffer* out);

// The room a framed block of u content bytes may take, stored or packed (a packed form is kept
// only when it is smaller than the stored one).
constexpr int64_t QZBlockFrameBound(int32_t u) { return 1 + 2 * int64_t(kQZMaxVarIntSize) + u; }
// Frames content of u bytes (a dictionary body for the message form, a length-prefixed
// dictionary for the file form) into out, which holds capacity bytes: packed under the setting
// when the content is over kQZMaxStoredOnlyContent and the packed form is strictly smaller, else
// stored. The frame's size; 0 when capacity is below QZBlockFrameBound(u) or the setting packs
// with neither LZ4 nor deflate.
int32_t QZFrameValueBlock(const uint8_t* content, int32_t u, int32_t setting, bool fileForm, uint8_t* out,
                          int64_t capacity);
// The file form of a dictionary under a setting; false (out freed) on failure.
bool QZEncodeValueBlob(QZByteBuffer* out, const QZDictionary* dict, int32_t setting);
// The dictionary of a file-form block, or null.
QZDictionary* QZDecodeValueBlob(const QZByteBuffer& block);
// The message form of a dictionary under a setting; false (out freed) on failure.
bool QZEncodeMessageBlock(QZByteBuffer* out, const QZDictionary* dict, int32_t setting);
// One message-form block read from a stream: its dictionary, or null. The stream is left
// right after the block whenever the block's framing could be read. A stored or packed length,
// or an unpacked size, above maxContent is refused before anything is allocated for it.
QZDictionary* QZReadValueBlock(QZStream* stream, int32_t maxContent = INT32_MAX);
