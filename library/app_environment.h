// AppEnvironment: where the program keeps its data and which outside programs it uses. Made once
// at start-up, before the photo server, and opened with BuildLayout.
//
// The data folder is the per-user one ($XDG_DATA_HOME/kelvo, else ~/.local/share/kelvo) unless
// the KELVO_DATA_DIR environment variable or the "--data-dir <folder>" switch names another, so
// tests and several instances each keep their own. Those names, and the program's own path
// (/proc/self/exe), are taken as the system gives their bytes (QZPathFromNative), so a folder
// whose name is not UTF-8 is used like any other. Inside it:
//   Documents/                             sets.db, the set files, adjustments.db
//   Library/Application Support/           server.cfg (with server.cfg.no-phones while it holds no
//                                          paired phone), known_servers.cfg, one "src-<id>" per source
//   Library/Application Support/drives/    looked into for an old known_servers.cfg, never made
//   Library/Caches/                        the "cache" record store
//   kelvo.lock                             locked by the program that runs on the folder, with
//                                          its process id
// Folders are created with mode 0700: the data folder holds pairing keys.
//
// A program that runs on the data folder holds it (SetHoldDataFolder): one program per data
// folder, or two would write server.cfg and the stores over each other. BuildLayout takes the
// folder's lock before it makes anything inside it, and Close lets it go; the kernel lets it go
// too when the process dies. Tests that open several environments on one folder leave it off.
// A held folder is also the one folder the program writes in, known by its device and inode (the
// same folder seen through another mount is the same folder): every creation, replacement and
// removal under its path first asks whether it still stands there (GuardWritesUnder,
// platform/file_io.h). Once its path no longer names it (its disk unmounted from under the
// program, another folder put there, nothing there), nothing more is made, replaced or removed
// under the path, IsDataFolderGone says so, and the program tells its user and ends.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "platform/folder_identity.h"
#include "platform/folder_lock.h"

class QZCommandLine;

// The environment variable and the command-line switch (its word follows it) that name the data
// folder.
constexpr char kDataFolderVariable[] = "KELVO_DATA_DIR";
constexpr char16_t kDataFolderSwitch[] = u"data-dir";
// The folder's name under the per-user data folder.
constexpr char kDataFolderName[] = "kelvo";
// The FFmpeg program, looked up on PATH unless a setting names another.
constexpr char16_t kDefaultFfmpegPath[] = u"ffmpeg";

class AppEnvironment : public QZHandleHolder {
public:
    AppEnvironment() = default;
    ~AppEnvironment() override = default;
    AppEnvironment(const AppEnvironment&) = delete;
    AppEnvironment& operator=(const AppEnvironment&) = delete;

    // Settings taken before BuildLayout: the data folder the command line names (the word after
    // "--data-dir", "-data-dir" or "/data-dir", in any case) or one given directly. False when
    // the switch has no folder after it.
    bool ApplyCommandLine(const QZCommandLine& commandLine);
    void SetDataFolder(const QZString& folder) { m_dataOverride = folder; }
    void SetFfmpegPath(const QZString& path) { m_ffmpegPath = path; }
    // Whether BuildLayout takes the data folder for this process (off by default).
    void SetHoldDataFolder(bool hold) { m_holdDataFolder = hold; }

    // Fills the folders and creates the missing ones. False, with a message in GetFailureText
    // for the caller to tell where its user looks, when the executable or the data folder cannot
    // be found, when the data folder is a symbolic link whose target is missing
    // (IsDataFolderLinkDangling), and when the data folder is to be held and cannot be: another
    // process holds it (IsDataFolderInUse), or what stands in the lock file's place cannot be
    // used (IsDataFolderUnlockable); nothing is made inside the folder then. A folder that cannot be
    // created is not reported (what belongs inside it fails to open later), nor a lock that
    // cannot be had on a folder that cannot be written to (nothing can be written over there).
    virtual bool BuildLayout();
    bool Open() override { return BuildLayout(); }
    // Lets the data folder and the further object reference go.
    void Close() override;

    // Texts that name the data folder name it by its bytes on disk, which need not be UTF-8: the
    // std::strings hold them as they are, GetFailureText as a path holds them (QZNativeFromPath
    // gives them back). A text shown to a person is made valid UTF-8 where it is shown.
    // After a failed BuildLayout: another process holds the data folder; GetDataFolderHolder
    // names it ("kelvo_runner (process 1234)", or "another program" when that cannot be known).
    bool IsDataFolderInUse() const { return m_dataFolderInUse; }
    const std::string& GetDataFolderHolder() const { return m_dataFolderHolder; }
    // After a failed BuildLayout: the data folder's lock file cannot be used; GetDataFolderLockProblem
    // names it, what is wrong and what to do ("/data/kelvo.lock is a folder; remove it, then start
    // again").
    bool IsDataFolderUnlockable() const { return !m_dataFolderLockProblem.empty(); }
    const std::string& GetDataFolderLockProblem() const { return m_dataFolderLockProblem; }
    // After a failed BuildLayout: the data folder, or a missing folder above it, is a symbolic
    // link whose target is missing (a disk not mounted, say), and nothing was made or locked;
    // GetDataFolderLinkProblem says which link and what it holds, in the words that follow the
    // folder's name ("is a symbolic link to /media/disk/kelvo, which is missing", or "lies in
    // /home/me/data, a symbolic link to ...").
    bool IsDataFolderLinkDangling() const { return !m_dataFolderLinkProblem.empty(); }
    const std::string& GetDataFolderLinkProblem() const { return m_dataFolderLinkProblem; }

    // While the data folder is held: whether its path no longer names the folder BuildLayout
    // found there (another device or inode there, or nothing), as a look at the path tells now or
    // a creation, replacement or removal under it found before. Once it is gone, every change the
    // process would make under the path is refused and the answer stays true; the caller then
    // ends the program without the saves of a normal end, which would write into whatever stands
    // there. False while it cannot be told, and when the folder is not held.
    bool IsDataFolderGone();

    const QZString& GetExecutableFolder() const { return m_executableFolder; }
    const QZString& GetProgramFolder() const { return m_programFolder; }
    const QZString& GetDataFolder() const { return m_dataFolder; }
    const QZString& GetDocumentsFolder() const { return m_documentsFolder; }
    // "Library" itself.
    const QZString& GetLibraryRootFolder() const { return m_libraryRootFolder; }
    // "Application Support", the home of the server's files and the sources' folders.
    const QZString& GetLibraryFolder() const { return m_supportFolder; }
    const QZString& GetCachesFolder() const { return m_cachesFolder; }
    const QZString& GetDrivesFolder() const { return m_drivesFolder; }
    const QZString& GetFfmpegPath() const { return m_ffmpegPath; }
    const QZString& GetFailureText() const { return m_failure; }

    // The environment's own id (the "Sent" set's device id); zero until it is set.
    const QZUuid& GetOwnId() const { return m_ownId; }
    void SetOwnId(const QZUuid& id) { m_ownId = id; }

private:
    // The data folder from the settings and the environment; false when none can be had.
    bool ResolveDataFolder(QZString* out);
    // Takes the data folder's lock; false (failed as told) when another process holds it or the
    // lock file cannot be used.
    bool HoldDataFolder();
    // The failure text from its bytes, which may name the data folder.
    bool Fail(const std::string& what);

    QZString m_executableFolder;
    QZString m_programFolder;
    QZString m_dataFolder;
    QZString m_documentsFolder;
    QZString m_libraryRootFolder;
    QZString m_supportFolder;
    QZString m_cachesFolder;
    QZString m_drivesFolder;
    QZString m_dataOverride;
    QZString m_ffmpegPath = QZString(kDefaultFfmpegPath);
    QZString m_failure;
    QZUuid m_ownId;
    bool m_holdDataFolder = false;
    QZFolderLock m_dataFolderLock;
    // The folder the path named when it was held; noted before the lock is taken, so that a
    // folder put there between the two is taken for gone, never one written without the lock.
    QZFolderIdentity m_dataFolderIdentity;
    bool m_dataFolderGone = false;
    bool m_dataFolderInUse = false;
    std::string m_dataFolderHolder;
    std::string m_dataFolderLockProblem;
    std::string m_dataFolderLinkProblem;
};
