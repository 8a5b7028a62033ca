// Stand-ins for the outside programs install and uninstall run: each records its name and its
// arguments ("ufw [allow] [8788:8789/tcp]"), one line per run, and exits with a fixed code.
#pragma once

#include <string>
#include <vector>

// Writes the stand-in `folder/name`; true when it is there and executable.
bool WriteRecordingTool(const std::string& folder, const std::string& name, int exitCode, const std::string& log);
// The recorded runs, oldest first; none when the log is missing.
std::vector<std::string> ReadRecordedRuns(const std::string& log);
