// Works a record store until it is killed, as the crash test needs:
//   record_store_writer <base path> <seed>
// Reopens the store at the base path, prints "ready", then puts, replaces (the same key again) and removes
// records of checkable payloads, flushing every few steps. At least kFloor records stay after
// the first flush, so every state on disk holds that many.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "library/store/record_store.h"
#include "library/tests/store_files.h"

namespace {

constexpr uint32_t kFloor = 20;
constexpr uint32_t kMaxPayload = 3000;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::mt19937 rng(uint32_t(std::strtoul(argv[2], nullptr, 10)));
    QZRefPtr<QZRecordStore<uint32_t>> store(new QZRecordStore<uint32_t>());
    store->SetPath(KelvoW(argv[1]));
    store->Open();
    std::vector<uint32_t> keys;
    {
        QZArray<uint32_t> all;
        store->GetAllKeys(all);
        for (int32_t i = 0; i < all.Count(); ++i) keys.push_back(all[i]);
    }
    // The killer's clock starts now.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    uint32_t untilFlush = 1 + rng() % 16;
    for (uint32_t version = 1;; ++version) {
        {
            boost::lock_guard<boost::mutex> hold(store->GetLock());
            uint32_t pick = rng() % 4;
            uint32_t size = 12 + rng() % kMaxPayload;
            if (pick < 2 || keys.size() <= kFloor) {
                uint32_t key = 0;
                store->NewKey(&key);
                std::vector<uint8_t> bytes = KelvoMakePayload(key, version, size);
                if (store->Put(key, bytes.data(), int32_t(bytes.size()))) keys.push_back(key);
            } else if (pick == 2) {
                uint32_t key = keys[rng() % keys.size()];
                std::vector<uint8_t> bytes = KelvoMakePayload(key, version, size);
                store->Remove(key);
                if (!store->Put(key, bytes.data(), int32_t(bytes.size()))) return 3;
            } else {
                size_t at = rng() % keys.size();
                store->Remove(keys[at]);
                keys[at] = keys.back();
                keys.pop_back();
            }
        }
        // The first index already holds the floor.
        if (keys.size() >= kFloor && --untilFlush == 0) {
            if (!store->Flush()) return 4;
            untilFlush = 1 + rng() % 16;
            if (rng() % 64 == 0) {
                store->Close();
                store->Open();
            }
        }
    }
}
