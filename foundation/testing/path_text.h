// Paths between the tests' UTF-8 std::strings and the library's QZStrings.
#pragma once

#include <string>

#include "foundation/strings.h"

QZString KelvoWidePath(const std::string& utf8);
std::string KelvoUtf8Path(const QZString& path);
