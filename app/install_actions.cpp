/*
 * Carries out the install and uninstall actions of the program. Install opens the firewall ports,
 * writes the autostart desktop entry, allows the responder service through the firewall and
 * enables its unit. Every install step runs even after an earlier one fails, and the first
 * non-zero code is returned. Uninstall closes the ports, asks a running instance to quit and
 * removes the entry. External tools are looked up on PATH plus the sbin folders and waited for. A
 * launch failure gives its step's base plus a code above any exit status, and each failure adds
 * one line to the report.
 */
#include "app/install_actions.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/instance_channel.h"
#include "foundation/byte_buffer.h"
#include "foundation/clock.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/shell.h"
#include "foundation/single_instance.h"
#include "platform/spawn.h"
#include "platform/user_dirs.h"

namespace {

// Desktop entries are small; anything longer is not ours to read.
constexpr int64_t kMaxAutostartFileBytes = 64 * 1024;

// When non-empty, FindInstallTool searches only these folders instead of PATH.
std::string g_toolPathOverride;

QZString OwnExecutable() { return QZFromUtf8ByUnit(OwnExecutablePath()); }

QZArray<QZString> Argv(std::initializer_list<std::string> words) {
    QZArray<QZString> argv;
    for (const std::string& w : words) argv.Add(QZFromUtf8ByUnit(w));
    return argv;
}

// The highest exit status a program can report; a larger code is a launch failure's.
constexpr int32_t kMaxExitStatus = 255;

// Joins the arguments with single spaces for report lines, without any quoting.
std::string Describe(const QZArray<QZString>& argv) {
    std::string text;
    for (int32_t i = 0; i < argv.Count(); ++i) {
        if (i > 0) text += ' ';
        text += QZToUtf8ByUnit(argv[i]);
    }
    return text;
}

void Report(InstallReport* report, const std::string& step, int32_t code) {
    if (report) report->push_back(step + ": code " + std::to_string(code));
}

// Puts a failed run into the report: the vector, and whether it could not start or what it
// exited with.
void ReportRun(InstallReport* report, const QZArray<QZString>& argv, int32_t code) {
    if (code == 0) return;
    // Example: a code of 1 is reported as "failed", and a base-plus-launch code above 255 as
    // "cannot be started".
    Report(report, Describe(argv) + (code > kMaxExitStatus ? " cannot be started" : " failed"), code);
}

int32_t RunReported(const QZArray<QZString>& argv, int32_t base, InstallReport* report) {
    int32_t code = RunInstallStep(argv, base);
    ReportRun(report, argv, code);
    return code;
}

// The first non-zero code of the vectors, in order; the later ones are not run after a failure.
int32_t RunSteps(std::initializer_list<QZArray<QZString>> steps, int32_t base, InstallReport* report) {
    for (const QZArray<QZString>& argv : steps) {
        int32_t code = RunReported(argv, base, report);
        if (code != 0) return code;
    }
    return 0;
}

// Opens (add) or closes the program's ports with the firewall tool present; 0 when there is
// none.
int32_t ConfigureFirewall(bool add, InstallReport* report) {
    std::string ufw = FindInstallTool("ufw");
    if (!ufw.empty()) {
        // ufw is preferred when present, and firewall-cmd is used only without it.
        if (add)
            return RunSteps({Argv({ufw, "allow", kFirewallPortRange, "comment", "Kelvo"})}, kFirewallStartBase, report);
        return RunSteps({Argv({ufw, "delete", "allow", kFirewallPortRange})}, kFirewallStartBase, report);
    }
    std::string fwcmd = FindInstallTool("firewall-cmd");
    if (!fwcmd.empty()) {
        std::string port = std::string(add ? "--add-port=" : "--remove-port=") + kFirewalldPortRange;
        // The running firewall first, then the stored one, so the rule holds now and after a boot.
        return RunSteps({Argv({fwcmd, port}), Argv({fwcmd, "--permanent", port})}, kFirewallStartBase, report);
    }
    return 0;
}

// Sleeps on the quit wait's clock.
void SleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Asks the running instance to quit and waits a bounded time for its mutex to go.
void StopRunningInstance() {
    QZString mutexName(kInstanceMutexName);
    // Without the mutex there is no instance to ask, and the function returns at once.
    if (!QZNamedMutex::Exists(mutexName, true)) return;
    QZRefPtr<QZPipeClient> pipe(new QZPipeClient);
    if (!pipe->Open(QZString(kCommandPipeName))) return;
    pipe->SendMessage(kQuitCommand, uint8_t(kPipeCommandSize));
    pipe->Close();
    int64_t sent = QZGetElapsedMs();
    // Polls until the mutex is gone, then waits a short settle time. It gives up after the limit
    // without forcing the instance to stop.
    for (;;) {
        if (!QZNamedMutex::Exists(mutexName, true)) {
            SleepMs(kQuitSettleMs);
            return;
        }
        if (QZGetElapsedMs() - sent > kQuitWaitLimitMs) return;
        SleepMs(kQuitPollMs);
    }
}

// Desktop-entry Exec quoting of one argument: in double quotes, with '"', '`', '$' and '\'
// escaped by a backslash.
std::string QuoteExecArgument(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        // Example: a$b becomes "a\$b".
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The string-value escapes of a desktop entry, applied over the quoting above, and '%' doubled
// so that no field code is taken from the path.
std::string EscapeEntryValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            // The backslashes added by the quoting are doubled here. Example: "a\$b" becomes
            // "a\\$b" in the file.
            case '%': out += "%%"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

void SetInstallToolPathForTesting(const std::string& folders) { g_toolPathOverride = folders; }

std::string FindInstallTool(const char* name) {
    std::string folders = g_toolPathOverride;
    if (folders.empty()) {
        const char* path = getenv("PATH");
        // The sbin folders are added because the firewall tools often live there and are missing
        // from a user's PATH.
        folders = std::string(path ? path : "") + ":/usr/sbin:/sbin";
    }
    return FindProgramInFolders(name, folders);
}

int32_t RunInstallStep(const QZArray<QZString>& argv, int32_t base) {
    // An empty vector and a missing or non-executable program both count as launch failures,
    // offset by the step's base.
    if (argv.Count() == 0) return base + kLaunchFailed;
    std::string program = QZToUtf8ByUnit(argv[0]);
    if (!IsExecutableFile(program)) return base + kLaunchNotFound;
    QZRefPtr<QZShellCommand> command(new QZShellCommand);
    command->SetFile(argv[0]);
    for (int32_t i = 1; i < argv.Count(); ++i) command->AddArgument(argv[i]);
    command->SetHidden();
    // The call blocks until the child exits, and the child's own exit status is returned
    // unchanged.
    if (command->Run() != QZShellCommand::kRunStarted) return base + kLaunchFailed;
    return int32_t(command->WaitForExit());
}

QZString MakeAutostartExec(const QZString& executable) {
    // The executable's own surrounding quotes are removed first, then it is quoted for Exec and
    // escaped for the value, followed by a space, a slash and the startup switch.
    std::string exec = EscapeEntryValue(QuoteExecArgument(QZToUtf8ByUnit(QZUnquoteFileName(executable))));
    exec += " /";
    exec += QZToUtf8ByUnit(QZString(kStartupSwitch));
    return QZFromUtf8ByUnit(exec);
}

QZString GetAutostartFilePath() {
    std::string config = GetUserConfigFolder();
    if (config.empty()) return QZString();
    return QZFromUtf8ByUnit(config + "/autostart/" + kAutostartFileName);
}

bool AddRunValue() {
    QZString path = GetAutostartFilePath();
    QZString executable = OwnExecutable();
    if (path.IsEmpty() || executable.IsEmpty()) return false;
    QZString folder = QZGetParentPath(path);
    // The autostart folder is created when missing. If it cannot be made, nothing is written.
    if (!QZDirectoryExists(folder) && !QZCreateDirectories(folder)) return false;
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Kelvo for PC\n"
        "Exec=" + QZToUtf8ByUnit(MakeAutostartExec(executable)) + "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    return QZSafeWriteFile(path, entry.data(), int32_t(entry.size()));
}

bool RemoveRunValue() {
    QZString path = GetAutostartFilePath();
    // A missing file gives false, so a caller cannot tell it apart from a failed delete.
    if (path.IsEmpty() || !QZFileExists(path)) return false;
    return QZDeleteFile(path);
}

QZString GetRunValue() {
    QZString path = GetAutostartFilePath();
    if (path.IsEmpty()) return QZString();
    int64_t size = QZGetFileSize(path);
    // An empty file, or one above 64 KiB, is treated as no entry.
    if (size <= 0 || size > kMaxAutostartFileBytes) return QZString();
    QZByteBuffer buffer;
    if (!QZReadFile(path, &buffer)) return QZString();
    std::string text(reinterpret_cast<const char*>(buffer.GetData()), size_t(buffer.GetSize()));
    bool inMainGroup = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line[0] == '[') {
            // Only Exec lines inside the main group count, and the first one found is returned
            // without the "Exec=" prefix.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (inMainGroup && line.compare(0, 5, "Exec=") == 0) return QZFromUtf8ByUnit(line.substr(5));
    }
    return QZString();
}

int32_t FixResponderFirewall(InstallReport* report) {
    std::string ufw = FindInstallTool("ufw");
    // ufw skips a rule it already has.
    if (!ufw.empty())
        return RunReported(Argv({ufw, "allow", kResponderUfwRule, "comment", "mDNS"}), kFirewallStartBase, report);
    std::string fwcmd = FindInstallTool("firewall-cmd");
    if (fwcmd.empty()) return 0;
    std::string query = std::string("--query-service=") + kResponderFirewalldService;
    std::string add = std::string("--add-service=") + kResponderFirewalldService;
    // The running firewall, then the stored one; each is asked first, as firewalld answers 0
    // when the service is allowed and 1 when not.
    for (bool stored : {false, true}) {
        QZArray<QZString> ask = stored ? Argv({fwcmd, "--permanent", query}) : Argv({fwcmd, query});
        int32_t asked = RunInstallStep(ask, kFirewallStartBase);
        // Only a launch failure of the query stops the loop; exit status 1 means the service is
        // not allowed yet.
        if (asked > kMaxExitStatus) {
            ReportRun(report, ask, asked);
            return asked;
        }
        // The service is already allowed in this firewall, so nothing is added.
        if (asked == 0) continue;
        int32_t code = RunReported(stored ? Argv({fwcmd, "--permanent", add}) : Argv({fwcmd, add}),
                                   kFirewallStartBase, report);
        if (code != 0) return code;
    }
    return 0;
}

int32_t ConfigureResponderService(InstallReport* report) {
    std::string systemctl = FindInstallTool("systemctl");
    if (systemctl.empty()) {
        Report(report, "systemctl not found", kServiceConfigStartBase + kLaunchNotFound);
        return kServiceConfigStartBase + kLaunchNotFound;
    }
    return RunReported(Argv({systemctl, "--no-ask-password", "enable", "--now", kResponderUnit}),
                       kServiceConfigStartBase, report);
}

int32_t RunInstallAction(InstallReport* report) {
    int32_t code = ConfigureFirewall(true, report);
    // The entry is still tried after a firewall failure, and its own failure takes the return code
    // only when nothing failed before.
    if (!AddRunValue()) {
        Report(report, "the logon entry " + QZToUtf8ByUnit(GetAutostartFilePath()) + " cannot be written", kRunValueWriteFailed);
        if (code == 0) code = kRunValueWriteFailed;
    }
    // The responder firewall and service steps also run after any earlier failure, and a non-zero
    // code replaces the result only while it is still 0.
    int32_t fix = FixResponderFirewall(report);
    if (fix != 0 && code == 0) code = fix;
    int32_t service = ConfigureResponderService(report);
    if (service != 0 && code == 0) code = service;
    return code;
}

int32_t RunUninstallAction(InstallReport* report) {
    int32_t code = ConfigureFirewall(false, report);
    // The ports are closed first, then the running instance is asked to quit before its logon
    // entry is removed. Only the firewall's code is returned.
    StopRunningInstance();
    RemoveRunValue();
    return code;
}

void WriteInstallReport(const char* action, const InstallReport& report, FILE* out) {
    // Each report line is prefixed with the action's name and the stream is flushed.
    for (const std::string& line : report) fprintf(out, "kelvo %s: %s\n", action, line.c_str());
    fflush(out);
}

// Every non-zero code, whatever its step, becomes one failing exit status.
int ExitStatusOfCode(int32_t code) { return code == 0 ? 0 : kActionFailedExitStatus; }
