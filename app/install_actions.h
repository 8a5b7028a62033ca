// What the "install" and "uninstall" switches do to the machine, and the logon entry that the
// General page also switches on and off.
//
// Install opens the program's ports in the firewall (ufw, else firewalld, else nothing), writes
// the logon entry, and enables and starts the DNS-SD responder (avahi-daemon). Uninstall closes
// the ports, asks a running instance to quit and deletes the logon entry. Every outside program
// runs from an argument vector, hidden, and is waited for without limit; nothing asks for rights
// of its own, so the caller runs these with the rights the changes need. Nothing is logged and
// nothing is shown. Main thread, before any user interface exists.
//
// The logon entry is the XDG autostart file `kelvo.desktop` in the user's config folder; its
// Exec line names this executable (/proc/self/exe) with the start-up switch.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/array.h"
#include "foundation/strings.h"

// Exit codes besides 0 and the outside programs' own.
constexpr int32_t kFirewallStartBase = 1000;     // + 1 or 2: the firewall tool cannot be started
constexpr int32_t kRunValueWriteFailed = 2001;   // the logon entry cannot be written
constexpr int32_t kServiceConfigStartBase = 3000;  // + 1 or 2: systemctl cannot be started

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
// The responder's unit.
constexpr char kResponderUnit[] = "avahi-daemon.service";
// The autostart file's name and the switch its Exec line carries.
constexpr char kAutostartFileName[] = "kelvo.desktop";
constexpr char16_t kStartupSwitch[] = u"startup";

int32_t RunInstallAction();
int32_t RunUninstallAction();

// Writes the logon entry (replacing one that is there); false when it cannot be written.
bool AddRunValue();
// True when the entry existed and is now gone.
bool RemoveRunValue();
// The entry's Exec value as stored, or empty when there is no entry or it cannot be read.
QZString GetRunValue();
// The Linux firewall has no per-program rules of the responder to repair: 0.
int32_t FixResponderFirewall();
// Enables and starts the responder's unit: 0, systemctl's own exit code, or 3001/3002.
int32_t ConfigureResponderService();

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
