// Distinct 16-byte ids for tests: bytes b, b + 1, ..., b + 15.
#pragma once

#include <cstdint>

#include "foundation/uuid.h"

inline QZUuid TestId(uint8_t b) {
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = uint8_t(b + i);
    return QZUuid::FromBytes(bytes);
}
