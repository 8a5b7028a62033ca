// Any bytes as a video file: the reader must end without harm, and what it reports on success
// must be a usable record.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "imaging/mov_reader.h"
#include "imaging/video_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(INT32_MAX)) return 0;
    QZRefPtr<QZMemoryStream> stream(new QZMemoryStream(data, int32_t(size)));
    QZRefPtr<QZVideoMetadata> meta(new QZVideoMetadata());
    if (meta->ExtractMovMetadata(stream, int64_t(size))) {
        if (meta->width <= 0 || meta->height <= 0) std::abort();
        if (meta->rotation % 90 != 0 || meta->rotation < 0 || meta->rotation > 270) std::abort();
        if (!(meta->duration > 0) || std::isinf(meta->duration)) std::abort();
        if (meta->make.GetLength() > kMovMaxUserText || meta->dateText.GetLength() > kMovMaxUserText * 3) std::abort();
    }
    // The same bytes through a stream whose size the caller does not know.
    QZRefPtr<QZMemoryStream> again(new QZMemoryStream(data, int32_t(size)));
    QZRefPtr<MovInput> input(new MovInput(again, -1));
    int32_t error = 0;
    QZRefPtr<MovMovie> movie = ParseMovFile(input, &error);
    if (!movie && error >= 0) std::abort();
    return 0;
}
