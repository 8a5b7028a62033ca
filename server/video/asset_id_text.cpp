/*
 * Converts asset ids between 16 bytes and text: the parser reads hex digit pairs, stopping at the
 * first pair it cannot read; the formatter writes 32 lower-case digits, byte 0 first.
 */
#include "server/video/asset_id_text.h"

#include <cstring>

namespace {

constexpr int32_t kIdBytes = 16;

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

}  // namespace

bool ParseAssetIdText(const char16_t* text, int32_t length, uint8_t out[16]) {
    int32_t at = 0, count = 0;
    // A null text reads no pair and so ends zeroed and false.
    while (count < kIdBytes && text) {
        // At most one dash is skipped before each pair: "ab-cd" gives 0xab then 0xcd, while
        // "ab--cd" stops at the second dash.
        if (at < length && text[at] == u'-') ++at;
        if (length - at < 2) break;
        int high = HexDigit(text[at]), low = HexDigit(text[at + 1]);
        if (high < 0 || low < 0) break;
        out[count++] = uint8_t(high << 4 | low);
        at += 2;
    }
    if (count == kIdBytes) return true;
    // The bytes read before a failure are not left behind.
    std::memset(out, 0, kIdBytes);
    return false;
}

void FormatAssetIdText(const uint8_t id[16], char out[33]) {
    static const char kDigits[] = "0123456789abcdef";
    for (int32_t i = 0; i < kIdBytes; ++i) {
        out[2 * i] = kDigits[id[i] >> 4];
        out[2 * i + 1] = kDigits[id[i] & 0x0F];
    }
    out[32] = '\0';
}
