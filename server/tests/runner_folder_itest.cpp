// The headless runner on a photo folder and a data folder that go wrong: a folder that never
// stays quiet, a photo that could not be read at first, settings in the way
// (server/tests/runner_folder.py); a second runner on one data folder; its lock file in the way;
// names that would break a log line or are not UTF-8; the data folder's disk unmounted while it runs, and the
// data folder seen through another mount or put out of its path (as root, in a mount namespace of its own);
// settings lost; saves into a data folder made read-only, filled full, or whose ext4 disk met an error, a
// pairing while it is full, and a start on one read-only or full (as root, in a mount namespace of its
// own); a data folder that is a symbolic link to a missing folder.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "foundation/testing/run_program.h"
#include "foundation/testing/temp_dir.h"

namespace {

// The script's exit status when a scenario cannot run here (it says why).
constexpr int kSkipped = 77;

// Each scenario is one run of the script against a runner of its own; its exit code is the
// verdict and its output says which check failed.
struct Scenario {
    const char* name;
    const char* scenario;
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.scenario; }

class RunnerFolderTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(RunnerFolderTest, TheScriptsChecksPass) {
    KelvoTempDir dir;
    ProgramResult result = RunProgram({"python3", std::string(KELVO_SOURCE_DIR) + "/server/tests/runner_folder.py",
                                       GetParam().scenario, KELVO_RUNNER, dir.Path()});
    if (result.exitCode == kSkipped) GTEST_SKIP() << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

const Scenario kScenarios[] = {
    {"PhotosOfAFolderThatKeepsChangingAreListedWhileItChanges", "busy"},
    {"APhotoThatCouldNotBeReadIsListedOnceItsModeAllowsIt", "retry"},
    {"UnreadablePhotosAreToldOnceUntilTheirNumberChanges", "unreadable"},
    {"SettingsThatCannotBeUsedOrMovedEndTheRunnerNamingTheFile", "settings"},
    {"ASecondRunnerOnTheDataFolderEndsNamingTheHolderUnlessItWasKilled", "second"},
    {"ALockFileInTheWayIsReplacedWhenALinkElseToldAndTheRunnerEnds", "lockfile"},
    {"NamesHoldingAControlCharacterOrBytesNotUtf8AreLoggedWholeAndKeptInTheSettings", "names"},
    {"TheDataFoldersDiskUnmountedEndsTheRunnerWhichWritesNothingMoreThere", "datadisk"},
    {"TheDataFolderThroughAnotherMountIsTheSameAndOneOutOfItsPathIsLeftAlone", "datamounts"},
    {"LostSettingsAreToldOnceAndTheCopyPutBackRestoresTheFolder", "lost"},
    {"SavesIntoADataFolderMadeReadOnlyAreToldOnceASpellAndWrittenOnceItCanBe", "readonly"},
    {"SavesIntoAFullDataFolderAreToldOnceASpellAndWrittenOnceThereIsRoom", "full"},
    {"SavesIntoADataFolderWhoseDiskMetAnErrorAreToldOnce", "fserror"},
    {"APairingWhoseKeysCannotBeWrittenIsRefusedBeforeTheProofAndToldWhy", "pairfull"},
    {"SettingsThatCannotBeWrittenAtStartAreToldWithTheFileSystemsCause", "startrefused"},
    {"ADataFolderThatIsALinkToAMissingFolderIsNamedAndEndsTheRunner", "danglink"},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, RunnerFolderTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
