// The headless runner while fresh addresses flood its link port, IPv4 and one IPv6 /64: the
// owner's phone still reaches the confirmation within 15 s; wrong passcodes from fresh addresses
// close the passcode rule; a runner killed as soon as a phone is served keeps the pairing
// (server/tests/runner_flood.py).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "foundation/testing/run_program.h"
#include "foundation/testing/temp_dir.h"

namespace {

// The flood script's exit code when its scenario cannot run here (no private namespace).
constexpr int kSkipExitCode = 77;

struct Scenario {
    const char* name;  // the case's name
    const char* scenario;
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.scenario; }

class RunnerFloodTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(RunnerFloodTest, ThePhonesChecksPass) {
    KelvoTempDir dir;
    ProgramResult result = RunProgram({"python3", std::string(KELVO_SOURCE_DIR) + "/server/tests/runner_flood.py",
                                       GetParam().scenario, KELVO_RUNNER, dir.Path()});
    if (result.exitCode == kSkipExitCode) GTEST_SKIP() << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

const Scenario kScenarios[] = {
    {"FreshIpv4AddressesDoNotKeepTheOwnerFromTheConfirmation", "fresh4"},
    {"FreshAddressesOfOneIpv6PrefixDoNotKeepTheOwnerFromTheConfirmation", "fresh6"},
    {"WrongPasscodesFromFreshAddressesCloseThePasscodeRule", "guess"},
    {"APairingSurvivesAKillRightAfterThePhoneIsServed", "kill"},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, RunnerFloodTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
