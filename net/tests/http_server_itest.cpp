// The server against real clients (curl, Python's http.client) on 127.0.0.1, serving a fixture
// file in 32 KiB pieces.
#include "net/http_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/testing/run_program.h"
#include "foundation/testing/temp_dir.h"
#include "net/testing/http_test_server.h"

namespace {

// Several pieces and a short last one.
constexpr size_t kFixtureSize = 3 * kTestServerPieceSize + 1234;

// Returns the file's bytes unchanged; binary mode keeps CR and LF bytes exactly as written.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Byte i is (i * 29 + i / 4099) & 0xFF, e.g. i = 1 gives 29 and i = 4099 gives 88. The i / 4099
// term shifts the sequence every 4099 bytes, so a piece served from a wrong offset does not match
// by chance.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 29 + i / 4099) & 0xFF);
    return s;
}

// Each test gets a fresh temp directory, a fixture file of kFixtureSize pattern bytes and a server
// on a port picked at start.
class HttpClientsTest : public ::testing::Test {
protected:
    void SetUp() override {
        content = Pattern(kFixtureSize);
        server = new TestHttpServer(dir.WriteFile("fixture.bin", content));
        // Zero means the server did not start; the ASSERT in SetUp skips the test body.
        port = server->StartOnAnyPort();
        ASSERT_NE(port, 0);
        url = "http://127.0.0.1:" + std::to_string(port) + "/file";
    }
    // Stop must succeed after every test, whichever clients are still running.
    void TearDown() override { EXPECT_TRUE(server->Stop()); }

    // curl with the given options; the head goes to head.txt and the body to body.bin.
    ProgramResult Curl(std::vector<std::string> options) {
        // --max-time bounds each run at 20 seconds, and --noproxy "*" keeps proxy settings in the
        // environment from rerouting 127.0.0.1. -D and -o rewrite head.txt and body.bin on each
        // call, so Head and BodyFile read only the latest run.
        std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", "20",
                                         "-D", dir.Join("head.txt"), "-o", dir.Join("body.bin")};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(url);
        return RunProgram(argv);
    }
    std::string Head() { return ReadWholeFile(dir.Join("head.txt")); }
    std::string BodyFile() { return ReadWholeFile(dir.Join("body.bin")); }
    // The total that Content-Range reports after its slash.
    std::string Size() { return std::to_string(content.size()); }

    KelvoTempDir dir;
    std::string content;
    QZRefPtr<TestHttpServer> server;
    uint16_t port = 0;
    std::string url;
};

}  // namespace

// "-500" asks for the last 500 bytes and "40000-" for everything from 40000 on. "32767-65536" is
// inclusive: 65536 - 32767 + 1 = 32770 bytes, crossing two 32 KiB piece boundaries.
TEST_F(HttpClientsTest, CurlRanges) {
    struct Case {
        const char* range;  // null: no range
        const char* status;
        size_t start;
        size_t length;
    } cases[] = {
        {nullptr, "HTTP/1.1 200 OK", 0, kFixtureSize},
        {"0-1", "HTTP/1.1 206 Partial Content", 0, 2},
        {"-500", "HTTP/1.1 206 Partial Content", kFixtureSize - 500, 500},
        {"40000-", "HTTP/1.1 206 Partial Content", 40000, kFixtureSize - 40000},
        {"32767-65536", "HTTP/1.1 206 Partial Content", 32767, 32770},
    };
    for (const Case& c : cases) {
        std::vector<std::string> options;
        if (c.range) options = {"-r", c.range};
        ProgramResult run = Curl(options);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        std::string head = Head();
        // The status line is the head up to its first CRLF.
        EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status) << c.range;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(c.length) + "\r\n"), std::string::npos) << head;
        if (c.range) {
            // The range's end is inclusive, start + length - 1; case "0-1" gives "bytes 0-1/"
            // followed by the size.
            std::string range = "Content-Range: bytes " + std::to_string(c.start) + "-" +
                                std::to_string(c.start + c.length - 1) + "/" + Size() + "\r\n";
            EXPECT_NE(head.find(range), std::string::npos) << head;
        }
        EXPECT_TRUE(BodyFile() == content.substr(c.start, c.length)) << c.range;
    }
    // head.txt still holds the last case's head.
    EXPECT_NE(Head().find("Connection: keep-alive\r\n"), std::string::npos);
}

TEST_F(HttpClientsTest, CurlUnsatisfiableRange) {
    // A start equal to the file size lies past the last byte. curl still exits with 0 because it
    // is not asked to fail on error statuses.
    ProgramResult run = Curl({"-r", std::to_string(kFixtureSize) + "-"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(Head().substr(0, Head().find("\r\n")), "HTTP/1.1 416 Requested range not satisfiable");
    EXPECT_NE(Head().find("Content-Range: bytes */" + Size() + "\r\n"), std::string::npos) << Head();
    EXPECT_EQ(BodyFile(), "");
}

TEST_F(HttpClientsTest, CurlReusesOneConnectionForTwoUrls) {
    // num_connects counts the connections each transfer had to open.
    ProgramResult run = RunProgram({"curl", "--silent", "--noproxy", "*", "--max-time", "20", "-o", "/dev/null",
                                    "-o", "/dev/null", "-r", "0-9", "-w", "%{http_code} %{num_connects}\\n", url, url});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "206 1\n206 0\n");
    std::vector<SeenRequest> seen = server->Seen();
    ASSERT_EQ(seen.size(), 2u);
    // The server saw the same connection for both requests.
    EXPECT_EQ(seen[0].connection, seen[1].connection);
}

TEST_F(HttpClientsTest, CurlHttp10ClosesTheConnection) {
    // Without keep-alive, HTTP/1.0 gets Connection: close, so each transfer opens a connection of
    // its own.
    ProgramResult run = RunProgram({"curl", "--http1.0", "--silent", "--noproxy", "*", "--max-time", "20", "-o",
                                    "/dev/null", "-o", "/dev/null", "-D", dir.Join("head.txt"), "-w",
                                    "%{http_code} %{num_connects}\\n", url, url});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "200 1\n200 1\n");
    EXPECT_NE(Head().find("Connection: close\r\n"), std::string::npos) << Head();
    std::vector<SeenRequest> seen = server->Seen();
    ASSERT_EQ(seen.size(), 2u);
    // 10 stands for HTTP/1.0.
    EXPECT_EQ(seen[0].version, 10);
    EXPECT_NE(seen[0].connection, seen[1].connection);
}

TEST_F(HttpClientsTest, PythonKeepAliveAndPartialBody) {
    // Four ranges on one HTTPConnection: a single byte, the last bytes, and 32760-70000 across
    // piece boundaries. The whole file follows. If the local socket address changes, a new
    // connection was opened.
    const char* script = R"(
import http.client, sys
port, path = int(sys.argv[1]), sys.argv[2]
data = open(path, 'rb').read()
conn = http.client.HTTPConnection('127.0.0.1', port, timeout=20)
local = None
for start, end in [(0, 1), (32760, 70000), (len(data) - 7, len(data) - 1), (5, 5)]:
    conn.request('GET', '/file', headers={'Range': 'bytes=%d-%d' % (start, end)})
    r = conn.getresponse()
    body = r.read()
    assert r.status == 206, r.status
    assert r.getheader('Content-Range') == 'bytes %d-%d/%d' % (start, end, len(data)), r.getheader('Content-Range')
    assert body == data[start:end + 1], (start, end)
    if local is None:
        local = conn.sock.getsockname()
    assert conn.sock.getsockname() == local, 'a new connection was opened'
conn.request('GET', '/file')
r = conn.getresponse()
assert r.status == 200 and r.read() == data
assert conn.sock.getsockname() == local
print('ok')
)";
    // sys.argv[0] is "-c", so the port and the fixture path arrive as argv[1] and argv[2]. "ok" is
    // printed only if every assert passed.
    ProgramResult run = RunProgram({"/usr/bin/python3", "-c", script, std::to_string(port), server->FilePath()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "ok\n");
    std::vector<SeenRequest> seen = server->Seen();
    ASSERT_EQ(seen.size(), 5u);
    // All five requests came on the first request's connection.
    for (const SeenRequest& s : seen) EXPECT_EQ(s.connection, seen[0].connection);
}
