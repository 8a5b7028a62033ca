// Helpers for comparing the codecs with independent implementations: fixtures are made and
// decoded by Debian's Python with PIL (python3-pil) in a temporary folder.
#pragma once

#include <string>
#include <vector>

#include "foundation/testing/temp_dir.h"

// The system Python that has PIL (not a user-installed one earlier in PATH).
inline constexpr const char* kReferencePython = "/usr/bin/python3";

// Writes the script into the folder and runs it with the folder as its one argument; true when
// it exits with 0.
bool RunReferenceScript(const KelvoTempDir& dir, const std::string& script);

// What the shell command writes to its standard output (empty when it cannot be started).
std::string CaptureOutput(const std::string& command);

// The whole file, or an empty string when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// The file's lines without their line feeds.
std::vector<std::string> ReadLines(const std::string& path);
