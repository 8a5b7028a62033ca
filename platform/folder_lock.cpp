#include "platform/folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/descriptors.h"
#include "platform/file_io.h"
#include "platform/retry.h"

namespace {

// The kernel's widest process id (PID_MAX_LIMIT on 64-bit systems): a larger number is no id.
constexpr int64_t kMaxProcessId = 4194304;
// A record longer than this is no record: seven digits and a newline.
constexpr size_t kRecordReadLimit = 16;
// /proc/<pid>/comm holds at most 15 characters and a newline.
constexpr size_t kProcessNameLimit = 16;

// How the lock file is opened: never through a link, never waiting on what is not a plain file (a
// FIFO without a writer would hold the open), never handed to a child.
constexpr int kLockOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The advice after every problem but an unexpected error: what is in the way is not the program's.
constexpr char kRemoveAdvice[] = "; remove it, then start again";
// The advice after an unexpected error: it is not known what is in the way.
constexpr char kOpenableAdvice[] = "; make it a file this user can open, then start again";
// The advice after a lock the system refuses (a share without locks, say).
constexpr char kLockingAdvice[] = "; put the folder on a file system that can lock files, then start again";
// How often a start looks again after the file it opened was replaced before it held it (by a
// start that removed a link or a hard link): each round is lost only to a start that got on.
constexpr int kTakeRounds = 16;

// Whether the folder can be written by this process, asked of the folder itself: its mode for
// this user (with the rights the calling thread has) and whether its file system is mounted
// read-only.
enum class FolderAccess { kWritable, kReadOnly, kMissing };

FolderAccess AccessOf(const std::string& folder) {
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return errno == ENOENT || errno == ENOTDIR ? FolderAccess::kMissing : FolderAccess::kReadOnly;
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY)) return FolderAccess::kReadOnly;
    return FolderAccess::kWritable;
}

// Whether path still names the very file fd holds (its device and inode), whose status goes to
// *held.
bool NamesFile(const std::string& path, int fd, struct stat* held) {
    struct stat named {};
    return ::fstat(fd, held) == 0 && ::lstat(path.c_str(), &named) == 0 && named.st_dev == held->st_dev &&
           named.st_ino == held->st_ino;
}

// What stood in the way of removing the symbolic link in the lock file's place.
struct LinkRemoval {
    const char* problem = nullptr;  // null: the link is gone, removed here or by another start
    int error = 0;                  // the system's error, when it tells the problem
};

// Removes the symbolic link under the lock file's name, under an exclusive lock on the folder
// itself held for these few calls only: a second start that found the same link then finds it
// gone, or the file a start made in its place, and removes nothing. Only a link is removed: a
// plain file in its place may be another start's lock. A link cannot be locked itself, so without
// the folder's lock (a folder this user may write but not read) it is left alone: a start racing
// this one could have put its locked file there between a look and the removal.
LinkRemoval RemoveLink(const std::string& folder) {
    LinkRemoval result;
    int dir = RetryOnInterrupt([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dir < 0) {
        result.problem = "is a symbolic link, and the folder cannot be read to replace it safely";
        result.error = errno;
        return result;
    }
    struct stat st {};
    if (RetryOnInterrupt([&] { return ::flock(dir, LOCK_EX); }) != 0) {
        result.problem = "is a symbolic link, and the folder cannot be locked to replace it safely";
        result.error = errno;
    } else if (::fstatat(dir, kQZFolderLockName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
               (!MayChangeAt(folder.c_str()) || ::unlinkat(dir, kQZFolderLockName, 0) != 0) && errno != ENOENT) {
        if (errno == EPERM) {
            result.problem = "is a link this user may not remove";
        } else {
            result.problem = "is a symbolic link that cannot be removed";
            result.error = errno;
        }
    }
    // Closing the folder lets its lock go.
    CloseDescriptor(dir);
    return result;
}

// What of a small file fits in limit bytes; false when it cannot be read.
bool ReadSmall(int fd, char* buffer, size_t limit, size_t* size) {
    ssize_t got = RetryOnInterrupt([&] { return ::pread(fd, buffer, limit, 0); });
    if (got < 0) return false;
    *size = size_t(got);
    return true;
}

}  // namespace

int32_t QZParseFolderLockRecord(const char* data, size_t size) {
    if (size > 0 && data[size - 1] == '\n') --size;
    if (size == 0 || size > 7) return 0;
    int64_t value = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] < '0' || data[i] > '9') return 0;
        value = value * 10 + (data[i] - '0');
    }
    return value >= 1 && value <= kMaxProcessId ? int32_t(value) : 0;
}

std::string QZProcessName(int32_t pid) {
    if (pid <= 0) return std::string();
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", int(pid));
    int fd = RetryOnInterrupt([&] { return ::open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return std::string();
    char buffer[kProcessNameLimit];
    size_t size = 0;
    bool read = ReadSmall(fd, buffer, sizeof buffer, &size);
    CloseDescriptor(fd);
    if (!read) return std::string();
    if (size > 0 && buffer[size - 1] == '\n') --size;
    // Any process may name itself anything: only printable text goes into a message.
    std::string name(buffer, size);
    for (char& c : name)
        if (c < 0x20 || c > 0x7e) c = '?';
    return name;
}

QZFolderLock::Result QZFolderLock::Take(const std::string& folder) {
    if (m_fd >= 0) return kHeld;
    m_holderPid = 0;
    m_holderName.clear();
    m_problem.clear();
    std::string path = folder + "/" + kQZFolderLockName;
    FolderAccess access = AccessOf(folder);
    // No folder to lock (it could not be made): nothing can be written there either.
    if (access == FolderAccess::kMissing) return kUnavailable;
    bool writable = access == FolderAccess::kWritable;
    int create = writable ? O_CREAT : 0;
    for (int round = 0; round < kTakeRounds; ++round) {
        bool recordable = writable;
        // A lock file is made only in the folder guarded while it stands there (GuardWritesUnder).
        if (create && !MayChangeAt(path.c_str()))
            return Unusable("cannot be made: its folder went from the path meanwhile", 0, "; start again");
        int fd = RetryOnInterrupt([&] {
            return ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | create | kLockOpenFlags, kSafeWriteFileMode);
        });
        int error = fd < 0 ? errno : 0;
        // After a removal the file is made anew; one another start made meanwhile is looked at as found.
        create = writable ? O_CREAT : 0;
        if (fd < 0 && error == EEXIST) continue;
        if (fd < 0 && error == EACCES && writable) {
            // A file this user may only read is still locked; its record is left as it is.
            recordable = false;
            fd = RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | kLockOpenFlags); });
            error = fd < 0 ? errno : 0;
        }
        if (fd < 0 && error == ELOOP && writable) {
            LinkRemoval removal = RemoveLink(folder);
            if (removal.problem) return Unusable(removal.problem, removal.error, kRemoveAdvice);
            create = O_CREAT | O_EXCL;
            continue;
        }
        if (fd < 0) {
            // No file (or only a link) where none can be made, or the folder went: nothing can be
            // written there.
            if (error == ENOENT || error == ENOTDIR || (!writable && error == ELOOP)) return kUnavailable;
            if (error == EISDIR) return Unusable("is a folder");
            if (error == EACCES) return Unusable("cannot be opened by this user");
            if (error == EPERM) return Unusable("is a link this user may not remove");
            if (error == ENXIO) return Unusable("is not a plain file");
            return Unusable("cannot be opened", error);
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            bool folderThere = S_ISDIR(st.st_mode);
            CloseDescriptor(fd);
            return Unusable(folderThere ? "is a folder" : "is not a plain file");
        }
        if (RetryOnInterrupt([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
            error = errno;
            if (error == EWOULDBLOCK) ReadHolder(fd);
            CloseDescriptor(fd);
            if (error == EWOULDBLOCK) return kInUse;
            // Where nothing can be written nothing can clash; elsewhere never without the lock.
            return writable ? Unusable("cannot be locked", error, kLockingAdvice) : kUnavailable;
        }
        if (!NamesFile(path, fd, &st)) {
            // Replaced between the open and the lock: the file locked is no longer the lock file.
            CloseDescriptor(fd);
            continue;
        }
        if (writable && st.st_nlink > 1) {
            // A hard link: the file's other name is the user's, and it is never written into.
            // Held, it is removed while no other start can be on it, and a file made anew.
            int removed = MayChangeAt(path.c_str()) ? ::unlink(path.c_str()) : -1;
            error = errno;
            CloseDescriptor(fd);
            if (removed != 0 && error == EPERM) return Unusable("is a link this user may not remove");
            if (removed != 0 && error != ENOENT) return Unusable("is a hard link that cannot be removed", error, kRemoveAdvice);
            create = O_CREAT | O_EXCL;
            continue;
        }
        m_fd = fd;
        if (recordable) {
            // Whatever a holder that is gone left is replaced by this process's id.
            char record[24];
            int length = std::snprintf(record, sizeof record, "%d\n", int(::getpid()));
            if (::ftruncate(fd, 0) == 0) WriteAllBytes(fd, record, size_t(length));
        }
        return kHeld;
    }
    return Unusable("keeps being replaced while this program takes it", 0, "; start again");
}

QZFolderLock::Result QZFolderLock::Unusable(const char* problem, int error, const char* advice) {
    m_problem = problem;
    if (error != 0) m_problem += std::string(" (") + std::strerror(error) + ")";
    m_problem += advice ? advice : error != 0 ? kOpenableAdvice : kRemoveAdvice;
    return kUnusable;
}

void QZFolderLock::Release() {
    // Closing the last descriptor of the open file lets the lock go.
    CloseDescriptor(m_fd);
}

void QZFolderLock::ReadHolder(int fd) {
    char record[kRecordReadLimit];
    size_t size = 0;
    if (!ReadSmall(fd, record, sizeof record, &size)) return;
    int32_t pid = QZParseFolderLockRecord(record, size);
    // A record naming no running process is the stale one of a holder that was killed (the
    // current holder writes its own moments after it took the lock).
    if (pid == 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return;
    m_holderPid = pid;
    m_holderName = QZProcessName(pid);
}

std::string QZFolderLock::DescribeHolder() const {
    if (m_holderPid == 0) return "another program";
    std::string process = "process " + std::to_string(m_holderPid);
    return m_holderName.empty() ? process : m_holderName + " (" + process + ")";
}
