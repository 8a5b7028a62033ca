// A process saving one file in a loop is killed at random moments; the file must always be
// there and always hold one whole saved version, never a mixture or nothing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/path_text.h"

namespace {

QZString W(const std::string& utf8) { return KelvoWidePath(utf8); }

constexpr const char* kTargetVariable = "KELVO_SAVER_TARGET";
constexpr const char* kFirstVariable = "KELVO_SAVER_FIRST";
constexpr int kReadyDescriptor = 3;
constexpr int kKillRounds = 200;
constexpr int kMaxKillDelayUs = 4000;
constexpr int kReadyTimeoutMs = 20000;
constexpr uint64_t kVersionsPerRound = 1000000;

// Version v: its number, then a size and a byte pattern that both depend on it.
std::vector<uint8_t> MakeVersion(uint64_t v) {
    std::vector<uint8_t> out(8 + 1000 + (v % 7) * 10000);
    std::memcpy(out.data(), &v, 8);
    for (size_t j = 8; j < out.size(); ++j) out[j] = uint8_t(v * 131 + j);
    return out;
}

// The version a file holds, or -1 when it is not one whole version.
int64_t CheckVersion(const QZByteBuffer& file) {
    if (file.GetSize() < 8) return -1;
    uint64_t v;
    std::memcpy(&v, file.GetData(), 8);
    std::vector<uint8_t> expected = MakeVersion(v);
    if (expected.size() != size_t(file.GetSize()) || std::memcmp(expected.data(), file.GetData(), expected.size()) != 0)
        return -1;
    return int64_t(v);
}

// The saver: runs only in the child started below.
TEST(SafeWriteCrashTest, SaverLoop) {
    const char* target = std::getenv(kTargetVariable);
    if (!target) GTEST_SKIP() << "runs only as the child of KilledSaverLeavesAWholeVersion";
    uint64_t v = std::strtoull(std::getenv(kFirstVariable), nullptr, 10);
    bool told = false;
    for (;;) {
        std::vector<uint8_t> data = MakeVersion(v++);
        if (!QZSafeWriteFile(W(target), data.data(), int32_t(data.size()))) std::_Exit(2);
        if (!told) {
            told = write(kReadyDescriptor, "r", 1) == 1;
            close(kReadyDescriptor);
        }
    }
}

TEST(SafeWriteCrashTest, KilledSaverLeavesAWholeVersion) {
    KelvoTempDir dir;
    std::string target = dir.Join("saved.db");
    std::vector<uint8_t> initial = MakeVersion(0);
    ASSERT_TRUE(QZSafeWriteFile(W(target), initial.data(), int32_t(initial.size())));
    std::mt19937 random(std::random_device{}());
    int64_t last = 0;
    for (int round = 1; round <= kKillRounds; ++round) {
        std::string targetEnv = std::string(kTargetVariable) + "=" + target;
        std::string firstEnv = std::string(kFirstVariable) + "=" + std::to_string(round * kVersionsPerRound);
        char filter[] = "--gtest_filter=SafeWriteCrashTest.SaverLoop";
        char self[] = "/proc/self/exe";
        char* argv[] = {self, filter, nullptr};
        char* envp[] = {targetEnv.data(), firstEnv.data(), nullptr};
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(ready[1], kReadyDescriptor);  // dup2 clears close-on-exec on the copy
            execve(self, argv, envp);
            _exit(127);
        }
        close(ready[1]);
        struct pollfd p = {ready[0], POLLIN, 0};
        char byte = 0;
        bool started = poll(&p, 1, kReadyTimeoutMs) == 1 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        usleep(useconds_t(std::uniform_int_distribution<int>(0, kMaxKillDelayUs)(random)));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(started) << "round " << round << ": the saver did not start";
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the saver ended by itself";

        QZByteBuffer file;
        ASSERT_TRUE(QZReadFile(W(target), &file)) << "round " << round << ": the target is missing";
        int64_t v = CheckVersion(file);
        ASSERT_GE(v, 0) << "round " << round << ": the target holds no whole version";
        // At least the first save of this round is in place, and nothing went back in time.
        ASSERT_GE(v, int64_t(round * kVersionsPerRound));
        ASSERT_GE(v, last);
        last = v;
    }
}

}  // namespace
