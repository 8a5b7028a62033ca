// Requests read one after the other from arbitrary bytes, as a connection reads them: nothing
// may pass a cap, every range handed out must lie inside the body it was asked for, and nothing is
// read past a head whose framing is in doubt (a malformed field line, "Transfer-Encoding", an
// unusable body length). The first byte chooses the read buffer's size (a tiny one makes every
// look-ahead cross a refill); the rest is what the peer sent.
#include <cstdint>
#include <cstdlib>

#include "net/http_request.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;
constexpr int64_t kBodySizes[] = {0, 1, 1000, 9223372036854775807LL};

void CheckRanges(QZHttpRequest* request) {
    for (int64_t size : kBodySizes) {
        int64_t start = -1, length = -1;
        bool unsatisfiable = false;
        bool found = request->GetRange(size, &start, &length, &unsatisfiable);
        if (start < 0 || length < 0 || start > size || length > size - start) std::abort();
        if (!found && (start != 0 || length != 0 || unsatisfiable)) std::abort();
        if (unsatisfiable && (start != size || length != 0)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    int32_t bufferSize = data[0] % 8 == 0 ? 512 : data[0] % 8;
    QZMemoryStream inner(data + 1, static_cast<int32_t>(size - 1));
    QZBufferedStream input(&inner, bufferSize);
    // One request for all, as a connection reads them.
    QZRefPtr<QZHttpRequest> request = new QZHttpRequest();
    for (;;) {
        int32_t code = request->Read(&input);
        if (code == kQZHttpReadFailed || code == kQZHttpReadTooLarge) break;
        if (code != kQZHttpReadOk && code != kQZHttpReadBadRequest && code != kQZHttpReadBadVersion) std::abort();
        if (request->GetUrl().GetLength() > kQZHttpMaxLineLength) std::abort();
        if (request->GetHeaderCount() > kQZHttpMaxHeaderCount) std::abort();
        if (code == kQZHttpReadOk && request->GetVersion() != 10 && request->GetVersion() != 11) std::abort();
        if (code != kQZHttpReadOk && request->GetMethod() != kQZHttpMethodUnknown) std::abort();
        int64_t contentLength = request->GetContentLength();
        if (contentLength < -1) std::abort();
        // Without a usable length the body's end is unknown: the connection reads no further.
        int32_t framing = request->GetFramingError();
        if (framing != 0 && framing != kQZHttpReadBadRequest && framing != kQZHttpNotImplemented) std::abort();
        if (request->HasBadContentLength() && (contentLength != -1 || framing == 0)) std::abort();
        if (framing != 0) {
            CheckRanges(request.Get());
            break;
        }
        if (contentLength > kQZHttpMaxBodyLength) break;
        bool bodyRead = request->ReadBody(&input);
        if (bodyRead && request->GetBody().GetSize() != (contentLength > 0 ? contentLength : 0)) std::abort();
        CheckRanges(request.Get());
        request->IsKeepAlive();
        if (!bodyRead) break;
    }
    return 0;
}
