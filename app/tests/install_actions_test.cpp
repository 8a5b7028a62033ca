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
#include "foundation/files.h"
#include "foundation/shell.h"
#include "foundation/testing/path_text.h"
#include "foundation/testing/temp_dir.h"

namespace {

// A folder of stand-ins for the outside programs: each records its name and arguments, one line
// per run, and exits with the code it was made with. The user's config folder is a temporary one.
class InstallActions : public testing::Test {
protected:
    // The install code is pointed at the tools folder, and XDG_CONFIG_HOME at a folder inside
    // m_dir, so the autostart entry is written there and not in the user's real config.
    void SetUp() override {
        m_tools = m_dir.Join("tools");
        mkdir(m_tools.c_str(), 0755);
        m_log = m_dir.Join("runs.log");
        SetInstallToolPathForTesting(m_tools);
        setenv("XDG_CONFIG_HOME", m_dir.Join("config").c_str(), 1);
    }
    // The override and the variable are cleared so later tests see neither.
    void TearDown() override {
        SetInstallToolPathForTesting("");
        unsetenv("XDG_CONFIG_HOME");
    }

    // A failed ASSERT here returns only from this helper; the calling test keeps running.
    void Tool(const std::string& name, int exitCode) { ASSERT_TRUE(WriteRecordingTool(m_tools, name, exitCode, m_log)); }
    // One entry per run, in the order the tools ran.
    std::vector<std::string> Runs() { return ReadRecordedRuns(m_log); }

    KelvoTempDir m_dir;
    std::string m_tools;
    std::string m_log;
};

// Expected run lines: the tool's name, then each argument in brackets, so every argument's bounds
// are visible.
const char kUfwAdd[] = "ufw [allow] [8788:8789/tcp] [comment] [Kelvo]";
const char kUfwDelete[] = "ufw [delete] [allow] [8788:8789/tcp]";
const char kUfwMdns[] = "ufw [allow] [5353/udp] [comment] [mDNS]";
const char kFirewalldAdd[] = "firewall-cmd [--add-port=8788-8789/tcp]";
// The --permanent lines act on firewalld's stored rules, the plain ones on its running rules.
const char kFirewalldAddStored[] = "firewall-cmd [--permanent] [--add-port=8788-8789/tcp]";
const char kFirewalldRemove[] = "firewall-cmd [--remove-port=8788-8789/tcp]";
const char kFirewalldRemoveStored[] = "firewall-cmd [--permanent] [--remove-port=8788-8789/tcp]";
const char kFirewalldAskMdns[] = "firewall-cmd [--query-service=mdns]";
const char kFirewalldAskMdnsStored[] = "firewall-cmd [--permanent] [--query-service=mdns]";
const char kFirewalldAddMdns[] = "firewall-cmd [--add-service=mdns]";
const char kFirewalldAddMdnsStored[] = "firewall-cmd [--permanent] [--add-service=mdns]";
const char kSystemctl[] = "systemctl [--no-ask-password] [enable] [--now] [avahi-daemon.service]";

// A report line names the tools by their full path: '@' stands for the tools' folder.
std::vector<std::string> InFolder(const std::vector<std::string>& lines, const std::string& folder) {
    std::vector<std::string> out;
    // Each line is taken by value so it can be edited before it is stored.
    for (std::string line : lines) {
        // The next search starts just past the inserted folder, so an '@' inside the folder path
        // is never replaced again; "@/ufw" with folder "/tmp/t" gives "/tmp/t/ufw".
        for (size_t at = line.find('@'); at != std::string::npos; at = line.find('@', at + folder.size()))
            line.replace(at, 1, folder);
        out.push_back(line);
    }
    return out;
}

// Every step runs even after one fails, and the returned code is the first failure's. In the
// "firewalld fails at once" case, the failed running port rule means no stored port rule is added,
// and the failing query leads to an add-service run, which fails as well.
TEST_F(InstallActions, InstallRunsEveryStepAndReportsTheFirstFailure) {
    struct Case {
        const char* name;
        // With both firewall tools absent no firewall command runs and nothing is reported, as the
        // last two cases show.
        int ufw, firewalld, systemctl;  // -1: the tool is absent
        int32_t expected;
        std::vector<std::string> runs;
        std::vector<std::string> report;
    };
    const Case cases[] = {
        {"all well with ufw", 0, -1, 0, 0, {kUfwAdd, kUfwMdns, kSystemctl}, {}},
        {"ufw is preferred", 0, 0, 0, 0, {kUfwAdd, kUfwMdns, kSystemctl}, {}},
        {"ufw fails, the rest still runs", 5, -1, 0, 5, {kUfwAdd, kUfwMdns, kSystemctl},
         {"@/ufw allow 8788:8789/tcp comment Kelvo failed: code 5", "@/ufw allow 5353/udp comment mDNS failed: code 5"}},
        // The stand-in answers every query with 0: mDNS is already allowed.
        {"firewalld: running and stored rule", -1, 0, 0, 0,
         {kFirewalldAdd, kFirewalldAddStored, kFirewalldAskMdns, kFirewalldAskMdnsStored, kSystemctl}, {}},
        {"firewalld fails at once", -1, 3, 0, 3, {kFirewalldAdd, kFirewalldAskMdns, kFirewalldAddMdns, kSystemctl},
         {"@/firewall-cmd --add-port=8788-8789/tcp failed: code 3", "@/firewall-cmd --add-service=mdns failed: code 3"}},
        {"no firewall, service fails", -1, -1, 4, 4, {kSystemctl},
         {"@/systemctl --no-ask-password enable --now avahi-daemon.service failed: code 4"}},
        {"nothing installed", -1, -1, -1, kServiceConfigStartBase + kLaunchNotFound, {},
         {"systemctl not found: code 3001"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* tool : {"ufw", "firewall-cmd", "systemctl"}) unlink((m_tools + "/" + tool).c_str());
        unlink(m_log.c_str());
        RemoveRunValue();
        if (c.ufw >= 0) Tool("ufw", c.ufw);
        if (c.firewalld >= 0) Tool("firewall-cmd", c.firewalld);
        if (c.systemctl >= 0) Tool("systemctl", c.systemctl);
        InstallReport report;
        EXPECT_EQ(RunInstallAction(&report), c.expected);
        EXPECT_EQ(Runs(), c.runs);
        EXPECT_EQ(report, InFolder(c.report, m_tools));
        EXPECT_FALSE(GetRunValue().IsEmpty()) << "the logon entry is written whatever else failed";
    }
}

// firewalld as it behaves: a query answers 0 once the service is allowed (in the running or the
// stored rules, apart) and 1 before.
TEST_F(InstallActions, ResponderIsLetThroughOnceAndStaysAfterUninstall) {
    // This file marks mDNS as allowed in the running rules; the same name with ".stored" marks it
    // in the stored rules.
    std::string state = m_dir.Join("mdns-allowed");
    // The script sends any --permanent call to the ".stored" marker. A query exits 0 only when the
    // marker exists, an add creates it, and every other call exits 0.
    ASSERT_TRUE(WriteRecordingScript(m_tools, "firewall-cmd", m_log,
                                     "where='" + state + "'\n"
                                     "for a; do [ \"$a\" = --permanent ] && where=\"$where.stored\"; done\n"
                                     "for a; do case \"$a\" in\n"
                                     "  --query-service=mdns) [ -e \"$where\" ]; exit $? ;;\n"
                                     "  --add-service=mdns) touch \"$where\"; exit 0 ;;\n"
                                     "esac; done\n"
                                     "exit 0"));
    Tool("systemctl", 0);
    struct Case {
        const char* name;
        std::vector<std::string> runs;
    };
    // On the first install both queries exit 1, so both adds run; on the second both markers
    // exist, the queries exit 0 and no add runs.
    const Case cases[] = {
        {"first install",
         {kFirewalldAdd, kFirewalldAddStored, kFirewalldAskMdns, kFirewalldAddMdns, kFirewalldAskMdnsStored,
          kFirewalldAddMdnsStored, kSystemctl}},
        {"second install adds nothing",
         {kFirewalldAdd, kFirewalldAddStored, kFirewalldAskMdns, kFirewalldAskMdnsStored, kSystemctl}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(m_log.c_str());
        InstallReport report;
        EXPECT_EQ(RunInstallAction(&report), 0);
        EXPECT_EQ(Runs(), c.runs);
        EXPECT_TRUE(report.empty());
        // After each install both the running and the stored rule are present.
        EXPECT_TRUE(QZFileExists(KelvoWidePath(state)) && QZFileExists(KelvoWidePath(state + ".stored")));
    }
    // Allowed only in the running rules (a reload would lose it): only the stored rule is added.
    unlink((state + ".stored").c_str());
    unlink(m_log.c_str());
    // Only the mDNS step runs: the running query exits 0, so nothing is added there; the stored
    // query exits 1, so the stored rule is added.
    EXPECT_EQ(FixResponderFirewall(), 0);
    EXPECT_EQ(Runs(), (std::vector<std::string>{kFirewalldAskMdns, kFirewalldAskMdnsStored, kFirewalldAddMdnsStored}));
    // Uninstall closes the program's ports and leaves multicast DNS to the others that use it.
    unlink(m_log.c_str());
    EXPECT_EQ(RunUninstallAction(), 0);
    // No mDNS command runs at uninstall, and both markers survive.
    EXPECT_EQ(Runs(), (std::vector<std::string>{kFirewalldRemove, kFirewalldRemoveStored}));
    EXPECT_TRUE(QZFileExists(KelvoWidePath(state)) && QZFileExists(KelvoWidePath(state + ".stored")));
}

// An exit status keeps 8 bits: only a zero code may read as success.
TEST(InstallExitStatus, OnlyZeroIsSuccess) {
    // 256 and 512 would read as 0 if cut to 8 bits, and -1 is negative; each must still map to the
    // failure status.
    const int32_t codes[] = {1, 5, 255, 256, 512, kRunValueWriteFailed, kServiceConfigStartBase + kLaunchNotFound,
                             kFirewallStartBase + kLaunchFailed, -1};
    EXPECT_EQ(ExitStatusOfCode(0), 0);
    for (int32_t code : codes) EXPECT_EQ(ExitStatusOfCode(code), kActionFailedExitStatus) << code;
    // The failure status itself must not truncate to 0 in 8 bits.
    EXPECT_NE(kActionFailedExitStatus % 256, 0);
}

TEST_F(InstallActions, InstallReportsAnUnwritableLogonEntry) {
    Tool("ufw", 0);
    Tool("systemctl", 9);
    // The config folder is a file: no autostart folder can be made in it.
    std::string notAFolder = m_dir.WriteFile("not-a-folder", "x");
    setenv("XDG_CONFIG_HOME", notAFolder.c_str(), 1);
    InstallReport report;
    // Systemctl also fails here, yet the entry's failure is the code returned, and it comes first
    // in the report.
    EXPECT_EQ(RunInstallAction(&report), kRunValueWriteFailed);
    EXPECT_EQ(Runs(), (std::vector<std::string>{kUfwAdd, kUfwMdns, kSystemctl}));
    // The entry's path is XDG_CONFIG_HOME followed by /autostart/kelvo.desktop.
    EXPECT_EQ(report, InFolder({"the logon entry " + notAFolder + "/autostart/kelvo.desktop cannot be written: code 2001",
                                "@/systemctl --no-ask-password enable --now avahi-daemon.service failed: code 9"},
                               m_tools));
}

TEST_F(InstallActions, UninstallClosesThePortsAndRemovesTheEntry) {
    // With ufw exiting 0 and then 7, the returned code is ufw's, a failure adds exactly one report
    // line, and the entry is removed either way.
    for (int ufwCode : {0, 7}) {
        unlink(m_log.c_str());
        Tool("ufw", ufwCode);
        // The entry is written again on each pass so its removal can be checked each time.
        ASSERT_TRUE(AddRunValue());
        InstallReport report;
        EXPECT_EQ(RunUninstallAction(&report), ufwCode);
        EXPECT_EQ(Runs(), std::vector<std::string>{kUfwDelete}) << "the responder's rule stays";
        EXPECT_EQ(report.size(), ufwCode == 0 ? 0u : 1u);
        EXPECT_TRUE(GetRunValue().IsEmpty());
    }
    // With no firewall tool, uninstall returns 0 and runs nothing.
    unlink((m_tools + "/ufw").c_str());
    unlink(m_log.c_str());
    EXPECT_EQ(RunUninstallAction(), 0) << "no firewall tool: nothing to close";
    EXPECT_TRUE(Runs().empty());
}

TEST_F(InstallActions, LogonEntryIsWrittenReadAndRemoved) {
    EXPECT_TRUE(GetRunValue().IsEmpty());
    // Removing an entry that is absent returns false.
    EXPECT_FALSE(RemoveRunValue()) << "nothing to remove";
    ASSERT_TRUE(AddRunValue());
    ASSERT_TRUE(AddRunValue()) << "a second write replaces the entry";
    std::string exec = KelvoUtf8Path(GetRunValue());
    char self[4096];
    // readlink writes no terminating nul, so its length n is used to build the path, and one byte
    // of the buffer is left spare.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // The entry's Exec value is the one MakeAutostartExec builds from this test binary's own path.
    EXPECT_EQ(exec, KelvoUtf8Path(MakeAutostartExec(KelvoWidePath(std::string(self, size_t(n))))));
    // The entry is placed under the config folder that XDG_CONFIG_HOME names.
    EXPECT_EQ(KelvoUtf8Path(GetAutostartFilePath()), m_dir.Join("config") + "/autostart/kelvo.desktop");
    EXPECT_TRUE(RemoveRunValue());
    EXPECT_TRUE(GetRunValue().IsEmpty());
    EXPECT_FALSE(RemoveRunValue());
}

// What a desktop reads back from the Exec line: the key file's string escapes, the field-code
// "%%", then the quoting rules of the Exec key.
std::vector<std::string> ParseExec(const std::string& exec) {
    // Exec is wrapped in the smallest valid desktop file so that GLib's key-file parser applies
    // its string escapes. If loading or splitting fails, the result is empty and the caller's
    // comparison fails.
    std::string file = "[Desktop Entry]\nExec=" + exec + "\n";
    GKeyFile* keys = g_key_file_new();
    std::vector<std::string> words;
    if (g_key_file_load_from_data(keys, file.data(), file.size(), G_KEY_FILE_NONE, nullptr)) {
        gchar* value = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
        std::string text = value ? value : "";
        g_free(value);
        // One '%' of each "%%" pair is dropped, and the search resumes one past it: "%%%%" becomes
        // "%%".
        for (size_t at = text.find("%%"); at != std::string::npos; at = text.find("%%", at + 1)) text.erase(at, 1);
        gint argc = 0;
        gchar** argv = nullptr;
        // The line is then split into words with shell quoting rules.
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
        // A raw newline would end the Exec key's line in the desktop file.
        EXPECT_EQ(exec.find('\n'), std::string::npos);
        // Surrounding quotes and spaces are stripped, as the second and third cases expect, giving
        // the path the desktop must read back.
        std::string bare = KelvoUtf8Path(QZUnquoteFileName(KelvoWidePath(c.path)));
        EXPECT_EQ(ParseExec(exec), (std::vector<std::string>{bare, "/startup"}));
    }
}

}  // namespace
