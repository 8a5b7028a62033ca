// The one way bytes reach a file: every byte written through short writes and interruptions,
// the safe whole-file replacement every saved file goes through, and the refusal of every write
// under a folder that is gone. Paths are the system's own bytes; the QZString forms live in
// foundation/files.h.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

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

// Once the program knows a folder it writes in is gone from its path (its disk unmounted from
// under it, another folder put in its place), nothing may be made at that path again: what
// stands there now is not the program's. From this call on, for the rest of the process, the
// calls that make files and folders (SafeWriteFileBytes, and foundation/files.h's file creation
// and folder making) refuse every path inside folder, or folder itself, failing with errno
// ENODEV. Writes through descriptors already open go on: they reach the file system that went.
// One folder per process: a later call changes nothing.
void RefuseWritesUnder(const std::string& folder);
// Whether path is the folder given to RefuseWritesUnder or lies inside it (compared as given,
// without resolving links: the program names its files through the folder's own path).
bool AreWritesRefusedAt(const char* path);
