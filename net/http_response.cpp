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

bool AppendText(QZByteBuffer* out, const QZStringA& text) { return out->Append(text.GetText(), text.GetLength()); }

}  // namespace

const char* QZHttpReasonPhrase(int32_t status) {
    for (const ReasonPhrase& entry : kReasonPhrases)
        if (entry.status == status) return entry.phrase;
    return "Error";
}

int32_t QZHttpResponse::FindHeader(const QZStringA& name) const {
    int32_t position = 0;
    return m_index.Lookup(name.ToUpper(), position) ? position - 1 : -1;
}

bool QZHttpResponse::SetHeader(const QZStringA& name, const QZStringA& value) {
    QZStringA key = name.ToUpper();
    int32_t position = 0;
    if (m_index.Lookup(key, position)) {
        m_headers[position - 1]->value = value;
        return false;
    }
    QZRefPtr<QZHttpHeader> header = new QZHttpHeader(name, value);
    if (!m_headers.Add(header)) return false;
    if (!m_index.Set(key, m_headers.Count())) {
        m_headers.Remove(header);
        return false;
    }
    return true;
}

bool QZHttpResponse::RemoveHeader(const QZStringA& name) {
    int32_t index = FindHeader(name);
    if (index < 0) return false;
    m_index.Remove(name.ToUpper());
    m_headers.Remove(m_headers[index]);
    // The headers after it moved up one place.
    for (int32_t i = index; i < m_headers.Count(); ++i) m_index.Set(m_headers[i]->name.ToUpper(), i + 1);
    return true;
}

bool QZHttpResponse::HasHeader(const QZStringA& name) const { return FindHeader(name) >= 0; }

bool QZHttpResponse::GetHeader(const QZStringA& name, QZStringA* value) const {
    int32_t index = FindHeader(name);
    if (index < 0) return false;
    *value = m_headers[index]->value;
    return true;
}

bool QZHttpResponse::SetHeaderNumber(const QZStringA& name, int64_t number) {
    char text[kNumberTextCapacity];
    int n = QZFormatInt64(number, text);
    return SetHeader(name, QZStringA(text, n));
}

bool QZHttpResponse::SetContentLength(int64_t length) {
    if (length == -1) {
        RemoveHeader(kContentLength);
        return true;
    }
    return SetHeaderNumber(kContentLength, length);
}

bool QZHttpResponse::SetKeepAlive(bool keepAlive) {
    return SetHeader(kConnection, keepAlive ? "keep-alive" : "close");
}

bool QZHttpResponse::FormatHead(QZByteBuffer* out, int32_t room) const {
    char statusLine[kStatusLineCapacity];
    int n = QZSnprintf(statusLine, kStatusLineCapacity, "HTTP/1.1 %d %s\r\n", status, QZHttpReasonPhrase(status));
    if (n < 0 || n >= kStatusLineCapacity) return false;
    // The head's length first, so that the buffer grows once, with room for what follows it.
    int64_t length = n + 2;
    for (int32_t i = 0; i < m_headers.Count(); ++i)
        length += m_headers[i]->name.GetLength() + m_headers[i]->value.GetLength() + 4;
    if (room < 0 || length + room > kQZMaxByteBufferSize - out->GetSize()) return false;
    int32_t at = out->GetSize();
    if (!out->Extend(static_cast<int32_t>(length + room))) return false;
    uint8_t* p = out->GetData() + at;
    auto put = [&p](const void* bytes, int32_t count) {
        std::memcpy(p, bytes, static_cast<size_t>(count));
        p += count;
    };
    put(statusLine, n);
    for (int32_t i = 0; i < m_headers.Count(); ++i) {
        const QZHttpHeader* header = m_headers[i].Get();
        put(header->name.GetText(), header->name.GetLength());
        put(kNameSeparator, 2);
        put(header->value.GetText(), header->value.GetLength());
        put(kLineEnd, 2);
    }
    put(kLineEnd, 2);
    // The room is the caller's to fill.
    return out->Resize(static_cast<int32_t>(at + length));
}

bool QZHttpResponse::WriteHead() {
    QZByteBuffer head;
    if (!m_output || !FormatHead(&head)) return false;
    return m_output->Write(head.GetData(), head.GetSize());
}

bool QZHttpResponse::Send(const void* body, int32_t length) {
    if (length < 0) return false;
    if (!HasHeader(kContentLength) && !SetContentLength(length)) return false;
    if (length > kInlineBodyBytes) return WriteHead() && m_output->Write(body, length);
    QZByteBuffer block;
    if (!m_output || !FormatHead(&block, length) || !block.Append(body, length)) return false;
    return m_output->Write(block.GetData(), block.GetSize());
}
