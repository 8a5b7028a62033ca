// Decodes arbitrary bytes as PNG from memory, and reads the size through a stream.
#include <cstddef>
#include <cstdint>

#include "foundation/streams.h"
#include "imaging/png_decoder.h"

namespace {
// Larger images decode the same way and only make the run slow.
constexpr int64_t kFuzzMaxPixels = int64_t(1) << 22;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT32_MAX) return 0;
    int32_t width = 0, height = 0;
    QZMemoryStream stream(data, int32_t(size));
    QZReadPngSize(&stream, &width, &height);
    if (int64_t(width) * height > kFuzzMaxPixels) return 0;
    QZRefPtr<QZPicture> picture = QZDecodePngFromMemory(data, int32_t(size));
    if (picture && !picture->IsValid()) __builtin_trap();
    return 0;
}
