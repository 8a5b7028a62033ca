// Two headless runners on loopback, one showing the other's library as a Network source, through
// a real avahi-daemon in a private namespace (server/tests/runner_network.py): linking by
// discovery and by reconnect, the list while the other server still indexes, cached previews,
// data items, and the link's loss and return.
#include <gtest/gtest.h>

#include <string>

#include "foundation/testing/run_program.h"
#include "foundation/testing/temp_dir.h"
#include "server/tests/avahi_namespace.h"

namespace {

TEST(NetworkLinkIntegrationTest, ANetworkSourceShowsAnotherRunnersLibraryAndFollowsItsLink) {
    KELVO_INSIDE_AVAHI_NAMESPACE();
    KelvoTempDir dir;
    ProgramResult result = RunProgram({"python3", std::string(KELVO_SOURCE_DIR) + "/server/tests/runner_network.py",
                                       KELVO_RUNNER, dir.Path()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

}  // namespace
