#include "library/indexing/file_system_top.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/byte_buffer.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "library/sources/source.h"
#include "platform/mounts.h"

const char16_t kFileSystemTopName[] = u"fs-root";

namespace {

// A kept top longer than a path can be is not one.
constexpr int32_t kMaxKeptTopBytes = 4 * kQZMaxPathLength;

bool MountOf(const QZString& path, uint64_t* mount) { return MountIdOf(QZNativeFromPath(path).GetText(), mount); }

bool DeviceOfPath(const QZString& path, uint64_t* device) { return DeviceOf(QZNativeFromPath(path).GetText(), device); }

// Whether listed is the top the device rule found for folder: the folder or one of its parents,
// whose parent lies on another device.
bool IsDeviceRuleTop(const QZString& folder, const QZString& listed) {
    QZString canonical = QZGetCanonicalFolder(folder);
    if (!QZPathIsOrLiesInside(canonical, listed)) return false;
    QZString parent = QZGetParentPath(listed);
    uint64_t device, above;
    return !parent.IsEmpty() && DeviceOfPath(listed, &device) && DeviceOfPath(parent, &above) && device != above;
}

QZString KeptTopPath(PhotoSource* source) {
    QZString folder = source ? source->GetFolderPath() : QZString();
    return folder.IsEmpty() ? folder : QZCombinePath(folder, QZString(kFileSystemTopName));
}

}  // namespace

QZString GetFileSystemTop(const QZString& path) {
    QZString top = QZGetCanonicalFolder(path);
    uint64_t mount;
    if (top.IsEmpty() || !MountOf(top, &mount)) return QZString();
    // Lexical parents: the folder the user chose is where its file system is looked for, not
    // where links along the way lead.
    for (QZString parent = QZGetParentPath(top); !parent.IsEmpty(); parent = QZGetParentPath(top)) {
        uint64_t above;
        if (!MountOf(parent, &above) || above != mount) break;
        top = parent;
    }
    return top;
}

std::vector<QZString> GetMountPointsInside(const QZString& path) {
    std::vector<QZString> inside;
    std::vector<std::string> points;
    if (!ReadMountPoints(&points)) return inside;
    for (const std::string& point : MountPointsInside(QZNativeFromPath(path).GetText(), points))
        inside.push_back(QZPathFromNative(point));
    return inside;
}

std::vector<QZString> GetMovedMounts(const std::vector<QZString>& before, const std::vector<QZString>& now) {
    // Counted per point, not only looked for: a point mounted over twice is there twice, and one
    // of its layers unmounted leaves the point in both lists. A folder holds a handful of mount
    // points: a count through both lists each is enough.
    std::vector<QZString> moved;
    auto consider = [&](const QZString& point) {
        if (std::find(moved.begin(), moved.end(), point) != moved.end()) return;
        if (std::count(before.begin(), before.end(), point) != std::count(now.begin(), now.end(), point))
            moved.push_back(point);
    };
    for (const QZString& point : before) consider(point);
    for (const QZString& point : now) consider(point);
    return moved;
}

bool IsFileSystemGone(const QZString& listed, const QZString& now) { return QZPathLiesInside(listed, now); }

bool IsListedFileSystemGone(const QZString& folder, const QZString& listed, const QZString& now) {
    return IsFileSystemGone(listed, now) && !IsDeviceRuleTop(folder, listed);
}

QZString LoadListedFileSystemTop(PhotoSource* source) {
    QZString path = KeptTopPath(source);
    // Its size first: a damaged record is not read whole to find it too long.
    int64_t size = path.IsEmpty() ? 0 : QZGetFileSize(path);
    if (size <= 0 || size > kMaxKeptTopBytes) return QZString();
    QZByteBuffer bytes;
    if (!QZReadFile(path, &bytes)) return QZString();
    if (bytes.GetSize() == 0 || bytes.GetSize() > kMaxKeptTopBytes) return QZString();
    QZString top = QZPathFromNative(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize());
    // Only an absolute path can be a top; anything else is no record.
    return QZGetRootLength(top) == 1 ? top : QZString();
}

bool SaveListedFileSystemTop(PhotoSource* source, const QZString& top) {
    QZString path = KeptTopPath(source);
    if (path.IsEmpty() || top.IsEmpty() || !QZCreateDirectories(QZGetParentPath(path))) return false;
    // A folder under the record's name (made by hand, or by a copy gone wrong) would refuse every
    // write, and so keep the guard off for good; the source's data folder is ours to clear.
    if (QZDirectoryExists(path) && !QZRemoveDirectoryTree(path, true)) return false;
    QZStringA bytes = QZNativeFromPath(top);
    return QZSafeWriteFile(path, bytes.GetText(), bytes.GetLength());
}
