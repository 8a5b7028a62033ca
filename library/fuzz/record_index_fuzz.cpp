// Loads arbitrary bytes as the index of both record store variants, then frees and places
// records in what was loaded and checks that the slot table stays whole. No file is touched:
// the store has no path, so every record write fails and frees the slot it took.
#include <cstddef>
#include <cstdint>

#include "library/store/record_store.h"

namespace {

template <class Key>
void CheckSlots(QZRecordStore<Key>* store) {
    QZTArray<QZRecordSlotInfo<Key>> slots;
    if (!store->GetSlots(&slots)) return;
    if (slots.Count() < 1 || slots[slots.Count() - 1].used) __builtin_trap();
    for (int32_t i = 1; i < slots.Count(); ++i)
        if (slots[i].offset <= slots[i - 1].offset) __builtin_trap();
}

template <class Key>
void Run(const uint8_t* data, size_t size, int64_t dataSize) {
    QZRefPtr<QZRecordStore<Key>> store(new QZRecordStore<Key>());
    QZByteBuffer index;
    if (!index.SetData(data, int32_t(size)) || !store->LoadIndexBytes(index, dataSize)) return;
    CheckSlots(store.Get());
    QZArray<Key> keys;
    store->GetAllKeys(keys);
    boost::lock_guard<boost::mutex> hold(store->GetLock());
    uint8_t bytes[64] = {};
    for (int32_t i = 0; i < keys.Count(); ++i) {
        if (i % 3 == 1) {
            Key fresh;
            store->NewKey(&fresh);
            store->Put(fresh, bytes, 1 + i % 60);
        }
        store->Remove(keys[i]);
    }
    if (store->GetKeyCount() != 0 || store->GetByteTotal() != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > (1 << 20)) return 0;
    // The first word is the data file's size the index is checked against.
    int64_t dataSize = int64_t(data[0] | data[1] << 8 | data[2] << 16) + 1;
    Run<uint32_t>(data + 4, size - 4, dataSize);
    Run<QZUuid>(data + 4, size - 4, dataSize);
    return 0;
}
