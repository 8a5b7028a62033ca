// A buffered stream over a memory stream must hand out exactly the bytes at the position it
// reports, whatever mix of reads, typed reads, skips and seeks reaches it. The input's first
// bytes choose the buffer size and the operations; the rest is the stream's data.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/streams.h"

namespace {
constexpr size_t kOps = 64;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + kOps || size > 1 << 16) return 0;
    int32_t bufferSize = data[0] % 40;  // 0 means the default size
    const uint8_t* ops = data + 1;
    const uint8_t* bytes = data + 1 + kOps;
    int32_t length = static_cast<int32_t>(size - 1 - kOps);

    QZMemoryStream inner(bytes, length);
    QZBufferedStream s(&inner, bufferSize);
    uint8_t out[128];
    for (size_t i = 0; i < kOps && s.IsGood(); ++i) {
        int64_t at = s.GetPosition64();
        if (at < 0 || at > length) std::abort();
        int32_t arg = ops[i] >> 2;
        switch (ops[i] & 3) {
            case 0: {
                int32_t r = s.Read(out, arg);
                if (r > 0 && (at + r > length || std::memcmp(out, bytes + at, static_cast<size_t>(r)) != 0)) std::abort();
                if (r > arg) std::abort();
                break;
            }
            case 1: {
                uint32_t v;
                bool ok = s.ReadUInt32(&v);
                if (ok != (at + 4 <= length)) std::abort();
                if (ok && std::memcmp(&v, bytes + at, 4) != 0) std::abort();
                break;
            }
            case 2: {
                int32_t r = s.Skip(arg);
                if (r > arg || (r >= 0 && s.GetPosition64() != at + r)) std::abort();
                break;
            }
            default: {
                int64_t to = arg * 3 % (length + 1);
                if (!s.Seek64(to) || s.GetPosition64() != to) std::abort();
                break;
            }
        }
    }
    return 0;
}
