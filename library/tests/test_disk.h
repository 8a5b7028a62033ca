// A tmpfs standing for a disk in the tests of unmounted photo folders (root only).
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

// A tmpfs standing for a disk: filled aside, then moved onto its mount point whole, as a disk
// appears with its content. Whatever is still mounted goes when the test ends.
class TestDisk {
public:
    TestDisk(const std::string& stage, const std::string& target) : m_stage(stage), m_target(target) {
        ::mkdir(stage.c_str(), 0755);
        ::mkdir(target.c_str(), 0755);
    }
    ~TestDisk() {
        while (IsMounted(m_target) && ::umount2(m_target.c_str(), MNT_DETACH) == 0) {}
        while (IsMounted(m_stage) && ::umount2(m_stage.c_str(), MNT_DETACH) == 0) {}
    }
    // Empty: mounted; otherwise the system's reason.
    std::string MountAside() {
        if (::mount("kelvo-test-disk", m_stage.c_str(), "tmpfs", 0, "size=16m") != 0) return std::strerror(errno);
        return std::string();
    }
    // Where mounts cannot be moved (a shared parent), the disk is bound there instead.
    bool MoveIntoPlace() {
        if (::mount(m_stage.c_str(), m_target.c_str(), nullptr, MS_MOVE, nullptr) == 0) return true;
        return ::mount(m_stage.c_str(), m_target.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               ::umount2(m_stage.c_str(), MNT_DETACH) == 0;
    }
    // As a user unmounts it: the mount point is left behind, empty.
    bool Unmount() { return ::umount2(m_target.c_str(), MNT_DETACH) == 0 && !IsMounted(m_target); }

    static bool IsMounted(const std::string& path) {
        struct stat self, parent;
        return ::stat(path.c_str(), &self) == 0 && ::stat((path + "/..").c_str(), &parent) == 0 &&
               self.st_dev != parent.st_dev;
    }

private:
    std::string m_stage, m_target;
};
