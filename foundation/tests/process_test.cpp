/*
 * Checks QZProcess, which starts a program with arguments and a working folder and hands out its
 * output line by line, with standard error joined to standard output. Lines end at LF, and a
 * single CR right before the LF is dropped. A line longer than
 * QZProcessReaderThread::kMaxLineBytes arrives in pieces. Once the child has ended, reading yields
 * an end marker; after it, reads fail and the process id reads -1. Kill, or dropping the last
 * reference, ends a running child and reaps it.
 */
#include "foundation/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/testing/temp_dir.h"
#include "foundation/testing/path_text.h"

namespace {

QZString W(const std::string& utf8) { return KelvoWidePath(utf8); }

std::string U(const QZString& s) { return KelvoUtf8Path(s); }

QZArray<QZString> Args(std::initializer_list<const char*> words) {
    QZArray<QZString> out;
    for (const char* w : words) out.Add(W(w));
    return out;
}

// Every line up to the end marker.
std::vector<std::string> ReadAll(QZProcess& p) {
    std::vector<std::string> lines;
    QZString line;
    while (p.ReadLine(line)) lines.push_back(U(line));
    // The end marker leaves line empty.
    EXPECT_TRUE(line.IsEmpty());
    return lines;
}

// Neither running nor a zombie waiting to be reaped.
bool IsGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

struct ScriptCase {
    const char* name;
    const char* script;
    std::vector<std::string> lines;
};

TEST(ProcessTest, SplitsTheOutputOfScriptsIntoLines) {
    const ScriptCase cases[] = {
        {"lf endings", "printf 'one\\ntwo\\n'", {"one", "two"}},
        {"crlf then an unterminated last line", "printf 'a\\r\\nb'", {"a", "b"}},
        {"cr and lf in different reads", "printf 'a\\r'; sleep 0.3; printf '\\nb\\n'", {"a", "b"}},
        {"utf-8 split over two reads", "printf 'caf\\303'; sleep 0.3; printf '\\251\\n'",
         {"caf\xc3\xa9"}},
        {"only the cr before the lf goes", "printf 'x\\r\\r\\n'", {"x\r"}},
        {"standard error joins standard output", "echo out; echo err 1>&2", {"out", "err"}},
        {"empty lines stay", "printf '\\n\\nz\\n'", {"", "", "z"}},
        {"the text of a read ends at a zero byte", "printf 'ab\\000cd\\n'", {"ab"}},
        {"no output", "true", {}},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        QZRefPtr<QZProcess> p = new QZProcess();
        ASSERT_TRUE(p->Start(u"/bin/sh", Args({"-c", c.script}), QZString()));
        EXPECT_EQ(ReadAll(*p), c.lines);
        EXPECT_FALSE(p->IsOutputOpen());
        // After the end marker, both a blocking read and a zero-timeout read fail at once.
        EXPECT_EQ(p->GetProcessId(), -1);
        QZString line;
        EXPECT_FALSE(p->ReadLine(line));
        EXPECT_FALSE(p->ReadLineTimeout(line, 0));
    }
}

TEST(ProcessTest, LongLinesArriveInPiecesOfTheCap) {
    QZRefPtr<QZProcess> p = new QZProcess();
    // The output is kMaxLineBytes + 10 'x' bytes with no newline. The first piece is cut at the
    // cap, and the last 10 bytes come as a final unterminated line.
    std::string script = "head -c " + std::to_string(QZProcessReaderThread::kMaxLineBytes + 10) +
                         " /dev/zero | tr '\\0' x";
    ASSERT_TRUE(p->Start(u"/bin/sh", Args({"-c", script.c_str()}), QZString()));
    std::vector<std::string> lines = ReadAll(*p);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), size_t(QZProcessReaderThread::kMaxLineBytes));
    EXPECT_EQ(lines[1], std::string(10, 'x'));
}

TEST(ProcessTest, QuotedProgramPathAndWorkingFolder) {
    KelvoTempDir dir;
    QZRefPtr<QZProcess> p = new QZProcess();
    // Blanks and quotes around the program path are stripped, and pwd runs in the given folder.
    // The folder is compared in its realpath form.
    ASSERT_TRUE(p->Start(u"  \"/bin/pwd\"  ", QZArray<QZString>(), W(dir.Path())));
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.Path().c_str(), real), nullptr);
    EXPECT_EQ(ReadAll(*p), std::vector<std::string>{real});
}

TEST(ProcessTest, ArgumentsReachTheChildUnchanged) {
    QZRefPtr<QZProcess> p = new QZProcess();
    // With sh -c, the word after the script becomes $0, so "$@" holds only the last four words.
    // Each reaches the child as one argument, with no shell splitting or expansion, the empty word
    // included.
    ASSERT_TRUE(p->Start(u"/bin/sh", Args({"-c", "for a in \"$@\"; do echo \"[$a]\"; done", "sh",
                                           "two words", "$HOME", "; rm -rf /", ""}),
                         QZString()));
    EXPECT_EQ(ReadAll(*p), (std::vector<std::string>{"[two words]", "[$HOME]", "[; rm -rf /]", "[]"}));
}

TEST(ProcessTest, FailedStartsAndKillsWithoutAChild) {
    QZRefPtr<QZProcess> never = new QZProcess();
    // Kill without a child has nothing to end and still reports success.
    EXPECT_TRUE(never->Kill());
    QZString line;
    EXPECT_FALSE(never->TryReadLine(line));

    QZRefPtr<QZProcess> missing = new QZProcess();
    EXPECT_FALSE(missing->Start(u"/no/such/program", QZArray<QZString>(), QZString()));
    // A QZProcess starts only once: after a failed start, even an existing program is refused.
    EXPECT_FALSE(missing->Start(u"/bin/true", QZArray<QZString>(), QZString()));  // once only
    EXPECT_TRUE(missing->Kill());

    QZRefPtr<QZProcess> empty = new QZProcess();
    // Blanks and empty quotes leave no program name, so Start fails.
    EXPECT_FALSE(empty->Start(u"  \"\"  ", QZArray<QZString>(), QZString()));
}

TEST(ProcessTest, KillEndsASleepingChildAndReapsIt) {
    QZRefPtr<QZProcess> p = new QZProcess();
    ASSERT_TRUE(p->Start(u"/bin/sleep", Args({"100"}), QZString()));
    pid_t pid = p->GetProcessId();
    ASSERT_GT(pid, 0);
    QZString line;
    // A zero timeout returns at once, with no line, while the child is silent.
    EXPECT_FALSE(p->ReadLineTimeout(line, 0));
    EXPECT_TRUE(p->IsOutputOpen());
    EXPECT_TRUE(p->Kill());
    // Kill also reaps the child, so right afterwards the pid is neither running nor a zombie.
    EXPECT_TRUE(IsGone(pid));
    EXPECT_FALSE(p->IsOutputOpen());
    EXPECT_FALSE(p->ReadLine(line));
    EXPECT_TRUE(p->Kill());
}

TEST(ProcessTest, DroppingTheObjectEndsAndReapsTheChild) {
    pid_t pid;
    {
        QZRefPtr<QZProcess> p = new QZProcess();
        ASSERT_TRUE(p->Start(u"/bin/sleep", Args({"100"}), QZString()));
        pid = p->GetProcessId();
    }
    // Dropping the last reference does the same as Kill.
    EXPECT_TRUE(IsGone(pid));
}

TEST(ProcessTest, AGrandchildHoldingThePipeDoesNotHoldTheReader) {
    QZRefPtr<QZProcess> p = new QZProcess();
    ASSERT_TRUE(p->Start(u"/bin/sh", Args({"-c", "sleep 30 & echo $!"}), QZString()));
    QZString line;
    ASSERT_TRUE(p->ReadLine(line));
    pid_t grandchild = pid_t(std::stol(U(line)));
    // The shell prints the background sleep's pid and exits. The sleep still holds the output
    // open, yet the end marker arrives once the shell is gone, and the read does not wait 30
    // seconds.
    EXPECT_FALSE(p->ReadLine(line));  // the end marker, though the pipe is still open
    EXPECT_EQ(p->GetProcessId(), -1);
    // The grandchild is not ended by QZProcess, so the test kills it itself.
    kill(grandchild, SIGKILL);
}

}  // namespace
