// The reference of the rescan benchmarks: `find` listing the size and modification time of every
// file of a tree (`find -type f -printf '%s %T@\n'`), as a program that only lists a tree does.
#pragma once

#include <cstdio>
#include <string>

// The lines find printed for the tree; -1 when it did not start.
inline long KelvoFindListing(const std::string& root) {
    std::string command = "find '" + root + "' -type f -printf '%s %T@\\n'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[65536];
    long lines = 0;
    while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe))
        for (size_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    ::pclose(pipe);
    return lines;
}
