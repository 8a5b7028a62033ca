/*
 * Tests the HTTP response writer over RecordingStream, which keeps each write separately so a test
 * can check both the bytes and where they were cut. The tests cover how Send writes the head and
 * body, header replacement and removal by case-insensitive name, Reset between answers, empty and
 * preset bodies, stream failures and reason phrases. Each Fixture pairs a new stream with a
 * response that writes to it.
 */
#include "net/http_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Keeps every write apart, so a test sees how the bytes were cut; fails on request.
class RecordingStream : public QZOutputStream {
public:
    bool ResetCount() override { return true; }
    bool FlushAndWait() override { return true; }
    bool Close() override { return true; }
    bool Write(const void* data, int32_t length) override {
        // Sets the stream's error before failing, so a test can read back why the write failed.
        if (failWrites) {
            SetError(kQZStreamNoSocket);
            return false;
        }
        writes.emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
        return true;
    }
    // The count is the total of the recorded bytes.
    int64_t GetCount() const override { return static_cast<int64_t>(All().size()); }
    std::string All() const {
        std::string all;
        for (const std::string& w : writes) all += w;
        return all;
    }

    std::vector<std::string> writes;
    bool failWrites = false;
};

struct Fixture {
    QZRefPtr<RecordingStream> stream = new RecordingStream();
    QZRefPtr<QZHttpResponse> response = new QZHttpResponse(stream.Get());
};

}  // namespace

TEST(HttpResponse, KeepAliveSendWritesTheExactHeadThenTheBody) {
    // A small body shares the head's write; a large one follows it in a write of its own.
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: ";
    // A 16 KiB body still shares the head's write; 16 KiB + 1 takes two writes.
    for (size_t size : {size_t(5), size_t(16 * 1024), size_t(16 * 1024 + 1)}) {
        SCOPED_TRACE(size);
        Fixture f;
        f.response->SetKeepAlive(true);
        std::string body(size, 'b');
        ASSERT_TRUE(f.response->Send(body.data(), int32_t(size)));
        std::string fullHead = head + std::to_string(size) + "\r\n\r\n";
        EXPECT_EQ(f.stream->All(), fullHead + body);
        ASSERT_EQ(f.stream->writes.size(), size > 16 * 1024 ? 2u : 1u);
        EXPECT_EQ(f.stream->writes[0].substr(0, fullHead.size()), fullHead);
        EXPECT_EQ(f.response->GetOutputStream(), f.stream.Get());
    }
}

TEST(HttpResponse, HeaderNamesMatchWithoutCaseAndKeepTheirFirstPlace) {
    Fixture f;
    EXPECT_TRUE(f.response->SetHeader("Content-Length", "1"));
    EXPECT_TRUE(f.response->SetHeader("X-A", "a"));
    // false means an existing field was replaced; the new value keeps the first spelling and
    // place, so Content-Length: 2 is written before X-A.
    EXPECT_FALSE(f.response->SetHeader("content-length", "2"));
    EXPECT_TRUE(f.response->HasHeader("CONTENT-LENGTH"));
    f.response->status = 206;
    ASSERT_TRUE(f.response->WriteHead());
    EXPECT_EQ(f.stream->All(), "HTTP/1.1 206 Partial Content\r\nContent-Length: 2\r\nX-A: a\r\n\r\n");
}

TEST(HttpResponse, RemovedHeadersLeaveTheOthersFindable) {
    Fixture f;
    f.response->SetHeader("A", "1");
    f.response->SetContentLength(10);
    f.response->SetHeader("B", "2");
    f.response->SetHeaderNumber("C", -42);
    // A length of -1 removes the field and reports success even when there is no field to remove.
    EXPECT_TRUE(f.response->SetContentLength(-1));
    EXPECT_FALSE(f.response->HasHeader("Content-Length"));
    EXPECT_TRUE(f.response->SetContentLength(-1));  // nothing left to remove
    EXPECT_FALSE(f.response->RemoveHeader("Content-Length"));
    // false again means replaced: B and C are still found after the field before them was removed.
    EXPECT_FALSE(f.response->SetHeader("b", "3"));
    EXPECT_FALSE(f.response->SetHeader("C", "4"));
    EXPECT_TRUE(f.response->RemoveHeader("a"));
    EXPECT_FALSE(f.response->SetHeader("C", "5"));
    EXPECT_TRUE(f.response->SetHeader("", ""));  // an empty name and value write only ": "
    ASSERT_TRUE(f.response->WriteHead());
    EXPECT_EQ(f.stream->All(), "HTTP/1.1 200 OK\r\nB: 3\r\nC: 5\r\n: \r\n\r\n");
}

TEST(HttpResponse, ResetStartsTheNextAnswerAfresh) {
    // A connection answers every request with one response: nothing of one answer may show in
    // the next, however many headers it had, replaced or removed.
    Fixture f;
    f.response->status = 206;
    f.response->SetHeader("Content-Range", "bytes 0-1/2");
    f.response->SetHeader("X-Big", std::string(40000, 'v').c_str());
    // Replacing the 40000-byte value with a short one must leave nothing of it behind.
    f.response->SetHeader("X-Big", "small");
    f.response->SetKeepAlive(false);
    f.response->RemoveHeader("Content-Range");
    ASSERT_TRUE(f.response->Send("ab", 2));
    // Fields are written in the order they were added; Content-Length, which Send adds, comes
    // last.
    EXPECT_EQ(f.stream->All(), "HTTP/1.1 206 Partial Content\r\nX-Big: small\r\nConnection: close\r\nContent-Length: 2\r\n\r\nab");
    f.stream->writes.clear();

    // Reset brings back status 200 and an empty set of headers.
    f.response->Reset();
    EXPECT_FALSE(f.response->HasHeader("X-Big"));
    f.response->SetKeepAlive(true);
    ASSERT_TRUE(f.response->Send("c", 1));
    EXPECT_EQ(f.stream->All(), "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nc");
    QZStringA value;
    ASSERT_TRUE(f.response->GetHeader("connection", &value));
    EXPECT_STREQ(value.GetText(), "keep-alive");
}

TEST(HttpResponse, SendWithoutBody) {
    Fixture f;
    // A null body with length 0 writes only the head, with Content-Length 0, in one write.
    ASSERT_TRUE(f.response->Send(nullptr, 0));
    EXPECT_EQ(f.stream->All(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(f.stream->writes.size(), 1u);

    Fixture g;
    g.response->SetContentLength(123);
    ASSERT_TRUE(g.response->Send("ab", 2));  // the caller's length stays
    EXPECT_EQ(g.stream->All(), "HTTP/1.1 200 OK\r\nContent-Length: 123\r\n\r\nab");
    // A negative length fails.
    EXPECT_FALSE(g.response->Send("ab", -1));
}

TEST(HttpResponse, StreamFailuresAreReported) {
    Fixture f;
    f.stream->failWrites = true;
    EXPECT_FALSE(f.response->WriteHead());
    EXPECT_FALSE(f.response->Send("x", 1));
    // The stream keeps the error it set on the failed write.
    EXPECT_EQ(f.stream->GetError(), kQZStreamNoSocket);
}

TEST(HttpResponse, ReasonPhrases) {
    struct Case {
        int32_t status;
        const char* phrase;
    } cases[] = {
        {100, "Continue"}, {200, "OK"}, {206, "Partial Content"}, {299, "Error"}, {306, "Error"},
        {307, "Temporary Redirect"}, {404, "Not Found"}, {408, "Request Time-out"},
        {416, "Requested range not satisfiable"}, {505, "HTTP Version not supported"}, {0, "Error"},
        {-1, "Error"}, {600, "Error"},
    };
    for (const Case& c : cases) EXPECT_STREQ(QZHttpReasonPhrase(c.status), c.phrase) << c.status;
    int known = 0;
    for (int32_t status = -1000; status < 1000; ++status) known += std::string(QZHttpReasonPhrase(status)) != "Error";
    // 40 statuses from -1000 to 999 have their own phrase; every other one gets Error.
    EXPECT_EQ(known, 40);

    Fixture f;
    f.response->status = -2147483647 - 1;
    ASSERT_TRUE(f.response->WriteHead());
    // The status is written as its number, even INT32_MIN, with the phrase Error.
    EXPECT_EQ(f.stream->All(), "HTTP/1.1 -2147483648 Error\r\n\r\n");
}
