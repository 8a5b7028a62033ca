/*
 * Starts child processes with posix_spawn and reaps them with waitpid, and finds the programs to
 * start. SpawnProcess builds a list of file actions and a set of attributes, runs the child with
 * them and destroys both on every path once they were made. Errors come back as -1 with errno
 * holding the spawn call's error number. A pid from SpawnProcess must reach WaitForChild,
 * TryReapChild or ReapChildInBackground, or the ended child stays a zombie.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/retry.h"

// The child inherits this process's environment as it stands at the moment of the spawn.
extern char** environ;

namespace {

// A killed child maps above every normal exit code, as shells report it: SIGKILL (9) gives 137.
constexpr int kSignalExitBase = 128;

// Sets up one of the child's standard descriptors.
int MapStandard(posix_spawn_file_actions_t* actions, int from, int to) {
    // With no descriptor given, the child gets /dev/null, read-only for stdin and write-only for
    // stdout and stderr.
    if (from < 0)
        return posix_spawn_file_actions_addopen(actions, to, "/dev/null",
                                                to == 0 ? O_RDONLY : O_WRONLY, 0);
    return posix_spawn_file_actions_adddup2(actions, from, to);
}

}  // namespace

pid_t SpawnProcess(const SpawnRequest& request) {
    if (!request.program || !request.argv || !request.argv[0]) {
        errno = EINVAL;
        return -1;
    }
    int fds[3] = {request.stdinFd, request.stdoutFd, request.stderrFd};
    for (int i = 0; i < 3; ++i) {
        // A descriptor already in a standard slot would be overwritten before it is copied.
        if (fds[i] >= 0 && fds[i] <= 2) {
            errno = EINVAL;
            return -1;
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    int rc = 0;
    // Each step runs only while all earlier ones succeeded, so rc keeps the first failure.
    for (int i = 0; i < 3 && rc == 0; ++i) rc = MapStandard(&actions, fds[i], i);
    // Added after the three dup2s, so descriptors 0 to 2 survive and everything from 3 up is
    // closed in the child.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0 && request.folder && request.folder[0])
        rc = posix_spawn_file_actions_addchdir_np(&actions, request.folder);
    // The child should not inherit our blocked signals or handlers; both flags below are needed,
    // or the mask and defaults are ignored.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (rc == 0) {
        rc = request.searchPath
                 ? posix_spawnp(&pid, request.program, &actions, &attr, request.argv, environ)
                 : posix_spawn(&pid, request.program, &actions, &attr, request.argv, environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // The spawn functions return the error number instead of setting errno.
        errno = rc;
        return -1;
    }
    return pid;
}

bool WaitForChild(pid_t pid, int* status) {
    if (pid <= 0) return false;
    int st = 0;
    pid_t r = RetryOnInterrupt([&] { return waitpid(pid, &st, 0); });
    if (r != pid) return false;
    if (status) *status = st;
    return true;
}

bool TryReapChild(pid_t pid, int* status) {
    if (pid <= 0) return false;
    int st = 0;
    pid_t r = RetryOnInterrupt([&] { return waitpid(pid, &st, WNOHANG); });
    if (r != pid) return false;
    if (status) *status = st;
    return true;
}

void ReapChildInBackground(pid_t pid) {
    // A child that has already ended is reaped here, and no thread is started for it.
    if (pid <= 0 || TryReapChild(pid, nullptr)) return;
    try {
        std::thread([pid] { WaitForChild(pid, nullptr); }).detach();
    } catch (...) {
        // No thread to be had: the child is reaped by init once we exit.
    }
}

unsigned ExitCodeOfStatus(int status) {
    if (WIFEXITED(status)) return unsigned(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return unsigned(kSignalExitBase + WTERMSIG(status));
    return 0;
}

std::string OwnExecutablePath() {
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    // A result that fills the buffer may have been cut short.
    return n > 0 && size_t(n) < sizeof path ? std::string(path, size_t(n)) : std::string();
}

bool IsExecutableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string FindProgramInFolders(const std::string& name, const std::string& folders) {
    if (name.empty() || name.find('/') != std::string::npos) return std::string();
    size_t start = 0;
    // The "<=" lets the last entry, even an empty one, be read: for "/a:" the entries are "/a" and
    // "", and the loop ends when start passes size.
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        // Taking only entries that begin with '/' skips both empty and relative entries.
        if (end > start && folders[start] == '/') {
            std::string candidate = folders.substr(start, end - start) + "/" + name;
            if (IsExecutableFile(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::string();
}
