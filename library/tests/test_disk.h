// A tmpfs standing for a disk in the tests of unmounted photo folders, and a btrfs disk for those
// of its subvolumes (root only).
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/testing/run_program.h"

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

// A btrfs file system on an image file, mounted through a loop device (mount -o loop, which frees
// the device again at the unmount): one mount in which each subvolume is a device of its own.
// Machines without btrfs-progs, a loop device or the kernel's btrfs cannot make one; Mount then
// says why, for the test's skip. Whatever is still mounted goes when the test ends.
class TestBtrfsDisk {
public:
    TestBtrfsDisk(const std::string& image, const std::string& target) : m_image(image), m_target(target) {
        ::mkdir(target.c_str(), 0755);
    }
    ~TestBtrfsDisk() {
        while (TestDisk::IsMounted(m_target) && ::umount2(m_target.c_str(), MNT_DETACH) == 0) {}
    }
    // Empty: made and mounted on the target; otherwise why not.
    std::string Mount() {
        int fd = ::open(m_image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool sized = fd >= 0 && ::ftruncate(fd, kImageBytes) == 0;
        std::string why = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        if (!sized) return "the image file cannot be made: " + why;
        ProgramResult made = RunProgram({"mkfs.btrfs", "-q", m_image});
        if (made.exitCode == -1 && made.output.empty()) return "mkfs.btrfs cannot be run (btrfs-progs is not installed)";
        if (made.exitCode != 0) return "mkfs.btrfs failed: " + made.output;
        ProgramResult mounted = RunProgram({"mount", "-t", "btrfs", "-o", "loop", m_image, m_target});
        if (mounted.exitCode != 0) return "the image cannot be mounted through a loop device: " + mounted.output;
        return std::string();
    }
    // Empty: made; otherwise the program's output.
    std::string CreateSubvolume(const std::string& path) {
        ProgramResult made = RunProgram({"btrfs", "subvolume", "create", path});
        return made.exitCode == 0 ? std::string() : "btrfs subvolume create: " + made.output;
    }
    bool Unmount() { return ::umount2(m_target.c_str(), MNT_DETACH) == 0 && !TestDisk::IsMounted(m_target); }

private:
    // Sparse; above the least mkfs.btrfs makes with its default profiles (about 110 MiB).
    static constexpr off_t kImageBytes = off_t(128) << 20;

    std::string m_image, m_target;
};
