#include "net/http_request.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "foundation/convert.h"

namespace {

constexpr uint8_t kSpace = ' ';
constexpr uint8_t kCr = '\r';
constexpr uint8_t kLf = '\n';
constexpr char kVersion11[] = "HTTP/1.1";
constexpr char kVersion10[] = "HTTP/1.0";
constexpr int32_t kVersionLength = 8;
constexpr char kRangeUnit[] = "bytes";
constexpr int32_t kRangeUnitLength = 5;
// The bytes a line reader gathers before it adds them to the line.
constexpr int32_t kLineChunk = 256;

int32_t FindByte(const uint8_t* bytes, int32_t size, int32_t from, uint8_t b) {
    for (int32_t i = from; i < size; ++i)
        if (bytes[i] == b) return i;
    return -1;
}

bool Matches(const uint8_t* bytes, int32_t n, const char* word) {
    return std::memcmp(bytes, word, static_cast<size_t>(n)) == 0;
}

// Methods are told apart by their length first, then matched exactly.
QZHttpMethod MethodOf(const uint8_t* token, int32_t n) {
    switch (n) {
    case 3:
        if (Matches(token, n, "GET")) return kQZHttpMethodGet;
        if (Matches(token, n, "PUT")) return kQZHttpMethodPut;
        break;
    case 4:
        if (Matches(token, n, "POST")) return kQZHttpMethodPost;
        if (Matches(token, n, "HEAD")) return kQZHttpMethodHead;
        break;
    case 5:
        if (Matches(token, n, "TRACE")) return kQZHttpMethodTrace;
        break;
    case 6:
        if (Matches(token, n, "DELETE")) return kQZHttpMethodDelete;
        break;
    case 7:
        if (Matches(token, n, "OPTIONS")) return kQZHttpMethodOptions;
        if (Matches(token, n, "CONNECT")) return kQZHttpMethodConnect;
        break;
    default:
        break;
    }
    return kQZHttpMethodUnknown;
}

// Whether a comma-separated header value lists token, in any case.
bool ListsToken(const QZStringA& value, const char* token) {
    const char* text = value.GetText();
    int32_t size = value.GetLength();
    int32_t tokenLength = static_cast<int32_t>(std::strlen(token));
    for (int32_t start = 0; start <= size;) {
        int32_t end = FindByte(reinterpret_cast<const uint8_t*>(text), size, start, ',');
        if (end < 0) end = size;
        int32_t a = start, b = end;
        while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
        while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
        if (b - a == tokenLength) {
            bool same = true;
            for (int32_t i = 0; same && i < tokenLength; ++i)
                same = std::tolower(static_cast<unsigned char>(text[a + i])) == token[i];
            if (same) return true;
        }
        start = end + 1;
    }
    return false;
}

// A decimal number of n characters (QZParseInt64 rules); false when it does not parse.
bool ParsePosition(const char* text, int32_t n, int64_t* out) {
    QZStringA part(text, n);
    return QZParseInt64(part.GetText(), out) > 0;
}

}  // namespace

bool QZHttpReadLine(QZBufferedStream* input, QZByteBuffer* line, int32_t maxLength, bool* tooLong) {
    if (tooLong) *tooLong = false;
    line->Free();
    // Bytes gather here and join the line a chunk at a time: a short line costs one allocation,
    // not one per growth step.
    uint8_t chunk[kLineChunk];
    int32_t held = 0;
    auto flush = [&] {
        bool ok = held == 0 || line->Append(chunk, held);
        held = 0;
        return ok;
    };
    uint8_t b = 0;
    for (;;) {
        if (!input->ReadByte(&b)) {
            flush();
            return false;
        }
        if (b == kLf) return flush();
        if (b == kCr) {
            // A lone CR ends the line as well; the byte after it belongs to the next one.
            uint8_t next = 0;
            if (input->ReadByte(&next) && next != kLf) input->UnreadByte(next);
            return flush();
        }
        if (line->GetSize() + held >= maxLength) {
            flush();
            if (tooLong) *tooLong = true;
            return false;
        }
        chunk[held++] = b;
        if (held == kLineChunk && !flush()) return false;
    }
}

int32_t QZHttpSkipSpaces(const uint8_t* bytes, int32_t size, int32_t index) {
    while (index < size && bytes[index] == kSpace) ++index;
    return index;
}

int32_t QZHttpRequest::Read(QZBufferedStream* input) {
    // Every line is read within what is left of the head's length, one byte for its end.
    int32_t headLeft = kQZHttpMaxHeadLength;
    bool tooLong = false;
    auto readLine = [&](QZByteBuffer* line) {
        if (headLeft <= 0) {
            tooLong = true;
            return false;
        }
        if (!QZHttpReadLine(input, line, std::min(kQZHttpMaxLineLength, headLeft - 1), &tooLong)) return false;
        headLeft -= line->GetSize() + 1;
        return true;
    };
    QZByteBuffer requestLine;
    do {
        if (!readLine(&requestLine)) return tooLong ? kQZHttpReadTooLarge : kQZHttpReadFailed;
    } while (requestLine.IsEmpty());

    QZByteBuffer line;
    for (int32_t count = 0;; ++count) {
        if (!readLine(&line)) return tooLong ? kQZHttpReadTooLarge : kQZHttpReadFailed;
        if (line.IsEmpty()) break;
        if (count >= kQZHttpMaxHeaderCount) return kQZHttpReadTooLarge;
        if (!AddHeaderLine(line)) return kQZHttpReadFailed;
    }
    return ParseRequestLine(requestLine);
}

bool QZHttpRequest::AddHeaderLine(const QZByteBuffer& line) {
    const uint8_t* bytes = line.GetData();
    int32_t size = line.GetSize();
    int32_t colon = FindByte(bytes, size, 0, ':');
    int32_t nameEnd = colon < 0 ? size : colon;
    int32_t valueStart = colon < 0 ? size : QZHttpSkipSpaces(bytes, size, colon + 1);
    QZStringA name(reinterpret_cast<const char*>(bytes), nameEnd);
    QZStringA value(reinterpret_cast<const char*>(bytes) + valueStart, size - valueStart);
    if (name.GetLength() != nameEnd || value.GetLength() != size - valueStart) return false;
    return m_headers.Set(name, value);
}

int32_t QZHttpRequest::ParseRequestLine(const QZByteBuffer& line) {
    const uint8_t* bytes = line.GetData();
    int32_t size = line.GetSize();
    int32_t methodEnd = FindByte(bytes, size, 0, kSpace);
    if (methodEnd < 0) return kQZHttpReadBadRequest;
    int32_t urlStart = QZHttpSkipSpaces(bytes, size, methodEnd);
    int32_t urlEnd = FindByte(bytes, size, urlStart, kSpace);
    if (urlStart >= size || urlEnd < 0) return kQZHttpReadBadRequest;
    if (!m_url.Assign(reinterpret_cast<const char*>(bytes) + urlStart, urlEnd - urlStart))
        return kQZHttpReadBadRequest;

    int32_t versionStart = QZHttpSkipSpaces(bytes, size, urlEnd);
    if (size - versionStart != kVersionLength) return kQZHttpReadBadVersion;
    if (Matches(bytes + versionStart, kVersionLength, kVersion11)) m_version = 11;
    else if (Matches(bytes + versionStart, kVersionLength, kVersion10)) m_version = 10;
    else return kQZHttpReadBadVersion;

    m_method = MethodOf(bytes, methodEnd);
    return kQZHttpReadOk;
}

bool QZHttpRequest::GetHeader(const QZStringA& name, QZStringA* value) const {
    return m_headers.Lookup(name, *value);
}

int64_t QZHttpRequest::GetContentLength() {
    if (!m_contentLengthKnown) {
        QZStringA text;
        int64_t n = -1;
        if (!GetHeader("Content-Length", &text) || QZParseInt64(text.GetText(), &n) == 0 || n < 0) n = -1;
        m_contentLength = n;
        m_contentLengthKnown = true;
    }
    return m_contentLength;
}

bool QZHttpRequest::IsKeepAlive() {
    if (!m_keepAliveKnown) {
        QZStringA connection;
        bool hasConnection = GetHeader("Connection", &connection);
        // A client that asks for the close waits for it before it takes the answer as whole.
        m_keepAlive = m_version == 11 ? !(hasConnection && ListsToken(connection, "close"))
                                      : hasConnection && connection == QZStringA("keep-alive");
        m_keepAliveKnown = true;
    }
    return m_keepAlive;
}

bool QZHttpRequest::ReadBody(QZBufferedStream* input) {
    int64_t length = GetContentLength();
    if (length <= 0) return true;
    if (length > kQZHttpMaxBodyLength) return false;
    int32_t n = static_cast<int32_t>(length);
    return m_body.SetSize(n) && input->ReadExact(m_body.GetData(), n);
}

bool QZHttpRequest::GetRange(int64_t size, int64_t* start, int64_t* length, bool* unsatisfiable) {
    *start = 0;
    *length = 0;
    if (unsatisfiable) *unsatisfiable = false;
    QZStringA range;
    if (!GetHeader("Range", &range) || range.IsEmpty()) return false;
    const char* text = range.GetText();
    int32_t n = range.GetLength();
    const void* equals = std::memchr(text, '=', static_cast<size_t>(n));
    if (equals != text + kRangeUnitLength || std::memcmp(text, kRangeUnit, kRangeUnitLength) != 0) return false;

    // Only the first range of a list is served.
    const char* ranges = text + kRangeUnitLength + 1;
    int32_t rangesLength = n - kRangeUnitLength - 1;
    if (const void* comma = std::memchr(ranges, ',', static_cast<size_t>(rangesLength)))
        rangesLength = static_cast<int32_t>(static_cast<const char*>(comma) - ranges);
    const void* dashAt = std::memchr(ranges, '-', static_cast<size_t>(rangesLength));
    if (!dashAt) return false;
    int32_t dash = static_cast<int32_t>(static_cast<const char*>(dashAt) - ranges);
    bool hasFirst = dash > 0;
    bool hasLast = dash + 1 < rangesLength;
    int64_t first = 0, last = 0;
    if (hasFirst && !ParsePosition(ranges, dash, &first)) return false;
    if (hasLast && !ParsePosition(ranges + dash + 1, rangesLength - dash - 1, &last)) return false;
    if (!hasFirst && !hasLast) return false;
    if (!hasFirst && last < 0) return false;  // a suffix of negative length names nothing

    if (hasFirst && hasLast && first > last) {
        // Not a valid range: the whole body.
        *length = size;
        return true;
    }
    if (hasFirst) {
        if (hasLast && last > size - 1) last = size - 1;
        if (!hasLast) last = size - 1;
        *start = first;
        *length = last - first + 1;
    } else {
        int64_t suffix = last > size ? size : last;
        *start = size - suffix;
        *length = suffix;
    }
    if (*start >= size || *length <= 0) {
        // Nothing of the body lies in the range; a length of zero or less is never handed on.
        *start = size;
        *length = 0;
        if (unsatisfiable) *unsatisfiable = true;
    }
    return true;
}
