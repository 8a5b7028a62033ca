// Varints: 7-bit groups, lowest first, at most five bytes.
#include "foundation/value_codec.h"

// The number of bytes QZWriteVarUInt uses for n, one per started 7-bit group; for example, 300
// needs 2.
int32_t QZVarIntSize(uint32_t n) {
    if (n < (1u << 7)) return 1;
    if (n < (1u << 14)) return 2;
    if (n < (1u << 21)) return 3;
    if (n < (1u << 28)) return 4;
    return 5;
}

// Writes the low groups first, with the high bit set on all but the last byte. p needs room for
// QZVarIntSize(n) bytes.
int32_t QZWriteVarUInt(uint8_t* p, uint32_t n) {
    int32_t i = 0;
    while (n >= 0x80) {
        p[i++] = uint8_t(n | 0x80);
        n >>= 7;
    }
    p[i++] = uint8_t(n);
    return i;
}

// With at least kQZMaxVarIntSize bytes left, the unbounded decoder is used. Otherwise a varint
// still continuing at end yields null and 0.
const uint8_t* QZDecodeVarUIntBounded(const uint8_t* p, const uint8_t* end, uint32_t* out) {
    if (end - p >= kQZMaxVarIntSize) return QZDecodeVarUInt32(p, out);
    uint32_t result = 0;
    for (int i = 0; p < end; ++i) {
        uint8_t b = *p++;
        result |= uint32_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            *out = result;
            return p;
        }
    }
    *out = 0;
    return nullptr;
}
