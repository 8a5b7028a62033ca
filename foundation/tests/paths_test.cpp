#include "foundation/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "foundation/testing/path_text.h"

namespace {

QZString W(const std::string& utf8) { return KelvoWidePath(utf8); }
std::string U(const QZString& s) { return KelvoUtf8Path(s); }

// Two inputs and the expected result. The single-input tables below leave b empty and ignore it.
struct Pair {
    const char* a;
    const char* b;
    const char* expected;
};

TEST(PathsTest, CombineJoinsWithOneSeparator) {
    const Pair cases[] = {
        {"/data", "x.jpg", "/data/x.jpg"},
        {"/data/", "x.jpg", "/data/x.jpg"},
        {"/data", "/etc/x", "/etc/x"},  // an absolute name stands alone
        {"", "x", "x"},
        {"/data", "", "/data"},
        {"/data", "a:b", "/data/a:b"},  // ':' is an ordinary character here
        {"/data", "x\\y", "/data/x\\y"},
    };
    for (const Pair& c : cases) EXPECT_EQ(U(QZCombinePath(W(c.a), W(c.b))), c.expected) << c.a << " + " << c.b;
    // Unlike QZCombinePath, QZCombineRelativePath returns empty text when the second part is
    // absolute or empty, instead of returning that part or the base.
    EXPECT_EQ(U(QZCombineRelativePath(W("/data"), W("/etc/passwd"))), "");
    EXPECT_EQ(U(QZCombineRelativePath(W("/data"), W(""))), "");
    EXPECT_EQ(U(QZCombineRelativePath(W("/data"), W("a/b"))), "/data/a/b");
}

TEST(PathsTest, NamePartsTreatOnlySlashAsSeparator) {
    struct Case {
        const char* path;
        const char* name;
        const char* title;
        const char* extension;
    } cases[] = {
        {"/a/b.jpg", "b.jpg", "b", ".jpg"},
        {"/a.d/b", "b", "b", ""},       // the dot lies before the last separator
        {"/a/b.", "b.", "b", ""},        // a trailing dot is a legal name, no extension
        {"/a/x.tar.gz", "x.tar.gz", "x.tar", ".gz"},
        {"/a/.hidden", ".hidden", "", ".hidden"},
        {"c:x.y", "c:x.y", "c:x", ".y"},
        {"dir\\name.png", "dir\\name.png", "dir\\name", ".png"},
        {"plain", "plain", "plain", ""},
    };
    // The extension runs from the last '.' of the part after the last '/' to the end, and the
    // title is the name with that extension removed. So "x.tar.gz" has the title "x.tar", and
    // ".hidden" has an empty title with the whole name as its extension.
    for (const Case& c : cases) {
        EXPECT_EQ(U(QZGetFileName(W(c.path))), c.name) << c.path;
        EXPECT_EQ(U(QZGetFileTitle(W(c.path))), c.title) << c.path;
        EXPECT_EQ(U(QZGetPathExtension(W(c.path))), c.extension) << c.path;
    }
    // The offset is the index just past the last '/': 3 for "/a/bc", and 0 when the path has no
    // '/'.
    EXPECT_EQ(QZGetFileNameOffsetA("/a/bc"), 3);
    EXPECT_EQ(QZGetFileNameOffsetA("bc"), 0);
    // The narrow form works on bytes, so the multi-byte UTF-8 characters of the name stay whole.
    EXPECT_STREQ(QZGetFileNameA("/x/\xC3\xA9t\xC3\xA9.jpg").GetText(), "\xC3\xA9t\xC3\xA9.jpg");
}

TEST(PathsTest, CanonicalFormIsLexical) {
    const Pair cases[] = {
        {"/a/./b/../c", "", "/a/c"},
        {"//a///b", "", "/a/b"},
        {"/a/b/", "", "/a/b/"},  // a trailing separator is kept
        {"/..", "", "/"},
        {"/a/../..", "", "/"},
        {"/a./b ", "", "/a./b "},  // trailing dots and blanks are part of the name
        {"/a:b/x\\y", "", "/a:b/x\\y"},
        {"/.../x", "", "/.../x"},  // three dots are a name
        {"/a/b/..", "", "/a"},
    };
    // With the full check each input is absolute. Repeated separators collapse, and ".." at the
    // root stays at the root, so "/a/../.." gives "/".
    for (const Pair& c : cases) {
        QZString out;
        ASSERT_TRUE(QZCanonicalize(W(c.a), out, true)) << c.a;
        EXPECT_EQ(U(out), c.expected) << c.a;
    }
    // Without the full check a relative path stays relative.
    const Pair relative[] = {{"a/./b", "", "a/b"}, {"a/..", "", "."}, {"../x/../y", "", "../y"}, {"a/../../b", "", "../b"}};
    // Without the full check, a ".." that climbs above the start is kept as a leading "..", and a
    // path that cancels out completely becomes ".".
    for (const Pair& c : relative) {
        QZString out;
        ASSERT_TRUE(QZCanonicalize(W(c.a), out, false)) << c.a;
        EXPECT_EQ(U(out), c.expected) << c.a;
    }
}

TEST(PathsTest, CanonicalFormOfRelativePathStartsAtWorkingFolder) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The relative input is resolved against getcwd, so with a working folder /w the input
    // "x/y/../z" becomes "/w/x/z".
    EXPECT_EQ(U(QZCanonicalPathCopy(W("x/y/../z"))), std::string(cwd) + "/x/z");
}

TEST(PathsTest, CanonicalFormFailsAndKeepsTheOutput) {
    QZString nul = W("/a");
    char16_t zero = 0;
    // Appending a zero unit by length puts a NUL inside the string, and the canonical form rejects
    // the whole path.
    nul.Append(&zero, 1);
    nul.Append(u"b");
    QZString longPath = W("/");
    for (int i = 0; i < kQZMaxPathLength; ++i) longPath.Append(u"x");
    QZString dots = W("/a/");
    for (int i = 0; i < kQZMaxPathLength; ++i) dots.Append(u".");
    dots.Append(u"x");
    // The four inputs are: empty, a NUL inside, kQZMaxPathLength + 1 units, and a name of
    // kQZMaxPathLength dots. For each, QZCanonicalize returns false and leaves out as it was, and
    // QZGetCanonicalPath clears ok and returns a copy equal to the input.
    for (const QZString& bad : {QZString(), nul, longPath, dots}) {
        QZString out = W("kept");
        EXPECT_FALSE(QZCanonicalize(bad, out, true));
        EXPECT_EQ(U(out), "kept");
        bool ok = true;
        QZString same = QZGetCanonicalPath(bad, &ok);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(same == bad);
    }
}

TEST(PathsTest, CanonicalPathIsSharedWhenUnchanged) {
    QZString p = W("/already/canonical");
    QZString out;
    ASSERT_TRUE(QZCanonicalize(p, out, true));
    // This compares the GetText pointers, not the contents: an input that is already canonical
    // comes back as the same buffer.
    EXPECT_EQ(out.GetText(), p.GetText());
}

TEST(PathsTest, ParentKeepsTheRoot) {
    const Pair cases[] = {
        {"/a/b", "", "/a"}, {"/a", "", "/"}, {"/a/", "", "/a"}, {"/", "", ""}, {"name", "", ""}, {"a/b", "", "a"},
        {"/a/./b/..", "", "/"},
    };
    // The parent is everything before the last '/', so "/a/" gives "/a", except that the root is
    // kept: "/a" gives "/". The root itself and a bare name give empty text. "/a/./b/.." gives
    // "/", so the parent is taken from the canonical form.
    for (const Pair& c : cases) EXPECT_EQ(U(QZGetParentPath(W(c.a))), c.expected) << c.a;
    // The root length is 1 for an absolute path and 0 for a relative one.
    EXPECT_EQ(QZGetRootLength(W("/x")), 1);
    EXPECT_EQ(QZGetRootLength(W("x")), 0);
}

TEST(PathsTest, TempNamesUseEightPrefixUnitsAndSixteenRandomOnes) {
    int32_t length = 0;
    const char16_t* units = QZGetTempFolder(&length);
    QZString folder(units, length);
    ASSERT_GT(length, 0);
    EXPECT_EQ(folder[0], u'/');
    // The temp folder never ends in '/' unless it is "/" itself.
    EXPECT_TRUE(length == 1 || folder[length - 1] != u'/');

    QZString a = QZMakeTempName(u"abcdefghij");
    QZString b = QZMakeTempName(nullptr);
    EXPECT_EQ(U(QZGetParentPath(a)), U(folder));
    std::string nameA = U(QZGetFileName(a)), nameB = U(QZGetFileName(b));
    // Only the first eight units of the prefix are used, so "abcdefghij" keeps just "abcdefgh". A
    // null prefix gives a name made only of kQZTempNameRandomLength lowercase letters and digits.
    EXPECT_EQ(nameA.substr(0, 8), "abcdefgh");
    EXPECT_EQ(nameA.size(), 8u + kQZTempNameRandomLength);
    ASSERT_EQ(nameB.size(), size_t(kQZTempNameRandomLength));
    for (char c : nameB) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << nameB;
    EXPECT_NE(nameB, U(QZGetFileName(QZMakeTempName(nullptr))));
}

std::u16string Units(const QZString& s) { return std::u16string(s.GetText(), size_t(s.GetLength())); }
std::string Bytes(const QZStringA& s) { return std::string(s.GetText(), size_t(s.GetLength())); }

TEST(NativePathTest, EveryNameComesBackAsItsOwnBytes) {
    struct Case {
        std::string bytes;
        std::u16string units;
    };
    const Case cases[] = {
        {"plain/a.jpg", u"plain/a.jpg"},
        {"caf\xC3\xA9", u"caf\u00E9"},                     // valid: the units it always had
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},             // past 16 bits: a surrogate pair
        {"caf\xE9", u"caf\xDCE9"},                          // Latin-1: one stand-in per byte
        {"\xFF\xFE", u"\xDCFF\xDCFE"},
        {"\xC3\x28", u"\xDCC3("},                          // a lead byte without its continuation
        {"\xC3", u"\xDCC3"},                                // cut short by the end
        {"\xC0\xAF", u"\xDCC0\xDCAF"},                     // overlong '/'
        {"\xE0\x80\xAF", u"\xDCE0\xDC80\xDCAF"},          // overlong, three bytes
        {"\xED\xB3\xA9", u"\xDCED\xDCB3\xDCA9"},          // an encoded surrogate is not UTF-8
        {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},  // past U+10FFFF
        {"\xF0\x9F\x98", u"\xDCF0\xDC9F\xDC98"},          // a 4-byte character cut short
        {"\xF0\x9F\x98\x80 \xE9", u"\U0001F600 \xDCE9"},  // a pair and a stand-in in one name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        QZString path = QZPathFromNative(c.bytes.data(), int32_t(c.bytes.size()));
        EXPECT_EQ(Units(path), c.units);
        EXPECT_EQ(Bytes(QZNativeFromPath(path)), c.bytes);
    }
    // Every byte alone and after a lead byte of each length reads back as itself.
    for (int lead : {0, 0xC3, 0xE2, 0xF0}) {
        for (int b = 1; b < 256; ++b) {
            std::string bytes;
            if (lead) bytes.push_back(char(lead));
            bytes.push_back(char(b));
            QZString path = QZPathFromNative(bytes.data(), int32_t(bytes.size()));
            ASSERT_EQ(Bytes(QZNativeFromPath(path)), bytes) << lead << " " << b;
        }
    }
}

TEST(NativePathTest, StandInsAreShownAsReplacementCharacters) {
    std::string bytes = "caf\xE9 \xF0\x90\x82\x80 \xFF";  // Latin-1, U+10080 (low half DC80), a stray byte
    QZString path = QZPathFromNative(bytes.data(), int32_t(bytes.size()));
    EXPECT_EQ(Units(QZDisplayPath(path)), u"caf\uFFFD \U00010080 \uFFFD");
    // The stored form (units one by one) shows the same for a peer; valid text is untouched.
    QZStringA stored = QZStringA::FromWide(path);
    EXPECT_EQ(Bytes(QZDisplayPathUtf8(stored)), "caf\xEF\xBF\xBD \xED\xA0\x80\xED\xB2\x80 \xEF\xBF\xBD");
    QZStringA plain("plain \xC3\xA9.jpg");
    EXPECT_EQ(Bytes(QZDisplayPathUtf8(plain)), Bytes(plain));
}

}  // namespace
