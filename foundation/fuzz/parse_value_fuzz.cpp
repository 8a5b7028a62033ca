// Any bytes as a dictionary body: parsing must stay inside the input, and a dictionary that comes
// back must encode, and its encoding must parse again to a dictionary that encodes the same
// size (entry order may differ: it follows the node pool).
#include <cstdint>
#include <cstdlib>

#include "foundation/value_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(INT32_MAX)) return 0;
    QZRefPtr<QZDictionary> dict(QZParseValue(data, int32_t(size)));
    if (!dict) return 0;
    QZValueWriter writer;
    if (!writer.WriteDictionaryBody(dict)) std::abort();
    if (QZGetEncodedDictionarySize(dict) != writer.GetSize()) std::abort();
    QZRefPtr<QZDictionary> again(QZParseValue(writer.GetData(), writer.GetSize()));
    if (!again || again->Count() != dict->Count()) std::abort();
    if (QZGetEncodedDictionarySize(again) != writer.GetSize()) std::abort();
    return 0;
}
