/*
 * Stores fixed-size unsigned integers least significant byte first in a local array, then hands
 * those bytes to Write and returns its result.
 */
#include "net/output_stream.h"

namespace {

template <class T>
void StoreLittleEndian(T value, uint8_t* out) {
    // Byte i takes bits 8*i and up: for uint16_t 0x1234, out[0] is 0x34 and out[1] is 0x12.
    for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

bool QZOutputStream::WriteUInt16(uint16_t value) {
    uint8_t bytes[2];
    StoreLittleEndian(value, bytes);
    return Write(bytes, sizeof(bytes));
}

bool QZOutputStream::WriteUInt32(uint32_t value) {
    uint8_t bytes[4];
    StoreLittleEndian(value, bytes);
    return Write(bytes, sizeof(bytes));
}

bool QZOutputStream::WriteUInt64(uint64_t value) {
    uint8_t bytes[8];
    StoreLittleEndian(value, bytes);
    return Write(bytes, sizeof(bytes));
}
