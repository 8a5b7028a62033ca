// Mounts as this process sees them: which mount holds a path, and where file systems are mounted.
// A file system is known by its mount, not by its device number: a folder bound elsewhere
// (mount --bind) keeps its device, and its going away must still be seen as a file system gone.
// Paths are the system's own bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The process's mount table. A mount or an unmount anywhere in this process's view raises its
// change notice (poll for POLLPRI).
constexpr char kMountTablePath[] = "/proc/self/mountinfo";

// The id of the mount that holds path, links followed (statx's STATX_MNT_ID). Kernels before 5.8
// do not tell it: the device number stands in there, which does not tell a bind mount from the
// file system it shows. An automount point is looked at without mounting it. False when the path
// cannot be looked at.
bool MountIdOf(const std::string& path, uint64_t* mount);

// The device that holds path, links followed; an automount point at its end is looked at, not
// mounted (AT_NO_AUTOMOUNT). Within one mount the device may still change: a btrfs subvolume is a
// device of its own. False when the path cannot be looked at.
bool DeviceOf(const std::string& path, uint64_t* device);

// The mount points of a mount table's text (the fifth field of each line of mountinfo, its
// escapes undone), in the table's order; a point mounted over twice is there twice.
std::vector<std::string> ParseMountPoints(const std::string& table);
// The mount points of this process's table; false when it cannot be read.
bool ReadMountPoints(std::vector<std::string>* points);

// The points that lie strictly inside folder, named through folder itself (folder and then the
// rest of the point's path), so a folder named through a link still finds the mounts inside it;
// sorted. Empty when the folder cannot be resolved.
std::vector<std::string> MountPointsInside(const std::string& folder, const std::vector<std::string>& points);
