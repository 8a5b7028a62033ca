// Reads arbitrary bytes as a metadata entry (the first byte stands for the asset's format) and
// as a whole "hdr" record; an item that decodes must encode again and decode to the same entry.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "library/store/metadata_item.h"

namespace {

void CheckRoundTrip(const MetadataItem* item, uint32_t format) {
    QZValueWriter first;
    if (!item->WriteEntry(&first)) return;  // e.g. a tree that no longer fits its cap
    QZByteBuffer record;
    if (!item->Encode(&record)) __builtin_trap();
    QZRefPtr<MetadataItem> back = DecodeMetadataRecord(record.GetData(), record.GetSize(), format);
    if (!back) __builtin_trap();
    QZValueWriter second;
    if (!back->WriteEntry(&second) || second.GetSize() != first.GetSize() ||
        std::memcmp(first.GetData(), second.GetData(), size_t(first.GetSize())) != 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    const uint32_t format = data[0] % 8;
    QZValueReader reader(data + 1, int32_t(size - 1));
    if (QZRefPtr<MetadataItem> item = ReadMetadataEntry(format, &reader)) CheckRoundTrip(item.Get(), format);
    if (QZRefPtr<MetadataItem> item = DecodeMetadataRecord(data, int32_t(size), format)) CheckRoundTrip(item.Get(), format);
    return 0;
}
