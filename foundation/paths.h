// Paths as text: joining and splitting, extensions and titles, the root, the canonical form that
// every file operation hands to the system, the temporary folder and temporary names.
//
// Paths are Linux paths held as UTF-16 QZStrings: '/' is the only separator, names compare case
// sensitively, and every other character (':' and '\' included) is an ordinary name character,
// so legal names such as "a.", "a:b" or "x\y" keep their meaning. The canonical form is lexical:
// absolute, runs of '/' folded, "." and ".." resolved by text, symbolic links left as they are.
// Only QZCanonicalize with the full check (which reads the working folder) and the temporary
// folder look outside their arguments.
#pragma once

#include <cstdint>

#include "foundation/strings.h"

constexpr char16_t kQZPathSeparator = u'/';
// Longest canonical path in UTF-16 units (the system's PATH_MAX less its terminator).
constexpr int32_t kQZMaxPathLength = 4095;
// The cached temporary folder is cut to this many units.
constexpr int32_t kQZMaxTempFolderLength = 1024;
// A temporary name keeps this much of its prefix and adds this many random characters.
constexpr int32_t kQZTempNamePrefixLength = 8;
constexpr int32_t kQZTempNameRandomLength = 16;

// An empty name gives the folder, an empty folder the name; an absolute name comes back alone;
// otherwise folder + '/' + name, with no second '/' when the folder already ends in one.
QZString QZCombinePath(const QZString& folder, const QZString& name);
// The same, except that an empty or absolute name gives the empty string (a name from outside
// can never leave the folder through the join itself).
QZString QZCombineRelativePath(const QZString& folder, const QZString& name);
QZString QZConcatChar(const QZString& text, char16_t c);

// 1 for an absolute path (its root is the leading '/'), else 0.
int32_t QZGetRootLength(const QZString& path);
// The folder part of the lexical canonical form (kept as given when it has none): the parent of
// "/a/b" is "/a", of "/a" is "/", of "/a/" is "/a"; of "/" and of a bare name it is empty.
QZString QZGetParentPath(const QZString& path);
// From the last '.' of the file name on (".jpg"); empty when the name has no '.' or ends in one.
QZString QZGetPathExtension(const QZString& path);
// Everything after the last '/'; the whole path when it has none.
QZString QZGetFileName(const QZString& path);
// The file name cut before its last '.'; the whole name when it has none.
QZString QZGetFileTitle(const QZString& path);
// The same on UTF-8 paths: the bytes after the last '/' (sent through the UTF-16 round trip) and
// the index just after that '/' (0 when there is none).
QZStringA QZGetFileNameA(const char* path);
int32_t QZGetFileNameOffsetA(const char* path);

// False when the path holds a NUL unit, which the system would take as its end.
bool QZIsValidPathChars(const QZString& path);

// The lexical canonical form into out. With the full check a relative path is made absolute
// against the working folder; without it a relative path stays relative (".." that cannot be
// resolved is kept). Fails (out untouched) for an empty path, a NUL unit or a result longer
// than kQZMaxPathLength. A trailing '/' of the input is kept. A path that is already canonical
// is shared, not copied.
bool QZCanonicalize(const QZString& path, QZString& out, bool fullCheck);
// QZCanonicalize with the full check; on failure the path itself, with *ok false.
QZString QZGetCanonicalPath(const QZString& path, bool* ok = nullptr);
// The form every file operation hands to the system.
QZString QZCanonicalPathCopy(const QZString& path);
// The UTF-8 form of QZCanonicalPathCopy, as the system calls take it.
QZStringA QZNativePath(const QZString& path);

// The temporary folder ($TMPDIR when it is absolute, else /tmp), canonical and without a
// trailing '/', computed once; *length receives its length.
const char16_t* QZGetTempFolder(int32_t* length);
// The temporary folder, '/', the first 8 units of prefix (may be null) and 16 random characters
// of [a-z0-9]. Neither checked against existing files nor created.
QZString QZMakeTempName(const char16_t* prefix);
