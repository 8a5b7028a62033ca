// Names from outside (file and folder names from the user's disk) as they go into a log line: a
// line stays one line whatever a name holds. A control byte (0x00-0x1f, 0x7f) is written as \xNN
// (two lower-case hexadecimal digits) and the backslash as \\, so the escape can be undone; every
// other byte is kept, also one that is not UTF-8, so a name is logged by its bytes on disk.
#pragma once

#include <string>
#include <string_view>

#include "foundation/strings.h"

// The bytes with every control byte and backslash escaped; the rest as they are.
std::string QZLogText(std::string_view bytes);
// A path, or a text that names one, by its bytes on disk (QZNativeFromPath), escaped as above.
std::string QZLogPath(const QZString& path);
