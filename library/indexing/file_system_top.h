// The file system a File source's folder lies on, told by that file system's top folder: the
// highest of the folder and its parents in the folder's mount (its mount point, or "/"). The
// mount, not the device: a folder bound elsewhere (mount --bind) keeps its device, and a bind
// mount that goes away leaves its mount point behind as an unmounted disk does.
//
// An unplugged disk or an unmounted share leaves its mount point behind as an empty folder of the
// parent's file system. Listed as it is, that folder would empty the source and take its index
// and stores with it, to be read and rendered again once the disk is back. Its top then lies
// above the top the source's assets were listed from, which tells it from a folder the user
// emptied; the source is then unavailable, as a missing folder is. The top a source was listed
// from is kept beside its index (the file "fs-root" in its data folder, the path's bytes and
// nothing else), so that a start while the disk is away keeps the index too.
//
// Tops were once found by the device rather than the mount (the device rule): the highest of the
// folder and its parents on the folder's device. On btrfs a subvolume is a device of its own
// inside its mount, so a photo folder that is a subvolume, or lies in one, kept the subvolume's
// top, below the top its mount gives now. Such a kept top is still the top of its own device,
// which a mount point left behind never is (it is a folder of the parent's file system, on the
// parent's device): it is taken as present and kept again as the mount gives it.
#pragma once

#include <vector>

#include "foundation/strings.h"

class PhotoSource;

// The name of the kept top in a source's data folder.
extern const char16_t kFileSystemTopName[];  // "fs-root"

// The top of the file system holding path: the highest of the path's canonical form and its
// lexical parents in the path's mount (platform/mounts.h), without a trailing separator. Links are followed only
// as looking at each of those paths follows them. Empty when the path cannot be looked at.
QZString GetFileSystemTop(const QZString& path);

// The mount points that lie strictly inside path, named through it (platform/mounts.h), sorted;
// empty when there is none or the mount table cannot be read. A disk mounted on a sub-folder
// goes and comes without any change the folder's top shows.
std::vector<QZString> GetMountPointsInside(const QZString& path);

// The points that either list holds more often than the other, each once: where file systems
// came or went between two looks (GetMountPointsInside), also one layer of a point mounted over
// more than once.
std::vector<QZString> GetMovedMounts(const std::vector<QZString>& before, const std::vector<QZString>& now);

// Whether a folder listed on the file system whose top was listed is now left without it: its
// top now lies strictly above listed (a file system that held it was unmounted). A top that lies
// below (one mounted onto the folder since) or elsewhere is not; an empty top never tells.
bool IsFileSystemGone(const QZString& listed, const QZString& now);

// IsFileSystemGone for the folder whose tops these are, but false where listed is a top the
// device rule kept: the folder's canonical form or one of its lexical parents, that is still the
// top of its own device (its device is not its parent's; platform/mounts.h's DeviceOf, which sets
// off no automount). A disk unmounted from a mount point that is itself the top of a device (a
// btrfs subvolume used as a mount point) is taken as present too: nothing left tells it apart.
bool IsListedFileSystemGone(const QZString& folder, const QZString& listed, const QZString& now);

// The top kept for the source; empty when none was kept or it cannot be read.
QZString LoadListedFileSystemTop(PhotoSource* source);
// Keeps the top for the source (a safe whole-file write), in place of a folder that held the
// record's name; false when it cannot be written.
bool SaveListedFileSystemTop(PhotoSource* source, const QZString& top);
