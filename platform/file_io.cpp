#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/path_inside.h"
#include "platform/retry.h"

namespace {

// A save writes "<name>.2.<pid>.<random>" beside the target. The writer's process id tells a
// leftover of a crashed save (its process is gone) from a save still running; the random part
// keeps concurrent saves of one process apart.
constexpr char kSafeWriteSuffix[] = ".2";
constexpr size_t kSafeWriteRandomBytes = 8;
// The parts one positioned write takes, copied on the stack for the short writes to move along:
// the record stores write two (a key's copy and the record).
constexpr int kMostWriteParts = 8;

// Random bytes for a temporary name; a short or failed read leaves the counter's bytes, which
// with the process id still keep this process's saves apart.
void FillNameBytes(uint8_t* out, size_t n) {
    static std::atomic_uint64_t counter{0};
    uint64_t mix = counter.fetch_add(1) ^ uint64_t(reinterpret_cast<uintptr_t>(&counter));
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(mix >> (8 * (i % 8)));
    uint8_t random[kSafeWriteRandomBytes];
    ssize_t got = RetryOnInterrupt([&] { return ::getrandom(random, sizeof random, GRND_NONBLOCK); });
    for (ssize_t i = 0; i < got && size_t(i) < n; ++i) out[i] ^= random[i];
}

std::string TempNameFor(const std::string& target) {
    uint8_t random[kSafeWriteRandomBytes];
    FillNameBytes(random, sizeof random);
    std::string name = target + kSafeWriteSuffix + "." + std::to_string(::getpid()) + ".";
    static constexpr char kHex[] = "0123456789abcdef";
    for (uint8_t b : random) {
        name += kHex[b >> 4];
        name += kHex[b & 15];
    }
    return name;
}

std::string FolderOf(const std::string& target) {
    size_t slash = target.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
}

// Whether an entry of the target's folder is the temporary file of a save that can no longer
// finish: today's "<name>.2.<pid>.<random>" of a process that is gone, or the fixed "<name>.2"
// earlier saves used. Saves of this process and of live ones are left to finish.
bool IsLeftoverOfSave(const char* entry, const std::string& prefix) {
    size_t n = prefix.size();
    if (std::strncmp(entry, prefix.data(), n) != 0) return false;
    if (entry[n] == '\0') return true;
    if (entry[n] != '.') return false;
    char* end = nullptr;
    errno = 0;
    long pid = std::strtol(entry + n + 1, &end, 10);
    if (errno != 0 || end == entry + n + 1 || *end != '.' || pid <= 0 || pid == long(::getpid())) return false;
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// Every removal is asked about on its own: the folder may go while the entries are read.
void RemoveLeftoversOfSaves(const std::string& target) {
    size_t slash = target.rfind('/');
    std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + kSafeWriteSuffix;
    DIR* dir = ::opendir(FolderOf(target).c_str());
    if (!dir) return;
    int dirfd = ::dirfd(dir);
    while (struct dirent* e = ::readdir(dir)) {
        if (!IsLeftoverOfSave(e->d_name, prefix)) continue;
        if (!MayChangeAt(target.c_str())) break;
        (void)::unlinkat(dirfd, e->d_name, 0);
    }
    ::closedir(dir);
}

// Every byte, errno set on a failure; the callers say which save failed.
bool WriteEvery(int fd, const void* data, size_t size) {
    auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = RetryOnInterrupt([&] { return ::write(fd, p, size); });
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

// A new file of our own (never reached through a link) whose bytes reach the disk before the
// descriptor is closed; errno set on a failure.
bool WriteNewSyncedFile(const std::string& path, const void* data, size_t size) {
    if (!MayChangeAt(path.c_str())) return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSafeWriteFileMode);
    if (fd < 0) return false;
    bool ok = WriteEvery(fd, data, size) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0) {
        if (ok) error = errno;
        ok = false;
    }
    errno = error;
    return ok;
}

// The folder guarded: as taken, its path without a trailing '/', and whether it was found gone.
// Never freed: threads that write may look at one until the process ends (a program guards one
// folder, tests a few); each keeps the one it replaced. Its saves' spells of failure are its own:
// failing and spells (failure.spell, published) are read without the lock by every save.
struct WriteGuard {
    QZFolderIdentity folder;
    std::string path;
    std::atomic_bool gone{false};
    const WriteGuard* replaced = nullptr;
    std::atomic_bool failing{false};
    std::atomic_uint64_t spells{0};
    std::mutex failureLock;
    QZSaveFailure failure;
};
std::atomic<WriteGuard*> g_guard{nullptr};

// What a save saw of the spells when it began. A spell that began later is not the save's to
// end: its bytes may have reached the disk before the disk filled (or turned read-only), while
// it was still flushing its folder, say.
struct SaveStart {
    WriteGuard* guard;
    uint64_t spells;
};

SaveStart NoteSaveBegins() {
    WriteGuard* guard = g_guard.load(std::memory_order_acquire);
    return {guard, guard ? guard->spells.load(std::memory_order_acquire) : 0};
}

bool IsFileSystemRefusal(int error) { return error == EROFS || error == ENOSPC || error == EDQUOT; }

// The first refusal since the last save that succeeded begins a spell; errno is kept.
void NoteRefusal(WriteGuard* guard, std::string path, int error) {
    std::lock_guard<std::mutex> hold(guard->failureLock);
    if (guard->failing.load(std::memory_order_relaxed)) return;
    guard->spells.store(++guard->failure.spell, std::memory_order_release);
    guard->failure.error = error;
    guard->failure.path = std::move(path);
    guard->failure.over = false;
    guard->failing.store(true, std::memory_order_release);
}

// A save at path failed with error.
void NoteFailedSaveAt(const std::string& path, int error) {
    if (!IsFileSystemRefusal(error)) return;
    WriteGuard* guard = g_guard.load(std::memory_order_acquire);
    if (guard && PathIsOrLiesInside(path, guard->path)) NoteRefusal(guard, path, error);
}

// Bytes written or flushed through fd failed with error. Only the file's device tells whether it
// is the guarded folder's (its name may have changed since it was opened); the name is for the
// record, and errno is kept.
void NoteFailedWriteTo(int fd, int error) {
    if (!IsFileSystemRefusal(error)) return;
    WriteGuard* guard = g_guard.load(std::memory_order_acquire);
    if (!guard || !guard->folder.SharesDeviceWith(fd)) {
        errno = error;
        return;
    }
    char name[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = ::readlink(link.c_str(), name, sizeof name);
    NoteRefusal(guard, length > 0 ? std::string(name, size_t(length)) : link, error);
    errno = error;
}

// A save of size bytes at path, begun at start, succeeded: the spell under way is over when it
// had begun by then, unless the save needed no room (no bytes).
void NoteSavedAt(const SaveStart& start, const std::string& path, size_t size) {
    WriteGuard* guard = start.guard;
    if (size == 0 || !guard || !guard->failing.load(std::memory_order_acquire) ||
        !PathIsOrLiesInside(path, guard->path))
        return;
    std::lock_guard<std::mutex> hold(guard->failureLock);
    if (guard->failure.spell != start.spells) return;
    guard->failure.over = true;
    guard->failing.store(false, std::memory_order_release);
}

std::string Trimmed(const std::string& folder) { return std::string(TrimTrailingSeparators(folder)); }

void InstallGuard(WriteGuard* guard) {
    guard->replaced = g_guard.exchange(guard, std::memory_order_acq_rel);
}

void SyncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // Some file systems refuse to flush a folder; the rename itself is done either way.
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

bool WriteAllBytes(int fd, const void* data, size_t size) {
    if (WriteEvery(fd, data, size)) return true;
    NoteFailedWriteTo(fd, errno);
    return false;
}

bool WriteAllBytesAt(int fd, uint64_t offset, const struct iovec* parts, int count) {
    if (count < 0 || count > kMostWriteParts) {
        errno = EINVAL;
        return false;
    }
    // A copy that the short writes move along.
    struct iovec left[kMostWriteParts];
    int first = 0;
    for (int i = 0; i < count; ++i) left[i] = parts[i];
    while (first < count && left[first].iov_len == 0) ++first;
    while (first < count) {
        ssize_t put = RetryOnInterrupt([&] { return ::pwritev(fd, left + first, count - first, off_t(offset)); });
        if (put <= 0) {
            if (put == 0) errno = EIO;
            NoteFailedWriteTo(fd, errno);
            return false;
        }
        offset += uint64_t(put);
        size_t done = size_t(put);
        while (first < count && done >= left[first].iov_len) done -= left[first++].iov_len;
        if (first < count) {
            left[first].iov_base = static_cast<uint8_t*>(left[first].iov_base) + done;
            left[first].iov_len -= done;
        }
        while (first < count && left[first].iov_len == 0) ++first;
    }
    return true;
}

bool SyncWrittenBytes(int fd) {
    if (::fsync(fd) == 0) return true;
    NoteFailedWriteTo(fd, errno);
    return false;
}

bool WriteFileBytes(const char* path, const void* data, size_t size) {
    if (!path || (size > 0 && !data)) {
        errno = EINVAL;
        return false;
    }
    SaveStart start = NoteSaveBegins();
    if (!MayChangeAt(path)) return false;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kSafeWriteFileMode);
    bool ok = fd >= 0 && WriteEvery(fd, data, size);
    int error = errno;
    if (fd >= 0 && ::close(fd) != 0) {
        if (ok) error = errno;
        ok = false;
    }
    if (!ok) {
        NoteFailedSaveAt(path, error);
        errno = error;
        return false;
    }
    NoteSavedAt(start, path, size);
    return true;
}

bool MakeFolder(const char* path, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return false;
    }
    if (!MayChangeAt(path)) return false;
    if (::mkdir(path, mode) == 0 || errno == EEXIST) return true;
    int error = errno;
    NoteFailedSaveAt(path, error);
    errno = error;
    return false;
}

bool SafeWriteFileBytes(const std::string& target, const void* data, size_t size) {
    if (target.empty() || (size > 0 && !data)) return false;
    SaveStart start = NoteSaveBegins();
    if (!MayChangeAt(target.c_str())) return false;
    RemoveLeftoversOfSaves(target);
    // A name of its own per save: concurrent saves never touch each other's file, and the
    // last rename wins.
    std::string temp = TempNameFor(target);
    bool saved = WriteNewSyncedFile(temp, data, size) && MayChangeAt(target.c_str()) &&
                 ::rename(temp.c_str(), target.c_str()) == 0;
    if (!saved) {
        int error = errno;
        NoteFailedSaveAt(target, error);
        // Our own file; where the folder went it is left standing, as nothing is removed there.
        if (MayChangeAt(temp.c_str())) ::unlink(temp.c_str());
        errno = error;
        return false;
    }
    SyncFolder(FolderOf(target));
    NoteSavedAt(start, target, size);
    return true;
}

void GuardWritesUnder(const QZFolderIdentity& folder) {
    if (!folder.IsTaken()) return;
    auto* guard = new WriteGuard;
    guard->folder = folder;
    guard->path = Trimmed(folder.GetPath());
    InstallGuard(guard);
}

void StopGuardingWrites(const std::string& path) {
    WriteGuard* guard = g_guard.load(std::memory_order_acquire);
    // One that guards nothing takes its place (it keeps the one it replaced, as every guard does).
    if (guard && guard->path == Trimmed(path) && !guard->gone.load()) InstallGuard(new WriteGuard);
}

bool IsGuardedFolderGone(const std::string& path) {
    const WriteGuard* guard = g_guard.load(std::memory_order_acquire);
    return guard && guard->gone.load() && guard->path == Trimmed(path);
}

void MarkGuardedFolderGone(const std::string& path) {
    std::string trimmed = Trimmed(path);
    if (trimmed.empty()) return;
    WriteGuard* guard = g_guard.load(std::memory_order_acquire);
    if (guard && guard->path == trimmed) {
        guard->gone.store(true);
        return;
    }
    // Nothing taken of it (or another folder guarded): it is refused all the same.
    guard = new WriteGuard;
    guard->path = trimmed;
    guard->gone.store(true);
    InstallGuard(guard);
}

bool MayChangeAt(const char* path) {
    WriteGuard* guard = g_guard.load(std::memory_order_acquire);
    if (!guard || !path || !PathIsOrLiesInside(path, guard->path)) return true;
    if (!guard->gone.load(std::memory_order_acquire)) {
        int error = errno;
        // A look that cannot tell (no permission, no memory) refuses nothing: the change fails
        // or not as the system decides, and the next ask looks again.
        if (guard->folder.Check() != QZFolderIdentity::kGone) {
            errno = error;
            return true;
        }
        guard->gone.store(true, std::memory_order_release);
    }
    errno = ENODEV;
    return false;
}

bool GetSaveFailure(QZSaveFailure* out) {
    WriteGuard* guard = g_guard.load(std::memory_order_acquire);
    if (!guard || !out) return false;
    std::lock_guard<std::mutex> hold(guard->failureLock);
    if (guard->failure.spell == 0) return false;
    *out = guard->failure;
    return true;
}

int GetSaveFailureUnderWay() {
    QZSaveFailure failure;
    return GetSaveFailure(&failure) && !failure.over ? failure.error : 0;
}

bool QZSaveFailureNews::Next(QZSaveFailure* failure, bool* began, bool* ended) {
    *began = *ended = false;
    if (!GetSaveFailure(failure)) return false;
    if (failure->spell != m_toldSpell) {
        m_toldSpell = failure->spell;
        m_toldOver = false;
        *began = true;
    }
    if (failure->over && !m_toldOver) {
        m_toldOver = true;
        *ended = true;
    }
    return *began || *ended;
}

const char* DescribeSaveFailure(int error) {
    switch (error) {
        case EROFS: return "its file system is read-only";
        case ENOSPC: return "its disk is full";
        case EDQUOT: return "its disk quota is used up";
        default: return "";
    }
}
