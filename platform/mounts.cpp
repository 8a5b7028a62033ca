#include "platform/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/descriptors.h"
#include "platform/path_inside.h"
#include "platform/retry.h"

namespace {

// The mount point is the fifth of mountinfo's space-separated fields.
constexpr int kMountPointField = 4;
// mountinfo writes space, tab, newline and backslash in names as a backslash and three octal
// digits.
constexpr size_t kEscapeLength = 4;
constexpr size_t kTableReadBytes = 16 * 1024;

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

std::string Unescape(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + kEscapeLength <= field.size() && IsOctal(field[i + 1]) &&
            IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
            out += char((field[i + 1] - '0') << 6 | (field[i + 2] - '0') << 3 | (field[i + 3] - '0'));
            i += kEscapeLength - 1;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

bool MountIdOf(const std::string& path, uint64_t* mount) {
    struct statx st;
    // A look that mounts nothing: an automount point answers as the folder it stands on, which is
    // where nothing is mounted yet.
    if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_MNT_ID, &st) != 0) return false;
    *mount = (st.stx_mask & STATX_MNT_ID) ? st.stx_mnt_id : uint64_t(makedev(st.stx_dev_major, st.stx_dev_minor));
    return true;
}

bool DeviceOf(const std::string& path, uint64_t* device) {
    struct statx st;
    // The device is told whatever the mask asks; the type is the least there is to ask for.
    if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_TYPE, &st) != 0) return false;
    *device = uint64_t(makedev(st.stx_dev_major, st.stx_dev_minor));
    return true;
}

std::vector<std::string> ParseMountPoints(const std::string& table) {
    std::vector<std::string> points;
    size_t line = 0;
    while (line < table.size()) {
        size_t end = table.find('\n', line);
        if (end == std::string::npos) end = table.size();
        size_t at = line;
        for (int field = 0; field < kMountPointField && at < end; ++field) {
            size_t space = table.find(' ', at);
            at = space == std::string::npos || space >= end ? end : space + 1;
        }
        size_t stop = std::min(table.find(' ', at), end);
        if (at < stop) points.push_back(Unescape(table.substr(at, stop - at)));
        line = end + 1;
    }
    return points;
}

bool ReadMountPoints(std::vector<std::string>* points) {
    points->clear();
    int fd = RetryOnInterrupt([] { return ::open(kMountTablePath, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return false;
    std::string table;
    char buffer[kTableReadBytes];
    ssize_t n;
    while ((n = RetryOnInterrupt([&] { return ::read(fd, buffer, sizeof buffer); })) > 0) table.append(buffer, size_t(n));
    CloseDescriptor(fd);
    if (n < 0) return false;
    *points = ParseMountPoints(table);
    return true;
}

std::vector<std::string> MountPointsInside(const std::string& folder, const std::vector<std::string>& points) {
    std::vector<std::string> inside;
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (!resolved) return inside;
    std::string real(resolved);
    std::free(resolved);
    std::string_view named = TrimTrailingSeparators(folder);
    // A point inside goes on with '/' after the folder's real name; the root's '/' is that '/'.
    size_t prefix = real == "/" ? 0 : real.size();
    for (const std::string& point : points) {
        if (!PathLiesInside(point, real)) continue;
        inside.push_back(std::string(named == "/" ? std::string_view() : named) + point.substr(prefix));
    }
    std::sort(inside.begin(), inside.end());
    return inside;
}
