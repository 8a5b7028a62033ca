// Files and folders: existence tests, whole-file reads and writes, the safe whole-file
// replacement every data file is saved with, file information, folder trees and listings, and
// temporary files. Every operation takes a QZString path and hands its canonical form to the
// system (QZFile opens the path as given); failures are results, never exceptions.
//
// Files the program creates get mode 0600 and folders 0700: the data folder holds pairing keys.
// Tree removal and listing never follow a symbolic link to a folder, and removal never leaves
// the file system it started on. Under the folder the program guards (GuardWritesUnder,
// platform/file_io.h) every creation, replacement and removal first asks whether the folder still
// stands at its path: once it is gone, the writes, the opens that would create, the folder
// making, the moves and the removals fail there with errno ENODEV. Saves there that fail because
// its file system takes no writes or has no room for them are noted for the program to tell
// (GetSaveFailure, platform/file_io.h).
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/array.h"
#include "foundation/byte_buffer.h"
#include "foundation/datetime.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"

// Attribute word bits, as the rest of the system reads them.
constexpr uint32_t kQZAttrDirectory = 0x10;
constexpr uint32_t kQZAttrSymbolicLink = 0x400;
constexpr uint32_t kQZAttrMissing = 0xFFFFFFFF;
constexpr int32_t kQZFileModeCreate = 0600;
constexpr int32_t kQZFolderModeCreate = 0700;
// Whole-file reads stop below 2 GiB, so a size always fits a signed 32-bit count.
constexpr int64_t kQZMaxWholeFileSize = kQZMaxByteBufferSize;
// Folder nesting that tree removal descends into before it gives up.
constexpr int32_t kQZMaxRemoveDepth = 512;
// Set-aside copies kept of one file: enough to show a fault that comes back, few enough that a
// file damaged at every start cannot fill the disk.
constexpr int32_t kQZSetAsideCopyLimit = 5;
// The cancel function of a listing is asked every this many entries of a folder.
constexpr int32_t kQZFindCancelInterval = 32;

// Times are file times: 100-ns units since 1601-01-01 UTC.
struct QZFileAttributeData {
    uint32_t attributes = 0;
    uint64_t creationTime = 0;  // the birth time where the file system keeps one, else the change time
    uint64_t lastAccessTime = 0;
    uint64_t lastWriteTime = 0;
    uint32_t sizeHigh = 0;
    uint32_t sizeLow = 0;
};

// File time of a system time stamp (0 before 1601).
uint64_t QZFileTimeFromUnix(int64_t seconds, int64_t nanoseconds);

// Zeroes the record and reads the entry (following symbolic links); 0 or the system's errno.
uint32_t QZGetFileAttributesData(const QZString& path, QZFileAttributeData* data);
// The same; with returnErrors false an error reads as attributes kQZAttrMissing and result 0.
uint32_t QZReadAttributes(const QZString& path, QZFileAttributeData* data, bool returnErrors);

// An existing entry that is not a folder / that is a folder. Both false for an empty path.
bool QZFileExists(const QZString& path);
bool QZDirectoryExists(const QZString& path);
// QZFileExists of a path already canonical.
bool QZFileExistsRaw(const QZString& canonicalPath);
// True when deleted or already missing.
bool QZDeleteFile(const QZString& path);
// Renames; false when either path is empty or the target exists (errno EEXIST), or with errno
// set when the system refuses.
bool QZMoveFile(const QZString& from, const QZString& to);
// Renames over the target, replacing what it names; false with errno set when refused.
bool QZRenameOver(const QZString& from, const QZString& to);
// Creates or truncates and writes every byte; true only when all were written.
bool QZWriteFile(const QZString& path, const void* data, int32_t size);
// Writes a new file of its own beside the path (path + ".2.<pid>.<random>", mode 0600), flushes
// it to the disk, renames it over the path and flushes the folder, so the path always names
// either the old or the new content. Concurrent saves of one path all succeed and the last
// rename wins. On any failure the new file is deleted, the old file stays and the result is
// false. What crashed saves of the path left beside it is removed first.
bool QZSafeWriteFile(const QZString& path, const void* data, int32_t size);
bool QZSafeWriteBuffer(const QZString& path, const QZByteBuffer& buffer);
// Keeps a file that could not be read for a person to look at, before a fresh file takes its
// name: under the first free name of path + suffix, path + suffix + ".1", ... up to
// kQZSetAsideCopyLimit names; with every name taken, over the oldest set-aside file (the one
// whose entry changed first: a rename marks the time). True when it was moved or is gone;
// false, the file left as it was and errno telling why, when it could not be moved (path names a
// folder, no name can be had, or the system refuses the move): the caller must then not write
// over it, or what it held is lost. keptAs, when given, gets the name it was kept under (empty
// when the file was already gone).
bool QZSetAsideFile(const QZString& path, const char16_t* suffix, QZString* keptAs = nullptr);
// The whole file into buffer (freed on failure), its size and bytes read through one open
// descriptor, so a safe write that replaces the file meanwhile gives either the old or the new
// content whole. An empty file gives true and an empty buffer; a folder, a missing file or one
// of kQZMaxWholeFileSize bytes or more gives false.
bool QZReadFile(const QZString& path, QZByteBuffer* buffer);
// Whether the file at path is there but cannot be opened or read (no permission, an I/O
// error), as a reopen and a read of one byte find. A file that went away, or whose folder did,
// is not unreadable, only gone.
bool QZFileCannotBeRead(const QZString& path);

// Attributes of one path, read once on first need.
class QZFileInfo {
public:
    explicit QZFileInfo(const QZString& path);
    virtual ~QZFileInfo() = default;

    virtual QZString GetFullPath() const { return m_canonical; }
    virtual QZString GetName() const { return m_name; }
    // The entry exists and is not a folder.
    virtual bool IsFile();
    // True when deleted or already missing.
    virtual bool Delete();

    // Reads the attributes again; true when they could be read.
    bool Refresh();
    // -1 for a missing entry or a folder.
    int64_t GetSize();
    // The last write as UTC; 1601-01-01 for a missing entry.
    QZDateTime GetModifiedTime();
    // Exactly size bytes from the start of the file; size 0 is true without opening.
    bool ReadAll(void* data, int32_t size);
    const QZFileAttributeData& GetAttributes() { EnsureRead(); return m_data; }

private:
    void EnsureRead() { if (m_status == -1) Refresh(); }
    bool Exists() { EnsureRead(); return m_data.attributes != kQZAttrMissing; }

    QZFileAttributeData m_data;
    int32_t m_status = -1;  // -1 not read, else the read's result
    QZString m_canonical;
    QZString m_path;
    QZString m_name;
};

int64_t QZGetFileSize(const QZString& path);
QZDateTime QZGetFileModifiedTime(const QZString& path);

// Reads through a descriptor or stream the caller owns (a decoder handed an open file).
// Up to n bytes from the descriptor's position, retried through interruptions: the count read,
// 0 at the end, negative on an error.
int32_t QZReadDescriptor(int fd, void* buffer, int32_t n);
// The bytes from the position of the descriptor / stream to the end of the file; -1 when it is
// not a regular file or cannot tell, so a pipe is never taken for an empty file.
int64_t QZBytesLeftInFile(int fd);
int64_t QZBytesLeftInFile(FILE* file);

// One file descriptor, -1 when closed; the destructor closes it.
class QZFile : public QZMTRefClass {
public:
    QZFile() = default;
    ~QZFile() override { Close(); }
    QZFile(const QZFile&) = delete;
    QZFile& operator=(const QZFile&) = delete;

    // Close any earlier descriptor, then open the path as given: read-only / for reading and
    // writing, created (mode 0600) when missing. True when open.
    bool OpenForRead(const QZString& path);
    bool OpenForUpdate(const QZString& path);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    int GetDescriptor() const { return m_fd; }

    // Up to n bytes: the count read, 0 at the end, negative on an error.
    int32_t Read(void* buffer, int32_t n);
    // Exactly n bytes at the offset, the position unchanged; false on an error or an early end.
    bool ReadAt(int64_t offset, void* buffer, int32_t n);
    // Every byte or false.
    bool Write(const void* data, int32_t n);
    // To an absolute position; false when refused.
    bool SeekTo(int64_t position);
    // -1 when not open or unknown.
    int64_t GetSize() const;
    // Flushes written data to the disk.
    bool Sync();
    // The range will be read once from start to end: the system may read ahead generously.
    void AdviseSequential(int64_t first, int64_t length);
    // The path (the file system's bytes, as QZNativeFromPath gives them) names the very file this
    // descriptor holds, not one renamed over it since.
    bool IsSameFileAsNative(const char* nativePath) const;

private:
    bool OpenWith(const QZString& path, int flags);

    int m_fd = -1;
};

// Creates the folder and every missing parent. True when it exists as a folder at the end;
// false when an entry in the way is not a folder or a creation fails.
bool QZCreateDirectories(const QZString& path);
QZString QZGetRootPath(const QZString& path);
// Leaves nobody but its owner able to enter the folder: a folder of ours that others may enter
// is narrowed to 0700. False when it cannot be read, or others may enter one we do not own.
bool QZMakeFolderPrivate(const QZString& path);
// Without recursive: removes an empty folder. With it: removes the folder and everything in
// it, depth first. A symbolic link (the path itself or any entry) is removed as a link, never
// followed; a folder on another file system (a mount point) is neither entered nor unmounted
// and makes the result false. False when anything stayed.
bool QZRemoveDirectoryTree(const QZString& path, bool recursive);

// One entry of a listing.
class QZFileEntry : public QZMTRefClass {
public:
    QZString path;
    uint8_t isDirectory = 0;
    uint8_t isLink = 0;  // reached through a symbolic link: a folder of this kind is not walked
    uint64_t size = 0;
    uint64_t creationTime = 0;
    uint64_t lastAccessTime = 0;
    uint64_t lastWriteTime = 0;
};
using QZFileEntryArray = QZArray<QZRefPtr<QZFileEntry>>;
// Answers true to cancel; arg is handed through.
using QZCancelFunction = bool (*)(const void* arg);

// Appends the entries of root (files, folders or both) to entries; with recursive, the folders
// it appended are walked in turn, each folder's entries before those of its sub-folders.
// Symbolic links are followed to tell what they name, but a linked folder is never walked.
// Every name is held as a path (QZPathFromNative in paths.h), whatever its bytes. False when root cannot
// be read, or when cancel answered true (asked before every 32nd entry of a folder).
bool QZFindFiles(QZFileEntryArray& entries, const QZString& root, bool wantFiles, bool wantFolders,
                 bool recursive, QZCancelFunction cancel, const void* cancelArg);

// A fresh temporary path (not created); the file is deleted with the object.
class QZTempFile : public QZMTRefClass {
public:
    QZTempFile();
    ~QZTempFile() override { Delete(); }

    const QZString& GetPath() const { return m_path; }
    // True for an empty path or once deleted (the path is then cleared).
    bool Delete();

private:
    QZString m_path;
};
