#include "foundation/testing/private_mounts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/testing/run_program.h"
#include "platform/spawn.h"

namespace {

// Set in the run made in the private namespace, so that it does not make another.
constexpr char kPrivateMountsVariable[] = "KELVO_TEST_PRIVATE_MOUNTS";
// A sharded run's shard, not handed on: the test run alone is the first of its run, in shard 0,
// and would not run in any other.
constexpr const char* kShardVariables[] = {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE"};

// This test, run again by this program inside a private mount namespace.
ProgramResult RunThisTestAside(const std::string& self, const std::string& test) {
    std::vector<std::string> argv{"unshare", "--mount", "--propagation", "private", "env"};
    for (const char* variable : kShardVariables) argv.insert(argv.end(), {"-u", variable});
    argv.insert(argv.end(), {std::string(kPrivateMountsVariable) + "=1", self, "--gtest_filter=" + test});
    return RunProgram(argv);
}

}  // namespace

bool KelvoTestInPrivateMounts() {
    const char* marked = std::getenv(kPrivateMountsVariable);
    if (marked && std::string(marked) == "1") return true;
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string self = OwnExecutablePath();
    if (!info || self.empty()) {
        ADD_FAILURE() << "this test cannot be run again in a private mount namespace";
        return false;
    }
    ProgramResult run = RunThisTestAside(self, std::string(info->test_suite_name()) + "." + info->name());
    // The test ran when its own start line is there; without it the namespace was not made.
    if (run.output.find("[ RUN      ]") == std::string::npos) {
        [&] { GTEST_SKIP() << "a private mount namespace cannot be made here: " << run.output; }();
    } else if (run.exitCode != 0) {
        ADD_FAILURE() << "in a private mount namespace:\n" << run.output;
    } else if (run.output.find("[  SKIPPED ]") != std::string::npos) {
        [&] { GTEST_SKIP() << run.output; }();
    }
    return false;
}
