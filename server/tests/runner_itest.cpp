// The headless runner against the phone test client: pairing, a restart and a reconnect; the
// video server's answers and a 100 MB stream; a phone that is not kept out by other hosts, by its
// own frozen session, by someone guessing passcodes or by a pairing of its own id that was never
// confirmed; a port that cannot be had; links too short for any periodic look, each logged with
// its end (server/tests/runner_phone.py).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "foundation/testing/run_program.h"
#include "foundation/testing/temp_dir.h"

namespace {

ProgramResult RunScenario(const std::string& scenario, const KelvoTempDir& dir) {
    return RunProgram({"python3", std::string(KELVO_SOURCE_DIR) + "/server/tests/runner_phone.py", scenario,
                       KELVO_RUNNER, dir.Path()});
}

// Each scenario is one run of the test phone against a runner of its own; the phone's exit code
// is the verdict and its output says which check failed.
struct Scenario {
    const char* name;  // the case's name
    const char* scenario;
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.scenario; }

class RunnerIntegrationTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(RunnerIntegrationTest, ThePhonesChecksPass) {
    KelvoTempDir dir;
    ProgramResult result = RunScenario(GetParam().scenario, dir);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

const Scenario kScenarios[] = {
    {"APairedPhoneReconnectsAfterARestartWithTheSameIdentity", "restart"},
    {"VideosAreServedToLinkedHostsOnlyWithRanges", "video"},
    {"ALinkedPhoneIsServedWhileAnotherHostCrowdsTheVideoPort", "crowd"},
    {"AReconnectWithARightProofTakesOverFromAFrozenSession", "takeover"},
    {"ALinkedPhonePairingAgainKeepsItsSessionUntilTheNewPairingFinishes", "repair"},
    {"WrongPasscodesAreSlowedAndTheRightOneStillPairs", "guess"},
    {"APhotoWhoseNameIsNotUtf8InFoldersNamedSoIsListedPreviewedAndStreamed", "names"},
    {"HostsHoldingWrongPairingsKeepNoOneOut", "shut"},
    {"APortThatCannotBeHadIsNamedAndEndsTheRunner", "ports"},
    {"EachShortLinkIsLoggedWithItsEnd", "blink"},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, RunnerIntegrationTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
