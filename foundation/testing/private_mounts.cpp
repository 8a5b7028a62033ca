#include "foundation/testing/private_mounts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/spawn.h"

namespace {

// Set in the run made in the private namespace, so that it does not make another.
constexpr char kPrivateMountsVariable[] = "KELVO_TEST_PRIVATE_MOUNTS";

// What the run aside printed, and how it ended.
struct RunAside {
    bool started = false;
    unsigned exitCode = 0;
    std::string output;
};

RunAside RunThisTestAside(const std::string& self, const std::string& test) {
    RunAside run;
    std::vector<std::string> argv = {"unshare",  "--mount", "--propagation", "private", "env",
                                     std::string(kPrivateMountsVariable) + "=1", self,
                                     "--gtest_filter=" + test};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return run;
    SpawnRequest request;
    request.program = args[0];
    request.argv = args.data();
    request.stdoutFd = fds[1];
    request.stderrFd = fds[1];
    request.searchPath = true;
    pid_t pid = SpawnProcess(request);
    ::close(fds[1]);
    char buffer[4096];
    ssize_t got;
    while (pid > 0 && (got = ::read(fds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, size_t(got));
    ::close(fds[0]);
    int status = 0;
    if (pid > 0 && WaitForChild(pid, &status)) {
        run.started = true;
        run.exitCode = ExitCodeOfStatus(status);
    }
    return run;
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
    RunAside run = RunThisTestAside(self, std::string(info->test_suite_name()) + "." + info->name());
    // The test ran when its own start line is there; without it the namespace was not made.
    if (!run.started || run.output.find("[ RUN      ]") == std::string::npos) {
        [&] { GTEST_SKIP() << "a private mount namespace cannot be made here: " << run.output; }();
    } else if (run.exitCode != 0) {
        ADD_FAILURE() << "in a private mount namespace:\n" << run.output;
    } else if (run.output.find("[  SKIPPED ]") != std::string::npos) {
        [&] { GTEST_SKIP() << run.output; }();
    }
    return false;
}
