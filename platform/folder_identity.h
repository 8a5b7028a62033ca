// QZFolderIdentity: which folder a path named when it was taken, to tell later whether the path
// still names it. A folder is known by its device and inode alone: a disk unmounted from under a
// program (umount -l) leaves the empty mount point at the path, a folder of another device or
// inode, and so does another folder put there; the same folder seen through another mount (bound
// onto itself, or a folder above it bound, as sandboxes do to change a mount's propagation) is
// the same folder. Looking never mounts anything (no automount is triggered at the path). Paths
// are the system's own bytes, links followed as an open follows them.
#pragma once

#include <cstdint>
#include <string>

class QZFolderIdentity {
public:
    enum State {
        kSame,    // the path names the folder taken
        kGone,    // the path names another folder, something that is not a folder, or nothing
        kUnknown  // the path cannot be looked at now (no permission, no memory): ask again later
    };

    // Notes the folder path names now; false (nothing noted) when it names no folder or cannot
    // be looked at.
    bool Take(const std::string& path);
    bool IsTaken() const { return m_taken; }
    const std::string& GetPath() const { return m_path; }
    // Whether the path still names the folder taken; kUnknown when nothing was taken.
    State Check() const;
    // Whether the open file fd lies on the file system (the device) of the folder taken; false
    // when nothing was taken or fd cannot be looked at.
    bool SharesDeviceWith(int fd) const;

private:
    std::string m_path;
    bool m_taken = false;
    uint32_t m_deviceMajor = 0;
    uint32_t m_deviceMinor = 0;
    uint64_t m_inode = 0;
};

// A symbolic link in a folder's way: the folder's path, or the nearest of the missing folders
// above it, is a link whose target is missing (a disk not mounted, a folder moved away), so the
// folder can be neither used nor made there.
struct QZDanglingLink {
    std::string link;    // the link's path: the folder's own, or a folder's above it
    std::string target;  // what the link holds, as it holds it
};
// Whether path (absolute) names nothing because it, or a missing folder above it, is a symbolic
// link whose target is missing (or a link to such a link); the nearest such link in *out. False
// when path names something, when what is missing there is no link, and when it cannot be told.
bool FindDanglingLink(const std::string& path, QZDanglingLink* out);
