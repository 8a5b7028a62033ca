#include "foundation/testing/private_mounts.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "foundation/testing/run_program.h"
#include "foundation/testing/temp_dir.h"

namespace {

// A test run aside runs alone, so it is the first test of its run and falls in shard 0. Handed a
// sharded run's shard, it would not run at all, and the test would be skipped as if no namespace
// could be made. Here the test is the second of two, in shard 1 of 2.
TEST(PrivateMountsTest, ATestOfAShardedRunRunsAside) {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
    KelvoTempDir dir;
    ProgramResult run = RunProgram({"env", "GTEST_TOTAL_SHARDS=2", "GTEST_SHARD_INDEX=1",
                                    "GTEST_SHARD_STATUS_FILE=" + dir.Join("shard-status"), KELVO_PRIVATE_MOUNTS_HELPER,
                                    "--gtest_filter=Aside.First:Aside.InPrivateMounts"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("[       OK ] Aside.InPrivateMounts"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[ RUN      ] Aside.First"), std::string::npos) << "shard 0's test ran in shard 1:\n" << run.output;
}

}  // namespace
