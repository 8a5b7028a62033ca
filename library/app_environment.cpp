#include "library/app_environment.h"

#include <cstdlib>
#include <string>

#include "foundation/command_line.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "platform/file_io.h"
#include "platform/spawn.h"
#include "platform/user_dirs.h"

namespace {

const char16_t kDocumentsName[] = u"Documents";
const char16_t kLibraryName[] = u"Library";
const char16_t kSupportName[] = u"Application Support";
const char16_t kCachesName[] = u"Caches";
const char16_t kDrivesName[] = u"drives";

// An absolute path from the environment, else empty (relative XDG paths are to be ignored).
std::string AbsoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

// "--data-dir", "-data-dir" or "/data-dir", letters in any case.
bool IsDataFolderSwitch(const QZString& word) {
    int32_t start = word.GetLength() >= 2 && word[0] == u'-' && word[1] == u'-' ? 2 : 1;
    if (word.IsEmpty() || (word[0] != u'-' && word[0] != u'/')) return false;
    int32_t n = QZStringLength(kDataFolderSwitch);
    if (word.GetLength() - start != n) return false;
    for (int32_t k = 0; k < n; ++k) {
        char16_t c = word[start + k];
        if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
        if (c != kDataFolderSwitch[k]) return false;
    }
    return true;
}

void CreateIfMissing(const QZString& folder) {
    if (!QZDirectoryExists(folder)) QZCreateDirectories(folder);
}

}  // namespace

bool AppEnvironment::ApplyCommandLine(const QZCommandLine& commandLine) {
    // Words, not tokens: the folder after the switch is often an absolute path, which the
    // program's classification (with '/' switches on) would take for a switch of its own.
    for (int32_t i = 1; i < commandLine.GetWordCount(); ++i) {
        if (!IsDataFolderSwitch(commandLine.GetWord(i))) continue;
        if (i + 1 >= commandLine.GetWordCount() || commandLine.GetWord(i + 1).IsEmpty()) return false;
        const QZString& folder = commandLine.GetWord(i + 1);
        if (folder[0] == u'-') return false;
        m_dataOverride = folder;
        return true;
    }
    return true;
}

bool AppEnvironment::Fail(const std::string& what) {
    m_failure = QZPathFromNative(what);
    return false;
}

bool AppEnvironment::ResolveDataFolder(QZString* out) {
    if (!m_dataOverride.IsEmpty()) {
        *out = m_dataOverride;
        return true;
    }
    const char* variable = std::getenv(kDataFolderVariable);
    if (variable && variable[0]) {
        *out = QZPathFromNative(variable);
        return true;
    }
    std::string base = AbsoluteVariable("XDG_DATA_HOME");
    if (base.empty()) {
        std::string home = GetHomeFolder();
        if (home.empty()) return false;
        base = home + "/.local/share";
    }
    *out = QZPathFromNative(base + "/" + kDataFolderName);
    return true;
}

bool AppEnvironment::HoldDataFolder() {
    m_dataFolderInUse = false;
    m_dataFolderHolder.clear();
    m_dataFolderLockProblem.clear();
    std::string folder = QZNativePath(m_dataFolder).GetText();
    switch (m_dataFolderLock.Take(folder)) {
        case QZFolderLock::kInUse: {
            m_dataFolderInUse = true;
            m_dataFolderHolder = m_dataFolderLock.DescribeHolder();
            return Fail("the data folder " + folder + " is in use by " + m_dataFolderHolder);
        }
        case QZFolderLock::kUnusable: {
            m_dataFolderLockProblem = folder + "/" + kQZFolderLockName + " " + m_dataFolderLock.DescribeProblem();
            return Fail("cannot lock the data folder: " + m_dataFolderLockProblem);
        }
        case QZFolderLock::kHeld:
        case QZFolderLock::kUnavailable: return true;
    }
    return true;
}

bool AppEnvironment::IsDataFolderGone() {
    if (m_dataFolderGone) return true;
    if (!m_holdDataFolder || !m_dataFolderIdentity.IsTaken()) return false;
    // A creation, replacement or removal that asked may have found it gone first.
    const std::string& folder = m_dataFolderIdentity.GetPath();
    if (!IsGuardedFolderGone(folder) && m_dataFolderIdentity.Check() != QZFolderIdentity::kGone) return false;
    m_dataFolderGone = true;
    MarkGuardedFolderGone(folder);
    return true;
}

void AppEnvironment::Close() {
    m_dataFolderLock.Release();
    // A folder that went stays refused: whatever stands at its path is still not ours.
    if (m_dataFolderIdentity.IsTaken() && !m_dataFolderGone) StopGuardingWrites(m_dataFolderIdentity.GetPath());
    QZHandleHolder::Close();
}

bool AppEnvironment::BuildLayout() {
    m_failure = QZString();
    m_dataFolderLinkProblem.clear();
    std::string exe = OwnExecutablePath();
    if (exe.empty() || exe.size() >= size_t(kQZMaxPathLength))
        return Fail("cannot find the program's own file (/proc/self/exe); is /proc mounted?");
    m_executableFolder = QZGetParentPath(QZPathFromNative(exe));
    m_programFolder = m_executableFolder;

    QZString data;
    if (!ResolveDataFolder(&data))
        return Fail("cannot find the data folder: set HOME, XDG_DATA_HOME or KELVO_DATA_DIR, or pass --data-dir");
    // A relative folder from the settings is taken against the working folder once, here, so that
    // every path the library builds from it stays valid whatever the working folder becomes.
    bool ok = false;
    data = QZGetCanonicalPath(data, &ok);
    if (!ok) return Fail("the data folder's path cannot be used");
    m_dataFolder = data;
    // A link whose target is missing (its disk not mounted) is named as such: nothing is made
    // at its target, and the start does not end later on a file that cannot be written inside.
    QZDanglingLink dangling;
    std::string folder = QZNativePath(m_dataFolder).GetText();
    if (FindDanglingLink(folder, &dangling)) {
        m_dataFolderLinkProblem = (dangling.link == folder ? "is" : "lies in " + dangling.link + ",") +
                                  " a symbolic link to " + dangling.target + ", which is missing";
        return Fail("the data folder " + folder + " " + m_dataFolderLinkProblem +
                    "; make that folder, or point the link at another, then start again");
    }
    // Made before the lock: a folder that did not exist cannot have had a holder.
    CreateIfMissing(m_dataFolder);
    if (m_holdDataFolder) {
        m_dataFolderGone = false;
        // Guarded before the lock is made in it: from here on every creation, replacement and
        // removal under the path first asks whether this folder still stands there.
        if (m_dataFolderIdentity.Take(QZNativePath(m_dataFolder).GetText())) GuardWritesUnder(m_dataFolderIdentity);
        if (!HoldDataFolder()) return false;
    }

    m_documentsFolder = QZCombinePath(m_dataFolder, QZString(kDocumentsName));
    m_libraryRootFolder = QZCombinePath(m_dataFolder, QZString(kLibraryName));
    m_supportFolder = QZCombinePath(m_libraryRootFolder, QZString(kSupportName));
    m_cachesFolder = QZCombinePath(m_libraryRootFolder, QZString(kCachesName));
    CreateIfMissing(m_documentsFolder);
    CreateIfMissing(m_libraryRootFolder);
    CreateIfMissing(m_supportFolder);
    CreateIfMissing(m_cachesFolder);
    m_drivesFolder = QZCombinePath(m_supportFolder, QZString(kDrivesName));
    return true;
}
