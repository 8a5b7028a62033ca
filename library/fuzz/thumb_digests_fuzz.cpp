// Reads arbitrary bytes as the payload of "thumbs.sums", writes what was read the way a flush does
// and checks that it is the same payload: the format has one spelling of each content.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/value_codec.h"
#include "library/store/thumb_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    QZByteBuffer payload;
    if (size > 0 && !payload.SetData(data, int32_t(size))) return 0;
    QZTArray<ThumbDigestEntry> entries;
    if (!ReadThumbDigests(payload, &entries)) {
        if (entries.Count() != 0) __builtin_trap();
        return 0;
    }
    QZValueWriter writer;
    writer.WriteUInt32(kThumbDigestsVersion);
    writer.WriteUInt32(uint32_t(entries.Count()));
    for (int32_t i = 0; i < entries.Count(); ++i) {
        writer.WriteUInt32(entries[i].id);
        writer.WriteUInt64(entries[i].sum);
    }
    if (writer.GetError() != 0 || size_t(writer.GetSize()) != size || std::memcmp(writer.GetData(), data, size) != 0)
        __builtin_trap();
    return 0;
}
