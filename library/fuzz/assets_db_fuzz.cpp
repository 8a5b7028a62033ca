// Reads arbitrary bytes as the unpacked payload of a File source's assets.db (the seeds carry the
// source id used here, so mutations reach the folders and records), writes what was read the way
// a save does and reads that back: the same assets must come out, and writing them again the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "library/assets/asset_list.h"
#include "library/assets/assets_db.h"

namespace {

// The id the seed files were written for.
const uint8_t kSeedSourceId[16] = {0x4b, 0x65, 0x6c, 0x76, 0x6f, 0x20, 0x66, 0x75,
                                   0x7a, 0x7a, 0x20, 0x73, 0x65, 0x65, 0x64, 0x31};

bool SameEntries(AssetList* a, AssetList* b) {
    if (a->GetAssetCount() != b->GetAssetCount()) return false;
    for (int32_t i = 0; i < a->GetAssetCount(); ++i) {
        QZValueWriter x, y;
        a->GetAssets()[i]->WriteListEntry(&x);
        b->GetAssets()[i]->WriteListEntry(&y);
        if (x.GetSize() != y.GetSize() || std::memcmp(x.GetData(), y.GetData(), size_t(x.GetSize())) != 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    QZRefPtr<FileSource> source(new FileSource(nullptr, QZUuid::FromBytes(kSeedSourceId)));
    QZRefPtr<AssetList> list = ReadAssetsPayload(source, data, int32_t(size));
    if (!list) return 0;

    QZValueWriter writer;
    if (!WriteAssetsPayload(list, &writer)) __builtin_trap();
    QZRefPtr<AssetList> back = ReadAssetsPayload(source, writer.GetData(), writer.GetSize());
    if (!back || !SameEntries(list, back)) __builtin_trap();
    // Written again, the list read back gives the very same bytes (folders and indexes too).
    QZValueWriter again;
    if (!WriteAssetsPayload(back, &again) || again.GetSize() != writer.GetSize() ||
        std::memcmp(again.GetData(), writer.GetData(), size_t(writer.GetSize())) != 0)
        __builtin_trap();
    back->Discard();
    list->Discard();
    return 0;
}
