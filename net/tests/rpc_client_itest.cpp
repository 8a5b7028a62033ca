// Drives the engine from another process: the Python test client against the C++ test server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>

#include "net/testing/loopback.h"
#include "net/testing/rpc_test_server.h"

namespace {

// Runs the Python client's selftest against this server's port through std::system. The child must
// exit normally with status 0, and after Stop exactly one connection has ended.
TEST(RpcClientIntegrationTest, PythonClientSpeaksTheProtocol) {
    RpcTestServer server;
    ASSERT_TRUE(server.Start());
    std::string command = std::string("python3 ") + KELVO_SOURCE_DIR + "/net/tests/rpc_client.py selftest " +
                          std::to_string(server.GetPort());
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    server.Stop();
    EXPECT_EQ(server.GetConnectionsEnded(), 1);
}

// Twenty clients connect and close at once. The server is polled for up to ten seconds until it
// has counted each end, and then none may remain open.
TEST(RpcClientIntegrationTest, ServerClosesConnectionsAsTheyEnd) {
    constexpr int kClients = 20;
    RpcTestServer server;
    ASSERT_TRUE(server.Start());
    for (int i = 0; i < kClients; ++i) {
        QZSocket s = ConnectLoopback(AF_INET, server.GetPort());
        ASSERT_NE(s, kQZNoSocket);
        QZCloseSocket(s);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.GetConnectionsEnded() < kClients && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.GetConnectionsEnded(), kClients);
    EXPECT_EQ(server.GetConnectionsOpen(), 0);
    server.Stop();
}

}  // namespace
