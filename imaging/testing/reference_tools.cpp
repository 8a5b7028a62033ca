/*
 * Runs the reference Python on scripts written into a temporary folder, captures shell output
 * through a pipe, and reads result files back.
 */
#include "imaging/testing/reference_tools.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

bool RunReferenceScript(const KelvoTempDir& dir, const std::string& script) {
    const std::string path = dir.WriteFile("reference.py", script);
    const std::string command =
        std::string(kReferencePython) + " '" + path + "' '" + dir.Path() + "'";
    // Any nonzero status, from the shell or the script, counts as failure.
    return std::system(command.c_str()) == 0;
}

std::string CaptureOutput(const std::string& command) {
    std::string out;
    // pclose runs on every return through the smart pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
    return out;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened yields an empty string.
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
