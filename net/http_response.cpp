/*
 * Holds one HTTP/1.1 response's status and headers and turns them into bytes on an output stream.
 * Header names and values are appended to one text block and located through fixed-size Header
 * records in a second block, kept in the order each name was first set; lookups by name ignore
 * ASCII case. FormatHead lays out the status line, the headers and the empty line in a third
 * block. WriteHead or Send hands that block to the stream, and Send puts a body of up to 16 KiB in
 * the same write. Reset empties all three blocks between requests.
 */
#include "net/http_response.h"

#include <cstring>

#include "foundation/convert.h"
#include "foundation/format.h"

namespace {

constexpr char kContentLength[] = "Content-Length";
constexpr char kConnection[] = "Connection";
constexpr char kLineEnd[] = "\r\n";
constexpr char kNameSeparator[] = ": ";
// Room for the status line: the version, a 32-bit status and the longest phrase.
constexpr int32_t kStatusLineCapacity = 96;
// Decimal text of a 64-bit number with its sign and the terminator.
constexpr int32_t kNumberTextCapacity = 24;
// A body up to this size goes out in the same write as its head: one send instead of two, for the
// cost of a copy.
constexpr int32_t kInlineBodyBytes = 16 * 1024;

struct ReasonPhrase {
    int32_t status;
    const char* phrase;
};

// The phrases of HTTP/1.1's status codes, spelled as the server has always sent them.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested range not satisfiable"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version not supported"},
};

// ASCII letters compared without regard to case; every other byte exactly.
bool SameNameAnyCase(const char* a, const char* b, int32_t n) {
    // Both sides are folded to upper case byte by byte, so "content-length" matches
    // "Content-Length"; the caller has already matched the lengths, so only n bytes of each are
    // read.
    for (int32_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// A null pointer counts as text of length 0, which the const char* overloads pair with an empty
// string.
int32_t TextLength(const char* text) { return text ? static_cast<int32_t>(std::strlen(text)) : 0; }

}  // namespace

// A linear scan of the table; a code it lacks, such as 418, gets "Error", so FormatHead always has
// a phrase to print.
const char* QZHttpReasonPhrase(int32_t status) {
    for (const ReasonPhrase& entry : kReasonPhrases)
        if (entry.status == status) return entry.phrase;
    return "Error";
}

// Clearing m_text also drops the values that replaced headers left behind, the only point where
// that space is given back.
void QZHttpResponse::Reset() {
    status = 200;
    m_headers.Clear();
    m_text.Clear();
    m_block.Clear();
}

// Only a record of equal length has its bytes compared, so a name that is a prefix of another
// never matches it.
int32_t QZHttpResponse::FindHeader(const char* name, int32_t length) const {
    const Header* headers = Headers();
    const char* text = reinterpret_cast<const char*>(m_text.GetData());
    for (int32_t i = 0, n = GetHeaderCount(); i < n; ++i)
        if (headers[i].nameLength == length && SameNameAnyCase(text + headers[i].nameAt, name, length)) return i;
    return -1;
}

bool QZHttpResponse::SetHeaderBytes(const char* name, int32_t nameLength, const char* value, int32_t valueLength) {
    int32_t index = FindHeader(name, nameLength);
    int32_t valueAt = m_text.GetSize();
    if (!m_text.Append(value, valueLength)) return false;
    if (index >= 0) {
        Headers()[index].valueAt = valueAt;
        Headers()[index].valueLength = valueLength;
        // An existing header took the new value: false here means nothing was added, not that
        // anything failed.
        return false;
    }
    int32_t nameAt = m_text.GetSize();
    if (!m_text.Append(name, nameLength)) {
        // Cutting m_text back to valueAt drops the value appended above, so a failed add leaves
        // the text as it was.
        m_text.Shrink(valueAt);
        return false;
    }
    Header header{nameAt, nameLength, valueAt, valueLength};
    if (!m_headers.Append(&header, sizeof(header))) {
        m_text.Shrink(valueAt);
        return false;
    }
    return true;
}

bool QZHttpResponse::SetHeader(const QZStringA& name, const QZStringA& value) {
    return SetHeaderBytes(name.GetText(), name.GetLength(), value.GetText(), value.GetLength());
}

bool QZHttpResponse::SetHeader(const char* name, const char* value) {
    return SetHeaderBytes(name ? name : "", TextLength(name), value ? value : "", TextLength(value));
}

bool QZHttpResponse::RemoveHeaderBytes(const char* name, int32_t length) {
    int32_t index = FindHeader(name, length);
    if (index < 0) return false;
    // The headers after it move up one place; its text stays unused until the next Reset.
    Header* headers = Headers();
    int32_t count = GetHeaderCount();
    // For the last header the count to move is zero and nothing moves; with 3 headers and index 1,
    // one record moves up.
    std::memmove(headers + index, headers + index + 1, sizeof(Header) * static_cast<size_t>(count - index - 1));
    m_headers.Shrink((count - 1) * int32_t(sizeof(Header)));
    return true;
}

bool QZHttpResponse::RemoveHeader(const QZStringA& name) { return RemoveHeaderBytes(name.GetText(), name.GetLength()); }

bool QZHttpResponse::HasHeader(const QZStringA& name) const { return FindHeader(name.GetText(), name.GetLength()) >= 0; }

bool QZHttpResponse::HasHeader(const char* name) const { return FindHeader(name ? name : "", TextLength(name)) >= 0; }

bool QZHttpResponse::GetHeader(const QZStringA& name, QZStringA* value) const {
    int32_t index = FindHeader(name.GetText(), name.GetLength());
    if (index < 0) return false;
    const Header& header = Headers()[index];
    return value->Assign(reinterpret_cast<const char*>(m_text.GetData()) + header.valueAt, header.valueLength);
}

bool QZHttpResponse::SetNumberBytes(const char* name, int32_t nameLength, int64_t number) {
    char text[kNumberTextCapacity];
    int n = QZFormatInt64(number, text);
    return SetHeaderBytes(name, nameLength, text, n);
}

bool QZHttpResponse::SetHeaderNumber(const QZStringA& name, int64_t number) {
    return SetNumberBytes(name.GetText(), name.GetLength(), number);
}

bool QZHttpResponse::SetContentLength(int64_t length) {
    constexpr int32_t nameLength = int32_t(sizeof(kContentLength) - 1);
    // -1 means no length is announced; the removal's result is ignored, so this returns true
    // whether or not the header was there.
    if (length == -1) {
        RemoveHeaderBytes(kContentLength, nameLength);
        return true;
    }
    return SetNumberBytes(kContentLength, nameLength, length);
}

bool QZHttpResponse::SetKeepAlive(bool keepAlive) { return SetHeader(kConnection, keepAlive ? "keep-alive" : "close"); }

uint8_t* QZHttpResponse::FormatHead(int32_t room) {
    m_block.Clear();
    char statusLine[kStatusLineCapacity];
    // Example: status 404 gives "HTTP/1.1 404 Not Found\r\n", n = 24; a line that would not fit
    // the 96 bytes is refused rather than cut short.
    int n = QZSnprintf(statusLine, kStatusLineCapacity, "HTTP/1.1 %d %s\r\n", status, QZHttpReasonPhrase(status));
    if (n < 0 || n >= kStatusLineCapacity || room < 0) return nullptr;
    // The head's length first, so that the block grows once, with room for what follows it.
    const Header* headers = Headers();
    const int32_t count = GetHeaderCount();
    // The 2 is the empty line that ends the head, and each header adds 4 for ": " and its line
    // end: "Content-Length: 5" counts 14 + 1 + 4 = 19. The sum is 64-bit so it can be checked
    // against the buffer cap before narrowing.
    int64_t length = n + 2;
    for (int32_t i = 0; i < count; ++i) length += headers[i].nameLength + headers[i].valueLength + 4;
    if (length + room > kQZMaxByteBufferSize) return nullptr;
    uint8_t* p = m_block.Extend(static_cast<int32_t>(length + room));
    if (!p) return nullptr;
    auto put = [&p](const void* bytes, int32_t size) {
        std::memcpy(p, bytes, static_cast<size_t>(size));
        p += size;
    };
    const uint8_t* text = m_text.GetData();
    put(statusLine, n);
    for (int32_t i = 0; i < count; ++i) {
        put(text + headers[i].nameAt, headers[i].nameLength);
        put(kNameSeparator, 2);
        put(text + headers[i].valueAt, headers[i].valueLength);
        put(kLineEnd, 2);
    }
    put(kLineEnd, 2);
    // p now points just past the empty line, at the first of the room spare bytes.
    return p;
}

bool QZHttpResponse::WriteHead() {
    if (!m_output || !FormatHead(0)) return false;
    return m_output->Write(m_block.GetData(), m_block.GetSize());
}

bool QZHttpResponse::Send(const void* body, int32_t length) {
    if (length < 0) return false;
    // A Content-Length the handler set is kept as is; when none is set, SetContentLength adds a
    // new header, so its false can only mean memory ran out.
    if (!HasHeader(kContentLength) && !SetContentLength(length)) return false;
    // A large body goes in a second write straight from the caller's memory; WriteHead checks
    // m_output first, so the && stops before a null stream is used.
    if (length > kInlineBodyBytes) return WriteHead() && m_output->Write(body, length);
    if (!m_output) return false;
    // The body is copied into the spare bytes after the head, so head and body leave in one write.
    uint8_t* room = FormatHead(length);
    if (!room) return false;
    if (length > 0) std::memcpy(room, body, static_cast<size_t>(length));
    return m_output->Write(m_block.GetData(), m_block.GetSize());
}
