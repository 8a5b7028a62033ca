/*
 * Implements file and folder operations on POSIX system calls behind QZString paths, turning each
 * path into its native form before any call. Attribute reads go through statx and FillAttributes,
 * which split the size into 32-bit halves and turn times into FILETIME ticks counted from 1601.
 * Deletes, moves, renames, permission changes and creating opens first ask MayChangeAt about each
 * path they touch and fail without acting when refused. Folder removal and listing work from open
 * folder descriptors with the *at calls. QZFileInfo keeps a canonical path and the attribute data
 * Refresh fills, and QZFile wraps one descriptor that is -1 while closed.
 */
#include "foundation/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "platform/file_io.h"
#include "platform/retry.h"

// Saved files and created files share one mode.
static_assert(kSafeWriteFileMode == kQZFileModeCreate);

namespace {

// FILETIME counts from 1601, the system from 1970.
constexpr int64_t kUnixToFileTimeSeconds = 11644473600;
// A FILETIME tick is 100 ns, so ten million ticks make one second.
constexpr int64_t kFileTimeTicksPerSecond = 10000000;
constexpr int64_t kNanosecondsPerTick = 100;
int CloseDescriptor(int fd) { return ::close(fd); }


// Folders report a size of 0 and only the folder attribute. A 5 GiB file (0x140000000 bytes) gives
// sizeHigh 1 and sizeLow 0x40000000.
void FillAttributes(const struct statx& st, QZFileAttributeData* data) {
    bool dir = S_ISDIR(st.stx_mode);
    data->attributes = dir ? kQZAttrDirectory : 0;
    uint64_t size = dir ? 0 : st.stx_size;
    data->sizeHigh = uint32_t(size >> 32);
    data->sizeLow = uint32_t(size);
    // The birth time is used only when statx reports it in stx_mask; otherwise the status-change
    // time stands in as creation time.
    const struct statx_timestamp& born = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime;
    data->creationTime = QZFileTimeFromUnix(born.tv_sec, born.tv_nsec);
    data->lastAccessTime = QZFileTimeFromUnix(st.stx_atime.tv_sec, st.stx_atime.tv_nsec);
    data->lastWriteTime = QZFileTimeFromUnix(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
}

// A negative size or a missing block is a caller's fault: it must not empty the file.
bool IsWritableBlock(const void* data, int32_t size) { return size == 0 || (size > 0 && data); }

// With flags 0 statx follows a final link, so the stats describe what the link names. The mask
// asks for the basic stats plus the birth time.
int StatAt(int dirfd, const char* name, int flags, struct statx* st) {
    return ::statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, st);
}

// Removes every entry inside the open folder dirfd (which it closes); depth counts the levels.
// Each removal is asked about through top, the path the removal started at: the folder may go
// from its path while the tree is removed.
bool RemoveContents(int dirfd, dev_t device, int depth, const char* top) {
    // On success the DIR owns dirfd and closedir closes it; on failure the descriptor is closed
    // here so it never leaks.
    DIR* dir = ::fdopendir(dirfd);
    if (!dir) {
        CloseDescriptor(dirfd);
        return false;
    }
    bool ok = true;
    while (struct dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st;
        // An entry that cannot be looked at, for example one removed meanwhile, marks the result
        // as failed but the walk goes on.
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (!MayChangeAt(top)) {
            ok = false;
            break;
        }
        // The stat did not follow links, so a link is unlinked itself and whatever it names is
        // left alone.
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(dirfd, name, 0) != 0) ok = false;
            continue;
        }
        // A folder of another file system is a mount point: leave it and what lies behind it.
        if (st.st_dev != device || depth >= kQZMaxRemoveDepth) {
            ok = false;
            continue;
        }
        // O_NOFOLLOW and O_DIRECTORY make the open fail if the name became a link or a non-folder
        // after the fstatat.
        int child = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The child descriptor is handed over; the nested call closes it whatever happens.
        if (child < 0 || !RemoveContents(child, device, depth + 1, top)) {
            ok = false;
            continue;
        }
        // A sub-folder is removed only after all its contents went, and only after asking about
        // top once more.
        if (!MayChangeAt(top) || ::unlinkat(dirfd, name, AT_REMOVEDIR) != 0) ok = false;
    }
    ::closedir(dir);
    // True only when every entry was removed.
    return ok;
}

// A null cancel function never cancels.
bool WantsCancel(QZCancelFunction cancel, const void* arg) { return cancel && cancel(arg); }

// Appends the entries of one folder and, when recursive, of its sub-folders. Entries appended
// before a failure stay in the array.
bool FindIn(QZFileEntryArray& entries, const QZString& folder, bool wantFiles, bool wantFolders, bool recursive,
            QZCancelFunction cancel, const void* cancelArg) {
    QZStringA native = QZNativeFromPath(folder);
    DIR* dir = ::opendir(native.GetText());
    if (!dir) return false;
    int dirfd = ::dirfd(dir);
    int32_t first = entries.Count();
    int32_t appended = 0;
    while (true) {
        // For an interval N, cancel is asked before reading at 0, N, 2N appended entries, and at
        // every read while skipped entries keep the count on such a multiple.
        if (appended % kQZFindCancelInterval == 0 && WantsCancel(cancel, cancelArg)) {
            ::closedir(dir);
            return false;
        }
        struct dirent* e = ::readdir(dir);
        if (!e) break;
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        QZString wideName = QZPathFromNative(name, int32_t(std::strlen(name)));
        struct statx st;
        // The stat follows links, so a link is listed with the type, size and times of what it
        // names.
        if (StatAt(dirfd, name, 0, &st) != 0) continue;  // a dangling link names nothing
        bool isDir = S_ISDIR(st.stx_mode);
        // The filter uses the followed type, so a link to a folder counts as a folder.
        if (isDir ? !wantFolders : !wantFiles) continue;
        // The folder's own record tells a link from anything else on most file systems; only
        // where it does not is the name looked at once more.
        bool isLink = e->d_type == DT_LNK;
        // DT_UNKNOWN means the folder record gave no type, so lstat-style fstatat decides whether
        // the name is a link.
        if (e->d_type == DT_UNKNOWN) {
            struct stat own;
            isLink = ::fstatat(dirfd, name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
        }
        QZRefPtr<QZFileEntry> entry(new QZFileEntry());
        entry->path = QZCombinePath(folder, wideName);
        entry->isDirectory = isDir ? 1 : 0;
        entry->isLink = isLink ? 1 : 0;
        QZFileAttributeData data;
        FillAttributes(st, &data);
        entry->size = uint64_t(data.sizeHigh) << 32 | data.sizeLow;
        entry->creationTime = data.creationTime;
        entry->lastAccessTime = data.lastAccessTime;
        entry->lastWriteTime = data.lastWriteTime;
        // An Add that fails ends the listing with false.
        if (!entries.Add(entry)) {
            ::closedir(dir);
            return false;
        }
        ++appended;
    }
    ::closedir(dir);
    if (!recursive) return true;
    // Only the entries this call appended are walked; recursive calls append more past end, and
    // those are handled by the calls that add them.
    int32_t end = entries.Count();
    for (int32_t i = first; i < end; ++i) {
        QZRefPtr<QZFileEntry> sub = entries[i];
        // Links to folders are listed but not entered.
        if (!sub->isDirectory || sub->isLink) continue;
        // An unreadable sub-folder does not spoil the walk; a cancellation ends it.
        if (!FindIn(entries, sub->path, wantFiles, wantFolders, true, cancel, cancelArg) &&
            WantsCancel(cancel, cancelArg))
            return false;
    }
    return true;
}

}  // namespace

// The Unix epoch gives 11644473600 × 10^7 = 116444736000000000 ticks. 999 ns adds 9 ticks, since
// the division drops the remainder.
uint64_t QZFileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
    int64_t s = seconds + kUnixToFileTimeSeconds;
    // Times before 1601 come out as 0.
    if (s < 0) return 0;
    return uint64_t(s) * kFileTimeTicksPerSecond + uint64_t(nanoseconds / kNanosecondsPerTick);
}

// Returns 0 or an errno value. data is reset first, so a failure leaves it all zero, and an empty
// path gives ENOENT. A dangling link fails here, because statx follows it.
uint32_t QZGetFileAttributesData(const QZString& path, QZFileAttributeData* data) {
    *data = QZFileAttributeData();
    if (path.IsEmpty()) return ENOENT;
    QZStringA native = QZNativeFromPath(path);
    struct statx st;
    if (StatAt(AT_FDCWD, native.GetText(), 0, &st) != 0) return uint32_t(errno);
    FillAttributes(st, data);
    // Whether the path itself is a link is worth knowing beside what it names.
    struct stat own;
    // The attributes describe what a link names; the link bit is added from the path's own lstat.
    if (::lstat(native.GetText(), &own) == 0 && S_ISLNK(own.st_mode)) data->attributes |= kQZAttrSymbolicLink;
    return 0;
}

// With returnErrors false, a failure becomes 0 and the attributes read kQZAttrMissing, so callers
// tell absence by the attributes rather than by the return value.
uint32_t QZReadAttributes(const QZString& path, QZFileAttributeData* data, bool returnErrors) {
    uint32_t error = QZGetFileAttributesData(path, data);
    if (error && !returnErrors) {
        data->attributes = kQZAttrMissing;
        return 0;
    }
    return error;
}

// Uses the path as given, with no canonicalizing; a folder does not count as a file.
bool QZFileExistsRaw(const QZString& canonicalPath) {
    QZFileAttributeData data;
    return !canonicalPath.IsEmpty() && QZGetFileAttributesData(canonicalPath, &data) == 0 &&
           !(data.attributes & kQZAttrDirectory);
}

bool QZFileExists(const QZString& path) {
    bool ok = false;
    // A path that cannot be canonicalized counts as absent.
    QZString canonical = QZGetCanonicalPath(path, &ok);
    return ok && QZFileExistsRaw(canonical);
}

bool QZDirectoryExists(const QZString& path) {
    bool ok = false;
    QZString canonical = QZGetCanonicalPath(path, &ok);
    QZFileAttributeData data;
    return ok && QZGetFileAttributesData(canonical, &data) == 0 && (data.attributes & kQZAttrDirectory);
}

// A file already missing counts as deleted.
bool QZDeleteFile(const QZString& path) {
    if (path.IsEmpty()) return false;
    QZStringA native = QZNativePath(path);
    if (!MayChangeAt(native.GetText())) return false;
    return ::unlink(native.GetText()) == 0 || errno == ENOENT;
}

// Never replaces the target; when the target exists, the move fails with errno set to EEXIST.
bool QZMoveFile(const QZString& from, const QZString& to) {
    if (from.IsEmpty() || to.IsEmpty()) return false;
    QZStringA a = QZNativePath(from), b = QZNativePath(to);
    // A move removes a name where it was and makes one where it goes.
    if (!MayChangeAt(a.GetText()) || !MayChangeAt(b.GetText())) return false;
    if (::renameat2(AT_FDCWD, a.GetText(), AT_FDCWD, b.GetText(), RENAME_NOREPLACE) == 0) return true;
    // EINVAL or ENOSYS means the file system lacks RENAME_NOREPLACE; any other error is returned
    // as it is.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace flag.
    struct stat st;
    // lstat, so a link at the target counts as taken even if it dangles.
    if (::lstat(b.GetText(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(a.GetText(), b.GetText()) == 0;
}

// A folder with no group or other permission bits is already private; otherwise it is changed only
// when it is owned by the effective user.
bool QZMakeFolderPrivate(const QZString& path) {
    QZStringA native = QZNativeFromPath(path);
    struct stat st;
    if (::stat(native.GetText(), &st) != 0) return false;
    if ((st.st_mode & 077) == 0) return true;
    if (!MayChangeAt(native.GetText())) return false;
    return st.st_uid == ::geteuid() && ::chmod(native.GetText(), kQZFolderModeCreate) == 0;
}

// Unlike QZMoveFile, this replaces whatever file is at the target.
bool QZRenameOver(const QZString& from, const QZString& to) {
    if (from.IsEmpty() || to.IsEmpty()) {
        errno = EINVAL;
        return false;
    }
    QZStringA a = QZNativePath(from), b = QZNativePath(to);
    if (!MayChangeAt(a.GetText()) || !MayChangeAt(b.GetText())) return false;
    return ::rename(a.GetText(), b.GetText()) == 0;
}

// Moves the file aside to path+suffix, then path+suffix.1, .2 and so on below
// kQZSetAsideCopyLimit; for suffix ".bad" the names are "a.txt.bad", "a.txt.bad.1". A free name is
// taken first; when none is free, the oldest taken file is replaced. A missing path returns true
// with keptAs empty.
bool QZSetAsideFile(const QZString& path, const char16_t* suffix, QZString* keptAs) {
    if (keptAs) keptAs->Empty();
    if (path.IsEmpty() || !suffix || !*suffix) return false;
    struct stat st;
    // lstat, so a link is set aside itself, not what it names.
    if (::lstat(QZNativePath(path).GetText(), &st) != 0) return errno == ENOENT;
    // A folder is no damaged file: what it holds is not ours to move.
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    int32_t oldest = -1;
    struct timespec oldestTime = {};
    QZString names[kQZSetAsideCopyLimit];
    for (int32_t i = 0; i < kQZSetAsideCopyLimit; ++i) {
        names[i] = path;
        names[i].Append(suffix);
        if (i > 0) names[i].Append(QZFromUtf8ByUnit("." + std::to_string(i)));
        struct stat taken;
        if (::lstat(QZNativePath(names[i]).GetText(), &taken) != 0) {
            // A name that cannot be looked at for another reason is skipped.
            if (errno != ENOENT) continue;
            // Another set-aside may take the name meanwhile: the move never replaces.
            if (QZMoveFile(path, names[i])) {
                if (keptAs) *keptAs = names[i];
                return true;
            }
            // The file went away meanwhile: nothing is left to set aside, so this counts as done.
            if (errno == ENOENT) return true;
            // Only a name taken meanwhile is worth the next one; any other failure (no right to
            // the folder, a read-only disk) fails every name alike, and is told as it is.
            if (errno != EEXIST) return false;
            continue;
        }
        // A folder under a candidate name is never replaced.
        if (S_ISDIR(taken.st_mode)) continue;
        // Age is compared by status-change time, seconds first and then nanoseconds; the first
        // candidate found always becomes the oldest.
        bool older = oldest < 0 || taken.st_ctim.tv_sec < oldestTime.tv_sec ||
                     (taken.st_ctim.tv_sec == oldestTime.tv_sec && taken.st_ctim.tv_nsec < oldestTime.tv_nsec);
        if (older) {
            oldest = i;
            oldestTime = taken.st_ctim;
        }
    }
    // Every name is a folder or cannot be looked at.
    if (oldest < 0) {
        errno = EEXIST;
        return false;
    }
    if (QZRenameOver(path, names[oldest])) {
        if (keptAs) *keptAs = names[oldest];
        return true;
    }
    // A source gone before the rename still counts as done.
    return errno == ENOENT;
}

// A size of 0 writes an empty file and accepts null data.
bool QZWriteFile(const QZString& path, const void* data, int32_t size) {
    if (path.IsEmpty() || !IsWritableBlock(data, size)) return false;
    return WriteFileBytes(QZNativePath(path).GetText(), data, size_t(size));
}

bool QZSafeWriteFile(const QZString& path, const void* data, int32_t size) {
    if (path.IsEmpty() || !IsWritableBlock(data, size)) return false;
    // The write goes to the canonical path, passed with its explicit length.
    QZStringA target = QZNativeFromPath(QZCanonicalPathCopy(path));
    return SafeWriteFileBytes(std::string(target.GetText(), size_t(target.GetLength())), data, size_t(size));
}

bool QZSafeWriteBuffer(const QZString& path, const QZByteBuffer& buffer) {
    return QZSafeWriteFile(path, buffer.GetData(), buffer.GetSize());
}

bool QZReadFile(const QZString& path, QZByteBuffer* buffer) {
    // The buffer is freed first, so any failure leaves it empty.
    buffer->Free();
    if (path.IsEmpty()) return false;
    // The size and the bytes come through one descriptor: a save that renames a new file over
    // the path meanwhile cannot hand the reader part of the new content. Non-blocking, so a
    // named pipe cannot hold the open.
    int fd = ::open(QZNativeFromPath(QZCanonicalPathCopy(path)).GetText(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    // Only a regular file has a size to read; anything else reads as empty, as its size says.
    int64_t size = ok && S_ISREG(st.st_mode) ? int64_t(st.st_size) : 0;
    if (ok && size > 0) {
        // Files of kQZMaxWholeFileSize or more fail. A read returning 0 because the file shrank
        // also fails the whole read.
        ok = size < kQZMaxWholeFileSize && buffer->SetSize(int32_t(size));
        auto* p = ok ? buffer->GetData() : nullptr;
        for (int64_t got = 0; ok && got < size;) {
            ssize_t n = RetryOnInterrupt([&] { return ::read(fd, p + got, size_t(size - got)); });
            ok = n > 0;
            got += n;
        }
    }
    CloseDescriptor(fd);
    if (!ok) buffer->Free();
    return ok;
}

// True when the path exists but cannot be opened or its first byte cannot be read (a folder gives
// EISDIR on read). A missing path or a missing parent counts as no read failure.
bool QZFileCannotBeRead(const QZString& path) {
    QZStringA native = QZNativeFromPath(QZCanonicalPathCopy(path));
    int fd = RetryOnInterrupt([&] { return ::open(native.GetText(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0) return errno != ENOENT && errno != ENOTDIR;
    uint8_t byte;
    bool failed = RetryOnInterrupt([&] { return ::read(fd, &byte, 1); }) < 0;
    CloseDescriptor(fd);
    return failed;
}

// ---- QZFileInfo ----

QZFileInfo::QZFileInfo(const QZString& path)
    : m_canonical(QZCanonicalPathCopy(path)), m_path(path), m_name(QZGetFileName(path)) {}

bool QZFileInfo::Refresh() {
    // The status is 0 even for a missing file, whose attributes then read kQZAttrMissing.
    m_status = int32_t(QZReadAttributes(m_canonical, &m_data, false));
    return m_status == 0 && m_data.attributes != kQZAttrMissing;
}

bool QZFileInfo::IsFile() { return Exists() && !(m_data.attributes & kQZAttrDirectory); }

bool QZFileInfo::Delete() { return QZDeleteFile(m_canonical); }

int64_t QZFileInfo::GetSize() {
    // -1 for a missing path or a folder.
    if (!IsFile()) return -1;
    return int64_t(uint64_t(m_data.sizeHigh) << 32 | m_data.sizeLow);
}

QZDateTime QZFileInfo::GetModifiedTime() {
    EnsureRead();
    // A missing file reports tick 0, the FILETIME epoch.
    uint64_t time = m_data.attributes == kQZAttrMissing ? 0 : m_data.lastWriteTime;
    return QZDateTime::FromFileTime(time);
}

// Reads exactly size bytes from the start of the file; a file shorter than that fails.
bool QZFileInfo::ReadAll(void* data, int32_t size) {
    if (size == 0) return true;
    if (size < 0) return false;
    QZFile file;
    if (!file.OpenForRead(m_canonical)) return false;
    auto* p = static_cast<uint8_t*>(data);
    int32_t got = 0;
    while (got < size) {
        int32_t n = file.Read(p + got, size - got);
        if (n <= 0) return false;
        got += n;
    }
    return true;
}

int64_t QZGetFileSize(const QZString& path) { return QZFileInfo(path).GetSize(); }

QZDateTime QZGetFileModifiedTime(const QZString& path) { return QZFileInfo(path).GetModifiedTime(); }

// ---- QZFile ----

bool QZFile::OpenWith(const QZString& path, int flags) {
    // The previous descriptor is closed even when the new open fails.
    Close();
    if (path.IsEmpty()) return false;
    QZStringA native = QZNativeFromPath(path);
    // Only opens that may create ask MayChangeAt. The mode applies only when the file is created.
    if ((flags & O_CREAT) && !MayChangeAt(native.GetText())) return false;
    m_fd = ::open(native.GetText(), flags | O_CLOEXEC, kQZFileModeCreate);
    return m_fd >= 0;
}

bool QZFile::OpenForRead(const QZString& path) { return OpenWith(path, O_RDONLY); }

bool QZFile::OpenForUpdate(const QZString& path) { return OpenWith(path, O_RDWR | O_CREAT); }

void QZFile::Close() {
    if (m_fd >= 0) CloseDescriptor(m_fd);
    m_fd = -1;
}

int32_t QZFile::Read(void* buffer, int32_t n) { return QZReadDescriptor(m_fd, buffer, n); }

// pread leaves the file position alone; the loop runs until n bytes are read, and an end of file
// before that returns false.
bool QZFile::ReadAt(int64_t offset, void* buffer, int32_t n) {
    if (m_fd < 0 || offset < 0 || n < 0) return false;
    auto* p = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        ssize_t got = RetryOnInterrupt([&] { return ::pread(m_fd, p, size_t(n), off_t(offset)); });
        if (got <= 0) return false;
        p += got;
        offset += got;
        n -= int32_t(got);
    }
    return true;
}

// Returns -1 on bad arguments or an error, and 0 at end of file.
int32_t QZReadDescriptor(int fd, void* buffer, int32_t n) {
    if (fd < 0 || n < 0) return -1;
    ssize_t got = RetryOnInterrupt([&] { return ::read(fd, buffer, size_t(n)); });
    return got < 0 ? -1 : int32_t(got);
}

namespace {

// Only regular files have bytes left; a position past the end gives 0, and anything else gives -1.
int64_t BytesLeftFrom(int fd, off_t position) {
    struct stat st;
    if (fd < 0 || position < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return std::max<int64_t>(0, int64_t(st.st_size) - int64_t(position));
}

}  // namespace

int64_t QZBytesLeftInFile(int fd) { return BytesLeftFrom(fd, fd < 0 ? -1 : ::lseek(fd, 0, SEEK_CUR)); }

int64_t QZBytesLeftInFile(FILE* file) {
    // ftello counts what the stream has buffered but not handed out yet; the descriptor's own
    // position is past it.
    const int fd = file ? fileno(file) : -1;
    // With no stream or a failed ftello the position is -1, which makes the result -1.
    return BytesLeftFrom(fd, fd < 0 ? -1 : ftello(file));
}

void QZFile::AdviseSequential(int64_t first, int64_t length) {
    // A length of 0 means up to the end of the file. The advice's result is ignored.
    if (m_fd >= 0) ::posix_fadvise(m_fd, off_t(first), off_t(length), POSIX_FADV_SEQUENTIAL);
}

bool QZFile::IsSameFileAsNative(const char* nativePath) const {
    struct stat named {}, kept {};
    // Same device and inode; stat follows links in nativePath.
    return m_fd >= 0 && ::stat(nativePath, &named) == 0 && ::fstat(m_fd, &kept) == 0 &&
           named.st_dev == kept.st_dev && named.st_ino == kept.st_ino;
}

bool QZFile::Write(const void* data, int32_t n) { return m_fd >= 0 && n >= 0 && WriteAllBytes(m_fd, data, size_t(n)); }

bool QZFile::SeekTo(int64_t position) {
    // A position past the end is allowed, as lseek allows it.
    return m_fd >= 0 && position >= 0 && ::lseek(m_fd, off_t(position), SEEK_SET) == off_t(position);
}

int64_t QZFile::GetSize() const {
    struct stat st;
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return -1;
    return int64_t(st.st_size);
}

bool QZFile::Sync() { return m_fd >= 0 && SyncWrittenBytes(m_fd); }

// ---- Folders ----

QZString QZGetRootPath(const QZString& path) { return path.Left(QZGetRootLength(path)); }

bool QZCreateDirectories(const QZString& path) {
    bool ok = false;
    QZString p = QZGetCanonicalPath(path, &ok);
    if (!ok) return false;
    int32_t n = p.GetLength();
    // A trailing separator is dropped except on a one-character path such as "/".
    if (n > 1 && p[n - 1] == kQZPathSeparator) p = p.Left(--n);
    // Walk up to the nearest level that exists; a file in the way ends it all.
    std::vector<int32_t> missing;
    int32_t end = n;
    // For "/a/b/c" with only "/a" present, ends 6 and 4 are pushed; the walk stops at "/a" and the
    // loop below makes "/a/b", then "/a/b/c".
    while (end > 0) {
        QZFileAttributeData data;
        QZString level = p.Left(end);
        if (QZGetFileAttributesData(level, &data) == 0) {
            if (!(data.attributes & kQZAttrDirectory)) return false;
            break;
        }
        missing.push_back(end);
        int32_t cut = level.ReverseFind(kQZPathSeparator, end - 1);
        end = cut <= 0 ? 0 : cut;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        QZStringA level = QZNativeFromPath(p.Left(*it));
        // A folder that appeared meanwhile counts as made.
        if (!MakeFolder(level.GetText(), kQZFolderModeCreate)) return false;
    }
    // The final check confirms that the full path is now a folder.
    return QZDirectoryExists(p);
}

bool QZRemoveDirectoryTree(const QZString& path, bool recursive) {
    if (path.IsEmpty()) return false;
    QZStringA native = QZNativePath(path);
    struct stat st;
    if (::lstat(native.GetText(), &st) != 0) return false;
    if (!MayChangeAt(native.GetText())) return false;
    // A link at the path is removed as a link; what it names is left alone.
    if (S_ISLNK(st.st_mode)) return ::unlink(native.GetText()) == 0;
    if (!S_ISDIR(st.st_mode)) return false;
    // Without recursive, rmdir succeeds only on an empty folder.
    if (recursive) {
        int fd = ::open(native.GetText(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || !RemoveContents(fd, st.st_dev, 1, native.GetText())) return false;
    }
    // The folder's own removal asks MayChangeAt again after its contents went.
    return MayChangeAt(native.GetText()) && ::rmdir(native.GetText()) == 0;
}

bool QZFindFiles(QZFileEntryArray& entries, const QZString& root, bool wantFiles, bool wantFolders, bool recursive,
                 QZCancelFunction cancel, const void* cancelArg) {
    QZString canonical;
    if (!QZCanonicalize(root, canonical, true)) return false;
    return FindIn(entries, canonical, wantFiles, wantFolders, recursive, cancel, cancelArg);
}

// ---- QZTempFile ----

QZTempFile::QZTempFile() : m_path(QZMakeTempName(nullptr)) {}

bool QZTempFile::Delete() {
    // An empty path counts as deleted. The path is kept when the delete fails, so Delete can be
    // called again.
    if (m_path.IsEmpty()) return true;
    if (!QZDeleteFile(m_path)) return false;
    m_path.Empty();
    return true;
}
