/*
 * Lets a test rerun itself in a private network namespace. The outer run calls the fixture script
 * with this executable and a filter naming just the current test. It then turns the script's exit
 * code and output into a skip, a failure or a pass. Inside the namespace, two helpers drive the
 * responder through a control script named by an environment variable.
 */
#include "server/tests/avahi_namespace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/testing/run_program.h"

namespace {

// The script's exit code when no namespace can be made here.
constexpr int kSkipExitCode = 77;

std::string ScriptPath() { return std::string(KELVO_SOURCE_DIR) + "/server/tests/fixtures/avahi_netns.sh"; }

std::string SelfPath() {
    char buffer[4096];
    // One byte is kept spare and the returned length is used, since readlink adds no terminator; a
    // failure gives an empty path.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

bool RunControl(const char* command) {
    const char* script = getenv("KELVO_AVAHI_CONTROL");
    // Without the variable it returns false and records no failure.
    if (!script) return false;
    ProgramResult r = RunProgram({script, command});
    if (r.exitCode != 0) ADD_FAILURE() << command << " failed:\n" << r.output;
    return r.exitCode == 0;
}

}  // namespace

bool IsInsideAvahiNamespace() {
    const char* inside = getenv("KELVO_AVAHI_NETNS");
    return inside && std::string(inside) == "1";
}

void RunCurrentTestInsideAvahiNamespace() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    ProgramResult r = RunProgram({ScriptPath(), "run", SelfPath(), filter});
    if (r.exitCode == kSkipExitCode) GTEST_SKIP() << "no private namespace for avahi-daemon: " << r.output;
    EXPECT_EQ(r.exitCode, 0) << "inside the namespace:\n" << r.output;
    // A filter that selects nothing also ends with 0.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

bool StopResponder() { return RunControl("stop-responder"); }
bool StartResponder() { return RunControl("start-responder"); }
