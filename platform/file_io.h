// The one way bytes reach a file: every byte written through short writes and interruptions,
// the safe whole-file replacement every saved file goes through, and the guard that refuses every
// creation, replacement and removal under the program's folder once it is gone from its path.
// Paths are the system's own bytes; the QZString forms live in foundation/files.h.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

#include "platform/folder_identity.h"

// Saved files hold pairing keys and settings: this user only.
constexpr mode_t kSafeWriteFileMode = 0600;

// Every byte of data to fd, retried through short writes and interruptions. False on the first
// failed write (or a write that takes nothing); what was written before stays written.
bool WriteAllBytes(int fd, const void* data, size_t size);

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
