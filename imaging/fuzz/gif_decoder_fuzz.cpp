// Decodes arbitrary bytes as GIF: the first image from memory, every frame from a stream, and
// the size alone.
#include <cstddef>
#include <cstdint>

#include "foundation/streams.h"
#include "imaging/gif_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT32_MAX) return 0;
    QZRefPtr<QZPicture> picture = QZDecodeGifFromMemory(data, int32_t(size), nullptr, nullptr);
    if (picture && !picture->IsValid()) __builtin_trap();

    QZMemoryStream sizeStream(data, int32_t(size));
    int32_t width = 0, height = 0;
    QZReadGifSize(&sizeStream, &width, &height);

    QZMemoryStream frameStream(data, int32_t(size));
    QZRefPtr<QZGifFrameList> frames(new QZGifFrameList());
    QZDecodeGif(&frameStream, frames, nullptr, nullptr, nullptr);
    return 0;
}
