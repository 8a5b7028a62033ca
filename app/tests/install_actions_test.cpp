#include "app/install_actions.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/recording_tools.h"
#include "foundation/shell.h"
#include "foundation/testing/path_text.h"
#include "foundation/testing/temp_dir.h"

namespace {

// A folder of stand-ins for the outside programs: each records its name and arguments, one line
// per run, and exits with the code it was made with. The user's config folder is a temporary one.
class InstallActions : public testing::Test {
protected:
    void SetUp() override {
        m_tools = m_dir.Join("tools");
        mkdir(m_tools.c_str(), 0755);
        m_log = m_dir.Join("runs.log");
        SetInstallToolPathForTesting(m_tools);
        setenv("XDG_CONFIG_HOME", m_dir.Join("config").c_str(), 1);
    }
    void TearDown() override {
        SetInstallToolPathForTesting("");
        unsetenv("XDG_CONFIG_HOME");
    }

    void Tool(const std::string& name, int exitCode) { ASSERT_TRUE(WriteRecordingTool(m_tools, name, exitCode, m_log)); }
    std::vector<std::string> Runs() { return ReadRecordedRuns(m_log); }

    KelvoTempDir m_dir;
    std::string m_tools;
    std::string m_log;
};

const char kUfwAdd[] = "ufw [allow] [8788:8789/tcp] [comment] [Kelvo]";
const char kUfwDelete[] = "ufw [delete] [allow] [8788:8789/tcp]";
const char kFirewalldAdd[] = "firewall-cmd [--add-port=8788-8789/tcp]";
const char kFirewalldAddStored[] = "firewall-cmd [--permanent] [--add-port=8788-8789/tcp]";
const char kSystemctl[] = "systemctl [--no-ask-password] [enable] [--now] [avahi-daemon.service]";

TEST_F(InstallActions, InstallRunsEveryStepAndReportsTheFirstFailure) {
    struct Case {
        const char* name;
        int ufw, firewalld, systemctl;  // -1: the tool is absent
        int32_t expected;
        std::vector<std::string> runs;
    };
    const Case cases[] = {
        {"all well with ufw", 0, -1, 0, 0, {kUfwAdd, kSystemctl}},
        {"ufw is preferred", 0, 0, 0, 0, {kUfwAdd, kSystemctl}},
        {"ufw fails, the rest still runs", 5, -1, 0, 5, {kUfwAdd, kSystemctl}},
        {"firewalld: running and stored rule", -1, 0, 0, 0, {kFirewalldAdd, kFirewalldAddStored, kSystemctl}},
        {"firewalld fails at once", -1, 3, 0, 3, {kFirewalldAdd, kSystemctl}},
        {"no firewall, service fails", -1, -1, 4, 4, {kSystemctl}},
        {"nothing installed", -1, -1, -1, kServiceConfigStartBase + kLaunchNotFound, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* tool : {"ufw", "firewall-cmd", "systemctl"}) unlink((m_tools + "/" + tool).c_str());
        unlink(m_log.c_str());
        RemoveRunValue();
        if (c.ufw >= 0) Tool("ufw", c.ufw);
        if (c.firewalld >= 0) Tool("firewall-cmd", c.firewalld);
        if (c.systemctl >= 0) Tool("systemctl", c.systemctl);
        EXPECT_EQ(RunInstallAction(), c.expected);
        EXPECT_EQ(Runs(), c.runs);
        EXPECT_FALSE(GetRunValue().IsEmpty()) << "the logon entry is written whatever else failed";
    }
}

TEST_F(InstallActions, InstallReportsAnUnwritableLogonEntry) {
    Tool("ufw", 0);
    Tool("systemctl", 9);
    // The config folder is a file: no autostart folder can be made in it.
    setenv("XDG_CONFIG_HOME", m_dir.WriteFile("not-a-folder", "x").c_str(), 1);
    EXPECT_EQ(RunInstallAction(), kRunValueWriteFailed);
    EXPECT_EQ(Runs(), (std::vector<std::string>{kUfwAdd, kSystemctl}));
}

TEST_F(InstallActions, UninstallClosesThePortsAndRemovesTheEntry) {
    for (int ufwCode : {0, 7}) {
        unlink(m_log.c_str());
        Tool("ufw", ufwCode);
        ASSERT_TRUE(AddRunValue());
        EXPECT_EQ(RunUninstallAction(), ufwCode);
        EXPECT_EQ(Runs(), std::vector<std::string>{kUfwDelete});
        EXPECT_TRUE(GetRunValue().IsEmpty());
    }
    unlink((m_tools + "/ufw").c_str());
    unlink(m_log.c_str());
    EXPECT_EQ(RunUninstallAction(), 0) << "no firewall tool: nothing to close";
    EXPECT_TRUE(Runs().empty());
}

TEST_F(InstallActions, LogonEntryIsWrittenReadAndRemoved) {
    EXPECT_TRUE(GetRunValue().IsEmpty());
    EXPECT_FALSE(RemoveRunValue()) << "nothing to remove";
    ASSERT_TRUE(AddRunValue());
    ASSERT_TRUE(AddRunValue()) << "a second write replaces the entry";
    std::string exec = KelvoUtf8Path(GetRunValue());
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(exec, KelvoUtf8Path(MakeAutostartExec(KelvoWidePath(std::string(self, size_t(n))))));
    EXPECT_EQ(KelvoUtf8Path(GetAutostartFilePath()), m_dir.Join("config") + "/autostart/kelvo.desktop");
    EXPECT_TRUE(RemoveRunValue());
    EXPECT_TRUE(GetRunValue().IsEmpty());
    EXPECT_FALSE(RemoveRunValue());
}

// What a desktop reads back from the Exec line: the key file's string escapes, the field-code
// "%%", then the quoting rules of the Exec key.
std::vector<std::string> ParseExec(const std::string& exec) {
    std::string file = "[Desktop Entry]\nExec=" + exec + "\n";
    GKeyFile* keys = g_key_file_new();
    std::vector<std::string> words;
    if (g_key_file_load_from_data(keys, file.data(), file.size(), G_KEY_FILE_NONE, nullptr)) {
        gchar* value = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
        std::string text = value ? value : "";
        g_free(value);
        for (size_t at = text.find("%%"); at != std::string::npos; at = text.find("%%", at + 1)) text.erase(at, 1);
        gint argc = 0;
        gchar** argv = nullptr;
        if (g_shell_parse_argv(text.c_str(), &argc, &argv, nullptr)) {
            for (gint i = 0; i < argc; ++i) words.push_back(argv[i]);
            g_strfreev(argv);
        }
    }
    g_key_file_free(keys);
    return words;
}

TEST(AutostartExec, EveryPathComesBackWhole) {
    struct Case {
        const char* path;
        const char* exec;  // null: only the round trip is checked
    };
    const Case cases[] = {
        {"/usr/bin/kelvo", "\"/usr/bin/kelvo\" /startup"},
        {"\"/usr/bin/kelvo\"", "\"/usr/bin/kelvo\" /startup"},
        {"  /usr/bin/kelvo  ", "\"/usr/bin/kelvo\" /startup"},
        {"/opt/my photos/kelvo", "\"/opt/my photos/kelvo\" /startup"},
        {"/a\"b", "\"/a\\\\\"b\" /startup"},
        {"/a\\b", "\"/a\\\\\\\\b\" /startup"},
        {"/a%u/kelvo", "\"/a%%u/kelvo\" /startup"},
        {"/$HOME/`id`/kelvo", nullptr},
        {"/tab\there/new\nline", nullptr},
        {"/caf\xC3\xA9/kelvo", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string exec = KelvoUtf8Path(MakeAutostartExec(KelvoWidePath(c.path)));
        if (c.exec) { EXPECT_EQ(exec, c.exec); }
        EXPECT_EQ(exec.find('\n'), std::string::npos);
        std::string bare = KelvoUtf8Path(QZUnquoteFileName(KelvoWidePath(c.path)));
        EXPECT_EQ(ParseExec(exec), (std::vector<std::string>{bare, "/startup"}));
    }
}

}  // namespace
