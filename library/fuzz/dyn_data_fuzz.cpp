// Reads arbitrary bytes as the payload of dyndata.db (the source id is taken from where the
// payload has it, so the records are reached), writes what was read the way a save does and
// reads that back: the same records must come out.
#include <cstddef>
#include <cstdint>

#include "library/store/dyn_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 20 || size > (1 << 20)) return 0;
    QZUuid source = QZUuid::FromBytes(data + 4);
    QZByteBuffer payload;
    if (!payload.SetData(data, int32_t(size))) return 0;
    QZRefPtr<DynDataStore> store = DynDataStore::LoadPayload(QZString(), source, payload);
    if (!store) return 0;

    QZValueWriter writer;
    writer.WriteUInt32(kDynDataVersion);
    writer.WriteUuid(source);
    writer.WriteUInt64(0);
    const QZArray<QZRefPtr<DynRecord>>& records = store->GetRecords();
    writer.WriteUInt32(uint32_t(records.Count()));
    for (int32_t i = 0; i < records.Count(); ++i)
        if (records[i]->GetAssetKey().IsNull() || !records[i]->Write(&writer)) __builtin_trap();
    QZByteBuffer again;
    again.SetData(writer.GetData(), writer.GetSize());
    QZRefPtr<DynDataStore> back = DynDataStore::LoadPayload(QZString(), source, again);
    if (!back || back->GetRecords().Count() != records.Count()) __builtin_trap();
    for (int32_t i = 0; i < records.Count(); ++i) {
        DynThumbRef a, b;
        records[i]->GetThumbRef(&a);
        back->GetRecords()[i]->GetThumbRef(&b);
        if (a.id != b.id || a.width != b.width || a.height != b.height || a.orientation != b.orientation)
            __builtin_trap();
    }
    back->Close();
    store->Close();
    return 0;
}
