// The headless runner against the phone test client: pairing, a restart and a reconnect; the
// video server's answers and a 100 MB stream; a phone that is not kept out by other hosts, by its
// own frozen session, by someone guessing passcodes or by a pairing of its own id that was never
// confirmed (server/tests/runner_phone.py).
#include <gtest/gtest.h>

#include <string>

#include "foundation/testing/temp_dir.h"
#include "net/testing/run_program.h"

namespace {

ProgramResult RunScenario(const std::string& scenario, const KelvoTempDir& dir) {
    return RunProgram({"python3", std::string(KELVO_SOURCE_DIR) + "/server/tests/runner_phone.py", scenario,
                       KELVO_RUNNER, dir.Path()});
}

TEST(RunnerIntegrationTest, APairedPhoneReconnectsAfterARestartWithTheSameIdentity) {
    KelvoTempDir dir;
    ProgramResult result = RunScenario("restart", dir);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST(RunnerIntegrationTest, VideosAreServedToLinkedHostsOnlyWithRanges) {
    KelvoTempDir dir;
    ProgramResult result = RunScenario("video", dir);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST(RunnerIntegrationTest, ALinkedPhoneIsServedWhileAnotherHostCrowdsTheVideoPort) {
    KelvoTempDir dir;
    ProgramResult result = RunScenario("crowd", dir);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST(RunnerIntegrationTest, AReconnectWithARightProofTakesOverFromAFrozenSession) {
    KelvoTempDir dir;
    ProgramResult result = RunScenario("takeover", dir);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST(RunnerIntegrationTest, ALinkedPhonePairingAgainKeepsItsSessionUntilTheNewPairingFinishes) {
    KelvoTempDir dir;
    ProgramResult result = RunScenario("repair", dir);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST(RunnerIntegrationTest, WrongPasscodesAreSlowedAndTheRightOneStillPairs) {
    KelvoTempDir dir;
    ProgramResult result = RunScenario("guess", dir);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST(RunnerIntegrationTest, APhotoWhoseNameIsNotUtf8IsListedPreviewedAndStreamed) {
    KelvoTempDir dir;
    ProgramResult result = RunScenario("names", dir);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

}  // namespace
