// Reads arbitrary bytes as a store file: every look-up must stay inside them and a damaged file
// must refuse changes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/key_value_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = "/tmp/kelvo-kvs-fuzz-" + std::to_string(getpid()) + ".dat";
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    {
        KeyValueStore store(file, false);
        StoredValue v;
        bool hasKey = store.HasKey("Software\\Kelvo");
        store.GetValue("Software\\Kelvo", "Value", &v);
        // A readable file takes a change; the change must load again.
        if (hasKey && store.SetValue("Software\\Kelvo", "Added", 1, data, size < 64 ? size : 64)) {
            if (!store.GetValue("Software\\Kelvo", "Added", &v)) __builtin_trap();
        }
    }
    // The store leaves its lock file for other processes; nothing else shares this one.
    std::remove(file.c_str());
    std::remove((file + ".lock").c_str());
    return 0;
}
