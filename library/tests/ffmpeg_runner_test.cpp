/*
 * Runs child processes through RunProcessCaptureLines and checks what comes back: the result code,
 * the lines from both output streams, how a cancel callback or a time-out ends a child that would
 * run for 30 seconds, and the kNotStarted answer for a program that does not exist. A last test
 * checks how ResolveProgramPath treats bare names, names with a slash and unknown names under a
 * PATH that is set and unset.
 */
#include "library/ffmpeg_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "library/tests/test_environment.h"

namespace {

QZArray<QZString> Args(std::initializer_list<const char*> words) {
    QZArray<QZString> out;
    for (const char* w : words) out.Add(TestWide(w));
    return out;
}

// Cancel callback: the argument is the test's call counter, and the answer turns true on the third
// call, so the run is cancelled on that call.
bool CancelAfter(const void* arg) {
    auto* calls = static_cast<std::atomic<int>*>(const_cast<void*>(arg));
    return ++*calls >= 3;
}

// The shell writes "one" to stdout, "two" to stderr, an empty line and "three" with no line feed.
// Three lines come back, so the empty line is not kept. Exit status 1 still gives kDone.
TEST(FfmpegRunnerTest, LinesComeWhateverTheExitCode) {
    QZArray<QZString> lines;
    // Both streams, a last line without a line feed, and the exit code FFmpeg ends "-i" with.
    FfmpegRunResult r = RunProcessCaptureLines(
        QZString(u"sh"), Args({"-c", "echo one; echo two >&2; echo; printf three; exit 1"}), &lines, nullptr, nullptr);
    ASSERT_EQ(r, FfmpegRunResult::kDone);
    ASSERT_EQ(lines.Count(), 3);
    EXPECT_EQ(TestUtf8(lines[0]), "one");
    EXPECT_EQ(TestUtf8(lines[1]), "two");
    EXPECT_EQ(TestUtf8(lines[2]), "three");
}

TEST(FfmpegRunnerTest, ArgumentsAreNeverReadByAShell) {
    QZArray<QZString> lines;
    // If this string reached a shell, $( ), the backticks, the semicolon and *.mp4 would expand or
    // split it. The single echoed line must equal it word for word.
    const char* tricky = "-x \"a\" $(touch /tmp/never) `id`; *.mp4";
    ASSERT_EQ(RunProcessCaptureLines(QZString(u"/bin/echo"), Args({"--", tricky}), &lines, nullptr, nullptr),
              FfmpegRunResult::kDone);
    ASSERT_EQ(lines.Count(), 1);
    // /bin/echo prints the "--" itself, so the expected line starts with "-- ".
    EXPECT_EQ(TestUtf8(lines[0]), std::string("-- ") + tricky);
}

TEST(FfmpegRunnerTest, CancelTimeOutAndMissingProgram) {
    using Clock = std::chrono::steady_clock;
    QZArray<QZString> lines;
    std::atomic<int> calls{0};
    auto start = Clock::now();
    // The cancel ends a sleep of 30 seconds in under 10, so the child is stopped and not waited
    // for.
    EXPECT_EQ(RunProcessCaptureLines(QZString(u"sleep"), Args({"30"}), &lines, CancelAfter, &calls),
              FfmpegRunResult::kCancelled);
    EXPECT_EQ(calls.load(), 3);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

    start = Clock::now();
    // The sixth argument is a time-out. It also ends the sleep well inside the 10-second bound.
    EXPECT_EQ(RunProcessCaptureLines(QZString(u"sleep"), Args({"30"}), &lines, nullptr, nullptr, 300),
              FfmpegRunResult::kTimedOut);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

    // A child that never stops talking still ends at its time-out, and its lines stay bounded.
    EXPECT_EQ(RunProcessCaptureLines(QZString(u"yes"), Args({}), &lines, nullptr, nullptr, 300),
              FfmpegRunResult::kTimedOut);
    // The same array gathers the output of "yes" until the time-out. The count must still stay
    // within kFfmpegMaxLines.
    EXPECT_LE(lines.Count(), kFfmpegMaxLines);

    QZArray<QZString> none;
    EXPECT_EQ(RunProcessCaptureLines(QZString(u"/nonexistent/ffmpeg"), Args({"-i", "x"}), &none, nullptr, nullptr),
              FfmpegRunResult::kNotStarted);
    EXPECT_EQ(none.Count(), 0);
    EXPECT_FALSE(RunFfmpeg(nullptr, Args({}), &none, nullptr, nullptr));
}

TEST(FfmpegRunnerTest, BareNamesAreLookedUpInPath) {
    ScopedEnvironment env;
    // A relative PATH entry and a missing folder come before the real ones. The bare "sh" must
    // still resolve to an absolute path, while "./sh" has a slash and is kept as written.
    env.Set("PATH", "relative:/nonexistent:/bin:/usr/bin");
    QZString sh = ResolveProgramPath(QZString(u"sh"));
    EXPECT_EQ(sh[0], u'/');
    EXPECT_EQ(TestUtf8(ResolveProgramPath(QZString(u"./sh"))), "./sh");
    // A name found in no PATH folder comes back unchanged. The same happens to every bare name
    // once PATH is unset.
    EXPECT_EQ(TestUtf8(ResolveProgramPath(QZString(u"no-such-program-here"))), "no-such-program-here");
    env.Set("PATH", nullptr);
    EXPECT_EQ(TestUtf8(ResolveProgramPath(QZString(u"sh"))), "sh");
}

}  // namespace
