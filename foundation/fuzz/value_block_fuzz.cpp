// Any bytes as a file-form block, as a run of message-form blocks on a stream, and as an LZ4
// block: nothing may read outside the input, and a dictionary that comes back must encode.
#include <cstdint>
#include <cstdlib>

#include "foundation/value_block.h"
#include "foundation/value_codec.h"

namespace {
void CheckWritable(QZDictionary* raw) {
    QZRefPtr<QZDictionary> dict(raw);
    if (!dict) return;
    QZByteBuffer out;
    if (!QZEncodeValueBlob(&out, dict, 1)) std::abort();
    QZRefPtr<QZDictionary> again(QZDecodeValueBlob(out));
    // Whole, not partly read: what comes back encodes to as many bytes as what went in.
    if (!again || again->Count() != dict->Count() ||
        QZGetEncodedDictionarySize(again.Get()) != QZGetEncodedDictionarySize(dict.Get()))
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(INT32_MAX)) return 0;
    QZByteBuffer block;
    block.SetData(data, int32_t(size));
    CheckWritable(QZDecodeValueBlob(block));

    QZMemoryStream stream(data, int32_t(size));
    for (int i = 0; i < 8 && stream.IsGood(); ++i) {
        QZDictionary* d = QZReadValueBlock(&stream);
        if (!d) break;
        CheckWritable(d);
    }

    QZByteBuffer unpacked;
    if (QZLz4Decompress(data, int32_t(size), &unpacked)) {
        uint32_t announced = 0;
        QZDecodeVarUIntBounded(data, data + size, &announced);
        if (uint32_t(unpacked.GetSize()) != announced) std::abort();
    }
    return 0;
}
