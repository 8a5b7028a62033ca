// Any bytes: the UTF-8 reader's count must match what it writes, its output must re-encode
// without failing, and the parsers must stay inside the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    ptrdiff_t n = static_cast<ptrdiff_t>(size);
    size_t units = QZWideLengthOfUtf8(text, n);
    std::vector<char16_t> wide(units + 1);
    if (QZUtf8ToWide(text, n, wide.data(), wide.size()) != units) std::abort();
    if (units > 1 && QZUtf8ToWide(text, n, wide.data(), units - 1) != 0) std::abort();

    size_t bytes = QZUtf8LengthOfWide(wide.data(), static_cast<ptrdiff_t>(units));
    std::vector<char> utf8(bytes + 1);
    if (QZWideToUtf8(wide.data(), static_cast<ptrdiff_t>(units), utf8.data(), utf8.size()) != bytes) std::abort();

    std::string terminated(text, size);
    int64_t v64;
    uint32_t u32;
    int32_t i32;
    if (QZParseInt64(terminated.c_str(), &v64) > static_cast<int>(size)) std::abort();
    if (QZParseUInt32(terminated.c_str(), &u32) > static_cast<int>(size)) std::abort();
    if (QZParseInt32(terminated.c_str(), &i32) > static_cast<int>(size)) std::abort();
    return 0;
}
