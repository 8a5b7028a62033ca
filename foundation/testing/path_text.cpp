/*
 * Converts test paths between UTF-8 std::strings and QZStrings with the string library's
 * conversions.
 */
#include "foundation/testing/path_text.h"

QZString KelvoWidePath(const std::string& utf8) { return QZFromUtf8ByUnit(utf8); }

std::string KelvoUtf8Path(const QZString& path) { return QZStringA::FromWide(path).GetText(); }
