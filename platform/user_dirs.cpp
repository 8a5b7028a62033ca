/*
 * Finds a user's folders from the environment, the password database and the user-dirs.dirs file,
 * and prepares the user's private runtime folder. The home folder is used both to derive the
 * config folder and by the special-folder lookup. That lookup reads user-dirs.dirs in the config
 * folder and otherwise falls back to a name under home. The runtime folder is a test override if
 * one is set, else a folder under XDG_RUNTIME_DIR, else a uid-named folder in /tmp. It is returned
 * only if the private-folder check passes.
 */
#include "platform/user_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace {

// Owner may read, write and enter; group and others get no access.
constexpr mode_t kPrivateMode = 0700;
// A user-dirs.dirs line longer than this is not a line of that file.
constexpr size_t kMaxUserDirsLine = 4096;

// Guards g_runtimeOverride between SetUserRuntimeFolderOverride and PrepareUserRuntimeFolder.
std::mutex g_overrideLock;
std::string g_runtimeOverride;

// A null pointer counts as not absolute, so an unset variable is treated like a relative one.
bool IsAbsolute(const char* p) { return p && p[0] == '/'; }

// A made or found directory that only its owner, the effective user, may enter.
bool IsPrivateFolder(const std::string& folder) {
    // An existing entry (EEXIST) is not an error here; the checks below decide whether it is
    // usable.
    if (mkdir(folder.c_str(), kPrivateMode) != 0 && errno != EEXIST) return false;
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory fails the S_ISDIR test.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // All group and other bits must be clear: mode 0700 passes and 0750 fails.
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string GetHomeFolder() {
    const char* home = getenv("HOME");
    // A HOME that is relative or empty is ignored in favour of the password database.
    if (IsAbsolute(home)) return home;
    struct passwd pw, *found = nullptr;
    char buffer[4096];
    // getpwuid_r can return 0 with found left null when there is no entry. A failed lookup,
    // including one where the 4096-byte buffer is too small, gives an empty result.
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found &&
        IsAbsolute(found->pw_dir))
        return found->pw_dir;
    return std::string();
}

std::string GetUserConfigFolder() {
    const char* config = getenv("XDG_CONFIG_HOME");
    if (IsAbsolute(config)) return config;
    std::string home = GetHomeFolder();
    // Without a home the result stays empty rather than becoming "/.config".
    return home.empty() ? home : home + "/.config";
}

std::string GetUserSpecialFolder(const char* key, const char* fallback) {
    std::string home = GetHomeFolder();
    std::string config = GetUserConfigFolder();
    std::string found;
    if (!config.empty()) {
        std::ifstream file(config + "/user-dirs.dirs");
        std::string line;
        const std::string prefix = std::string(key) + "=";
        // Every matching line is parsed, and each valid one replaces found, so the last valid
        // entry in the file wins.
        while (std::getline(file, line)) {
            if (line.size() > kMaxUserDirsLine) continue;
            size_t start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0)
                continue;
            std::string raw = line.substr(start + prefix.size());
            // Only a quoted value is accepted; the unquoted form is skipped.
            if (raw.size() < 2 || raw.front() != '"') continue;
            std::string value;
            bool closed = false;
            for (size_t i = 1; i < raw.size(); ++i) {
                // A backslash takes the next character literally, so \" adds a quote without
                // closing the value.
                if (raw[i] == '\\' && i + 1 < raw.size()) {
                    value += raw[++i];
                } else if (raw[i] == '"') {
                    closed = true;
                    break;
                } else {
                    value += raw[i];
                }
            }
            // A value without a closing quote is skipped.
            if (!closed) continue;
            // $HOME is expanded only as a whole component: "$HOME/Pictures" becomes home +
            // "/Pictures", while "$HOMEX" is not expanded, is not absolute, and is skipped.
            if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
                if (home.empty()) continue;
                found = home + value.substr(5);
            } else if (IsAbsolute(value.c_str())) {
                found = value;
            }
        }
    }
    // The fallback is used only when the file gave no valid entry and a home is known.
    if (found.empty() && !home.empty() && fallback) found = home + "/" + fallback;
    while (found.size() > 1 && found.back() == '/') found.pop_back();
    return found;
}

bool PrepareUserRuntimeFolder(std::string& out) {
    std::string folder;
    {
        std::lock_guard<std::mutex> hold(g_overrideLock);
        // The override is copied under the lock, and the lock is released before any file system
        // work.
        folder = g_runtimeOverride;
    }
    if (folder.empty()) {
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        if (IsAbsolute(runtime)) {
            folder = std::string(runtime) + "/kelvo";
        } else {
            char name[64];
            std::snprintf(name, sizeof name, "/tmp/kelvo-%u", unsigned(geteuid()));
            folder = name;
        }
    }
    // out is left unchanged when the folder cannot be made private.
    if (!IsPrivateFolder(folder)) return false;
    out = folder;
    return true;
}

void SetUserRuntimeFolderOverride(const std::string& folder) {
    std::lock_guard<std::mutex> hold(g_overrideLock);
    // An empty folder restores the XDG_RUNTIME_DIR and /tmp lookup.
    g_runtimeOverride = folder;
}
