#include "net/http_request.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint8_t kSpace = ' ';
constexpr uint8_t kCr = '\r';
constexpr uint8_t kLf = '\n';
constexpr char kVersion11[] = "HTTP/1.1";
constexpr char kVersion10[] = "HTTP/1.0";
constexpr int32_t kVersionLength = 8;
constexpr char kRangeUnit[] = "bytes";
constexpr int32_t kRangeUnitLength = 5;
// The header names the request looks up itself, and the one "Connection" value it matches.
constexpr char kContentLength[] = "Content-Length";
constexpr char kConnection[] = "Connection";
constexpr char kRange[] = "Range";
constexpr char kTransferEncoding[] = "Transfer-Encoding";
template <size_t N>
constexpr int32_t LengthOf(const char (&)[N]) {
    return static_cast<int32_t>(N - 1);
}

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

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t'; }

// A character of a token, as field names are spelled (RFC 9110 5.6.2).
bool IsTokenChar(uint8_t c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// ASCII letters compared without regard to case, every other byte exactly: the one rule for
// field names.
bool SameNameAnyCase(const char* a, const char* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        uint8_t x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
        if (x >= 'A' && x <= 'Z') x = uint8_t(x | 0x20);
        if (y >= 'A' && y <= 'Z') y = uint8_t(y | 0x20);
        if (x != y) return false;
    }
    return true;
}

// Narrows [*at, *at + *n) to leave out white space at either end.
void TrimWhiteSpace(const char* text, int32_t* at, int32_t* n) {
    while (*n > 0 && IsWhiteSpace(text[*at])) ++*at, --*n;
    while (*n > 0 && IsWhiteSpace(text[*at + *n - 1])) --*n;
}

// Whether a comma-separated header value lists token, in any case.
bool ListsToken(const char* text, int32_t size, const char* token) {
    const int32_t tokenLength = static_cast<int32_t>(std::strlen(token));
    for (int32_t start = 0; start <= size;) {
        int32_t end = FindByte(reinterpret_cast<const uint8_t*>(text), size, start, ',');
        if (end < 0) end = size;
        int32_t at = start, n = end - start;
        TrimWhiteSpace(text, &at, &n);
        if (n == tokenLength && SameNameAnyCase(text + at, token, n)) return true;
        start = end + 1;
    }
    return false;
}

// A number as HTTP writes lengths and byte positions: one or more decimal digits and nothing
// else (no sign, no white space, no other base); false for anything else or past int64_t.
bool ParseDigits(const char* text, int32_t n, int64_t* out) {
    if (n <= 0) return false;
    int64_t value = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        int digit = text[i] - '0';
        if (value > (INT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

// Reads one line (QZHttpReadLine's rules) and hands its bytes to append(bytes, count) in chunks;
// *length is the line's length so far.
template <class Append>
bool ReadLineBytes(QZBufferedStream* input, Append append, int32_t* length, int32_t maxLength, bool* tooLong) {
    if (tooLong) *tooLong = false;
    *length = 0;
    // Bytes gather here and join the line a chunk at a time: a short line costs one append, not
    // one per byte.
    uint8_t chunk[kLineChunk];
    int32_t held = 0;
    auto flush = [&] {
        bool ok = held == 0 || append(chunk, held);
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
        if (*length >= maxLength) {
            flush();
            if (tooLong) *tooLong = true;
            return false;
        }
        chunk[held++] = b;
        ++*length;
        if (held == kLineChunk && !flush()) return false;
    }
}

}  // namespace

bool QZHttpReadLine(QZBufferedStream* input, QZByteBuffer* line, int32_t maxLength, bool* tooLong) {
    line->Free();
    int32_t length = 0;
    return ReadLineBytes(
        input, [line](const uint8_t* bytes, int32_t n) { return line->Append(bytes, n); }, &length, maxLength,
        tooLong);
}

int32_t QZHttpSkipSpaces(const uint8_t* bytes, int32_t size, int32_t index) {
    while (index < size && bytes[index] == kSpace) ++index;
    return index;
}

void QZHttpRequest::Reset() {
    m_method = kQZHttpMethodUnknown;
    // Emptied in place, so that the next URL reuses its block.
    if (!m_url.IsEmpty()) {
        if (char* units = m_url.PrepareBuffer(0)) units[0] = 0;
    }
    m_version = 0;
    m_head.Clear();
    m_headerLineCount = 0;
    m_contentLength = -1;
    m_contentLengthKnown = false;
    m_contentLengthBad = false;
    m_badFieldLine = false;
    m_keepAlive = false;
    m_keepAliveKnown = false;
    m_body.Free();
}

int32_t QZHttpRequest::Read(QZBufferedStream* input) {
    Reset();
    // Every line is read within what is left of the head's length, one byte for its end.
    int32_t headLeft = kQZHttpMaxHeadLength;
    bool tooLong = false;
    auto append = [this](const uint8_t* bytes, int32_t n) { return m_head.Append(bytes, n); };
    // The next line goes to the end of m_head, a NUL after it.
    auto readLine = [&](int32_t* at, int32_t* size) {
        if (headLeft <= 0) {
            tooLong = true;
            return false;
        }
        *at = m_head.GetSize();
        if (!ReadLineBytes(input, append, size, std::min(kQZHttpMaxLineLength, headLeft - 1), &tooLong) ||
            !m_head.Append("", 1))
            return false;
        headLeft -= *size + 1;
        return true;
    };
    int32_t requestLineAt = 0, requestLineSize = 0;
    do {
        if (!readLine(&requestLineAt, &requestLineSize)) return tooLong ? kQZHttpReadTooLarge : kQZHttpReadFailed;
        if (requestLineSize == 0) m_head.Shrink(requestLineAt);
    } while (requestLineSize == 0);

    for (int32_t count = 0;; ++count) {
        int32_t at = 0, size = 0;
        if (!readLine(&at, &size)) return tooLong ? kQZHttpReadTooLarge : kQZHttpReadFailed;
        if (size == 0) break;
        if (count >= kQZHttpMaxHeaderCount) return kQZHttpReadTooLarge;
        AddHeaderLine(at, size);
    }
    return ParseRequestLine(m_head.GetData() + requestLineAt, requestLineSize);
}

void QZHttpRequest::AddHeaderLine(int32_t at, int32_t size) {
    const uint8_t* bytes = m_head.GetData() + at;
    // A field line is a token, a colon right after it, and the value (RFC 9112 5.1). White space
    // before the colon, a line without one and a folded line (one that starts with white space)
    // are refused rather than guessed at: another reader could take them otherwise.
    int32_t nameEnd = 0;
    while (nameEnd < size && IsTokenChar(bytes[nameEnd])) ++nameEnd;
    if (nameEnd == 0 || nameEnd >= size || bytes[nameEnd] != ':') {
        m_badFieldLine = true;
        return;
    }
    int32_t valueStart = nameEnd + 1;
    while (valueStart < size && IsWhiteSpace(static_cast<char>(bytes[valueStart]))) ++valueStart;
    m_headerLines[m_headerLineCount++] = HeaderLine{at, nameEnd, at + valueStart, size - valueStart};
}

bool QZHttpRequest::NameIs(const HeaderLine& line, const char* name, int32_t length) const {
    return line.nameLength == length && SameNameAnyCase(HeadText(line.nameAt), name, length);
}

const QZHttpRequest::HeaderLine* QZHttpRequest::FindHeader(const char* name, int32_t length) const {
    for (int32_t i = m_headerLineCount - 1; i >= 0; --i)
        if (NameIs(m_headerLines[i], name, length)) return &m_headerLines[i];
    return nullptr;
}

int32_t QZHttpRequest::GetHeaderCount() const {
    int32_t count = 0;
    for (int32_t i = 0; i < m_headerLineCount; ++i) {
        const HeaderLine& line = m_headerLines[i];
        count += FindHeader(HeadText(line.nameAt), line.nameLength) == &line;
    }
    return count;
}

int32_t QZHttpRequest::ParseRequestLine(const uint8_t* bytes, int32_t size) {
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
    const HeaderLine* line = FindHeader(name.GetText(), name.GetLength());
    return line && value->Assign(HeadText(line->valueAt), line->valueLength);
}

int64_t QZHttpRequest::GetContentLength() {
    if (!m_contentLengthKnown) {
        // The body's end is where the next request begins, so a value read any other way than
        // the peer meant (a prefix of "0x10", a sign, a second line that disagrees) would make
        // the rest of the stream requests nobody sent: every line must be a length, the same one.
        int64_t length = -1;
        bool bad = false;
        for (int32_t i = 0; i < m_headerLineCount && !bad; ++i) {
            const HeaderLine& line = m_headerLines[i];
            if (!NameIs(line, kContentLength, LengthOf(kContentLength))) continue;
            int32_t at = line.valueAt, n = line.valueLength;
            TrimWhiteSpace(HeadText(0), &at, &n);
            int64_t value = 0;
            bad = !ParseDigits(HeadText(at), n, &value) || (length >= 0 && value != length);
            length = value;
        }
        m_contentLengthBad = bad;
        m_contentLength = bad ? -1 : length;
        m_contentLengthKnown = true;
    }
    return m_contentLength;
}

bool QZHttpRequest::HasBadContentLength() {
    GetContentLength();
    return m_contentLengthBad;
}

int32_t QZHttpRequest::GetFramingError() {
    if (m_badFieldLine) return kQZHttpReadBadRequest;
    // The chunked coding is not read here; with a length beside it, the two readers of one
    // stream (this one and any in front of it) could each find another body's end.
    if (FindHeader(kTransferEncoding, LengthOf(kTransferEncoding)))
        return FindHeader(kContentLength, LengthOf(kContentLength)) ? kQZHttpReadBadRequest : kQZHttpNotImplemented;
    return HasBadContentLength() ? kQZHttpReadBadRequest : 0;
}

bool QZHttpRequest::IsKeepAlive() {
    if (!m_keepAliveKnown) {
        const HeaderLine* connection = FindHeader(kConnection, LengthOf(kConnection));
        const char* text = connection ? HeadText(connection->valueAt) : nullptr;
        int32_t length = connection ? connection->valueLength : 0;
        // A client that asks for the close waits for it before it takes the answer as whole.
        bool close = connection && ListsToken(text, length, "close");
        bool keepAlive = connection && !close && ListsToken(text, length, "keep-alive");
        m_keepAlive = m_version == 11 ? !close : keepAlive;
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
    const HeaderLine* range = FindHeader(kRange, LengthOf(kRange));
    if (!range || range->valueLength == 0) return false;
    const char* text = HeadText(range->valueAt);
    int32_t n = range->valueLength;
    const void* equals = std::memchr(text, '=', static_cast<size_t>(n));
    if (equals != text + kRangeUnitLength || std::memcmp(text, kRangeUnit, kRangeUnitLength) != 0) return false;

    // Only the first range of a list is served.
    const char* ranges = text + kRangeUnitLength + 1;
    int32_t rangesLength = n - kRangeUnitLength - 1;
    if (const void* comma = std::memchr(ranges, ',', static_cast<size_t>(rangesLength)))
        rangesLength = static_cast<int32_t>(static_cast<const char*>(comma) - ranges);
    // White space may stand around a list's items, never inside one.
    int32_t rangeAt = 0;
    TrimWhiteSpace(ranges, &rangeAt, &rangesLength);
    ranges += rangeAt;
    const void* dashAt = std::memchr(ranges, '-', static_cast<size_t>(rangesLength));
    if (!dashAt) return false;
    int32_t dash = static_cast<int32_t>(static_cast<const char*>(dashAt) - ranges);
    bool hasFirst = dash > 0;
    bool hasLast = dash + 1 < rangesLength;
    int64_t first = 0, last = 0;
    // A position that is not plain digits makes the header unusable: it is ignored, as a range
    // the server does not understand.
    if (hasFirst && !ParseDigits(ranges, dash, &first)) return false;
    if (hasLast && !ParseDigits(ranges + dash + 1, rangesLength - dash - 1, &last)) return false;
    if (!hasFirst && !hasLast) return false;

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
