#include "foundation/testing/path_text.h"

QZString KelvoWidePath(const std::string& utf8) {
    QZString s;
    s.AssignUtf8(utf8.data(), int32_t(utf8.size()));
    return s;
}

std::string KelvoUtf8Path(const QZString& path) { return QZStringA::FromWide(path).GetText(); }
