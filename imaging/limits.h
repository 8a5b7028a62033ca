// Caps on sizes that reach the imaging code from files and from the phone. Every size is checked
// against these in 64-bit arithmetic before anything is allocated or indexed with it.
#pragma once

#include <cstdint>

// The most pixels one picture may hold (16384 x 16384). At four bytes per pixel that is 1 GiB,
// and every stride and row offset of such a picture still fits a signed 32-bit value.
inline constexpr int64_t kQZMaxPicturePixels = int64_t(1) << 28;
