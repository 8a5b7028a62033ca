// The server's objects driven from another process: the Python test client against a server
// that serves the test class and a published object on loopback connections.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <vector>

#include "foundation/thread.h"
#include "net/session_peer_proxy.h"
#include "net/testing/loopback.h"
#include "net/testing/rpc_endpoint.h"
#include "net/testing/rpc_test_objects.h"

namespace {

constexpr int32_t kAcceptWaitMs = 50;

std::string Hex(const QZUuid& id) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < QZUuid::kSize; ++i) {
        out += kDigits[id.Bytes()[i] >> 4];
        out += kDigits[id.Bytes()[i] & 15];
    }
    return out;
}

// Accepts on 127.0.0.1 and sets every connection up as a session would: the class factory of the
// test class, proxy factories (whose classes the peer still cannot create) and the server
// with the published object.
class ObjectServer : public QZThread {
public:
    explicit ObjectServer(TestObjectLog* log) : m_log(log), m_server(new QZRpcServer()) {}

    bool Open() {
        m_listener = ListenLoopback(AF_INET, 0, 8);
        m_published = new TestPublished();
        return m_listener != kQZNoSocket && m_server->Open() &&
               m_server->GetRegistry()->RegisterIfAbsent(kTestPublishedId, m_published.Get()) && Start();
    }
    void Close() {
        Stop();
        std::unique_lock<std::mutex> hold(m_lock);
        m_endpoints.clear();
        m_server->Close();
        QZCloseSocket(m_listener);
    }
    uint16_t GetPort() const { return BoundPort(m_listener); }
    TestPublished* GetPublished() const { return m_published.Get(); }
    size_t GetConnectionCount() {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_endpoints.size();
    }

protected:
    uint32_t Run() override {
        while (!IsStopRequested()) {
            if (QZSocketWaitReadable(m_listener, kAcceptWaitMs) != 1) continue;
            QZSocket socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0) continue;
            auto endpoint = std::make_unique<RpcEndpoint>(socket, m_server.Get());
            QZRpcConnection* connection = endpoint->GetConnection();
            if (endpoint->Open() && connection->RegisterClassFactory(new TestRemotableFactory(m_log.Get())) &&
                connection->RegisterProxyFactory(new SessionPeerProxyFactory()) &&
                connection->RegisterProxyFactory(new TestProxyFactory(kTestProxyOnlyClass)) && endpoint->Start()) {
                std::unique_lock<std::mutex> hold(m_lock);
                m_endpoints.push_back(std::move(endpoint));
            }
        }
        return 0;
    }

private:
    QZRefPtr<TestObjectLog> m_log;
    QZRefPtr<QZRpcServer> m_server;
    QZRefPtr<TestPublished> m_published;
    QZSocket m_listener = kQZNoSocket;
    std::mutex m_lock;
    std::vector<std::unique_ptr<RpcEndpoint>> m_endpoints;
};

TEST(RpcObjectsIntegrationTest, PythonClientCreatesCallsAndOpensObjects) {
    QZRefPtr<TestObjectLog> log(new TestObjectLog());
    QZRefPtr<ObjectServer> server(new ObjectServer(log.Get()));
    ASSERT_TRUE(server->Open());
    std::string command = std::string("python3 ") + KELVO_SOURCE_DIR + "/net/tests/rpc_objects_client.py " +
                          std::to_string(server->GetPort()) + " " + Hex(kTestObjectClass) + " " +
                          Hex(kTestPublishedId) + " " + Hex(kTestEventId) + " " + Hex(kSessionPeerProxyClassId) +
                          " " + Hex(kTestProxyOnlyClass);
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(server->GetConnectionCount(), 2u);
    server->Close();
    // Every object made for the peer was closed: the released one, and the rest with the
    // connection; the published object with the server.
    EXPECT_EQ(log->opened.load(), 2);
    EXPECT_EQ(log->closing.load(), 2);
    EXPECT_EQ(log->lateRepliesSent.load(), 1);
    EXPECT_EQ(server->GetPublished()->closing.load(), 1);
}

}  // namespace
