// The one way bytes reach a file: every byte written through short writes and interruptions,
// the safe whole-file replacement every saved file goes through, and the guard that refuses every
// creation, replacement and removal under the program's folder once it is gone from its path.
// Since every save passes here, so does every save that fails because the guarded folder's file
// system takes no writes or has no room for them: they are noted here (GetSaveFailure), for the
// program to tell its user once, rather than each store on its own.
// Paths are the system's own bytes; the QZString forms live in foundation/files.h.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/folder_identity.h"

// Saved files hold pairing keys and settings: this user only.
constexpr mode_t kSafeWriteFileMode = 0600;

// Every byte of data to fd, retried through short writes and interruptions. False on the first
// failed write (or a write that takes nothing); what was written before stays written.
bool WriteAllBytes(int fd, const void* data, size_t size);
// The same for up to 8 parts, one after the other from offset on (pwritev), the position
// unchanged; more parts are refused (errno EINVAL).
bool WriteAllBytesAt(int fd, uint64_t offset, const struct iovec* parts, int count);
// Flushes what was written through fd to the disk; false when the system refuses.
bool SyncWrittenBytes(int fd);
// Creates path (mode 0600) or empties the file there, following links as an open does, and
// writes every byte; true only when all were written and the file closed without an error.
bool WriteFileBytes(const char* path, const void* data, size_t size);
// Makes the folder (mode as given); true when it was made or something already stands there
// (errno EEXIST: the caller looks at what), false with errno set otherwise.
bool MakeFolder(const char* path, mode_t mode);

// Writes a new file of its own beside target ("<target>.2.<pid>.<random>", mode 0600, never
// through a link), flushes it to the disk, renames it over target and flushes the folder, so
// target always names either the old or the new content whole. Concurrent saves of one target
// all succeed and the last rename wins. On any failure the new file is deleted, the old file
// stays and the result is false. What crashed saves of target left beside it (the temporary of
// a process that is gone, or the fixed "<target>.2" of earlier saves) is removed first.
bool SafeWriteFileBytes(const std::string& target, const void* data, size_t size);

// The folder the program writes in, guarded: from this call on, every call that makes, replaces
// or removes a file or folder at a path inside folder, or folder itself (SafeWriteFileBytes, the
// folder lock, and foundation/files.h's file creation, folder making, moves and removals) first
// asks whether the path still names the folder taken (QZFolderIdentity: its device and inode).
// Once an ask finds another folder there, or nothing (its disk unmounted from under the program,
// another folder put in its place), what stands there is not the program's: that call and every
// later one there fail with errno ENODEV, for the rest of the process or until another folder is
// guarded, and IsGuardedFolderGone says so. Nothing is made, replaced or removed there beyond the
// instant of the ask. Writes through descriptors already open go on: they reach the folder that
// went. One folder at a time: a later call guards its folder instead; a folder not taken
// (IsTaken false) guards nothing.
void GuardWritesUnder(const QZFolderIdentity& folder);
// Lets the guard of the folder at that path go (the program let the folder go); a guard that
// found its folder gone stays, as does the guard of another folder.
void StopGuardingWrites(const std::string& path);
// Whether the folder guarded is the one at that path and was found gone, by an ask or by
// MarkGuardedFolderGone.
bool IsGuardedFolderGone(const std::string& path);
// The program found the folder at that path gone by a look of its own: from now on nothing is
// made, replaced or removed there, as after an ask that found it gone.
void MarkGuardedFolderGone(const std::string& path);
// The ask: true when path lies outside the guarded folder, or the folder still stands at its
// path (or cannot be looked at now: the change itself then fails or not as the system decides);
// false, with errno ENODEV, when it is gone. Paths are compared as given, without resolving
// links: the program names its files through the folder's own path. errno is kept when true.
bool MayChangeAt(const char* path);

// Saves under the guarded folder that fail because its file system takes no writes (EROFS) or
// has no room for them (ENOSPC, EDQUOT), whatever saved: a safe write, a file written or a
// folder made at a path inside the folder, bytes written or flushed through a descriptor of a
// file on the folder's file system. Failures come in spells: a spell begins with the first such
// failure after a save succeeded (or since the folder was guarded) and is over once a save that
// began after it succeeds (one begun earlier may have written its file before the disk filled,
// and only flushed its folder since). Only a save that put bytes into a file of its own ends a
// spell (a safe write, or a file written, of at least one byte): an empty file needs no room,
// and bytes written through a descriptor may go where the file already had room (or through a
// mount that can still be written while the folder's path cannot). Other failures (a missing
// folder, no right to it, an I/O error, the folder gone) are no part of a spell: the stores say
// or try them again as they do. The stores keep what they could not save and write it at their
// next save (a record that could not be stored is made again when it is asked for).
struct QZSaveFailure {
    // 1 for the guarded folder's first spell, counting up; a spell is told once by its number.
    uint64_t spell = 0;
    // The errno of the spell's first failure, and the file or folder it failed on.
    int error = 0;
    std::string path;
    // A save begun since succeeded.
    bool over = false;
};
// The guarded folder's latest spell; false (out untouched) while it has had none.
bool GetSaveFailure(QZSaveFailure* out);
// The errno of the spell under way (EROFS, ENOSPC or EDQUOT); 0 when none is.
int GetSaveFailureUnderWay();
// What a program has told of the spells, so that it tells each spell's beginning once and its end
// once, however often it looks.
class QZSaveFailureNews {
public:
    // The latest spell when part of it is untold: *began when its beginning is (a spell not yet
    // told), *ended when its end is (it is over); false, both false, when nothing is new.
    bool Next(QZSaveFailure* failure, bool* began, bool* ended);

private:
    uint64_t m_toldSpell = 0;  // 0: none
    bool m_toldOver = false;
};
// Why saves fail, as the programs tell it: "its file system is read-only", "its disk is full",
// "its disk quota is used up"; empty for another error.
const char* DescribeSaveFailure(int error);
