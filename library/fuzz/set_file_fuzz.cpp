// Any bytes as the payload of a set file: the reader answers one of its codes and leaves no set
// behind on failure; a set it accepts writes a payload that reads back, and writing that again
// gives as many bytes.
#include <cstdint>
#include <cstdlib>

#include "foundation/refcount.h"
#include "foundation/value_codec.h"
#include "library/sets/set_file.h"

namespace {

bool KnownCode(int32_t code) {
    return code == kSetUnreadable || code == kSetBadVersion || code == kSetTooOld;
}

QZRefPtr<PhotoSet> Read(const uint8_t* data, size_t size, int32_t* code) {
    QZValueReader reader(data, int32_t(size));
    return QZRefPtr<PhotoSet>(PhotoSet::ReadFile(nullptr, reader, code));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(1) << 20) return 0;
    int32_t code = 1;
    QZRefPtr<PhotoSet> set = Read(data, size, &code);
    if (!set) {
        if (!KnownCode(code)) std::abort();
        return 0;
    }
    if (code != 0) std::abort();
    QZValueWriter first;
    if (!set->Write(first)) std::abort();
    QZRefPtr<PhotoSet> again = Read(first.GetData(), size_t(first.GetSize()), &code);
    if (!again || code != 0) std::abort();
    QZValueWriter second;
    if (!again->Write(second) || second.GetSize() != first.GetSize()) std::abort();
    return 0;
}
