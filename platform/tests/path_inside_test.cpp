#include "platform/path_inside.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "foundation/paths.h"
#include "foundation/strings.h"

namespace {

// One table for both unit widths and the foundation's QZString form: the same names must get the
// same answer at every layer.
TEST(PathInside, OneAnswerForEveryLayer) {
    struct Case {
        const char* path;
        const char* folder;
        bool inside;      // strictly
        bool isOrInside;  // the folder itself counts
    };
    const Case cases[] = {
        {"/a/b", "/a", true, true},
        {"/a/b/c", "/a", true, true},
        {"/a", "/a", false, true},  // a folder is not inside itself
        {"/a/", "/a", false, true},  // trailing '/' do not count, on either side
        {"/a", "/a/", false, true},
        {"/a//", "/a/", false, true},
        {"/a/b/", "/a", true, true},
        {"/a/b", "/a/", true, true},
        {"/ab", "/a", false, false},  // a name that only begins the same
        {"/a b/c", "/a", false, false},
        {"/a-b", "/a", false, false},
        {"/a", "/a/b", false, false},  // the folder inside the path
        {"/b/a", "/a", false, false},
        // The root holds every other absolute path, itself only as the folder itself.
        {"/a", "/", true, true},
        {"/a/b", "/", true, true},
        {"/", "/", false, true},
        {"//", "/", false, true},
        {"/", "/a", false, false},
        {"a", "/", false, false},  // a relative name is not inside the root
        {"", "/", false, false},
        // An empty folder holds nothing, not even an empty path.
        {"/a", "", false, false},
        {"", "", false, false},
        // Relative names are compared as written.
        {"a/b", "a", true, true},
        {"ab", "a", false, false},
        // Names as bytes: a unit past 0x7F is no separator.
        {"/caf\xC3\xA9/x", "/caf\xC3\xA9", true, true},
        {"/caf\xC3\xA9", "/caf", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.path + "\" in \"" + c.folder + "\"");
        EXPECT_EQ(PathLiesInside(c.path, c.folder), c.inside);
        EXPECT_EQ(PathIsOrLiesInside(c.path, c.folder), c.isOrInside);
        QZString path = QZPathFromNative(std::string(c.path)), folder = QZPathFromNative(std::string(c.folder));
        EXPECT_EQ(PathLiesInside(std::u16string_view(path.GetText(), size_t(path.GetLength())),
                                 std::u16string_view(folder.GetText(), size_t(folder.GetLength()))),
                  c.inside);
        EXPECT_EQ(QZPathLiesInside(path, folder), c.inside);
        EXPECT_EQ(QZPathIsOrLiesInside(path, folder), c.isOrInside);
    }
}

// The name the rules compare: trailing '/' go, but for the root's one; nothing else is touched.
TEST(PathInside, TrimmingKeepsTheRootAndEverythingButTrailingSeparators) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a", "/a"},
        {"/a/", "/a"},
        {"/a///", "/a"},
        {"/", "/"},
        {"//", "/"},
        {"", ""},
        {"a/", "a"},
        {"//a//b", "//a//b"},  // inner runs stay: names are taken as written
        {"/a /", "/a "},
        {"/a.", "/a."},
        {"/a-/", "/a-"},
        {"/\xFF/", "/\xFF"},
    };
    for (const auto& [path, trimmed] : cases) EXPECT_EQ(TrimTrailingSeparators(path), trimmed) << path;
}

// Units that are not '/' but sort below it, or stand in for a byte that is not UTF-8, never
// part a name.
TEST(PathInside, OnlyTheSeparatorPartsNames) {
    for (int unit = 1; unit < 0x100; ++unit) {
        std::string name = "/r/a" + std::string(1, char(unit)) + "b";
        SCOPED_TRACE(unit);
        EXPECT_EQ(PathLiesInside(name, "/r/a"), unit == '/');
        QZString path = QZPathFromNative(name);
        EXPECT_EQ(QZPathLiesInside(path, QZString(u"/r/a")), unit == '/');
    }
}

}  // namespace
