// Fills a disk to its last byte, so a test can see what a save does when the disk has no room.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

// Appends to the file at path until the disk refuses; the errno that ended it (ENOSPC on a full
// disk), or the open's.
inline int KelvoFillDisk(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    const std::string block(4096, 'f');
    int error = 0;
    // A short write takes what fits; the next one finds no room.
    while (error == 0)
        if (::write(fd, block.data(), block.size()) < 0 && errno != EINTR) error = errno;
    ::close(fd);
    return error;
}
