// The video server's id text and its refusal of hosts that have no linked phone session. The
// statuses of linked phones, and a linked phone served while an unlinked host floods the port,
// are shown against the runner (runner_itest.cpp).
#include "server/video/http_video_server.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/task_queue.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "library/tests/test_environment.h"
#include "net/testing/loopback.h"
#include "server/photo_server.h"
#include "server/video/asset_id_text.h"

namespace {

TEST(AssetIdTextTest, ParsesByteZeroFirstWithOptionalDashes) {
    const uint8_t id[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                            0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
    struct Case {
        const char16_t* text;
        bool ok;
    };
    const Case cases[] = {
        {u"0123456789abcdef1032547698badcfe", true},
        {u"0123456789ABCDEF1032547698BADCFE", true},
        {u"01234567-89ab-cdef-1032-547698badcfe", true},  // the usual 8-4-4-4-12 places
        {u"-01-23-45-67-89-ab-cd-ef-10-32-54-76-98-ba-dc-fe", true},
        {u"0123456789abcdef1032547698badcfe&x=1", true},  // what follows is not looked at
        {u"0123456789abcdef1032547698badc", false},       // 30 digits
        {u"0123456789abcdef1032547698badcfg", false},     // a letter past F
        {u"0123456789abcdef1032547698badcf", false},      // an odd count
        {u"01--23456789abcdef1032547698badcfe", false},   // two dashes in a row
        {u"", false},
    };
    for (const Case& c : cases) {
        std::u16string text(c.text);
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        uint8_t out[16];
        std::memset(out, 0xAA, sizeof(out));
        EXPECT_EQ(ParseAssetIdText(text.data(), int32_t(text.size()), out), c.ok);
        uint8_t zero[16] = {};
        EXPECT_EQ(std::memcmp(out, c.ok ? id : zero, 16), 0);
    }

    // What this program writes reads back to the same bytes.
    char written[33];
    FormatAssetIdText(id, written);
    std::u16string wide(written, written + 32);
    uint8_t back[16];
    ASSERT_TRUE(ParseAssetIdText(wide.data(), int32_t(wide.size()), back));
    EXPECT_EQ(std::memcmp(back, id, 16), 0);
}

// Only GET and HEAD reach the videos; any other method is refused, its body read, and the
// connection kept. Served here without a photo server, a GET or HEAD comes as far as the look-up
// of the server, and gets 400 there.
TEST(HttpVideoServerTest, OnlyGetAndHeadAreServed) {
    const std::string path = "/mov?i=0123456789abcdef1032547698badcfe";
    struct Case {
        std::string request;
        std::string statusLine;
        bool allow;  // the answer names the methods served
    } cases[] = {
        {"GET " + path + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
        {"HEAD " + path + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
        {"DELETE " + path + " HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true},
        {"POST " + path + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 405 Method Not Allowed", true},
        {"PUT " + path + " HTTP/1.1\r\ncontent-length: 2\r\n\r\nab", "HTTP/1.1 405 Method Not Allowed", true},
        {"OPTIONS * HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true},
        {"FOO " + path + " HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented", false},
        {"get " + path + " HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented", false},
    };
    LoopbackPair pair;
    ASSERT_TRUE(pair.IsOpen());
    QZRefPtr<HttpVideoConnection> connection = new HttpVideoConnection();
    QZSocket serverSide = pair.local;
    pair.local = kQZNoSocket;
    std::thread serving([&] { connection->ServeOnCallerThread(serverSide, LoopbackAddress(AF_INET, 0)); });
    timeval patience{10, 0};
    ::setsockopt(pair.peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    std::string pending;
    auto readHead = [&] {
        char buffer[4096];
        size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            ssize_t got = ::recv(pair.peer, buffer, sizeof(buffer), 0);
            if (got <= 0) return std::string();
            pending.append(buffer, size_t(got));
        }
        std::string head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        return head;
    };
    // One connection for all: each answer keeps it for the next request.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 24));
        ASSERT_TRUE(SendAll(pair.peer, c.request.data(), int32_t(c.request.size())));
        std::string head = readHead();
        EXPECT_EQ(head.substr(0, head.find("\r\n")), c.statusLine);
        EXPECT_EQ(head.find("Allow: GET, HEAD\r\n") != std::string::npos, c.allow);
        EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos);
        EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos);
    }
    pair.ClosePeer();
    serving.join();
}

TEST(HttpVideoServerTest, AHostWithoutALinkedSessionIsClosedAtOnce) {
    KelvoTempDir dir;
    QZRefPtr<AppEnvironment> env = MakeTestEnvironment(dir.Path());
    ASSERT_TRUE(env);
    PhotoServerSettings settings;
    settings.linkPort = 0;
    settings.videoPort = 0;
    settings.announce = false;
    QZRefPtr<PhotoServer> server = PhotoServer::Create(env, settings);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->StartVideoServer());
    EXPECT_TRUE(server->StartVideoServer());  // one server only
    QZRefPtr<HttpVideoServer> video = server->GetVideoServer();
    ASSERT_TRUE(WaitFor([&] { return video->GetListeningPort() != 0; }));
    EXPECT_EQ(server->GetVideoPort(), video->GetListeningPort());

    // Closed at once, with no answer, however many: such a host could only ever be refused.
    for (int i = 0; i < 70; ++i) {
        QZSocket s = ConnectLoopbackFrom(9, video->GetListeningPort());
        ASSERT_NE(s, kQZNoSocket);
        const char request[] = "GET /mov?i=0123456789abcdef1032547698badcfe HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\n\r\n";
        ::send(s, request, sizeof(request) - 1, MSG_NOSIGNAL);
        char answer[512] = {};
        ssize_t got = ::recv(s, answer, sizeof(answer) - 1, 0);
        ::close(s);
        EXPECT_LE(got, 0) << answer;
    }
    EXPECT_EQ(video->GetPool()->GetLiveCount(), 0);
    server->Shutdown();
    EXPECT_FALSE(server->GetVideoServer());
    QZTaskQueue::RunPending();
}

}  // namespace
