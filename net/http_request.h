// One HTTP/1.1 request as the server reads it from a connection: the request line, the header
// fields, a small body announced by "Content-Length", and the interpretation of the "Range"
// header. Field names are kept as sent and matched without regard to case (RFC 9110 5.1), by
// every look-up alike: "content-length" is "Content-Length".
//
// Where the body ends decides where the next request begins, so a head whose framing is in
// doubt is never read past (RFC 9112 6.3): a field line that is not a name and a colon (white
// space before the colon, a line without one, a folded line), a "Transfer-Encoding" (this server
// reads no chunked bodies) or an unusable "Content-Length" makes GetFramingError name the
// answer, after which the connection closes.
//
// Everything here comes from the network, so every line, the header count and the body length
// are capped before anything is kept; a request past a cap is malformed and its connection ends.
//
// A connection reads all its requests into one request object: each Read starts it afresh, and
// the head's lines are kept in a block that it reuses.
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/refcount.h"
#include "foundation/streams.h"
#include "foundation/strings.h"
#include "net/http_bytes.h"

// The longest request or header line taken, without its line end.
constexpr int32_t kQZHttpMaxLineLength = 16384;
// The most header lines one request may carry.
constexpr int32_t kQZHttpMaxHeaderCount = 100;
// The most bytes a request head may take in all: the request line, the header lines and the
// empty lines before the request line, each counted with one byte for its end. Together with
// the line cap, this bounds what one connection can make the server hold.
constexpr int32_t kQZHttpMaxHeadLength = 65536;
// The largest body read; the server's requests are GETs, so only small bodies are legitimate.
constexpr int64_t kQZHttpMaxBodyLength = 65536;

// What QZHttpRequest::Read found.
constexpr int32_t kQZHttpReadOk = 200;
constexpr int32_t kQZHttpReadBadRequest = 400;
constexpr int32_t kQZHttpReadBadVersion = 505;
// A line or the header count went past its cap; the rest of the stream cannot be trusted.
constexpr int32_t kQZHttpReadTooLarge = 431;
constexpr int32_t kQZHttpReadFailed = -1;
// The answer to a request framed in a way this server does not read (GetFramingError).
constexpr int32_t kQZHttpNotImplemented = 501;

enum QZHttpMethod : int32_t {
    kQZHttpMethodUnknown = 0,
    kQZHttpMethodOptions = 1,
    kQZHttpMethodGet = 2,
    kQZHttpMethodHead = 3,
    kQZHttpMethodPost = 4,
    kQZHttpMethodPut = 5,
    kQZHttpMethodDelete = 6,
    kQZHttpMethodTrace = 7,
    kQZHttpMethodConnect = 8,
};

class QZHttpRequest : public QZMTRefClass {
public:
    QZHttpRequest() = default;
    ~QZHttpRequest() override = default;

    // Forgets the last request read (Read does it first).
    void Reset();
    // Reads the request line and the header block: kQZHttpReadOk for a usable request,
    // kQZHttpReadBadRequest for a malformed request line, kQZHttpReadBadVersion for a version
    // other than HTTP/1.1 or HTTP/1.0, kQZHttpReadTooLarge past a cap (a line, the header count
    // or the head's whole length), kQZHttpReadFailed when
    // the stream failed or closed before the empty line that ends the headers.
    int32_t Read(QZBufferedStream* input);
    // Reads the body that "Content-Length" announces; none or 0 reads nothing. False when the
    // stream fails first or the length is above kQZHttpMaxBodyLength.
    bool ReadBody(QZBufferedStream* input);

    // "Content-Length" as a decimal number: one or more digits with white space around them
    // and nothing else, at most INT64_MAX; -1 when missing or bad. Worked out once.
    int64_t GetContentLength();
    // "Content-Length" is there but no usable length (not digits alone, past INT64_MAX, or
    // lines that give different lengths): the body's end cannot be known, so nothing after the
    // head can be read as the next request.
    bool HasBadContentLength();
    // Whether the body's end cannot be known, and the status to answer before closing: 0 when it
    // can; 400 for a malformed field line, an unusable "Content-Length", or "Transfer-Encoding"
    // beside "Content-Length" (RFC 9112 6.1: a request smuggling attempt or a broken client);
    // 501 for "Transfer-Encoding" alone (a coding this server does not read).
    int32_t GetFramingError();
    // HTTP/1.1 unless "Connection" lists the token "close"; HTTP/1.0 only when it lists
    // "keep-alive" (tokens in any case). Worked out once.
    bool IsKeepAlive();

    // The byte range the "Range" header asks for within a body of size bytes. False, with start
    // and length 0, when there is no usable header (send the whole body); positions are
    // decimal digits alone, so a range with any other is not usable. When the header names a range that lies past
    // the end of the body (its first byte at or past size, or "bytes=-0"), *unsatisfiable is set
    // and start and length are size and 0, never a negative length.
    bool GetRange(int64_t size, int64_t* start, int64_t* length, bool* unsatisfiable = nullptr);

    QZHttpMethod GetMethod() const { return m_method; }
    const QZStringA& GetUrl() const { return m_url; }
    // 11 for HTTP/1.1, 10 for HTTP/1.0, 0 while unknown.
    int32_t GetVersion() const { return m_version; }
    // The value of a header, its name in any case; false when absent.
    bool GetHeader(const QZStringA& name, QZStringA* value) const;
    // Header names, each counted once however often (and in whatever case) it came.
    int32_t GetHeaderCount() const;
    const QZByteBuffer& GetBody() const { return m_body; }

private:
    // Where a header line's name and value lie in m_head; the value is followed by a NUL there.
    struct HeaderLine {
        int32_t nameAt;
        int32_t nameLength;
        int32_t valueAt;
        int32_t valueLength;
    };

    int32_t ParseRequestLine(const uint8_t* bytes, int32_t size);
    // Notes where the header line at m_head's offset at splits; a repeated name keeps the last
    // value, as the last line wins the look-up. A line that is not a field (see above) is noted
    // in m_badFieldLine and not kept.
    void AddHeaderLine(int32_t at, int32_t size);
    // Whether the kept line's name is name, in any case.
    bool NameIs(const HeaderLine& line, const char* name, int32_t length) const;
    // The last line of the header with that name (in any case), null when absent.
    const HeaderLine* FindHeader(const char* name, int32_t length) const;
    const char* HeadText(int32_t at) const { return reinterpret_cast<const char*>(m_head.GetData()) + at; }

    QZHttpMethod m_method = kQZHttpMethodUnknown;
    QZStringA m_url;
    int32_t m_version = 0;
    // The request line and the header lines, each followed by a NUL.
    QZHttpBytes m_head;
    HeaderLine m_headerLines[kQZHttpMaxHeaderCount];
    int32_t m_headerLineCount = 0;
    int64_t m_contentLength = -1;
    bool m_contentLengthKnown = false;
    bool m_contentLengthBad = false;  // a Content-Length header whose value is unusable
    bool m_badFieldLine = false;      // a header line that is not a name, a colon and a value
    bool m_keepAlive = false;
    bool m_keepAliveKnown = false;
    QZByteBuffer m_body;
};

// Reads one line into line (emptied first), without its end: LF, CR LF or a lone CR (the byte
// after a lone CR is given back to the stream). False when the stream fails before the line
// ends, or when the line passes maxLength bytes (then *tooLong is set, when asked).
bool QZHttpReadLine(QZBufferedStream* input, QZByteBuffer* line, int32_t maxLength = kQZHttpMaxLineLength,
                    bool* tooLong = nullptr);

// The index of the first byte at or after index that is not a space; size when none.
int32_t QZHttpSkipSpaces(const uint8_t* bytes, int32_t size, int32_t index);
