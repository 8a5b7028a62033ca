/*
 * Tests the text conversions: surrogate handling, round trips through all four UTF-8 lengths,
 * replacement of malformed UTF-8, and the control-text rules for mnemonics and line ends.
 */
#include "platform/gtk/gtk_text.h"

#include <gtest/gtest.h>

namespace {

struct ControlCase {
    std::u16string in;
    bool mnemonic;
    std::string out;
};

TEST(GtkText, JoinsSurrogatePairsAndReplacesLoneOnes) {
    // U+1F600 (an emoji) as a pair, a lone high and a lone low surrogate.
    std::u16string text = u"a\U0001F600b";
    EXPECT_EQ(Utf16ToUtf8(text), "a\xF0\x9F\x98\x80" "b");
    const char16_t lone[] = {u'x', 0xD83D, u'y', 0xDE00, 0};
    // 0xD83D followed by 'y' is not a pair, so both it and the lone 0xDE00 become EF BF BD.
    EXPECT_EQ(Utf16ToUtf8(lone, 4), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
    const char16_t trailingHigh[] = {u'z', 0xD83D};
    EXPECT_EQ(Utf16ToUtf8(trailingHigh, 2), "z\xEF\xBF\xBD");
    EXPECT_EQ(Utf16ToUtf8(nullptr, 3), "");
}

TEST(GtkText, Utf8RoundTripsEveryPlane) {
    // Holds characters of one, two, three and four UTF-8 bytes, plus U+FFFD itself.
    std::u16string text = u"A\u00E9\u20AC\U00010348\U0001F600\uFFFD";
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
}

TEST(GtkText, MalformedUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string in;
        std::u16string out;
    };
    const Case cases[] = {
        {"\xC0\x80", u"\uFFFD\uFFFD"},            // overlong NUL
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"ab\xE2\x82", u"ab\uFFFD\uFFFD"},        // cut short
        {"\xFFz", u"\uFFFDz"},
    };
    for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << c.in;
}

TEST(GtkText, ControlTextsTakeMnemonicsAndLineEnds) {
    const ControlCase cases[] = {
        {u"&Link", true, "_Link"},
        {u"Save && close", true, "Save & close"},
        {u"snake_case", true, "snake__case"},
        {u"&Link", false, "&Link"},
        {u"one\r\ntwo\r\n", false, "one\ntwo\n"},
        {u"lone\rreturn", false, "lone\rreturn"},
        {u"\U0001F600&x", true, "\xF0\x9F\x98\x80_x"},
    };
    for (const ControlCase& c : cases) {
        EXPECT_EQ(ControlTextToGtk(c.in.data(), c.in.size(), c.mnemonic), c.out);
    }
    EXPECT_EQ(ControlTextFromGtk("a\nb"), u"a\r\nb");
    EXPECT_EQ(ControlTextFromGtk(nullptr), u"");
}

}  // namespace
