// Folders of small photo files for the scan and watcher tests: minimal JPEGs whose frame header
// is all a scan reads, each with its own size and last-write time so that no two are taken for
// copies of one photo unless the test copies them.
#pragma once

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "foundation/testing/temp_dir.h"

inline std::string TinyJpeg(int seed) {
    auto byte = [](int v) { return std::string(1, char(v & 0xFF)); };
    std::string sof = byte(0) + byte(17) + byte(8) + byte(0) + byte(16) + byte(0) + byte(24) + byte(3) + byte(1) +
                      byte(0x22) + byte(0) + byte(2) + byte(0x11) + byte(1) + byte(3) + byte(0x11) + byte(1);
    std::string sos = byte(0) + byte(12) + byte(3) + byte(1) + byte(0) + byte(2) + byte(0x11) + byte(3) + byte(0x11) +
                      byte(0) + byte(0x3F) + byte(0);
    // A comment whose length differs per photo gives each its own file size.
    std::string com = std::string(size_t(seed % 5000 + 1), 'k');
    std::string comSegment = "\xFF\xFE" + byte(int(com.size() + 2) >> 8) + byte(int(com.size() + 2)) + com;
    return "\xFF\xD8" + comSegment + "\xFF\xC0" + sof + "\xFF\xDA" + sos + "\x12\x34\xFF\xD9";
}

// Writes a photo under the folder (parents made) with a last-write time of its own.
inline std::string PutPhoto(const std::string& path, int seed) {
    std::string folder = path.substr(0, path.rfind('/'));
    std::string made;
    for (size_t at = 1; at != std::string::npos; at = folder.find('/', at + 1)) {
        ::mkdir(folder.substr(0, at).c_str(), 0755);
    }
    ::mkdir(folder.c_str(), 0755);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string bytes = TinyJpeg(seed);
    if (fd >= 0) {
        (void)!::write(fd, bytes.data(), bytes.size());
        struct timespec times[2] = {{1600000000 + seed * 60, 0}, {1600000000 + seed * 60, 0}};
        ::futimens(fd, times);
        ::close(fd);
    }
    return path;
}
