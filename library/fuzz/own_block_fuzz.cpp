// Any bytes as the data of the phone app's segment 4: the reader answers one of its codes, never
// unpacks beyond its caps, and every photo it hands out lies inside the unpacked block.
#include <cstdint>
#include <cstdlib>

#include "library/limits.h"
#include "library/sets/own_block_import.h"

namespace {

bool KnownCode(int32_t code) {
    return code == kOwnImportBadEntry || code == kOwnImportBadVersion || code == kOwnImportNoBlock ||
           code == kOwnImportCorrupt || code == kOwnImportOwnBatch;
}

bool Inside(const uint8_t* p, int32_t n, const QZByteBuffer& block) {
    if (n == 0) return true;
    const uint8_t* start = block.GetData();
    return p && n > 0 && p >= start && p + n <= start + block.GetSize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(1) << 20) return 0;
    OwnBlock block;
    int32_t code = block.Unpack(data, int32_t(size));
    if (code != 0) {
        if (!KnownCode(code)) std::abort();
        return 0;
    }
    const QZByteBuffer& unpacked = block.GetUnpacked();
    if (unpacked.GetSize() > kOwnBlockMaxUnpackedBytes ||
        int64_t(unpacked.GetSize()) > int64_t(size) * kOwnBlockMaxPackRatio)
        std::abort();
    code = block.ReadHead(QZUuid());
    if (code != 0) {
        if (!KnownCode(code)) std::abort();
        return 0;
    }
    if (!block.GetLink()) std::abort();
    for (uint32_t i = 0; i < block.GetPhotoCount(); ++i) {
        OwnBlockPhoto photo;
        code = block.ReadPhoto(&photo);
        if (code != 0) {
            if (code != kOwnImportCorrupt) std::abort();
            break;
        }
        if (!Inside(photo.record, photo.recordSize, unpacked) || !Inside(photo.jpeg, photo.jpegSize, unpacked))
            std::abort();
    }
    return 0;
}
