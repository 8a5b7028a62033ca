#include "net/http_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "net/testing/http_test_server.h"
#include "net/testing/loopback.h"

namespace {

// No test waits longer than this for a byte.
constexpr int kReceiveTimeoutSeconds = 10;

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

// A raw client on 127.0.0.1 that reads whole responses.
class RawClient {
public:
    explicit RawClient(uint16_t port) : RawClient(ConnectLoopback(AF_INET, port)) {}
    // From 127.0.0.host, another host as far as the server can tell.
    RawClient(uint16_t port, uint8_t host) : RawClient(ConnectLoopbackFrom(host, port)) {}
    explicit RawClient(QZSocket socket) : m_socket(socket) {
        timeval timeout{kReceiveTimeoutSeconds, 0};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~RawClient() { QZCloseSocket(m_socket); }

    bool Send(const std::string& bytes) { return SendAll(m_socket, bytes.data(), static_cast<int32_t>(bytes.size())); }

    // One response, head and body (by its Content-Length); empty when the peer closed first.
    std::string ReadResponse() {
        size_t end;
        while ((end = m_pending.find("\r\n\r\n")) == std::string::npos)
            if (!ReceiveMore()) return "";
        std::string head = m_pending.substr(0, end + 4);
        size_t at = head.find("Content-Length: ");
        size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        while (m_pending.size() < head.size() + length)
            if (!ReceiveMore()) return "";
        std::string response = m_pending.substr(0, head.size() + length);
        m_pending.erase(0, response.size());
        return response;
    }

    // The head of a response, its body left unread.
    std::string ReadHead() {
        size_t end;
        while ((end = m_pending.find("\r\n\r\n")) == std::string::npos)
            if (!ReceiveMore()) return "";
        std::string head = m_pending.substr(0, end + 4);
        m_pending.erase(0, head.size());
        return head;
    }
    // Reads and drops up to n body bytes; how many came before the peer closed.
    size_t SkipBody(size_t n) {
        while (m_pending.size() < n)
            if (!ReceiveMore()) break;
        size_t got = std::min(n, m_pending.size());
        m_pending.erase(0, got);
        return got;
    }

    // True when the peer closed (or reset) the connection with nothing more to read; false when
    // more came or this client's own receive time-out passed first.
    bool PeerClosed() {
        if (!m_pending.empty()) return false;
        char buffer[4096];
        int got = QZSocketReceive(m_socket, buffer, sizeof(buffer), 0);
        if (got > 0) m_pending.append(buffer, static_cast<size_t>(got));
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }

private:
    bool ReceiveMore() {
        char buffer[65536];
        int got = QZSocketReceive(m_socket, buffer, sizeof(buffer), 0);
        if (got <= 0) return false;
        m_pending.append(buffer, static_cast<size_t>(got));
        return true;
    }

    QZSocket m_socket;
    std::string m_pending;
};

// count header lines of width bytes of value each.
std::string PaddingLines(int count, size_t width) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "X-Pad" + std::to_string(i) + ": " + std::string(width, 'v') + "\r\n";
    return lines;
}

std::string Body(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        content = Pattern(100000);
        server = new TestHttpServer(dir.WriteFile("fixture.bin", content));
        port = server->StartOnAnyPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override { EXPECT_TRUE(server->Stop()); }

    KelvoTempDir dir;
    std::string content;
    QZRefPtr<TestHttpServer> server;
    uint16_t port = 0;
};

}  // namespace

TEST_F(HttpServerTest, KeepAliveResponseHeadIsExact) {
    RawClient client(port);
    ASSERT_TRUE(client.Send("GET /file HTTP/1.1\r\nRange: bytes=10-19\r\n\r\n"));
    std::string response = client.ReadResponse();
    EXPECT_EQ(response,
              "HTTP/1.1 206 Partial Content\r\n"
              "Connection: keep-alive\r\n"
              "Content-Type: application/octet-stream\r\n"
              "Accept-Ranges: bytes\r\n"
              "Content-Range: bytes 10-19/100000\r\n"
              "Content-Length: 10\r\n"
              "\r\n" +
                  content.substr(10, 10));
    // The connection's next answer carries nothing of this one.
    ASSERT_TRUE(client.Send("GET /echo HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.ReadResponse(), "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    RawClient client(port);
    ASSERT_TRUE(client.Send("GET /file HTTP/1.1\r\nRange: bytes=0-2\r\n\r\n"
                            "POST /echo HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"
                            "GET /file HTTP/1.1\r\nRange: bytes=-2\r\n\r\n"));
    EXPECT_EQ(Body(client.ReadResponse()), content.substr(0, 3));
    EXPECT_EQ(Body(client.ReadResponse()), "body");
    EXPECT_EQ(Body(client.ReadResponse()), content.substr(content.size() - 2));
    std::vector<SeenRequest> seen = server->Seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].connection, seen[2].connection);
    EXPECT_EQ(seen[1].method, kQZHttpMethodPost);
}

TEST_F(HttpServerTest, LinesEndedByALoneCr) {
    RawClient client(port);
    // The final CR of the first header block is followed by the second request's first byte.
    ASSERT_TRUE(client.Send("GET /echo HTTP/1.1\rHost: x\r\rGET /file HTTP/1.1\rRange: bytes=5-6\r\r\n"));
    EXPECT_EQ(client.ReadResponse(), "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(Body(client.ReadResponse()), content.substr(5, 2));
}

TEST_F(HttpServerTest, MalformedRequestsGet404WithoutBody) {
    struct Case {
        const char* request;
        const char* connection;
    } cases[] = {
        {"GET /file HTTP/2.0\r\n\r\n", "close"},
        {"GET /file HTTP/2.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive"},
        {"GET\r\n\r\n", "close"},
        {"GET /file\r\nConnection: keep-alive\r\n\r\n", "keep-alive"},
    };
    for (const Case& c : cases) {
        RawClient client(port);
        ASSERT_TRUE(client.Send(c.request));
        EXPECT_EQ(client.ReadResponse(), std::string("HTTP/1.1 404 Not Found\r\nConnection: ") + c.connection +
                                             "\r\nContent-Length: 0\r\n\r\n")
            << c.request;
        if (std::string(c.connection) == "close") {
            EXPECT_TRUE(client.PeerClosed()) << c.request;
        } else {
            ASSERT_TRUE(client.Send("GET /echo HTTP/1.1\r\n\r\n"));
            EXPECT_NE(client.ReadResponse().find("200 OK"), std::string::npos) << c.request;
        }
    }
    EXPECT_TRUE(server->Seen().size() == 2u);  // only the two follow-ups reached the handler
}

TEST_F(HttpServerTest, PastACapTheAnswerIs404Or413AndTheConnectionCloses) {
    const std::string headTooLarge = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const std::string bodyTooLarge =
        "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        std::string request;
        const std::string& answer;
    } cases[] = {
        {"GET /file HTTP/1.1\r\nX-Long: " + std::string(3 * kQZHttpMaxLineLength, 'v') + "\r\n\r\n", headTooLarge},
        {"GET /" + std::string(kQZHttpMaxLineLength, 'u') + " HTTP/1.1\r\n\r\n", headTooLarge},
        {"POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(kQZHttpMaxBodyLength + 1) + "\r\n\r\n" +
             std::string(1000, 'b'),
         bodyTooLarge},
        {"POST /echo HTTP/1.1\r\ncontent-length: " + std::to_string(kQZHttpMaxBodyLength + 1) + "\r\n\r\n" +
             std::string(1000, 'b'),
         bodyTooLarge},
        // Every line within its cap, the head past its own.
        {"GET /file HTTP/1.1\r\n" + PaddingLines(8, 9000) + "\r\n", headTooLarge},
    };
    for (const Case& c : cases) {
        RawClient client(port);
        ASSERT_TRUE(client.Send(c.request));
        EXPECT_EQ(client.ReadResponse(), c.answer) << c.request.substr(0, 40);
        EXPECT_TRUE(client.PeerClosed());
    }
    EXPECT_TRUE(server->Seen().empty());
}

// Field names in any case mean one field; a head whose body's end is in doubt is answered and
// its connection closed, so bytes after it are never read as a request. Each request is followed
// on its connection by "GET /echo" with body-less framing: whether that one is answered shows
// where the server took the first request to end.
TEST_F(HttpServerTest, FieldsAreReadAsRfc9112ReadsThem) {
    const std::string next = "GET /echo HTTP/1.1\r\nX-Next: 1\r\n\r\n";
    struct Case {
        std::string request;
        std::string statusLine;  // of the first answer
        std::string body;        // of the first answer
        bool nextServed;
    } cases[] = {
        {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK", "hello", true},
        {"POST /echo HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello", "HTTP/1.1 200 OK", "hello", true},
        {"POST /echo HTTP/1.1\r\nCONTENT-LENGTH: 5\r\n\r\nhello", "HTTP/1.1 200 OK", "hello", true},
        {"POST /echo HTTP/1.1\r\ncOnTeNt-LeNgTh:\t5\r\n\r\nhello", "HTTP/1.1 200 OK", "hello", true},
        // Two spellings of one field that disagree leave the length unknown.
        {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r\nhello!", "HTTP/1.1 400 Bad Request", "",
         false},
        // White space before the colon, a line without one, a folded line: not a field.
        {"POST /echo HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", "HTTP/1.1 400 Bad Request", "", false},
        {"POST /echo HTTP/1.1\r\nContent-Length\t: 5\r\n\r\nhello", "HTTP/1.1 400 Bad Request", "", false},
        {"GET /echo HTTP/1.1\r\nNoColon\r\n\r\n", "HTTP/1.1 400 Bad Request", "", false},
        {"GET /echo HTTP/1.1\r\nX-A: 1\r\n folded: 2\r\n\r\n", "HTTP/1.1 400 Bad Request", "", false},
        {"GET /echo HTTP/1.1\r\n: empty name\r\n\r\n", "HTTP/1.1 400 Bad Request", "", false},
        // A coding this server does not read; with a length beside it, a framing in doubt.
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 501 Not Implemented", "", false},
        {"POST /echo HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501 Not Implemented", "",
         false},
        {"GET /echo HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", "HTTP/1.1 501 Not Implemented", "", false},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "", false},
        {"POST /echo HTTP/1.1\r\ncontent-length: 5\r\nTRANSFER-ENCODING: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "", false},
        // Past the body's cap, in any spelling.
        {"POST /echo HTTP/1.1\r\nCONTENT-LENGTH: " + std::to_string(kQZHttpMaxBodyLength + 1) + "\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large", "", false},
        // The range asked for in any spelling; other fields in any case as well.
        {"GET /file HTTP/1.1\r\nrange: bytes=10-12\r\n\r\n", "HTTP/1.1 206 Partial Content", content.substr(10, 3), true},
        {"GET /file HTTP/1.1\r\nRANGE: bytes=-2\r\n\r\n", "HTTP/1.1 206 Partial Content",
         content.substr(content.size() - 2), true},
        {"GET /echo HTTP/1.0\r\nconnection: Keep-Alive\r\n\r\n", "HTTP/1.1 200 OK", "", true},
        {"GET /echo HTTP/1.1\r\nCONNECTION: close\r\n\r\n", "HTTP/1.1 200 OK", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 80));
        RawClient client(port);
        // The next request rides in the same send, as a smuggled one would.
        ASSERT_TRUE(client.Send(c.request + next));
        std::string answer = client.ReadResponse();
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine);
        EXPECT_EQ(Body(answer), c.body);
        bool closing = !c.nextServed;
        EXPECT_NE(answer.find(closing ? "Connection: close\r\n" : "Connection: keep-alive\r\n"), std::string::npos);
        if (c.nextServed) {
            EXPECT_NE(client.ReadResponse().find("HTTP/1.1 200 OK"), std::string::npos);
        } else {
            EXPECT_TRUE(client.PeerClosed());
        }
    }
    // The follow-ups the handler saw are exactly those of the connections kept.
    size_t kept = 0, firstsSeen = 0;
    for (const Case& c : cases) {
        kept += c.nextServed;
        firstsSeen += c.statusLine == "HTTP/1.1 200 OK" || c.statusLine == "HTTP/1.1 206 Partial Content";
    }
    EXPECT_EQ(server->Seen().size(), kept + firstsSeen);
}

TEST_F(HttpServerTest, AnUnusableBodyLengthIs400AndTheConnectionCloses) {
    const std::string closed = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    // Followed by what would be a second request, which must never be read as one, whichever
    // request line carries it (an unsupported version included).
    const char* lengths[] = {"-5", "-1", "abc", "", "0x10", "1e3", "+0", "+4", "0 junk", "4 4", "4, 4",
                             "99999999999999999999", "9223372036854775808", "4\r\nContent-Length: 5"};
    for (const char* line : {"POST /echo HTTP/1.1", "GET /echo HTTP/1.1", "GET /echo HTTP/2.0"}) {
        for (const char* length : lengths) {
            RawClient client(port);
            ASSERT_TRUE(client.Send(std::string(line) + "\r\nContent-Length: " + length +
                                    "\r\n\r\nGET /echo HTTP/1.1\r\n\r\n"));
            EXPECT_EQ(client.ReadResponse(), closed) << line << " " << length;
            EXPECT_TRUE(client.PeerClosed()) << line << " " << length;
        }
    }
    EXPECT_TRUE(server->Seen().empty());
}

TEST_F(HttpServerTest, Http10ClosesUnlessAskedToKeepAlive) {
    RawClient closing(port);
    ASSERT_TRUE(closing.Send("GET /echo HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(closing.ReadResponse(), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(closing.PeerClosed());

    RawClient keeping(port);
    ASSERT_TRUE(keeping.Send("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_NE(keeping.ReadResponse().find("Connection: keep-alive"), std::string::npos);
    ASSERT_TRUE(keeping.Send("GET /echo HTTP/1.0\r\n\r\n"));
    EXPECT_NE(keeping.ReadResponse().find("Connection: close"), std::string::npos);
    EXPECT_TRUE(keeping.PeerClosed());
}

TEST_F(HttpServerTest, TheHandlerSeesMethodsAndBodiesAsSent) {
    RawClient client(port);
    ASSERT_TRUE(client.Send("get /echo HTTP/1.1\r\n\r\n"
                            "POST /echo HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc"));
    EXPECT_NE(client.ReadResponse().find("200 OK"), std::string::npos);
    EXPECT_NE(client.ReadResponse().find("Content-Length: 3"), std::string::npos);
    std::vector<SeenRequest> seen = server->Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, kQZHttpMethodUnknown);
    EXPECT_EQ(seen[1].body, "abc");
}

TEST_F(HttpServerTest, UnsatisfiableRangeGets416) {
    RawClient client(port);
    ASSERT_TRUE(client.Send("GET /file HTTP/1.1\r\nRange: bytes=100000-\r\n\r\n"
                            "GET /file HTTP/1.1\r\nRange: bytes=-0\r\n\r\n"));
    for (int i = 0; i < 2; ++i) {
        std::string response = client.ReadResponse();
        EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.1 416 Requested range not satisfiable");
        EXPECT_NE(response.find("Content-Range: bytes */100000\r\n"), std::string::npos);
        EXPECT_NE(response.find("Content-Length: 0\r\n"), std::string::npos);
    }
}

TEST_F(HttpServerTest, StopEndsIdleKeepAliveConnections) {
    RawClient client(port);
    ASSERT_TRUE(client.Send("GET /echo HTTP/1.1\r\n\r\n"));
    ASSERT_FALSE(client.ReadResponse().empty());
    EXPECT_TRUE(server->Stop());
    EXPECT_TRUE(client.PeerClosed());
    EXPECT_EQ(server->GetPool()->GetLiveCount(), 0);
}

TEST_F(HttpServerTest, ConnectionCloseIsAnsweredAndThenClosed) {
    RawClient client(port);
    ASSERT_TRUE(client.Send("GET /echo HTTP/1.1\r\nConnection: close\r\n\r\nGET /echo HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.ReadResponse(), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(client.PeerClosed());
    EXPECT_EQ(server->Seen().size(), 1u);
}

TEST_F(HttpServerTest, SilentSlowAndIdlePeersAreClosedAfterTheIdleTimeout) {
    server->SetIdleTimeout(200);
    RawClient silent(port);
    RawClient slow(port);
    ASSERT_TRUE(slow.Send("GET /echo HTTP/1.1\r\nHost: x\r\n"));  // the head never ends
    RawClient idle(port);
    ASSERT_TRUE(idle.Send("GET /echo HTTP/1.1\r\n\r\n"));
    ASSERT_FALSE(idle.ReadResponse().empty());
    EXPECT_TRUE(silent.PeerClosed());
    EXPECT_TRUE(slow.PeerClosed());
    EXPECT_TRUE(idle.PeerClosed());

    // A byte now and then does not keep a head from its time-out.
    RawClient dribbling(port);
    ASSERT_TRUE(dribbling.Send("GET /echo HTTP/1.1\r\nX-Slow: "));
    for (int i = 0; i < 200 && dribbling.Send("v"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(dribbling.PeerClosed());
    EXPECT_EQ(server->Seen().size(), 1u);  // only the idle client's request
}

TEST(HttpServerCapTest, ConnectionsPastTheCapAreClosedAtOnce) {
    KelvoTempDir dir;
    QZRefPtr<TestHttpServer> server = new TestHttpServer(dir.WriteFile("fixture.bin", "x"));
    server->SetMaxConnections(2);
    uint16_t port = server->StartOnAnyPort();
    ASSERT_NE(port, 0);
    auto first = std::make_unique<RawClient>(port);
    RawClient second(port);
    for (RawClient* client : {first.get(), &second}) {
        ASSERT_TRUE(client->Send("GET /echo HTTP/1.1\r\n\r\n"));
        ASSERT_FALSE(client->ReadResponse().empty());
    }
    RawClient third(port);
    EXPECT_TRUE(third.PeerClosed());

    // A place that comes free takes the next connection.
    first.reset();
    for (int i = 0; i < 1000 && server->GetPool()->GetLiveCount() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    RawClient fourth(port);
    ASSERT_TRUE(fourth.Send("GET /echo HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(fourth.ReadResponse().empty());
    EXPECT_TRUE(server->Stop());
}

// Refuses one host outright, as a server refuses peers it could only ever turn away.
class RefusingHttpServer : public TestHttpServer {
public:
    RefusingHttpServer(std::string filePath, uint8_t refusedHost) : TestHttpServer(std::move(filePath)) {
        m_refused = LoopbackAddress(AF_INET, 0);
        reinterpret_cast<sockaddr_in*>(m_refused.Data())->sin_addr.s_addr = htonl((INADDR_LOOPBACK & 0xFFFFFF00u) | refusedHost);
    }
    bool AdmitPeer(const QZSocketAddress& peer) override { return !QZSocketAddressSameHost(peer, m_refused); }

private:
    QZSocketAddress m_refused;
};

TEST(HttpServerCapTest, ARefusedHostIsClosedAtAcceptAndOneHostHoldsOnlyItsShare) {
    KelvoTempDir dir;
    QZRefPtr<TestHttpServer> server = new RefusingHttpServer(dir.WriteFile("fixture.bin", "x"), 9);
    server->SetMaxConnections(6);
    server->SetMaxConnectionsPerHost(2);
    uint16_t port = server->StartOnAnyPort();
    ASSERT_NE(port, 0);

    // Far more refused connections than the cap: none holds a place, none reaches the handler.
    std::vector<std::unique_ptr<RawClient>> refused;
    for (int i = 0; i < 20; ++i) refused.push_back(std::make_unique<RawClient>(port, 9));
    for (auto& client : refused) EXPECT_TRUE(client->PeerClosed());
    EXPECT_EQ(server->GetPool()->GetLiveCount(), 0);

    // Host 5 gets its two places and no third; host 6 is served all the same.
    auto first = std::make_unique<RawClient>(port, 5);
    RawClient second(port, 5);
    for (RawClient* client : {first.get(), &second}) {
        ASSERT_TRUE(client->Send("GET /echo HTTP/1.1\r\n\r\n"));
        ASSERT_FALSE(client->ReadResponse().empty());
    }
    RawClient third(port, 5);
    EXPECT_TRUE(third.PeerClosed());
    RawClient other(port, 6);
    ASSERT_TRUE(other.Send("GET /echo HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(other.ReadResponse().empty());

    // A place of its own that comes free takes the host's next connection.
    first.reset();
    ASSERT_TRUE(WaitFor([&] { return server->GetPool()->GetLiveCount() == 2; }));
    RawClient again(port, 5);
    ASSERT_TRUE(again.Send("GET /echo HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(again.ReadResponse().empty());
    EXPECT_EQ(server->Seen().size(), 4u);
    EXPECT_TRUE(server->Stop());
}

// With the cap full, a new host's connection is served at once: the connection that has waited
// longest for its next request gives way, whichever host holds it. A host at its own share gets
// nothing that way, and a connection sending an answer is never the one that gives way.
TEST(HttpServerCapTest, WhenFullTheLongestIdleConnectionGivesWay) {
    KelvoTempDir dir;
    // Far more than loopback's buffers hold, so a reader that stops keeps the answer in the writing.
    const size_t bigSize = 32u << 20;
    QZRefPtr<TestHttpServer> server = new TestHttpServer(dir.WriteFile("big.bin", std::string(bigSize, 'b')));
    server->SetMaxConnections(4);
    server->SetMaxConnectionsPerHost(2);
    server->SetIdleGivesWay(true);
    uint16_t port = server->StartOnAnyPort();
    ASSERT_NE(port, 0);
    auto served = [](RawClient& client) {
        return client.Send("GET /echo HTTP/1.1\r\n\r\n") && client.ReadResponse().find("200 OK") != std::string::npos;
    };
    auto count = [&](int32_t n) { return WaitFor([&] { return server->GetPool()->GetLiveCount() == n; }); };
    // A client has its answer a moment before the server's thread turns to wait for the next
    // request; the order of the idle ones is what the steps look at.
    auto idle = [&](int32_t n) { return WaitFor([&] { return server->GetPool()->GetIdleCount() == n; }); };

    // Hosts 5 and 6 fill the cap, each connection idle after an answer, in this order.
    RawClient first(port, 5);
    ASSERT_TRUE(served(first));
    ASSERT_TRUE(idle(1));
    RawClient second(port, 5);
    ASSERT_TRUE(served(second));
    ASSERT_TRUE(idle(2));
    RawClient third(port, 6);
    ASSERT_TRUE(served(third));
    ASSERT_TRUE(idle(3));
    RawClient silent(port, 6);  // waits for its first request, idle from its accept
    ASSERT_TRUE(count(4));
    ASSERT_TRUE(idle(4));

    struct Step {
        uint8_t host;
        RawClient* givesWay;  // null: the newcomer is closed
    } steps[] = {
        {5, nullptr},   // host 5 holds its share: nothing gives way for its third
        {7, &first},    // idle longest
        {8, &second},
        {9, &third},
        {10, &silent},  // no request yet is idle all the same
    };
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (const Step& step : steps) {
        auto client = std::make_unique<RawClient>(port, step.host);
        if (!step.givesWay) {
            EXPECT_TRUE(client->PeerClosed()) << int(step.host);
            continue;
        }
        EXPECT_TRUE(served(*client)) << int(step.host);
        EXPECT_TRUE(step.givesWay->PeerClosed()) << int(step.host);
        newcomers.push_back(std::move(client));
        ASSERT_TRUE(idle(4)) << int(step.host);
    }
    ASSERT_TRUE(count(4));
    for (auto& client : newcomers) EXPECT_TRUE(served(*client));
    ASSERT_TRUE(idle(4));

    // One connection in the middle of a large answer whose reader stopped: the idle ones give way,
    // one after the other, and the answer goes on to its end.
    RawClient streaming(port, 11);
    ASSERT_TRUE(streaming.Send("GET /file HTTP/1.1\r\n\r\n"));
    EXPECT_NE(streaming.ReadHead().find("200 OK"), std::string::npos);
    for (uint8_t host = 12; host < 17; ++host) {
        ASSERT_TRUE(idle(3)) << int(host);
        auto client = std::make_unique<RawClient>(port, host);
        EXPECT_TRUE(served(*client)) << int(host);
        newcomers.push_back(std::move(client));
    }
    EXPECT_EQ(streaming.SkipBody(bigSize), bigSize);
    EXPECT_TRUE(server->Stop());
}

// A reader that stops in the middle of an answer: after the send time-out its connection ends and
// no longer counts against the cap. Before that, with the cap full of such answers from two
// hosts, a third host is served at once: the largest share gives up the answer that moved least
// recently, while a host holding no more than the newcomer's keeps its own.
TEST(HttpServerCapTest, AStalledAnswerEndsAfterTheSendTimeoutAndGivesWayToAFairShare) {
    KelvoTempDir dir;
    // Far more than loopback's buffers hold, so a reader that stops keeps the answer in the writing.
    const size_t bigSize = 32u << 20;
    QZRefPtr<TestHttpServer> server = new TestHttpServer(dir.WriteFile("big.bin", std::string(bigSize, 'b')));
    constexpr int32_t kSendTimeoutMs = 500;
    server->SetSendTimeout(kSendTimeoutMs);
    server->SetMaxConnections(3);
    server->SetMaxConnectionsPerHost(2);
    server->SetIdleGivesWay(true);
    server->SetFairShare(true);
    uint16_t port = server->StartOnAnyPort();
    ASSERT_NE(port, 0);
    QZRefPtr<QZTcpConnectionPool> pool = server->GetPool();
    auto stall = [&](RawClient& client) {
        return client.Send("GET /file HTTP/1.1\r\n\r\n") && client.ReadHead().find("200 OK") != std::string::npos;
    };
    auto served = [](RawClient& client) {
        return client.Send("GET /echo HTTP/1.1\r\n\r\n") && client.ReadResponse().find("200 OK") != std::string::npos;
    };

    // Without the time-out the answer would wait for ever; with it, the connection ends.
    auto start = std::chrono::steady_clock::now();
    {
        RawClient stopped(port, 5);
        ASSERT_TRUE(stall(stopped));
        ASSERT_TRUE(WaitFor([&] { return pool->GetLiveCount() == 0; }, std::chrono::seconds(30)));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kSendTimeoutMs));
        EXPECT_LT(stopped.SkipBody(bigSize), bigSize);
    }

    // Host 5 holds two stalled answers, host 6 one: the cap. Host 7 comes, nothing is idle.
    server->SetSendTimeout(60000);
    ASSERT_TRUE(server->Stop());
    port = server->StartOnAnyPort();
    ASSERT_NE(port, 0);
    pool = server->GetPool();
    RawClient a(port, 5), b(port, 5), c(port, 6);
    for (RawClient* client : {&a, &b, &c}) ASSERT_TRUE(stall(*client));
    ASSERT_EQ(pool->GetLiveCount(), 3);
    ASSERT_EQ(pool->GetIdleCount(), 0);
    RawClient newcomer(port, 7);
    EXPECT_TRUE(served(newcomer));
    // Host 5's answer that moved least recently went; host 6, holding as few as host 7 does
    // now, kept its own.
    EXPECT_LT(a.SkipBody(bigSize) + b.SkipBody(bigSize), 2 * bigSize);
    EXPECT_EQ(c.SkipBody(bigSize), bigSize);
    EXPECT_TRUE(server->Stop());
}

TEST_F(HttpServerTest, ManyConnectionsTakingTurnsGetTheirOwnAnswersInOrder) {
    constexpr int kClients = 40;
    constexpr int kRounds = 10;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(port));
    for (int round = 0; round < kRounds; ++round) {
        // Every connection has a request waiting before any answer is read.
        for (int i = 0; i < kClients; ++i) {
            std::string body = "client " + std::to_string(i) + " round " + std::to_string(round);
            ASSERT_TRUE(clients[i]->Send("POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                         "\r\n\r\n" + body));
        }
        for (int i = 0; i < kClients; ++i)
            ASSERT_EQ(Body(clients[i]->ReadResponse()), "client " + std::to_string(i) + " round " + std::to_string(round));
    }
}

TEST_F(HttpServerTest, StalledPeersDoNotHoldUpOtherConnections) {
    // Many peers, each stopping halfway through its head: every one keeps its connection waiting
    // on its socket.
    constexpr int kStalled = 20;
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < kStalled; ++i) {
        stalled.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(stalled.back()->Send("GET /echo HTTP/1.1\r\nX-Half: "));
    }
    RawClient other(port);
    ASSERT_TRUE(other.Send("GET /echo HTTP/1.1\r\n\r\n"));
    // Well within the idle time-out the stalled peers could have held it for.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(other.ReadResponse().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kReceiveTimeoutSeconds / 2));

    // The stalled heads are still read to their end and answered.
    for (auto& client : stalled) ASSERT_TRUE(client->Send("y\r\n\r\n"));
    for (auto& client : stalled) EXPECT_FALSE(client->ReadResponse().empty());
    EXPECT_EQ(server->Seen().size(), static_cast<size_t>(kStalled + 1));
}
