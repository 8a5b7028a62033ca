#include "platform/folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// The lock file of folder opened for reading and writing in place of the symbolic link found
// under its name; -1 with *error set when it cannot be (EACCES or EROFS when the folder cannot be
// written). Done under an exclusive lock on the folder itself, held for these few calls only:
// a second start that found the same link then finds the file made here and locks that, so the
// two never hold a file each. Only a link is removed; a plain file in its place is never taken
// away, since another start may hold it.
int ReplaceLink(const std::string& folder, int* error) {
    int dir = RetryOnInterrupt([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dir < 0) {
        *error = errno;
        return -1;
    }
    int fd = -1;
    if (RetryOnInterrupt([&] { return ::flock(dir, LOCK_EX); }) != 0) {
        *error = errno;
    } else {
        struct stat st {};
        bool link = ::fstatat(dir, kQZFolderLockName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        if (link && ::unlinkat(dir, kQZFolderLockName, 0) != 0 && errno != ENOENT) {
            *error = errno;
        } else {
            fd = RetryOnInterrupt([&] {
                return ::openat(dir, kQZFolderLockName, O_RDWR | O_CREAT | O_EXCL | kLockOpenFlags, kSafeWriteFileMode);
            });
            // A start that found no link made the file meanwhile: that one is the lock file.
            if (fd < 0 && errno == EEXIST)
                fd = RetryOnInterrupt([&] { return ::openat(dir, kQZFolderLockName, O_RDWR | kLockOpenFlags); });
            if (fd < 0) *error = errno;
        }
    }
    // Closing the folder lets its lock go.
    CloseDescriptor(dir);
    return fd;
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
    bool writable = true;
    int fd = RetryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | kLockOpenFlags, kSafeWriteFileMode); });
    int error = fd < 0 ? errno : 0;
    if (fd < 0 && error == ELOOP) fd = ReplaceLink(folder, &error);
    if (fd < 0 && (error == EACCES || error == EROFS)) {
        // A folder that cannot be written to can still be held through a file already there.
        writable = false;
        fd = RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | kLockOpenFlags); });
        // No file (or only a link) where none can be made: the folder cannot be written.
        if (fd < 0 && (errno == ENOENT || errno == ELOOP)) return kUnavailable;
        if (fd < 0) error = errno;
    }
    if (fd < 0) {
        // No folder to lock (it could not be made): nothing can be written there either.
        if (error == ENOENT || error == ENOTDIR) return kUnavailable;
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
        bool busy = errno == EWOULDBLOCK;
        if (busy) ReadHolder(fd);
        CloseDescriptor(fd);
        return busy ? kInUse : kUnavailable;
    }
    m_fd = fd;
    if (writable) {
        // Whatever a holder that is gone left is replaced by this process's id.
        char record[24];
        int length = std::snprintf(record, sizeof record, "%d\n", int(::getpid()));
        if (::ftruncate(fd, 0) == 0) WriteAllBytes(fd, record, size_t(length));
    }
    return kHeld;
}

QZFolderLock::Result QZFolderLock::Unusable(const char* problem, int error) {
    m_problem = problem;
    if (error != 0)
        m_problem += std::string(" (") + std::strerror(error) + "); make it a file this user can open, then start again";
    else
        m_problem += kRemoveAdvice;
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
