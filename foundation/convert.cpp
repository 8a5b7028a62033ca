#include "foundation/convert.h"

#include <climits>

#include "foundation/memory.h"

namespace {

constexpr int kMaxDecimalDigits64 = 20;  // 18446744073709551615
constexpr char16_t kReplacementUnit = u'?';

// Writes the digits of value at the end of a 20-byte scratch area and returns where they start.
char* PutDigitsBackwards(uint64_t value, char* end) {
    char* p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return p;
}

int CopyDigits(uint64_t value, char* out) {
    char scratch[kMaxDecimalDigits64];
    char* end = scratch + kMaxDecimalDigits64;
    char* p = PutDigitsBackwards(value, end);
    int n = static_cast<int>(end - p);
    for (int i = 0; i < n; ++i) out[i] = p[i];
    out[n] = '\0';
    return n;
}

template <typename Unit>
bool IsSpace(Unit c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

template <typename Unit>
bool IsDigit(Unit c) {
    return c >= '0' && c <= '9';
}

// Shared by every parser: the value must lie in [lowest, highest]. Negative numbers are
// accumulated downwards so the most negative value of the type needs no special case.
template <typename Unit>
int ParseDecimal(const Unit* text, bool allowMinus, int64_t lowest, int64_t highest, int64_t* value) {
    *value = 0;
    if (!text) return 0;
    size_t i = 0;
    while (IsSpace(text[i])) ++i;
    bool negative = false;
    if (text[i] == '+') {
        ++i;
    } else if (allowMinus && text[i] == '-') {
        negative = true;
        ++i;
    }
    if (!IsDigit(text[i])) return 0;
    int64_t v = 0;
    for (; IsDigit(text[i]); ++i) {
        int digit = static_cast<int>(text[i] - '0');
        if (negative) {
            if (v < (lowest + digit) / 10) return 0;
            v = v * 10 - digit;
        } else {
            if (v > (highest - digit) / 10) return 0;
            v = v * 10 + digit;
        }
    }
    if (i > static_cast<size_t>(INT_MAX)) return 0;
    *value = v;
    return static_cast<int>(i);
}

// The unsigned 32-bit range fits the signed 64-bit accumulator, so one parser serves all.
template <typename Unit, typename Out>
int ParseInto(const Unit* text, bool allowMinus, int64_t lowest, int64_t highest, Out* out) {
    int64_t v;
    int used = ParseDecimal(text, allowMinus, lowest, highest, &v);
    if (out) *out = static_cast<Out>(v);
    return used;
}

size_t Utf8UnitLength(char16_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : 3; }

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Reads one UTF-8 sequence from p (left > 0 bytes remain) into *unit and returns the bytes
// consumed. The length count uses this same step, so counting and converting always agree: a
// lead whose sequence is cut short by the end is consumed alone as '?'.
size_t DecodeUtf8Step(const uint8_t* p, size_t left, char16_t* unit) {
    uint8_t lead = p[0];
    if (lead < 0x80) {
        *unit = lead;
        return 1;
    }
    size_t more;
    uint32_t value;
    if (lead < 0xC0 || lead >= 0xF8) {
        *unit = kReplacementUnit;
        return 1;
    } else if (lead < 0xE0) {
        more = 1;
        value = lead & 0x1F;
    } else if (lead < 0xF0) {
        more = 2;
        value = lead & 0x0F;
    } else {
        more = 3;
        value = lead & 0x07;
    }
    if (left - 1 < more) {
        *unit = kReplacementUnit;
        return 1;
    }
    bool valid = true;
    for (size_t i = 1; i <= more; ++i) {
        valid = valid && IsContinuation(p[i]);
        value = (value << 6) | (p[i] & 0x3F);
    }
    // No surrogate pairs are made: a 4-byte character beyond 16 bits becomes '?'.
    *unit = (valid && value <= 0xFFFF) ? static_cast<char16_t>(value) : kReplacementUnit;
    return more + 1;
}

}  // namespace

int QZFormatInt64(int64_t value, char* buffer) {
    if (value < 0) {
        buffer[0] = '-';
        // Negating as unsigned makes the most negative value come out right.
        return 1 + CopyDigits(0 - static_cast<uint64_t>(value), buffer + 1);
    }
    return CopyDigits(static_cast<uint64_t>(value), buffer);
}

int QZFormatUInt64(uint64_t value, char* buffer) { return CopyDigits(value, buffer); }

int QZFormatInt32W(int32_t value, char16_t* buffer) {
    int n = 0;
    uint32_t magnitude = static_cast<uint32_t>(value);
    if (value < 0) {
        buffer[n++] = u'-';
        magnitude = 0u - magnitude;
    }
    int digits = 1;
    for (uint32_t limit = 10; digits < 10 && magnitude >= limit; limit *= 10) ++digits;
    n += digits;
    buffer[n] = 0;
    for (int i = n - 1; digits > 0; --i, --digits) {
        buffer[i] = static_cast<char16_t>(u'0' + magnitude % 10);
        magnitude /= 10;
    }
    return n;
}

int QZParseInt64(const char* text, int64_t* out) {
    return ParseInto(text, true, INT64_MIN, INT64_MAX, out);
}

int QZParseInt32(const char* text, int32_t* out) {
    return ParseInto(text, true, INT32_MIN, INT32_MAX, out);
}

int QZParseInt32W(const char16_t* text, int32_t* out) {
    return ParseInto(text, true, INT32_MIN, INT32_MAX, out);
}

int QZParseUInt32(const char* text, uint32_t* out) {
    return ParseInto(text, false, 0, UINT32_MAX, out);
}

int QZParseUInt32W(const char16_t* text, uint32_t* out) {
    return ParseInto(text, false, 0, UINT32_MAX, out);
}

size_t QZUtf8LengthOfWide(const char16_t* text, ptrdiff_t n) {
    if (!text || n < 1) return 0;
    size_t total = 0;
    for (ptrdiff_t i = 0; i < n; ++i) total += Utf8UnitLength(text[i]);
    return total;
}

size_t QZWideToUtf8(const char16_t* text, ptrdiff_t n, char* out, size_t outSize) {
    if (!out || outSize == 0) return QZUtf8LengthOfWide(text, n);
    if (!text || n < 1) return 0;
    size_t used = 0;
    for (ptrdiff_t i = 0; i < n; ++i) {
        char16_t c = text[i];
        size_t need = Utf8UnitLength(c);
        if (outSize - used < need) return 0;
        if (need == 1) {
            out[used++] = static_cast<char>(c);
        } else if (need == 2) {
            out[used++] = static_cast<char>(0xC0 | (c >> 6));
            out[used++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Surrogates are encoded one by one, as the stored form expects.
            out[used++] = static_cast<char>(0xE0 | (c >> 12));
            out[used++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[used++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return used;
}

size_t QZWideLengthOfUtf8(const char* text, ptrdiff_t n) {
    if (!text || n < 1) return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    size_t left = static_cast<size_t>(n);
    size_t units = 0;
    char16_t unit;
    while (left > 0) {
        size_t used = DecodeUtf8Step(p, left, &unit);
        p += used;
        left -= used;
        ++units;
    }
    return units;
}

size_t QZUtf8ToWide(const char* text, ptrdiff_t n, char16_t* out, size_t capacity) {
    if (!out || capacity == 0) return QZWideLengthOfUtf8(text, n);
    if (!text || n < 1) return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    size_t left = static_cast<size_t>(n);
    size_t units = 0;
    while (left > 0) {
        if (units == capacity) return 0;
        size_t used = DecodeUtf8Step(p, left, &out[units++]);
        p += used;
        left -= used;
    }
    return units;
}

size_t QZTempBuffer::SetUtf8(const char16_t* text, ptrdiff_t n) {
    size_t length = QZUtf8LengthOfWide(text, n);
    if (length == 0) {
        Clear();
        return 0;
    }
    uint8_t* data = Reserve(length);
    if (!data) return 0;
    if (length == static_cast<size_t>(n)) {
        // All ASCII: one byte per unit, nothing to encode.
        for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(text[i]);
        return length;
    }
    return QZWideToUtf8(text, n, reinterpret_cast<char*>(data), length);
}
