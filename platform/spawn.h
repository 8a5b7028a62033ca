// Starting child processes from an argument vector (posix_spawn; never through a shell) and
// reaping them, so that no child is left a zombie.
#pragma once

#include <sys/types.h>

#include <string>

struct SpawnRequest {
    const char* program = nullptr;   // a path; with searchPath, a bare name is looked up in PATH
    char* const* argv = nullptr;     // null-terminated, argv[0] first
    const char* folder = nullptr;    // working folder; null or empty keeps ours
    // Descriptors that become the child's 0, 1 and 2; -1 gives it /dev/null there.
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    bool searchPath = false;
};

// The child's pid, or -1 with errno set. The child gets no other descriptor of ours, an empty
// signal mask and default signal dispositions.
pid_t SpawnProcess(const SpawnRequest& request);

// Waits for the child and reaps it; true with its wait status, false when it is not our child.
bool WaitForChild(pid_t pid, int* status);
// Reaps the child now when it has ended (true, with its status); false while it runs.
bool TryReapChild(pid_t pid, int* status);
// Hands a child that may still run to a background waiter that reaps it when it ends.
void ReapChildInBackground(pid_t pid);
// The exit code of a wait status: the code of a normal exit, 128 + the signal of a killed child.
unsigned ExitCodeOfStatus(int status);

// The path of this program's own file, or "" when the system does not tell it whole.
std::string OwnExecutablePath();
// A regular file this process may execute (a folder named like a program is not one).
bool IsExecutableFile(const std::string& path);
// The first "<folder>/<name>" of the ':'-separated folders that IsExecutableFile, or "" when
// none is. Relative and empty entries are skipped: a program is never taken from wherever we
// happen to run. A name holding a '/' is never searched for.
std::string FindProgramInFolders(const std::string& name, const std::string& folders);
