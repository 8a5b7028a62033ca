#include "app/tests/recording_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

bool WriteRecordingScript(const std::string& folder, const std::string& name, const std::string& log,
                          const std::string& body) {
    std::string path = folder + "/" + name;
    {
        std::ofstream out(path);
        // The script appends its base name, then each argument in brackets, then a newline; the
        // log path sits inside single quotes.
        out << "#!/bin/sh\n"
               "printf '%s' \"$(basename \"$0\")\" >> '" << log << "'\n"
               "for a in \"$@\"; do printf ' [%s]' \"$a\" >> '" << log << "'; done\n"
               "echo >> '" << log << "'\n" << body << "\n";
        // Checked inside the block, before the stream closes, so a failed write returns false.
        if (!out) return false;
    }
    // Mode 0755 makes the script executable, and access confirms it.
    return chmod(path.c_str(), 0755) == 0 && access(path.c_str(), X_OK) == 0;
}

bool WriteRecordingTool(const std::string& folder, const std::string& name, int exitCode, const std::string& log) {
    return WriteRecordingScript(folder, name, log, "exit " + std::to_string(exitCode));
}

std::vector<std::string> ReadRecordedRuns(const std::string& log) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    // A missing log opens as a failed stream, so the loop adds nothing.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
