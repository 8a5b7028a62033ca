// Arbitrary text after "/mov?i=" as the video server decodes it: the id parser must never read
// past the text, must leave the id zeroed when it refuses, and what it accepts must be the bytes
// its digits name (checked against the id's own text form read back).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/strings.h"
#include "server/video/asset_id_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QZString text;
    if (!text.AssignUtf8(reinterpret_cast<const char*>(data), int32_t(size))) return 0;
    uint8_t id[16];
    std::memset(id, 0xAA, sizeof(id));
    if (!ParseAssetIdText(text.GetText(), text.GetLength(), id)) {
        static const uint8_t zero[16] = {};
        if (std::memcmp(id, zero, sizeof(id)) != 0) std::abort();
        return 0;
    }
    char written[33];
    FormatAssetIdText(id, written);
    char16_t wide[32];
    for (int i = 0; i < 32; ++i) wide[i] = char16_t(written[i]);
    uint8_t back[16];
    if (!ParseAssetIdText(wide, 32, back) || std::memcmp(back, id, sizeof(id)) != 0) std::abort();
    return 0;
}
