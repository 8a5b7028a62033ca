// Reads arbitrary bytes as an Artist text and as a raw link payload.
#include <cstddef>
#include <cstdint>

#include "library/link_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT32_MAX) return 0;
    QZStringA text = QZStringA::FromBytes(reinterpret_cast<const char*>(data), int32_t(size));
    QZByteBuffer payload;
    if (ValidateLinkText(text, &payload)) {
        // A payload that validates as a whole reads or fails cleanly.
        ReadLinkInfo(payload.GetData(), payload.GetSize());
    }
    QZRefPtr<LinkInfo> info = ReadLinkInfo(data, int32_t(size));
    if (info && !DecodeLinkPayload(data, int32_t(size), nullptr)) __builtin_trap();
    return 0;
}
