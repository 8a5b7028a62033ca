/*
 * Tests the shell layer: loading shared libraries and finding exports, the pictures folder read
 * from the XDG user-dirs file, and how a QZShellCommand becomes a program and argument list. It
 * also covers running and waiting for children, reaping closed commands, resources found by type
 * and id, the cached computer name, version text and administrator checks. ScopedEnv points HOME
 * and XDG_CONFIG_HOME at a temporary directory, so the user's own files are never read. The
 * computer-name test swaps qz_detail::g_getHostName and drives time with KelvoFakeClock. It
 * restores the hook before it ends.
 */
#include "foundation/shell.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/testing/temp_dir.h"
#include "foundation/testing/fake_clock.h"
#include "foundation/testing/path_text.h"

namespace {

// Converts a QZString to UTF-8 for comparing with literals; W converts the other way.
std::string U(const QZString& s) { return KelvoUtf8Path(s); }

QZString W(const std::string& utf8) { return KelvoWidePath(utf8); }

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
public:
    // Records whether the variable existed and its old value before overwriting it, so the
    // destructor can restore or remove it.
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        const char* old = getenv(name);
        m_had = old != nullptr;
        if (old) m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_had) setenv(m_name, m_old.c_str(), 1);
        else unsetenv(m_name);
    }

private:
    // Kept as a pointer, not a copy, so the name passed in must outlive this object.
    const char* m_name;
    bool m_had;
    std::string m_old;
};

TEST(ShellTest, ModulesLoadAndFindTheirExports) {
    QZModule zlib;
    // Before any Load, every lookup yields nothing.
    EXPECT_FALSE(zlib.GetProc("inflate"));
    ASSERT_TRUE(zlib.Load(u"libz.so.1"));
    EXPECT_NE(zlib.GetProc("inflate"), nullptr);
    EXPECT_EQ(zlib.GetProc(""), nullptr);
    EXPECT_EQ(zlib.GetProc(nullptr), nullptr);
    EXPECT_EQ(zlib.GetProc("no_such_export"), nullptr);
    // GetProcW looks up the name with a trailing "W", so a plain export is not found through it.
    EXPECT_EQ(zlib.GetProcW("inflate"), nullptr);  // there is no "inflateW"
    EXPECT_EQ(zlib.GetProcW(std::string(QZModule::kMaxWideExportName, 'a').c_str()), nullptr);
    EXPECT_EQ(zlib.GetProcW(""), nullptr);

    // A failed Load leaves the module unloaded, even though libz was loaded before.
    EXPECT_FALSE(zlib.Load(u"libno-such-library.so.7"));
    EXPECT_FALSE(zlib.IsLoaded());
    EXPECT_FALSE(zlib.Load(""));
    ASSERT_TRUE(zlib.Load("libz.so.1"));
    zlib.Free();
    EXPECT_EQ(zlib.GetProc("inflate"), nullptr);
}

// Without a user-dirs file the folder falls back to $HOME/Pictures/. $HOME in the file is
// expanded, and a path ending in a slash gets no second one. Escaped quotes are unescaped, and a
// relative path is ignored in favour of the fallback.
TEST(ShellTest, PicturesFolderComesFromTheUserDirs) {
    KelvoTempDir home;
    ScopedEnv h("HOME", home.Path());
    ScopedEnv c("XDG_CONFIG_HOME", home.Join("config"));
    EXPECT_EQ(U(QZGetFolderPath(kQZFolderMyPictures)), home.Path() + "/Pictures/");
    mkdir(home.Join("config").c_str(), 0700);
    home.WriteFile("config/user-dirs.dirs",
                   "# written by xdg-user-dirs-update\n"
                   "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                   "XDG_PICTURES_DIR=\"$HOME/Fotos/\"\n");
    EXPECT_EQ(U(QZGetFolderPath(kQZFolderMyPictures)), home.Path() + "/Fotos/");
    home.WriteFile("config/user-dirs.dirs", "XDG_PICTURES_DIR=\"/srv/pic \\\"x\\\"\"\n");
    EXPECT_EQ(U(QZGetFolderPath(kQZFolderMyPictures)), "/srv/pic \"x\"/");
    home.WriteFile("config/user-dirs.dirs", "XDG_PICTURES_DIR=\"relative\"\n");
    EXPECT_EQ(U(QZGetFolderPath(kQZFolderMyPictures)), home.Path() + "/Pictures/");
    // An unknown folder id gives an empty path.
    EXPECT_EQ(U(QZGetFolderPath(5)), "");
    EXPECT_EQ(U(QZGetSystemDirectory()), "/usr/bin/");
}

TEST(ShellTest, CommandsRunProgramsDirectlyAndTheRestThroughTheDesktop) {
    KelvoTempDir dir;
    std::string document = dir.WriteFile("photo.jpg", "x");
    const struct {
        std::string file;
        std::vector<std::string> argv;
    } cases[] = {
        {"/bin/echo", {"/bin/echo", "a b", "$HOME;x"}},
        {"  \"/bin/echo\"\t", {"/bin/echo", "a b", "$HOME;x"}},
        {"https://example.com/a?b=c&d", {"xdg-open", "https://example.com/a?b=c&d"}},
        {document, {"xdg-open", document}},
        {"\"" + document + "\"", {"xdg-open", document}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        QZRefPtr<QZShellCommand> cmd = new QZShellCommand();
        cmd->SetFile(W(c.file));
        cmd->AddArgument(u"a b");
        cmd->AddArgument(u"$HOME;x");
        QZStringA program;
        QZArray<QZStringA> argv;
        ASSERT_TRUE(cmd->BuildCommand(program, argv));
        EXPECT_EQ(program.GetText(), c.argv[0]);
        std::vector<std::string> got;
        for (int32_t i = 0; i < argv.Count(); ++i) got.push_back(argv[i].GetText());
        EXPECT_EQ(got, c.argv);
    }
    QZRefPtr<QZShellCommand> empty = new QZShellCommand();
    // Only blanks and an empty quoted name remain, so nothing is built and Run fails without
    // starting anything.
    empty->SetFile(u"  \"\" ");
    QZStringA program;
    QZArray<QZStringA> argv;
    EXPECT_FALSE(empty->BuildCommand(program, argv));
    EXPECT_EQ(empty->Run(), QZShellCommand::kRunFailed);
}

TEST(ShellTest, RunAndWaitGiveTheExitCode) {
    QZRefPtr<QZShellCommand> idle = new QZShellCommand();
    // Waiting on a command never started returns 0 at once.
    EXPECT_EQ(idle->WaitForExit(), 0u);

    KelvoTempDir dir;
    QZRefPtr<QZShellCommand> cmd = new QZShellCommand();
    EXPECT_FALSE(cmd->IsHidden());
    cmd->SetHidden();
    EXPECT_TRUE(cmd->IsHidden());
    cmd->SetFile(u"/bin/sh");
    cmd->AddArgument(u"-c");
    // The script exits 7 only if the child's working directory equals $1, so 7 proves SetFolder
    // took effect.
    cmd->AddArgument(u"[ \"$(pwd)\" = \"$1\" ] && exit 7; exit 1");
    // This becomes $0 of the script, which makes the next argument $1.
    cmd->AddArgument(u"sh");
    char real[PATH_MAX];
    // The resolved path is compared because the temporary directory's path may pass through
    // symbolic links.
    ASSERT_NE(realpath(dir.Path().c_str(), real), nullptr);
    cmd->AddArgument(W(real));
    cmd->SetFolder(W(dir.Path()));
    ASSERT_EQ(cmd->Run(), QZShellCommand::kRunStarted);
    EXPECT_GT(cmd->GetProcessId(), 0);
    EXPECT_EQ(cmd->WaitForExit(), 7u);
    // The child was already reaped by the first wait, so a second wait returns 0.
    EXPECT_EQ(cmd->WaitForExit(), 0u);

    QZRefPtr<QZShellCommand> killed = new QZShellCommand();
    killed->SetHidden();
    killed->SetFile(u"/bin/sh");
    killed->AddArgument(u"-c");
    killed->AddArgument(u"kill -9 $$");
    ASSERT_EQ(killed->Run(), QZShellCommand::kRunStarted);
    // Death by a signal is reported as 128 plus its number: 128 + 9 = 137.
    EXPECT_EQ(killed->WaitForExit(), 128u + 9u);

    QZRefPtr<QZShellCommand> missing = new QZShellCommand();
    missing->SetFile(W(dir.Join("no-such-document.pdf")));
    EXPECT_EQ(missing->Run(), QZShellCommand::kRunFailed);

    QZRefPtr<QZShellCommand> elevated = new QZShellCommand();
    elevated->SetHidden();
    elevated->SetFile(u"/bin/true");
    elevated->SetElevate(true);
    // The elevated run starts only when the user is already an administrator.
    EXPECT_EQ(elevated->Run(), QZIsUserAdmin() ? QZShellCommand::kRunStarted : QZShellCommand::kRunFailed);
    // Waits in case the child started, so it does not outlive the test.
    elevated->WaitForExit();
}

TEST(ShellTest, ClosedCommandsAreReapedWhenTheyEnd) {
    QZRefPtr<QZShellCommand> cmd = new QZShellCommand();
    cmd->SetHidden();
    cmd->SetFile(u"/bin/sleep");
    cmd->AddArgument(u"0.2");
    ASSERT_EQ(cmd->Run(), QZShellCommand::kRunStarted);
    pid_t pid = cmd->GetProcessId();
    // Close forgets the process id, but the child must still be reaped when it ends.
    cmd->Close();
    EXPECT_EQ(cmd->GetProcessId(), -1);
    bool gone = false;
    // kill(pid, 0) still succeeds on an unreaped zombie, so ESRCH appears only once the child is
    // reaped; polling stops after 500 tries 10 ms apart, 5 seconds.
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = kill(pid, 0) != 0 && errno == ESRCH;
        if (!gone) usleep(10 * 1000);
    }
    EXPECT_TRUE(gone);
}

TEST(ShellTest, ResourcesAreFoundByTypeAndId) {
    static const uint8_t png[] = {0x89, 'P', 'N', 'G'};
    static const uint8_t text[] = {'h', 'i'};
    static const QZResourceRecord table[] = {
        {u"BIN", 1027, png, sizeof png},
        {u"TEXT", 7, text, sizeof text},
    };
    ASSERT_TRUE(QZRegisterResources(table, 2));
    // A table of zero records is refused.
    EXPECT_FALSE(QZRegisterResources(table, 0));

    QZResource art(1027, nullptr);
    uint32_t size = 0;
    EXPECT_EQ(art.Lock(&size), png);
    EXPECT_EQ(size, sizeof png);
    // A second Lock returns the same pointer without a new lookup.
    EXPECT_EQ(art.Lock(), png);  // cached
    art.Free();
    // Only the low 16 bits of the id count, 0x10000 + 1027 matches 1027, and the type name matches
    // in any case.
    EXPECT_EQ(QZResource(0x10000 + 1027, u"bin").Lock(&size), png);  // low 16 bits, any case
    EXPECT_EQ(QZResource(7, u"text").Lock(), text);
    size = 99;
    // A failed Lock returns null and leaves the size it was given unchanged.
    EXPECT_EQ(QZResource(7, nullptr).Lock(&size), nullptr);
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(QZResource(1028, u"BIN").Lock(), nullptr);
}

TEST(ShellTest, ComputerNameIsCachedForFiveSeconds) {
    static int calls;
    static const char* answer;
    calls = 0;
    answer = "host-a";
    auto previous = qz_detail::g_getHostName;
    qz_detail::g_getHostName = [](char* name, size_t size) {
        ++calls;
        std::snprintf(name, size, "%s", answer);
        return 0;
    };
    {
        KelvoFakeClock clock;
        // Whatever an earlier run left cached is old: each run starts hours after the last.
        static int64_t round = 0;
        clock.SetOffset(++round * 10 * 3600 * 1000);
        EXPECT_EQ(U(QZGetComputerName()), "host-a");
        answer = "host-b";
        // One millisecond short of the window the old name is still served, and the hook was
        // called once.
        clock.Advance(kQZComputerNameCacheMs - 1);
        EXPECT_EQ(U(QZGetComputerName()), "host-a");
        EXPECT_EQ(calls, 1);
        clock.Advance(1);
        EXPECT_EQ(U(QZGetComputerName()), "host-b");
        EXPECT_EQ(calls, 2);

        // A failing lookup gives an empty name once the cache expires.
        qz_detail::g_getHostName = [](char*, size_t) { return -1; };
        clock.Advance(kQZComputerNameCacheMs);
        EXPECT_EQ(U(QZGetComputerName()), "");
        // The real hook is restored before the final expiry, so the last call reads the machine's
        // actual name.
        qz_detail::g_getHostName = previous;
        clock.Advance(kQZComputerNameCacheMs);
        char real[256] = {};
        // One byte is kept back, so the zeroed buffer stays terminated even if the name is cut
        // short.
        gethostname(real, sizeof real - 1);
        EXPECT_EQ(U(QZGetComputerName()), real);
    }
    EXPECT_EQ(QZGetComputerNameMaxLength(), 256);
}

TEST(ShellTest, VersionTextsAndAdministratorRights) {
    const struct {
        QZVersion v;
        const char* text;
    } cases[] = {
        {{2, 1, -1, -1}, "2.1"},
        {{1, 2, 3, -1}, "1.2.3"},
        {{1, 2, 3, 4}, "1.2.3.4"},
        {{1, 2, -1, 4}, "1.2"},
        {{-1, 0, 0, 0}, "-1.0.0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(U(QZFormatVersion(c.v)), c.text) << c.text;
    // Administrator rights follow the effective user id being 0; group 544 follows the same rule,
    // and 545 reports false here.
    EXPECT_EQ(QZIsUserAdmin(), geteuid() == 0);
    EXPECT_EQ(QZIsMemberOfBuiltinGroup(544), geteuid() == 0);
    EXPECT_FALSE(QZIsMemberOfBuiltinGroup(545));
}

}  // namespace
