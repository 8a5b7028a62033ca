// Any text: the decoder stays inside its reservation and its buffer, and a failure leaves the
// output freed.
#include <cstdint>
#include <cstdlib>

#include "foundation/byte_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    QZByteBuffer out;
    int32_t n = static_cast<int32_t>(size);
    int32_t r = QZBase64Decode(reinterpret_cast<const char*>(data), n, &out);
    if (r < 0 || static_cast<int64_t>(r) > static_cast<int64_t>(n) * 3 / 4 + 2) std::abort();
    if (out.GetSize() != r) std::abort();
    if (r == 0 && out.GetData() != nullptr) std::abort();
    return 0;
}
