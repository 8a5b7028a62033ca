// The text form of an asset id in the video server's path ("/mov?i=" followed by it): the phone
// writes it, the video server reads it back, the runner names videos by it.
#pragma once

#include <cstdint>

// The 16 bytes of an id text: 32 hexadecimal digits (either case), two per byte, byte 0 first; a
// dash may stand before any pair. Characters after the 32nd digit are not looked at. False, with
// out zeroed, for fewer than 16 pairs.
bool ParseAssetIdText(const char16_t* text, int32_t length, uint8_t out[16]);
// The text the parser reads back to the same bytes: 32 lower-case digits, byte 0 first.
void FormatAssetIdText(const uint8_t id[16], char out[33]);
