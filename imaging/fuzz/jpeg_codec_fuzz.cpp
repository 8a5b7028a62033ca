// Decodes arbitrary bytes as JPEG from memory at the scale a preview would take, then encodes
// what came out.
#include <cstddef>
#include <cstdint>

#include "foundation/memory.h"
#include "imaging/jpeg_codec.h"

namespace {

// Larger images decode the same way and only make the run slow: they are cancelled.
constexpr int64_t kFuzzMaxPixels = int64_t(1) << 22;

struct Limits {
    int32_t wanted[2] = {256, 256};
    bool tooBig = false;
};

void ChooseScale(void* argument, int32_t width, int32_t height, uint32_t* scale) {
    auto* limits = static_cast<Limits*>(argument);
    PickJpegDecodeScale(limits->wanted, width, height, scale);
    limits->tooBig = int64_t(width) * height / 64 > kFuzzMaxPixels;
}

bool CancelWhenTooBig(void* argument) { return static_cast<Limits*>(argument)->tooBig; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT32_MAX || size < 1) return 0;
    Limits limits;
    QZJpegDecodeOptions options;
    options.data = data;
    options.size = int32_t(size);
    options.color = (data[0] & 1) != 0;
    options.fourBytes = (data[0] & 2) != 0;
    options.scaleCallback = ChooseScale;
    options.scaleArgument = &limits;
    options.progress = CancelWhenTooBig;
    options.progressArgument = &limits;
    QZRefPtr<QZPicture> picture = QZDecodeJpeg(options);
    if (!picture) return 0;
    if (!picture->IsValid()) __builtin_trap();
    uint8_t* block = nullptr;
    uint32_t blockSize = 0;
    QZJpegEncodeOptions encode;
    encode.block = &block;
    encode.blockSize = &blockSize;
    encode.quality = 80;
    if (QZEncodeJpeg(picture, encode) && blockSize == 0) __builtin_trap();
    QZFreeMemory(block);
    return 0;
}
