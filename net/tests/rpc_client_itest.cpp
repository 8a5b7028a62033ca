// Drives the engine from another process: the Python test client against the C++ test server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "net/testing/rpc_test_server.h"

namespace {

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

}  // namespace
