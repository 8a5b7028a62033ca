// Whether a path lies inside a folder, by their names alone: the one rule for the platform's
// paths as bytes (std::string) and the foundation's paths as UTF-16 units (QZPathLiesInside in
// foundation/paths.h) alike.
//
// Names are compared as written, unit by unit: no link is followed, no "." or ".." resolved and
// no inner run of '/' folded, so hand in canonical forms. Trailing '/' do not count ("/a/" names
// the folder "/a"). The root "/" holds every other absolute path, and an empty folder holds
// nothing. "Inside" is strict: a folder does not lie inside itself; where the folder itself
// counts too, ask PathIsOrLiesInside, so that the answer for equal names is written at the call.
// The name of a folder as these rules read it, trailing '/' dropped, is TrimTrailingSeparators'.
#pragma once

#include <string_view>

namespace path_inside_detail {

template <class Unit>
constexpr std::basic_string_view<Unit> WithoutTrailingSeparators(std::basic_string_view<Unit> path) {
    while (!path.empty() && path.back() == Unit('/')) path.remove_suffix(1);
    return path;
}

template <class Unit>
constexpr bool LiesInside(std::basic_string_view<Unit> path, std::basic_string_view<Unit> folder) {
    if (folder.empty()) return false;
    // The root trims to nothing: every name after its '/' lies inside it.
    std::basic_string_view<Unit> outer = WithoutTrailingSeparators(folder);
    std::basic_string_view<Unit> inner = WithoutTrailingSeparators(path);
    // The folder's name, a '/' and at least one unit of a name below it.
    return inner.size() > outer.size() + 1 && inner.substr(0, outer.size()) == outer &&
           inner[outer.size()] == Unit('/');
}

template <class Unit>
constexpr bool IsOrLiesInside(std::basic_string_view<Unit> path, std::basic_string_view<Unit> folder) {
    if (path.empty() || folder.empty()) return false;
    return WithoutTrailingSeparators(path) == WithoutTrailingSeparators(folder) || LiesInside(path, folder);
}

}  // namespace path_inside_detail

// The path without its trailing '/', but for the root, which keeps one ("/a//" is "/a", "//" is
// "/", "" stays empty): the name PathLiesInside compares.
constexpr std::string_view TrimTrailingSeparators(std::string_view path) {
    std::string_view trimmed = path_inside_detail::WithoutTrailingSeparators(path);
    return trimmed.empty() ? path.substr(0, 1) : trimmed;
}

// Whether path lies strictly inside folder ("/a/b" inside "/a" and inside "/"; not "/ab" inside
// "/a", nor "/a" or "/a/" inside "/a").
constexpr bool PathLiesInside(std::string_view path, std::string_view folder) {
    return path_inside_detail::LiesInside(path, folder);
}
constexpr bool PathLiesInside(std::u16string_view path, std::u16string_view folder) {
    return path_inside_detail::LiesInside(path, folder);
}

// Whether path names folder itself (trailing '/' aside) or lies inside it.
constexpr bool PathIsOrLiesInside(std::string_view path, std::string_view folder) {
    return path_inside_detail::IsOrLiesInside(path, folder);
}
constexpr bool PathIsOrLiesInside(std::u16string_view path, std::u16string_view folder) {
    return path_inside_detail::IsOrLiesInside(path, folder);
}
