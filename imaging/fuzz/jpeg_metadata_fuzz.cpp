// Walks arbitrary bytes as a JPEG with every output wanted, then stores the tree it found and
// reads it back, strips the same bytes, and reads them as a stored tree as well.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/value_codec.h"
#include "imaging/jpeg_metadata.h"

namespace {

constexpr uint16_t kWanted[] = {1, 2, 3, 0x4B4B};

void TouchTree(const QZExifTree* tree) {
    double lat = 0, lon = 0;
    tree->GetGpsPosition(&lat, &lon);
    QZExifEntry entry;
    QZDateTime when;
    QZStringA text;
    uint32_t value = 0;
    if (tree->GetEntry(kQZExifIfdExif, kQZExifTagDateTimeOriginal, &entry)) entry.GetDateTime(&when);
    if (tree->FindTag(kQZExifTagMake, &entry)) entry.GetText(&text);
    if (tree->FindTag(kQZExifTagOrientation, &entry)) entry.GetInteger(0, &value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT32_MAX) return 0;
    QZJpegInfo info;
    QZRefPtr<QZExifTree> tree;
    QZByteBuffer thumbnail;
    QZArray<QZStringA> xmp;
    QZOwnSegmentMap own;
    for (uint16_t key : kWanted) own.Set(key, nullptr);
    QZRefPtr<QZJpegMetadataRequest> request(new QZJpegMetadataRequest(&info, &tree, &thumbnail, &xmp, &own));
    QZRefPtr<QZMemoryStream> stream(new QZMemoryStream(data, int32_t(size)));
    QZReadJpegMetadata(request.Get(), stream.Get());

    if (tree) {
        TouchTree(tree.Get());
        // Whatever the reader keeps must store and read back to the same bytes.
        QZValueWriter writer;
        if (!tree->Write(&writer)) __builtin_trap();
        QZValueReader reader(writer.GetData(), writer.GetSize());
        QZRefPtr<QZExifTree> back = QZExifTree::Read(&reader);
        if (!back) __builtin_trap();
        QZValueWriter again;
        if (!back->Write(&again) || again.GetSize() != writer.GetSize() ||
            std::memcmp(again.GetData(), writer.GetData(), size_t(writer.GetSize())) != 0)
            __builtin_trap();
    }

    QZValueWriter stripped;
    QZStripJpegSegments(data, int32_t(size), (size & 1) != 0, &own, &stripped);

    QZValueReader stored(data, int32_t(size));
    if (QZRefPtr<QZExifTree> parsed = QZExifTree::ReadOptional(&stored)) TouchTree(parsed.Get());
    return 0;
}
