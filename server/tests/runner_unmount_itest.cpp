// The headless runner on a photo folder whose file system is unmounted, the runner restarted
// while it is away, and mounted again; then on a folder bound onto the photo folder, a disk on a
// sub-folder and one on a photo folder inside another, each unmounted and mounted again; last a
// btrfs subvolume whose file-system record its device gave, emptied while the runner is stopped
// (server/tests/runner_unmount.py, in a mount namespace of its own). Needs root to mount.
#include <gtest/gtest.h>

#include <string>

#include "foundation/testing/run_program.h"
#include "foundation/testing/temp_dir.h"

namespace {

// The script's exit status when it cannot mount here; it says why.
constexpr int kSkipped = 77;

TEST(RunnerUnmountTest, AnUnmountedFolderIsUnavailableKeepsItsIndexAndComesBackUnread) {
    KelvoTempDir dir;
    ProgramResult result = RunProgram({"python3", std::string(KELVO_SOURCE_DIR) + "/server/tests/runner_unmount.py",
                                       KELVO_RUNNER, dir.Path()});
    if (result.exitCode == kSkipped) GTEST_SKIP() << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

}  // namespace
