// Reads arbitrary bytes as the lines FFmpeg prints for "-i file", whose texts come from the
// file's own tags and names.
#include <cstddef>
#include <cstdint>

#include "library/limits.h"
#include "library/video_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    QZArray<QZString> lines;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != '\n') continue;
        QZString line;
        line.AssignUtf8(reinterpret_cast<const char*>(data) + start, int32_t(i - start));
        lines.Add(line);
        start = i + 1;
    }
    VideoScanResult out;
    const QZDateTime lastWrite = QZDateTime::FromParts(2020, 1, 1, 0, 0, 0, QZDateTime::kUtc);
    if (ParseFfmpegDescription(lines, lastWrite, &out)) {
        if (out.width < 1 || out.width > kFileAssetMaxDimension || out.height < 1 ||
            out.height > kFileAssetMaxDimension)
            __builtin_trap();
    }
    if (out.orientation != 1 && out.orientation != 3 && out.orientation != 6 && out.orientation != 8) __builtin_trap();
    return 0;
}
