// Stand-ins for the outside programs install and uninstall run: each records its name and its
// arguments ("ufw [allow] [8788:8789/tcp]"), one line per run, and exits with a fixed code or
// does what its shell body says.
#pragma once

#include <string>
#include <vector>

// Writes the stand-in `folder/name`; true when it is there and executable.
bool WriteRecordingTool(const std::string& folder, const std::string& name, int exitCode, const std::string& log);
// The same with a body of shell lines that runs after the recording (with the arguments in "$@")
// and decides the exit code.
bool WriteRecordingScript(const std::string& folder, const std::string& name, const std::string& log,
                          const std::string& body);
// The recorded runs, oldest first; none when the log is missing.
std::vector<std::string> ReadRecordedRuns(const std::string& log);
