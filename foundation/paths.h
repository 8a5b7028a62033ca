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
#include <string>
#include <string_view>

#include "foundation/strings.h"
#include "platform/path_inside.h"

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

// Whether path lies strictly inside folder, and whether it names folder itself or lies inside
// it: PathLiesInside and PathIsOrLiesInside (platform/path_inside.h) on the units, so every layer
// answers alike ("/" holds every other absolute path; trailing '/' do not count).
inline bool QZPathLiesInside(const QZString& path, const QZString& folder) {
    return PathLiesInside(std::u16string_view(path.GetText(), size_t(path.GetLength())),
                          std::u16string_view(folder.GetText(), size_t(folder.GetLength())));
}
inline bool QZPathIsOrLiesInside(const QZString& path, const QZString& folder) {
    return PathIsOrLiesInside(std::u16string_view(path.GetText(), size_t(path.GetLength())),
                              std::u16string_view(folder.GetText(), size_t(folder.GetLength())));
}

// False when the path holds a NUL unit, which the system would take as its end.
bool QZIsValidPathChars(const QZString& path);

// The lexical canonical form into out. With the full check a relative path is made absolute
// against the working folder; without it a relative path stays relative (".." that cannot be
// resolved is kept). Fails (out untouched) for an empty path, a NUL unit or a result longer
// than kQZMaxPathLength. A trailing '/' of the input is kept. A path that is already canonical
// is shared, not copied.
bool QZCanonicalize(const QZString& path, QZString& out, bool fullCheck);
// The canonical form of a folder (with the full check) without a trailing '/' ("/" stays), so
// that "/photos/" and "/photos" are one folder; empty when the path has no canonical form.
QZString QZGetCanonicalFolder(const QZString& path);
// QZCanonicalize with the full check; on failure the path itself, with *ok false.
QZString QZGetCanonicalPath(const QZString& path, bool* ok = nullptr);
// The form every file operation hands to the system.
QZString QZCanonicalPathCopy(const QZString& path);
// The system's bytes of QZCanonicalPathCopy (QZNativeFromPath), as the system calls take them.
QZStringA QZNativePath(const QZString& path);

// File names are bytes to the system and most are UTF-8, but not all (old archives, other
// systems' encodings). A path holds a name losslessly: UTF-8 characters as their UTF-16 units
// (beyond 16 bits as a surrogate pair), and each byte that does not decode, 0x80 to 0xFF, as the
// lone low surrogate U+DC80 to U+DCFF. Those surrogates turn back into the same bytes, so a name
// read from a folder opens the same file again; names that are valid UTF-8 keep exactly the
// units, and the stored form, they always had.
QZString QZPathFromNative(const char* bytes, int32_t n);
// The same of bytes held whole (a name from the system: an argument, a variable, a mount point).
QZString QZPathFromNative(const std::string& bytes);
// The system's bytes of a path. Also for arguments handed to other programs: valid text is
// unchanged.
QZStringA QZNativeFromPath(const QZString& path);
// The path with every stand-in for an undecodable byte shown as U+FFFD, for people and peers
// that only show names.
QZString QZDisplayPath(const QZString& path);
// The same for a path in its stored UTF-8 form (units encoded one by one, so a stand-in is the
// three bytes ED B2 80 to ED B3 BF): each stand-in becomes EF BF BD, so that a peer gets valid
// UTF-8. A path without stand-ins is returned as it is.
QZStringA QZDisplayPathUtf8(const QZStringA& stored);
// U+DC80 to U+DCFF: the stand-in of one byte that is not UTF-8.
inline bool QZIsByteStandIn(char16_t unit) { return unit >= 0xDC80 && unit <= 0xDCFF; }


// The temporary folder ($TMPDIR when it is absolute, else /tmp), canonical and without a
// trailing '/', computed once; *length receives its length.
const char16_t* QZGetTempFolder(int32_t* length);
// The temporary folder, '/', the first 8 units of prefix (may be null) and 16 random characters
// of [a-z0-9]. Neither checked against existing files nor created.
QZString QZMakeTempName(const char16_t* prefix);
