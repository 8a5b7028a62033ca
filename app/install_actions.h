// What the "install" and "uninstall" switches do to the machine, and the logon entry that the
// General page also switches on and off.
//
// Install opens the program's ports in the firewall (ufw, else firewalld, else nothing), writes
// the logon entry, lets the DNS-SD responder's multicast DNS through the same firewall, and
// enables and starts the responder (avahi-daemon). Uninstall closes the program's ports, asks a
// running instance to quit and deletes the logon entry; the responder's rule stays, as other
// programs may need it. Every outside program runs from an argument vector, hidden, and is
// waited for without limit; nothing asks for rights of its own, so the caller runs these with
// the rights the changes need. Nothing is logged and nothing is shown: every step that fails
// goes into the caller's report, which the program writes to stderr. Main thread, before any
// user interface exists.
//
// The logon entry is the XDG autostart file `kelvo.desktop` in the user's config folder; its
// Exec line names this executable (/proc/self/exe) with the start-up switch.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/array.h"
#include "foundation/strings.h"

// Exit codes besides 0 and the outside programs' own.
constexpr int32_t kFirewallStartBase = 1000;     // + 1 or 2: the firewall tool cannot be started
constexpr int32_t kRunValueWriteFailed = 2001;   // the logon entry cannot be written
constexpr int32_t kServiceConfigStartBase = 3000;  // + 1 or 2: systemctl cannot be started

// The process's exit status for an action's code: an exit status keeps 8 bits, so 3001 would
// read as 185 and a multiple of 256 as success. The code itself goes to stderr.
constexpr int kActionFailedExitStatus = 1;
int ExitStatusOfCode(int32_t code);

// A launch that fails: 1 when the system said the program is missing or not runnable, 2 else.
constexpr int32_t kLaunchNotFound = 1;
constexpr int32_t kLaunchFailed = 2;

// The quit wait of uninstall: at most this long after the command, then this much longer once
// the instance's mutex is gone, polling at the step between.
constexpr int64_t kQuitWaitLimitMs = 3000;
constexpr int64_t kQuitSettleMs = 500;
constexpr int64_t kQuitPollMs = 100;

// Ports the firewall rules open: the link sessions and the video server.
constexpr char kFirewallPortRange[] = "8788:8789/tcp";
constexpr char kFirewalldPortRange[] = "8788-8789/tcp";
// What the responder needs through the firewall: multicast DNS, as a ufw port and as
// firewalld's service of that name.
constexpr char kResponderUfwRule[] = "5353/udp";
constexpr char kResponderFirewalldService[] = "mdns";
// The responder's unit.
constexpr char kResponderUnit[] = "avahi-daemon.service";
// The autostart file's name and the switch its Exec line carries.
constexpr char kAutostartFileName[] = "kelvo.desktop";
constexpr char16_t kStartupSwitch[] = u"startup";

// The steps that failed, one line each ("what ran: code"), in step order.
using InstallReport = std::vector<std::string>;

// The first non-zero code of the steps in step order (every step runs), or 0; each failing step
// is added to the report when one is given.
int32_t RunInstallAction(InstallReport* report = nullptr);
// The firewall step's code; the quit wait and the logon entry do not count.
int32_t RunUninstallAction(InstallReport* report = nullptr);
// Writes the report's lines to `out`, each led by the program's name and the action.
void WriteInstallReport(const char* action, const InstallReport& report, FILE* out);

// Writes the logon entry (replacing one that is there); false when it cannot be written.
bool AddRunValue();
// True when the entry existed and is now gone.
bool RemoveRunValue();
// The entry's Exec value as stored, or empty when there is no entry or it cannot be read.
QZString GetRunValue();
// Lets multicast DNS in through ufw, else firewalld (its running and its stored rules, each only
// when not already allowed, so a second install adds nothing); nothing without either. 0, the
// tool's own exit code, or 1001/1002 when it cannot be started (the firewall tool's codes).
int32_t FixResponderFirewall(InstallReport* report = nullptr);
// Enables and starts the responder's unit: 0, systemctl's own exit code, or 3001/3002.
int32_t ConfigureResponderService(InstallReport* report = nullptr);

// The Exec value of the logon entry for an executable path: the path quoted as desktop entries
// require, a blank and "/startup".
QZString MakeAutostartExec(const QZString& executable);
// The autostart file's path ($XDG_CONFIG_HOME/autostart/kelvo.desktop); empty without a home.
QZString GetAutostartFilePath();

// Where the outside programs are looked for: the folders of PATH, then /usr/sbin and /sbin.
// Tests name their own folders (empty restores the default).
void SetInstallToolPathForTesting(const std::string& folders);
// The full path of an outside program, or empty when none of the folders has it.
std::string FindInstallTool(const char* name);

// Runs one argument vector (argv[0] is the program's full path), hidden, waits for it and
// returns its exit code, or base + kLaunchNotFound / kLaunchFailed when it cannot be started.
int32_t RunInstallStep(const QZArray<QZString>& argv, int32_t base);
