// The in-house printf-style formatter, independent of the runtime and the locale, in a narrow
// form (bytes) and a wide form (UTF-16 units). It never writes past the buffer and always returns
// the full length the complete output needs, so callers can format into a stack buffer first and
// again into one of the right size.
//
// Lengths: hh, h, l, ll, t and z; on this LP64 platform l, t and z read 64-bit long, ptrdiff_t
// and size_t. %p prints the whole pointer in bare lower-case hexadecimal. Floating-point halves
// round away from zero. A caller formatting twice from one argument list hands each pass its own
// va_copy of the list.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// With size >= 1 the buffer is always terminated (at the result when it is below size, else at
// size - 1); with size 0 nothing is written. Returns the units needed, without the terminator.
int QZSnprintf(char* buffer, ptrdiff_t size, const char* format, ...);
int QZVsnprintf(char* buffer, ptrdiff_t size, const char* format, va_list args);
int QZSnprintfW(char16_t* buffer, ptrdiff_t size, const char16_t* format, ...);
int QZVsnprintfW(char16_t* buffer, ptrdiff_t size, const char16_t* format, va_list args);

// The engines: write at most capacity units, no terminator; capacity below 1 only counts.
int QZFormatCore(char* buffer, ptrdiff_t capacity, const char* format, va_list args);
int QZFormatCoreW(char16_t* buffer, ptrdiff_t capacity, const char16_t* format, va_list args);
