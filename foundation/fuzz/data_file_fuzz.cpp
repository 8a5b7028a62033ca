// Any bytes as a data file: the reader answers a known code, and a payload it accepts packs and
// reads back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/data_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(kQZMaxByteBufferSize)) return 0;
    QZByteBuffer payload;
    int32_t code = QZDecodeDataFile(data, int32_t(size), &payload);
    if (code != 0) {
        if (code != kQZDataFileUnreadable && code != kQZDataFileBadVersion && code != kQZDataFileCorrupt) std::abort();
        if (payload.GetSize() != 0) std::abort();
        return 0;
    }
    QZByteBuffer file, again;
    if (!QZEncodeDataFile(payload.GetData(), payload.GetSize(), &file)) std::abort();
    if (QZDecodeDataFileInPlace(file, &again) != 0 || again.GetSize() != payload.GetSize()) std::abort();
    if (payload.GetSize() && std::memcmp(again.GetData(), payload.GetData(), size_t(payload.GetSize())) != 0)
        std::abort();
    return 0;
}
