/*
 * Exercises integer formatting and parsing, and the conversions between UTF-16 units and UTF-8
 * bytes. Each conversion has a counting call, used to size a buffer, and a converting call that
 * must then fill exactly that size; Utf8Of and WideOf make both calls and assert that they agree.
 * The later tests pin down the encoding's rules. Each 16-bit unit, surrogates included, is encoded
 * on its own, bad input bytes become '?', and a buffer that is too small gives 0 rather than a
 * partial result. QZTempBuffer holds the UTF-8 form inline or on the heap by size.
 */
#include "foundation/convert.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/memory.h"

namespace {

// Zero-extends each byte to one unit; it is used only on ASCII texts, where this matches the real
// conversion.
std::u16string Widen(const char* text) {
    std::u16string w;
    for (; *text; ++text) w.push_back(static_cast<unsigned char>(*text));
    return w;
}

std::string Utf8Of(const std::u16string& w) {
    // Sized by the count first, so the conversion must report writing exactly that many bytes.
    std::string s(QZUtf8LengthOfWide(w.data(), static_cast<ptrdiff_t>(w.size())), '\0');
    EXPECT_EQ(QZWideToUtf8(w.data(), static_cast<ptrdiff_t>(w.size()), s.data(), s.size()), s.size());
    return s;
}

std::u16string WideOf(const std::string& s) {
    std::u16string w(QZWideLengthOfUtf8(s.data(), static_cast<ptrdiff_t>(s.size())), u'\0');
    EXPECT_EQ(QZUtf8ToWide(s.data(), static_cast<ptrdiff_t>(s.size()), w.data(), w.size()), w.size());
    return w;
}

}  // namespace

TEST(Convert, FormatsIntegers) {
    struct {
        int64_t value;
        const char* text;
    } const signedCases[] = {
        {0, "0"}, {-1, "-1"}, {7, "7"}, {1234567890123, "1234567890123"},
        {INT64_MAX, "9223372036854775807"}, {INT64_MIN, "-9223372036854775808"},
    };
    for (const auto& c : signedCases) {
        // Uses 21 bytes because the longest result, "-9223372036854775808", has 20 characters plus
        // the terminator. Filling with 'x' first makes EXPECT_STREQ prove that the formatter
        // writes its own terminator.
        char buffer[21];
        std::memset(buffer, 'x', sizeof buffer);
        // The returned count leaves out the terminator.
        EXPECT_EQ(QZFormatInt64(c.value, buffer), static_cast<int>(std::strlen(c.text))) << c.text;
        EXPECT_STREQ(buffer, c.text);
    }

    char buffer[21];
    EXPECT_EQ(QZFormatUInt64(UINT64_MAX, buffer), 20);
    EXPECT_STREQ(buffer, "18446744073709551615");
    EXPECT_EQ(QZFormatUInt64(0, buffer), 1);
    EXPECT_STREQ(buffer, "0");

    const int32_t wideValues[] = {0, 9, 10, 99, 100, -5, 999999999, 1000000000, INT32_MAX, INT32_MIN};
    for (int32_t v : wideValues) {
        // Uses 12 units because "-2147483648" is 11 characters plus the terminator.
        char16_t wide[12];
        std::string expected = std::to_string(v);
        EXPECT_EQ(QZFormatInt32W(v, wide), static_cast<int>(expected.size()));
        EXPECT_EQ(std::u16string(wide), Widen(expected.c_str())) << v;
    }
}

template <typename T>
struct ParseCase {
    const char* text;
    // Counts the characters consumed, including leading whitespace and the sign; for example, "
    // -42abc" uses 5.
    int used;  // 0: fails
    T value;
};

// Runs the narrow parser and, when there is one, the wide parser over the same cases.
template <typename T>
void CheckParsers(const std::vector<ParseCase<T>>& cases, int (*narrow)(const char*, T*),
                  int (*wide)(const char16_t*, T*)) {
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
        // Starts at 99 so that a failing parse is seen to write 0 rather than leave the value
        // untouched.
        T value = 99;
        EXPECT_EQ(narrow(c.text, &value), c.used);
        EXPECT_EQ(value, c.value);
        // Types without a wide parser pass nullptr and are checked on the narrow side only.
        if (!wide) continue;
        std::u16string wideText = Widen(c.text);
        value = 99;
        EXPECT_EQ(wide(wideText.c_str(), &value), c.used);
        EXPECT_EQ(value, c.value);
    }
}

TEST(Convert, ParsesDecimalText) {
    // For example, "\t\r\n 12 34" uses 6: four whitespace characters and two digits, stopping at
    // the space. A value just past the range, such as "2147483648", fails outright rather than
    // clamping, yet 22 characters of leading zeros are accepted while the value fits.
    CheckParsers<int32_t>(
        {
            {"  -42abc", 5, -42},           {"+7", 2, 7},
            {"-", 0, 0},                    {" x", 0, 0},
            {"", 0, 0},                     {" \t\n\v\f\r", 0, 0},
            {"+-1", 0, 0},                  {"\t\r\n 12 34", 6, 12},
            {"2147483647", 10, INT32_MAX},  {"2147483648", 0, 0},
            {"-2147483648", 11, INT32_MIN}, {"-2147483649", 0, 0},
            {"0000000000002147483647", 22, INT32_MAX}, {"99999999999999999999999", 0, 0},
        },
        QZParseInt32, QZParseInt32W);
    // The unsigned parser rejects a minus sign, even in "-0".
    CheckParsers<uint32_t>(
        {
            {"4294967295", 10, UINT32_MAX}, {"4294967296", 0, 0}, {"-1", 0, 0}, {"-0", 0, 0},
            {" +12z", 4, 12},               {"0", 1, 0},
        },
        QZParseUInt32, QZParseUInt32W);
    CheckParsers<int64_t>(
        {
            {"500-999", 3, 500},
            {"9223372036854775807", 19, INT64_MAX},
            {"9223372036854775808", 0, 0},
            {"-9223372036854775808", 20, INT64_MIN},
            {"-9223372036854775809", 0, 0},
            {"18446744073709551616", 0, 0},
        },
        QZParseInt64, nullptr);

    // Null texts fail and null out-parameters are allowed.
    EXPECT_EQ(QZParseInt32(nullptr, nullptr), 0);
    EXPECT_EQ(QZParseUInt32W(nullptr, nullptr), 0);
    // Without anywhere to store the value, the count of 3 is still returned.
    EXPECT_EQ(QZParseInt64(" 12", nullptr), 3);
}

TEST(Convert, WideToUtf8EncodesUnitByUnit) {
    // The byte count grows with the unit's value: up to 0x7F takes 1 byte, up to 0x7FF takes 2,
    // and the rest take 3. So U+1F600, held as two surrogate units, takes 6.
    struct {
        std::u16string wide;
        std::string utf8;
    } const cases[] = {
        {u"", ""},
        {u"abc", "abc"},
        {u"\u007f\u0080", "\x7f\xc2\x80"},
        {u"\u07ff\u0800", "\xdf\xbf\xe0\xa0\x80"},
        {u"\uffff", "\xef\xbf\xbf"},
        {u"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
        // Outside the Basic Multilingual Plane: one 3-byte sequence per surrogate.
        {u"\U0001F600", "\xed\xa0\xbd\xed\xb8\x80"},
    };
    for (const auto& c : cases) {
        ptrdiff_t n = static_cast<ptrdiff_t>(c.wide.size());
        EXPECT_EQ(QZUtf8LengthOfWide(c.wide.data(), n), c.utf8.size());
        EXPECT_EQ(Utf8Of(c.wide), c.utf8);
        EXPECT_EQ(WideOf(c.utf8), c.wide);
        // One short: the last unit does not fit and nothing usable is returned (a size of 0
        // would ask for the length instead).
        if (c.utf8.size() > 1) {
            std::string shortBuffer(c.utf8.size() - 1, '\0');
            EXPECT_EQ(QZWideToUtf8(c.wide.data(), n, shortBuffer.data(), shortBuffer.size()), 0u);
        }
        if (c.wide.size() > 1) {
            std::u16string wideShort(c.wide.size() - 1, u'\0');
            EXPECT_EQ(QZUtf8ToWide(c.utf8.data(), static_cast<ptrdiff_t>(c.utf8.size()), wideShort.data(),
                                   wideShort.size()),
                      0u);
        }
    }

    char out[8];
    // With a null buffer or a size of 0, the call returns the length needed, which is 3 bytes for
    // U+20AC.
    EXPECT_EQ(QZWideToUtf8(u"\u20ac", 1, nullptr, 0), 3u);  // no buffer: the length
    EXPECT_EQ(QZWideToUtf8(u"\u20ac", 1, out, 0), 3u);
    // A unit count of zero or below converts nothing and counts nothing.
    EXPECT_EQ(QZWideToUtf8(u"abc", 0, out, sizeof out), 0u);
    EXPECT_EQ(QZWideToUtf8(u"abc", -1, out, sizeof out), 0u);
    EXPECT_EQ(QZUtf8LengthOfWide(u"abc", -3), 0u);
}

TEST(Convert, EveryUnitSurvivesTheRoundTrip) {
    // Covers all 65536 units, including lone surrogates and 0; each one fits the 3-byte buffer.
    // ASSERT stops at the first failure instead of reporting thousands.
    for (uint32_t u = 0; u <= 0xFFFF; ++u) {
        char16_t unit = static_cast<char16_t>(u);
        char bytes[3];
        size_t n = QZWideToUtf8(&unit, 1, bytes, sizeof bytes);
        ASSERT_EQ(n, QZUtf8LengthOfWide(&unit, 1));
        char16_t back = 0;
        ASSERT_EQ(QZUtf8ToWide(bytes, static_cast<ptrdiff_t>(n), &back, 1), 1u) << u;
        ASSERT_EQ(back, unit) << u;
    }
}

TEST(Convert, Utf8ToWideReadsBadBytesAsQuestionMarks) {
    struct {
        std::string utf8;
        std::u16string wide;
    } const cases[] = {
        {"\x80", u"?"},                           // stray continuation byte
        {"a\xbf" "b", u"a?b"},
        {"\xf8\xff", u"??"},                      // never a lead
        {"\xc3\x28", u"?"},                       // bad continuation: both bytes consumed
        {"\xe2\x82\x28", u"?"},
        {"\xc3", u"?"},                           // cut short: the lead alone
        {"\xe2\x41", u"?A"},
        {"\xe2\x82", u"??"},
        {"\xf0\x9f\x98", u"???"},
        {"\xf0\x9f\x98\x80", u"?"},               // 4-byte form of U+1F600: no surrogates made
        {"\xf0\x8f\xbf\xbf", u"\uffff"},          // 4-byte form of a 16-bit value is taken
        {"\xc0\xaf", u"/"},                       // overlong forms are not rejected
    };
    for (const auto& c : cases) {
        ptrdiff_t n = static_cast<ptrdiff_t>(c.utf8.size());
        EXPECT_EQ(QZWideLengthOfUtf8(c.utf8.data(), n), c.wide.size()) << testing::PrintToString(c.utf8);
        EXPECT_EQ(WideOf(c.utf8), c.wide) << testing::PrintToString(c.utf8);
    }
    char16_t out[4];
    // The UTF-8-to-wide direction follows the same rules: a null buffer asks for the length, and a
    // count of zero or below gives 0.
    EXPECT_EQ(QZUtf8ToWide("abc", 3, nullptr, 0), 3u);
    EXPECT_EQ(QZUtf8ToWide("abc", 0, out, 4), 0u);
    EXPECT_EQ(QZWideLengthOfUtf8("abc", -1), 0u);
}

// The count must always be exactly what the conversion needs, so sizing with the count never
// fails; checked on every two-byte text and every prefix of a mixed text.
TEST(Convert, CountedLengthAlwaysFitsTheConversion) {
    // Sizes the output by the count, or by 1 when the count is 0, so the call is not taken as a
    // request for the length. One unit less than the count must then fail with 0.
    auto check = [](const char* text, ptrdiff_t n) {
        size_t units = QZWideLengthOfUtf8(text, n);
        char16_t out[8];
        ASSERT_LE(units, sizeof out / sizeof out[0]);
        ASSERT_EQ(QZUtf8ToWide(text, n, out, units ? units : 1), units) << testing::PrintToString(std::string(text, n));
        if (units > 1) {
            ASSERT_EQ(QZUtf8ToWide(text, n, out, units - 1), 0u);
        }
    };
    // Checks every one of the 65536 two-byte texts, read both as its first byte alone and as both
    // bytes.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const char text[2] = {static_cast<char>(a), static_cast<char>(b)};
            check(text, 1);
            check(text, 2);
        }
    }
    // Counted whole, this text gives 7 units: a, é, €, one '?' for the 4-byte form, two surrogate
    // units and z. Its suffixes and prefixes of every length cut through each multi-byte sequence.
    const std::string mixed = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\xa0\xbd\xed\xb8\x80z";
    for (size_t n = 0; n <= mixed.size(); ++n) check(mixed.data() + mixed.size() - n, static_cast<ptrdiff_t>(n));
    for (size_t n = 0; n <= mixed.size(); ++n) check(mixed.data(), static_cast<ptrdiff_t>(n));
}

TEST(Convert, TempBufferTakesTheUtf8Form) {
    QZTempBuffer buffer;
    EXPECT_EQ(buffer.SetUtf8(u"plain", 5), 5u);
    // Five bytes fit the inline area, so no heap block is taken.
    EXPECT_TRUE(buffer.IsInline());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), 5), "plain");

    std::u16string euros(200, u'\u20ac');  // 600 bytes: past the inline area
    EXPECT_EQ(buffer.SetUtf8(euros.data(), 200), 600u);
    EXPECT_FALSE(buffer.IsInline());
    EXPECT_EQ(buffer.Size(), 600u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), 600), Utf8Of(euros));

    // The count of 0 wins over the non-empty text, after which Size and Data read 0 and null.
    EXPECT_EQ(buffer.SetUtf8(u"x", 0), 0u);  // empty: the heap block goes
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);
}
