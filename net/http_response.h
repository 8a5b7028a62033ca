// One HTTP/1.1 answer: its status and headers, written as one head to the connection's output
// stream, and optionally a body. A handler that sends a large body sets "Content-Length",
// writes the head and then writes the body in pieces through GetOutputStream. A connection
// answers all its requests with one response, emptied by Reset before each; its headers and its
// head are kept in blocks that it reuses.
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "net/http_bytes.h"
#include "net/output_stream.h"

class QZHttpResponse : public QZMTRefClass {
public:
    // Status 200, no headers.
    explicit QZHttpResponse(QZOutputStream* output) : m_output(output) {}
    ~QZHttpResponse() override = default;

    // Set by the caller before the head is written.
    int32_t status = 200;

    // Back to status 200 with no headers, for the connection's next request.
    void Reset();

    // True when the header was added, false when an existing one (found without regard to
    // case) took the new value; it keeps its place and its first spelling. Also false when
    // memory ran out.
    bool SetHeader(const QZStringA& name, const QZStringA& value);
    bool SetHeader(const char* name, const char* value);
    // False when no such header is set.
    bool RemoveHeader(const QZStringA& name);
    bool HasHeader(const QZStringA& name) const;
    bool HasHeader(const char* name) const;
    // The value of a header, found without regard to case; false when not set.
    bool GetHeader(const QZStringA& name, QZStringA* value) const;
    // SetHeader with the number's decimal text.
    bool SetHeaderNumber(const QZStringA& name, int64_t number);
    // -1 removes "Content-Length" (true); any other value sets it.
    bool SetContentLength(int64_t length);
    // "Connection": "keep-alive" or "close".
    bool SetKeepAlive(bool keepAlive);

    // Formats the head and writes it with one write; false when the stream fails.
    bool WriteHead();
    // Sets "Content-Length" to length unless already set, writes the head, then the body with
    // one write. False when a write fails or length is negative.
    bool Send(const void* body, int32_t length);

    // The stream the head and the body go to.
    QZOutputStream* GetOutputStream() const { return m_output.Get(); }

private:
    // Where a header's name (spelled as when first set) and value lie in m_text.
    struct Header {
        int32_t nameAt;
        int32_t nameLength;
        int32_t valueAt;
        int32_t valueLength;
    };

    Header* Headers() { return reinterpret_cast<Header*>(m_headers.GetData()); }
    const Header* Headers() const { return reinterpret_cast<const Header*>(m_headers.GetData()); }
    int32_t GetHeaderCount() const { return m_headers.GetSize() / int32_t(sizeof(Header)); }
    // The header's index in the list, -1 when not set.
    int32_t FindHeader(const char* name, int32_t length) const;
    bool SetHeaderBytes(const char* name, int32_t nameLength, const char* value, int32_t valueLength);
    bool RemoveHeaderBytes(const char* name, int32_t length);
    // SetHeader with the number's decimal text.
    bool SetNumberBytes(const char* name, int32_t nameLength, int64_t number);
    // Formats into m_block the status line, the headers in the order they were first set and the
    // empty line, with room bytes to spare after them: the first spare byte, null on failure.
    uint8_t* FormatHead(int32_t room);

    QZRefPtr<QZOutputStream> m_output;
    // The headers in the order they were first set; a new value is added to m_text, and what it
    // replaced stays there unused until the next Reset.
    QZHttpBytes m_headers;
    QZHttpBytes m_text;
    // The head, and a small body with it, on its way to the stream.
    QZHttpBytes m_block;
};

// The reason phrase of a status code; "Error" for a code without one.
const char* QZHttpReasonPhrase(int32_t status);
