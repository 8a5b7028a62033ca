// Conversions between numbers and decimal text and between UTF-16 and UTF-8. They never consult
// the locale and never allocate (except a caller's QZTempBuffer growing past 512 bytes).
// UTF-8 is produced unit by unit: a character outside the Basic Multilingual Plane becomes two
// 3-byte sequences, one per surrogate, and reads back as the same two units.
#pragma once

#include <cstddef>
#include <cstdint>

// Number to text; each ends the text with a zero unit and returns the length without it.
int QZFormatInt64(int64_t value, char* buffer);    // buffer of at least 21 bytes
int QZFormatUInt64(uint64_t value, char* buffer);  // buffer of at least 21 bytes
int QZFormatInt32W(int32_t value, char16_t* buffer);  // buffer of at least 12 units

// Text to number: the number of units consumed (white space, sign, digits), 0 on failure with
// the value 0. A null out-parameter is allowed. Out-of-range values fail (no clamping).
int QZParseInt64(const char* text, int64_t* out);
int QZParseInt32(const char* text, int32_t* out);
int QZParseInt32W(const char16_t* text, int32_t* out);
int QZParseUInt32(const char* text, uint32_t* out);
int QZParseUInt32W(const char16_t* text, uint32_t* out);

// UTF-16 to UTF-8 and back. n counts units (or bytes); n below 1 gives 0.
size_t QZUtf8LengthOfWide(const char16_t* text, ptrdiff_t n);
// Bytes written (no terminator); 0 when the output does not fit. A null buffer or a size of 0
// returns QZUtf8LengthOfWide instead.
size_t QZWideToUtf8(const char16_t* text, ptrdiff_t n, char* out, size_t outSize);
// Malformed bytes read as '?'; a lead byte whose sequence is cut short by the end is read alone
// as '?' and the bytes after it are read on their own. The count walks the bytes exactly as the
// conversion does, so a buffer of the counted size always takes the whole conversion.
size_t QZWideLengthOfUtf8(const char* text, ptrdiff_t n);
// Units written (no terminator); 0 when the output does not fit. A null buffer or a capacity
// of 0 returns QZWideLengthOfUtf8 instead.
size_t QZUtf8ToWide(const char* text, ptrdiff_t n, char16_t* out, size_t capacity);
