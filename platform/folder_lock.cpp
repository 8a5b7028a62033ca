#include "platform/folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
    std::string path = folder + "/" + kQZFolderLockName;
    bool writable = true;
    int fd = RetryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kSafeWriteFileMode); });
    if (fd < 0) {
        // A folder that cannot be written to can still be held through a file already there.
        writable = false;
        fd = RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
    }
    if (fd < 0) return kUnavailable;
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
