/*
 * Tests the HTTP request reader on in-memory bytes fed through a buffered stream: request-line
 * parsing, header lookup, framing errors, line ends, size caps, Content-Length and body reading,
 * keep-alive, byte ranges and the reuse of one request object across reads. Parsed runs Read in
 * its constructor and keeps the stream, so a test can go on to read a body or the next request
 * from where the head ended. WithHeader builds a one-header request for checks on the values
 * derived from its head.
 */
#include "net/http_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

// A request read from bytes as a connection would read them.
struct Parsed {
    // Members are built in declaration order, so bytes exists before inner takes its data pointer;
    // bufferSize sets how many bytes each refill brings.
    explicit Parsed(const std::string& sent, int32_t bufferSize = 512)
        : bytes(sent), inner(bytes.data(), static_cast<int32_t>(bytes.size())), input(&inner, bufferSize) {
        code = request->Read(&input);
    }
    std::string Header(const char* name) {
        QZStringA value;
        return request->GetHeader(name, &value) ? value.GetText() : "<none>";
    }
    std::string Rest() {
        std::string rest;
        uint8_t b;
        while (input.ReadByte(&b)) rest += static_cast<char>(b);
        return rest;
    }

    std::string bytes;  // the memory stream reads it in place
    QZMemoryStream inner;
    QZBufferedStream input;
    QZRefPtr<QZHttpRequest> request = new QZHttpRequest();
    int32_t code;
};

// A request with one header, for the derived values.
QZRefPtr<QZHttpRequest> WithHeader(const std::string& requestLine, const std::string& header) {
    // An empty header adds no line, so the head is then the request line and the blank line alone.
    std::string bytes = requestLine + "\r\n" + (header.empty() ? "" : header + "\r\n") + "\r\n";
    QZMemoryStream inner(bytes.data(), static_cast<int32_t>(bytes.size()));
    QZBufferedStream input(&inner, 512);
    QZRefPtr<QZHttpRequest> request = new QZHttpRequest();
    EXPECT_EQ(request->Read(&input), kQZHttpReadOk) << requestLine;
    return request;
}

// count header lines of width bytes of value each.
std::string PaddingLines(int count, size_t width) {
    std::string lines;
    // For count 2 and width 3 this gives X-Pad0: vvv and X-Pad1: vvv, each ending in CR LF.
    for (int i = 0; i < count; ++i) lines += "X-Pad" + std::to_string(i) + ": " + std::string(width, 'v') + "\r\n";
    return lines;
}

}  // namespace

TEST(HttpRequest, RequestLines) {
    struct Case {
        const char* line;
        int32_t code;
        int32_t method;
        const char* url;
        int32_t version;
    } cases[] = {
        {"GET /a HTTP/1.1", 200, kQZHttpMethodGet, "/a", 11},
        {"GET /mov?i=AbC-12 HTTP/1.0", 200, kQZHttpMethodGet, "/mov?i=AbC-12", 10},
        {"HEAD   /b    HTTP/1.1", 200, kQZHttpMethodHead, "/b", 11},
        {"get /a HTTP/1.1", 200, kQZHttpMethodUnknown, "/a", 11},
        {"FETCH /a HTTP/1.1", 200, kQZHttpMethodUnknown, "/a", 11},
        {"OPTIONS * HTTP/1.1", 200, kQZHttpMethodOptions, "*", 11},
        {"CONNECT h:1 HTTP/1.1", 200, kQZHttpMethodConnect, "h:1", 11},
        {"PUT /a HTTP/1.1", 200, kQZHttpMethodPut, "/a", 11},
        {"POST /a HTTP/1.1", 200, kQZHttpMethodPost, "/a", 11},
        {"DELETE /a HTTP/1.1", 200, kQZHttpMethodDelete, "/a", 11},
        {"TRACE /a HTTP/1.1", 200, kQZHttpMethodTrace, "/a", 11},
        {"GET /a HTTP/2.0", 505, 0, "/a", 0},
        {"GET /a http/1.1", 505, 0, "/a", 0},
        {"GET /a HTTP/1.1 ", 505, 0, "/a", 0},
        {"GET /a ", 505, 0, "/a", 0},
        {"GET /a", 400, 0, "", 0},
        {"GET ", 400, 0, "", 0},
        {"GET", 400, 0, "", 0},
    };
    // Every case adds a Host header and the blank line. On 400 the method and version are 0 and
    // the URL empty; on 505 the URL is kept. A lowercase or unknown method is still read with 200
    // as kQZHttpMethodUnknown, runs of spaces between the parts are accepted, and the version is
    // read as 11 or 10.
    for (const Case& c : cases) {
        Parsed p(std::string(c.line) + "\r\nHost: x\r\n\r\n");
        EXPECT_EQ(p.code, c.code) << c.line;
        EXPECT_EQ(p.request->GetMethod(), c.method) << c.line;
        EXPECT_STREQ(p.request->GetUrl().GetText(), c.url) << c.line;
        EXPECT_EQ(p.request->GetVersion(), c.version) << c.line;
    }
}

TEST(HttpRequest, HeaderNamesAreMatchedInAnyCase) {
    // The blank lines before the request line are skipped; a value loses its leading white space
    // but keeps its trailing white space, as Host shows.
    Parsed p(
        "\r\n\nGET / HTTP/1.1\r\n"
        "Host:   example  \r\n"
        "X-Empty:\r\n"
        "X-Tab:\tvalue\r\n"
        "X-Twice: one\r\n"
        "X-Twice: two\r\n"
        "x-twice: lower\r\n"
        "X-Colons: a: b\r\n"
        "\r\n"
        "tail");
    ASSERT_EQ(p.code, 200);
    EXPECT_EQ(p.request->GetFramingError(), 0);
    EXPECT_EQ(p.Header("Host"), "example  ");
    EXPECT_EQ(p.Header("HOST"), "example  ");
    EXPECT_EQ(p.Header("X-Empty"), "");
    EXPECT_EQ(p.Header("x-tab"), "value");
    // One field however it is spelled: the last line wins.
    EXPECT_EQ(p.Header("X-Twice"), "lower");
    EXPECT_EQ(p.Header("X-TWICE"), "lower");
    EXPECT_EQ(p.Header("X-Colons"), "a: b");
    // Only the text before the first colon is the name, and a name asked for with a trailing space
    // is not found.
    EXPECT_EQ(p.Header("X-Colons "), "<none>");
    // Five fields: Host, X-Empty, X-Tab, the three X-Twice lines as one, and X-Colons.
    EXPECT_EQ(p.request->GetHeaderCount(), 5);
    // The header block ends at the empty line; what follows stays in the stream.
    EXPECT_EQ(p.Rest(), "tail");
}

TEST(HttpRequest, AHeadWhoseFramingIsInDoubtNamesItsAnswer) {
    struct Case {
        const char* headers;
        int32_t framing;
    } cases[] = {
        {"Host: x", 0},
        {"Content-Length: 5", 0},
        {"content-length: 5", 0},
        {"Content-Length : 5", 400},   // white space before the colon
        {"Content-Length\t: 5", 400},
        {"Host : x", 400},             // whatever the field
        {"NoColon", 400},
        {": no name", 400},
        {"X A: 1", 400},               // not a token
        {"Host: x\r\n folded", 400},  // obsolete line folding
        {"Host: x\r\n\tfolded: 1", 400},
        {"Transfer-Encoding: chunked", 501},
        {"transfer-encoding: gzip, chunked", 501},
        {"Transfer-Encoding:", 501},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5", 400},
        {"CONTENT-LENGTH: 5\r\ntransfer-encoding: chunked", 400},
        {"Content-Length: 5\r\ncontent-length: 6", 400},
        {"Content-Length: x", 400},
    };
    // 0 means the framing is sound; 400 a malformed head, a bad length or conflicting lengths; 501
    // a Transfer-Encoding alone, even an empty one.
    for (const Case& c : cases) {
        QZRefPtr<QZHttpRequest> request = WithHeader("POST / HTTP/1.1", c.headers);
        EXPECT_EQ(request->GetFramingError(), c.framing) << c.headers;
    }
}

TEST(HttpRequest, LineEnds) {
    // LF alone, CR LF and a lone CR all end a line; the byte after a lone CR starts the next.
    for (const char* bytes : {"GET /a HTTP/1.1\nA: 1\n\nX", "GET /a HTTP/1.1\r\nA: 1\r\n\r\nX",
                              "GET /a HTTP/1.1\rA: 1\r\rX", "GET /a HTTP/1.1\r\nA: 1\r\rX"}) {
        // A 1-byte buffer makes every look-ahead cross a refill.
        for (int32_t bufferSize : {1, 3, 512}) {
            Parsed p(bytes, bufferSize);
            EXPECT_EQ(p.code, 200) << bytes;
            EXPECT_EQ(p.Header("A"), "1") << bytes;
            // The X after the head must survive, so the byte read past a lone CR to look for an LF
            // is not lost, whatever the buffer size.
            EXPECT_EQ(p.Rest(), "X") << bytes << " buffer " << bufferSize;
        }
    }
    // A stream that ends after a final lone CR still ends the line.
    Parsed ended("GET /a HTTP/1.1\r\r");
    EXPECT_EQ(ended.code, 200);
}

TEST(HttpRequest, EveryTruncationFails) {
    const std::string whole = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    // The head is 28 bytes: 17 for the request line, 9 for Host, 2 for the blank line. Every
    // prefix of 0 to 26 bytes fails, and the 27-byte one, missing only the last LF, passes.
    for (size_t n = 0; n < whole.size() - 1; ++n) {
        Parsed p(whole.substr(0, n));
        EXPECT_EQ(p.code, kQZHttpReadFailed) << n;
    }
    EXPECT_EQ(Parsed(whole.substr(0, whole.size() - 1)).code, 200);  // the final CR ends the line
}

TEST(HttpRequest, CapsOnLinesAndHeaderCount) {
    // GET / is 5 bytes and the space with HTTP/1.1 is 9, so cap - 14 URL bytes make the line
    // exactly cap long.
    std::string longUrl(kQZHttpMaxLineLength - 14, 'a');  // the line is exactly at the cap
    Parsed fits("GET /" + longUrl + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(fits.code, 200);
    Parsed tooLong("GET /" + longUrl + "a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(tooLong.code, kQZHttpReadTooLarge);

    std::string longHeader = "X: " + std::string(kQZHttpMaxLineLength, 'v');
    EXPECT_EQ(Parsed("GET / HTTP/1.1\r\n" + longHeader + "\r\n\r\n").code, kQZHttpReadTooLarge);

    std::string headers;
    // Exactly kQZHttpMaxHeaderCount fields pass; one more is too large.
    for (int32_t i = 0; i < kQZHttpMaxHeaderCount; ++i) headers += "H" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(Parsed("GET / HTTP/1.1\r\n" + headers + "\r\n").code, 200);
    EXPECT_EQ(Parsed("GET / HTTP/1.1\r\n" + headers + "One: more\r\n\r\n").code, kQZHttpReadTooLarge);

    // The whole head, each line with one byte for its end, blank lines before it included.
    const std::string requestLine = "GET / HTTP/1.1\r\n";
    auto headOf = [&](int32_t length) {
        // Header lines of at most 10000 bytes that make the head's length what is asked.
        std::string head = requestLine;
        // The request line is 14 bytes plus one for its end, hence 15. For a length of 10016, left
        // is 10000 and one line is written: H0: and 9995 v, 9999 bytes plus one for its end.
        int32_t left = length - 15 - 1;  // the request line and the empty line that ends the head
        for (int i = 0; left > 0; ++i) {
            int32_t line = std::min(left, 10000);
            std::string name = "H" + std::to_string(i) + ": ";
            head += name + std::string(size_t(line - 1) - name.size(), 'v') + "\r\n";
            left -= line;
        }
        return head + "\r\n";
    };
    EXPECT_EQ(Parsed(headOf(kQZHttpMaxHeadLength)).code, 200);
    EXPECT_EQ(Parsed(headOf(kQZHttpMaxHeadLength + 1)).code, kQZHttpReadTooLarge);
    // kQZHttpMaxHeadLength blank lines alone reach the cap, so the request line after them goes
    // over it.
    EXPECT_EQ(Parsed(std::string(size_t(kQZHttpMaxHeadLength), '\n') + "GET / HTTP/1.1\r\n\r\n").code,
              kQZHttpReadTooLarge);
}

TEST(HttpRequest, ReadLineStopsAtTheCap) {
    std::string bytes = "abcdef\nxyz";
    QZMemoryStream inner(bytes.data(), static_cast<int32_t>(bytes.size()));
    // A 4-byte buffer makes the 6-byte line cross a refill.
    QZBufferedStream input(&inner, 4);
    QZByteBuffer line;
    bool tooLong = false;
    // abcdef is 6 bytes, over the cap of 5, so the read fails and flags tooLong.
    EXPECT_FALSE(QZHttpReadLine(&input, &line, 5, &tooLong));
    EXPECT_TRUE(tooLong);
    // The next read ends at the LF, so it returns a line.
    ASSERT_TRUE(QZHttpReadLine(&input, &line, 5, &tooLong));
    // Bytes collected before the stream ended do not make a line.
    EXPECT_FALSE(QZHttpReadLine(&input, &line, 5, &tooLong));
    // Each call sets the flag: running out of bytes leaves it false.
    EXPECT_FALSE(tooLong);
}

TEST(HttpRequest, ContentLengthAndBody) {
    // Only decimal digits are a length; anything else leaves the body's end unknown (bad).
    struct Case {
        const char* headers;
        int64_t length;
        bool bad;
    } cases[] = {
        {"", -1, false},
        {"Content-Length: 5", 5, false},
        {"Content-Length: 0", 0, false},
        {"Content-Length: 007", 7, false},
        {"Content-Length:5", 5, false},
        {"Content-Length: 5 \t", 5, false},  // white space around a value is not part of it
        {"Content-Length: \t5", 5, false},
        {"Content-Length: 9223372036854775807", INT64_MAX, false},
        {"content-length: 5", 5, false},  // names are matched in any case
        {"CONTENT-LENGTH: 5", 5, false},
        {"Content-Length: 5\r\nContent-Length: 5", 5, false},
        {"Content-Length:  +7x", -1, true},
        {"Content-Length: +0", -1, true},
        {"Content-Length: -3", -1, true},
        {"Content-Length: -0", -1, true},
        {"Content-Length: 0x10", -1, true},
        {"Content-Length: 1e3", -1, true},
        {"Content-Length: 0 junk", -1, true},
        {"Content-Length: 5 5", -1, true},
        {"Content-Length: 5, 5", -1, true},
        {"Content-Length: 5.0", -1, true},
        {"Content-Length: abc", -1, true},
        {"Content-Length:", -1, true},
        {"Content-Length: ", -1, true},
        {"Content-Length: 9223372036854775808", -1, true},
        {"Content-Length: 99999999999999999999", -1, true},
        {"Content-Length: 5\r\nContent-Length: 6", -1, true},
        {"Content-Length: 5\r\nContent-Length: x", -1, true},
        {"Content-Length: x\r\nContent-Length: 5", -1, true},
    };
    // GetContentLength is -1 both when the header is absent and when it is bad; only
    // HasBadContentLength tells them apart. 9223372036854775807 is INT64_MAX and passes while one
    // more fails; equal repeats pass, differing ones are bad.
    for (const Case& c : cases) {
        QZRefPtr<QZHttpRequest> request = WithHeader("POST / HTTP/1.1", c.headers);
        EXPECT_EQ(request->GetContentLength(), c.length) << c.headers;
        EXPECT_EQ(request->HasBadContentLength(), c.bad) << c.headers;
    }

    // A 2-byte buffer splits the body across refills; exactly 5 body bytes are taken and NEXT
    // stays in the stream.
    Parsed p("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloNEXT", 2);
    ASSERT_EQ(p.code, 200);
    ASSERT_TRUE(p.request->ReadBody(&p.input));
    const QZByteBuffer& body = p.request->GetBody();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.GetData()), body.GetSize()), "hello");
    EXPECT_EQ(p.Rest(), "NEXT");

    // Only 3 of the 5 body bytes arrive, so the body read fails.
    Parsed shortBody("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel");
    EXPECT_FALSE(shortBody.request->ReadBody(&shortBody.input));
    Parsed lowerCase("POST / HTTP/1.1\r\ncontent-length: 5\r\n\r\nhelloNEXT");
    EXPECT_TRUE(lowerCase.request->ReadBody(&lowerCase.input));
    EXPECT_EQ(lowerCase.request->GetBody().GetSize(), 5);
    EXPECT_EQ(lowerCase.Rest(), "NEXT");
    // 2147483648 is one past INT32_MAX; ReadBody fails and leaves the body empty.
    Parsed huge("POST / HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\nx");
    EXPECT_FALSE(huge.request->ReadBody(&huge.input));
    EXPECT_EQ(huge.request->GetBody().GetSize(), 0);
}

TEST(HttpRequest, AReadAgainForgetsTheRequestBefore) {
    // A connection reads every request into one object: nothing of one may show in the next.
    Parsed p("POST /first HTTP/1.0\r\nRange: bytes=0-1\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc"
             "GET /2 HTTP/1.1\r\nX-Only: two\r\n\r\n"
             "GET / HTTP/1.1\r\n" + PaddingLines(3, 12000) + "\r\n"
             "BAD\r\n\r\n");
    // The first head is HTTP/1.0 with keep-alive, a Range and a 3-byte body.
    ASSERT_EQ(p.code, kQZHttpReadOk);
    EXPECT_TRUE(p.request->IsKeepAlive());
    ASSERT_TRUE(p.request->ReadBody(&p.input));
    int64_t start = 0, length = 0;
    EXPECT_TRUE(p.request->GetRange(10, &start, &length));

    ASSERT_EQ(p.request->Read(&p.input), kQZHttpReadOk);
    EXPECT_EQ(p.request->GetMethod(), kQZHttpMethodGet);
    EXPECT_STREQ(p.request->GetUrl().GetText(), "/2");
    EXPECT_EQ(p.request->GetVersion(), 11);
    EXPECT_EQ(p.Header("X-Only"), "two");
    EXPECT_EQ(p.Header("Range"), "<none>");
    EXPECT_EQ(p.request->GetHeaderCount(), 1);
    EXPECT_EQ(p.request->GetContentLength(), -1);
    EXPECT_EQ(p.request->GetBody().GetSize(), 0);
    EXPECT_FALSE(p.request->GetRange(10, &start, &length));
    // Keep-alive now comes from the HTTP/1.1 default, not from the earlier Connection header.
    EXPECT_TRUE(p.request->IsKeepAlive());

    // A head larger than the block a request keeps, then a malformed one: nothing of the last stays.
    ASSERT_EQ(p.request->Read(&p.input), kQZHttpReadOk);
    // Three lines of 12000 value bytes each.
    EXPECT_EQ(p.Header("X-Pad2").size(), 12000u);
    // BAD has no URL or version, so it is a bad request, and the fields of the padded head are
    // gone.
    EXPECT_EQ(p.request->Read(&p.input), kQZHttpReadBadRequest);
    EXPECT_EQ(p.request->GetMethod(), kQZHttpMethodUnknown);
    EXPECT_EQ(p.request->GetUrl().GetLength(), 0);
    EXPECT_EQ(p.request->GetHeaderCount(), 0);
    // Nothing is left in the stream, so the read fails.
    EXPECT_EQ(p.request->Read(&p.input), kQZHttpReadFailed);
}

TEST(HttpRequest, KeepAlive) {
    struct Case {
        const char* line;
        const char* header;
        bool keepAlive;
    } cases[] = {
        {"GET / HTTP/1.1", "", true},
        {"GET / HTTP/1.1", "Connection: close", false},
        {"GET / HTTP/1.1", "Connection: Close", false},
        {"GET / HTTP/1.1", "Connection: keep-alive, close", false},
        {"GET / HTTP/1.1", "Connection: TE,close ", false},
        {"GET / HTTP/1.1", "Connection: closed", true},
        {"GET / HTTP/1.1", "Connection: keep-alive", true},
        {"GET / HTTP/1.0", "Connection: close", false},
        {"GET / HTTP/1.0", "", false},
        {"GET / HTTP/1.0", "Connection: keep-alive", true},
        {"GET / HTTP/1.0", "Connection: Keep-Alive", true},
        {"GET / HTTP/1.0", "connection: keep-alive", true},
        {"GET / HTTP/1.0", "Connection: TE, keep-alive", true},
        {"GET / HTTP/1.0", "Connection: keep-alive, close", false},
        {"GET / HTTP/1.1", "CONNECTION: close", false},
    };
    // HTTP/1.1 keeps alive unless a close token appears; HTTP/1.0 closes unless a keep-alive token
    // does. Tokens are matched in any case within a comma list, with spaces around them allowed;
    // close wins over keep-alive, and closed is not close.
    for (const Case& c : cases) EXPECT_EQ(WithHeader(c.line, c.header)->IsKeepAlive(), c.keepAlive) << c.line << c.header;
}

TEST(HttpRequest, Ranges) {
    struct Case {
        const char* header;
        int64_t size;
        bool result;
        int64_t start;
        int64_t length;
        bool unsatisfiable;
    } cases[] = {
        {"Range: bytes=0-1", 1000, true, 0, 2, false},
        {"Range: bytes=500-", 1000, true, 500, 500, false},
        {"Range: bytes=-300", 1000, true, 700, 300, false},
        {"Range: bytes=-5000", 1000, true, 0, 1000, false},
        {"Range: bytes=0-99999", 1000, true, 0, 1000, false},
        {"Range: bytes=900-100", 1000, true, 0, 1000, false},
        {"Range: bytes=0-1,5-9", 1000, true, 0, 2, false},
        {"Range: bytes=999-", 1000, true, 999, 1, false},
        {"Range: bytes=999-999", 1000, true, 999, 1, false},
        {"Range: bytes=1500-", 1000, true, 1000, 0, true},
        {"Range: bytes=1000-", 1000, true, 1000, 0, true},
        {"Range: bytes=2000-3000", 1000, true, 1000, 0, true},
        {"Range: bytes=-0", 1000, true, 1000, 0, true},
        {"Range: bytes=0-10", 0, true, 0, 0, true},
        {"Range: bytes=-5", 0, true, 0, 0, true},
        {"Range: items=0-1", 1000, false, 0, 0, false},
        {"Range: bytes =0-1", 1000, false, 0, 0, false},
        {"Range: bytes=", 1000, false, 0, 0, false},
        {"Range: bytes=-", 1000, false, 0, 0, false},
        {"Range: bytes=--5", 1000, false, 0, 0, false},
        {"Range: bytes=a-5", 1000, false, 0, 0, false},
        {"Range: bytes=5-b", 1000, false, 0, 0, false},
        {"Range: bytes=5", 1000, false, 0, 0, false},
        // A position is decimal digits and nothing else; a range with any other is ignored.
        {"Range: bytes= 0-1", 1000, true, 0, 2, false},
        {"Range: bytes=0-1 , 5-9", 1000, true, 0, 2, false},
        {"Range: bytes=0x10-", 1000, false, 0, 0, false},
        {"Range: bytes=1x-", 1000, false, 0, 0, false},
        {"Range: bytes=1e2-", 1000, false, 0, 0, false},
        {"Range: bytes=+5-", 1000, false, 0, 0, false},
        {"Range: bytes=5-+9", 1000, false, 0, 0, false},
        {"Range: bytes=5-9x", 1000, false, 0, 0, false},
        {"Range: bytes=-0x10", 1000, false, 0, 0, false},
        {"Range: bytes=- 5", 1000, false, 0, 0, false},
        {"Range: bytes=5 -9", 1000, false, 0, 0, false},
        {"Range: bytes=99999999999999999999-", 1000, false, 0, 0, false},
        {"Range: bytes=0-99999999999999999999", 1000, false, 0, 0, false},
        {"Range: bytes=0-9223372036854775807", 1000, true, 0, 1000, false},
        {"Range:", 1000, false, 0, 0, false},
        {"range: bytes=0-1", 1000, true, 0, 2, false},  // the name in any case
        {"RANGE: bytes=-5", 1000, true, 995, 5, false},
        {"", 1000, false, 0, 0, false},
    };
    // Worked: bytes=-300 of 1000 is the last 300, start 700; bytes=900-100 falls back to the whole
    // 1000 bytes; a start at or past the size is unsatisfiable, with start set to the size and
    // length 0. Only the first of several ranges counts.
    for (const Case& c : cases) {
        // The sentinels show that GetRange writes start, length and the unsatisfiable flag even
        // when it returns false.
        int64_t start = -7, length = -7;
        bool unsatisfiable = true;
        QZRefPtr<QZHttpRequest> request = WithHeader("GET /f HTTP/1.1", c.header);
        EXPECT_EQ(request->GetRange(c.size, &start, &length, &unsatisfiable), c.result) << c.header << " of " << c.size;
        EXPECT_EQ(start, c.start) << c.header << " of " << c.size;
        EXPECT_EQ(length, c.length) << c.header << " of " << c.size;
        EXPECT_EQ(unsatisfiable, c.unsatisfiable) << c.header << " of " << c.size;
    }
}

TEST(HttpRequest, SkipSpaces) {
    const uint8_t bytes[] = {'a', ' ', ' ', 'b', ' '};
    // Returns the index of the first byte at or after the start that is not a space, or the length
    // when there is none.
    EXPECT_EQ(QZHttpSkipSpaces(bytes, 5, 0), 0);
    EXPECT_EQ(QZHttpSkipSpaces(bytes, 5, 1), 3);
    EXPECT_EQ(QZHttpSkipSpaces(bytes, 5, 4), 5);
    EXPECT_EQ(QZHttpSkipSpaces(bytes, 5, 5), 5);
}
