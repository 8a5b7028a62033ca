#include "platform/folder_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/path_inside.h"

namespace {

// What a look at the path asks for: its kind, device and inode. No automount: looking must not
// mount a file system where the folder was.
constexpr unsigned kIdentityMask = STATX_TYPE | STATX_INO;
constexpr int kLookFlags = AT_NO_AUTOMOUNT;

int Look(const std::string& path, struct statx* st) {
    return ::statx(AT_FDCWD, path.c_str(), kLookFlags, kIdentityMask, st);
}

}  // namespace

bool QZFolderIdentity::Take(const std::string& path) {
    m_taken = false;
    m_path = path;
    struct statx st {};
    if (Look(path, &st) != 0 || !(st.stx_mask & STATX_TYPE) || !S_ISDIR(st.stx_mode)) return false;
    m_deviceMajor = st.stx_dev_major;
    m_deviceMinor = st.stx_dev_minor;
    m_inode = st.stx_ino;
    m_taken = true;
    return true;
}

QZFolderIdentity::State QZFolderIdentity::Check() const {
    if (!m_taken) return kUnknown;
    struct statx st {};
    if (Look(m_path, &st) != 0) {
        // Nothing at the path, or a handle the server forgot (a network share gone): gone.
        return errno == ENOENT || errno == ENOTDIR || errno == ESTALE ? kGone : kUnknown;
    }
    if (!(st.stx_mask & STATX_TYPE) || !S_ISDIR(st.stx_mode)) return kGone;
    if (st.stx_dev_major != m_deviceMajor || st.stx_dev_minor != m_deviceMinor || st.stx_ino != m_inode) return kGone;
    return kSame;
}

bool QZFolderIdentity::SharesDeviceWith(int fd) const {
    struct statx st {};
    if (!m_taken || fd < 0 || ::statx(fd, "", AT_EMPTY_PATH, 0, &st) != 0) return false;
    return st.stx_dev_major == m_deviceMajor && st.stx_dev_minor == m_deviceMinor;
}

bool FindDanglingLink(const std::string& path, QZDanglingLink* out) {
    std::string level(TrimTrailingSeparators(path));
    while (level.size() > 1 && level[0] == '/') {
        struct stat st {};
        // Something there, or a look that cannot tell: no link in the way found here.
        if (::stat(level.c_str(), &st) == 0 || errno != ENOENT) return false;
        if (::lstat(level.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) return false;
            char text[PATH_MAX + 1];
            ssize_t n = ::readlink(level.c_str(), text, sizeof text);
            // A text that fills the buffer may have been cut short.
            if (n <= 0 || size_t(n) >= sizeof text) return false;
            out->link = level;
            out->target.assign(text, size_t(n));
            return true;
        }
        level.resize(std::max<size_t>(level.rfind('/'), 1));
    }
    return false;
}
