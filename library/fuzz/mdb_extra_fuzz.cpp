// Reads arbitrary bytes as an MDB asset's own part of its assets.db entry. What reads must write
// back to bytes that read as the same values, and those bytes must write again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "library/assets/store_assets.h"

namespace {

bool SameValues(const MdbAsset& a, const MdbAsset& b) {
    return a.GetMdbId() == b.GetMdbId() && a.GetKindCode() == b.GetKindCode() &&
           a.GetPhoneWidth() == b.GetPhoneWidth() && a.GetPhoneHeight() == b.GetPhoneHeight();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64) return 0;
    MdbAsset read(nullptr);
    QZValueReader reader(data, int32_t(size));
    if (!read.ReadExtra(&reader)) return 0;

    QZValueWriter writer;
    read.WriteExtra(&writer);
    MdbAsset back(nullptr);
    QZValueReader again(writer.GetData(), writer.GetSize());
    if (writer.GetError() || !back.ReadExtra(&again) || again.GetRemaining() != 0 || !SameValues(read, back))
        __builtin_trap();
    QZValueWriter second;
    back.WriteExtra(&second);
    if (second.GetSize() != writer.GetSize() ||
        std::memcmp(second.GetData(), writer.GetData(), size_t(writer.GetSize())) != 0)
        __builtin_trap();
    return 0;
}
