// One HTTP/1.1 answer: its status and headers, written as one head to the connection's output
// stream, and optionally a body. A handler that sends a large body sets "Content-Length",
// writes the head and then writes the body in pieces through GetOutputStream.
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/byte_buffer.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "net/output_stream.h"

class QZHttpHeader : public QZMTRefClass {
public:
    QZHttpHeader(const QZStringA& name, const QZStringA& value) : name(name), value(value) {}

    QZStringA name;  // spelled as when first set
    QZStringA value;
};

class QZHttpResponse : public QZMTRefClass {
public:
    // Status 200, no headers.
    explicit QZHttpResponse(QZOutputStream* output) : m_output(output) {}
    ~QZHttpResponse() override = default;

    // Set by the caller before the head is written.
    int32_t status = 200;

    // True when the header was added, false when an existing one (found without regard to
    // case) took the new value; it keeps its place and its first spelling.
    bool SetHeader(const QZStringA& name, const QZStringA& value);
    // False when no such header is set.
    bool RemoveHeader(const QZStringA& name);
    bool HasHeader(const QZStringA& name) const;
    // The value of a header, found without regard to case; false when not set.
    bool GetHeader(const QZStringA& name, QZStringA* value) const;
    // SetHeader with the number's decimal text.
    bool SetHeaderNumber(const QZStringA& name, int64_t number);
    // -1 removes "Content-Length" (true); any other value sets it.
    bool SetContentLength(int64_t length);
    // "Connection": "keep-alive" or "close".
    bool SetKeepAlive(bool keepAlive);

    // Appends the status line, the headers in the order they were first set, and the empty
    // line, growing out once with room bytes to spare for what the caller appends next.
    bool FormatHead(QZByteBuffer* out, int32_t room = 0) const;
    // Formats the head and writes it with one write; false when the stream fails.
    bool WriteHead();
    // Sets "Content-Length" to length unless already set, writes the head, then the body with
    // one write. False when a write fails or length is negative.
    bool Send(const void* body, int32_t length);

    // The stream the head and the body go to.
    QZOutputStream* GetOutputStream() const { return m_output.Get(); }

private:
    // The header's index in the list, -1 when not set.
    int32_t FindHeader(const QZStringA& name) const;

    QZRefPtr<QZOutputStream> m_output;
    QZArray<QZRefPtr<QZHttpHeader>> m_headers;
    // The upper-cased name to the header's position in the list, counted from 1.
    QZHashMap<QZStringA, int32_t> m_index;
};

// The reason phrase of a status code; "Error" for a code without one.
const char* QZHttpReasonPhrase(int32_t status);
