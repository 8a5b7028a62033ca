/*
 * Checks QZSnprintf, QZSnprintfW, QZVsnprintf and QZFormatCore against expected texts. Most cases
 * go through the FORMAT_CASE macro into Check. Check formats each case in the narrow and the
 * char16_t form, first into a roomy buffer and then into cut sizes of 0, 1 and 4 units. It checks
 * the returned full length, the kept prefix, the terminator and that guard units past the size are
 * untouched. Further tests compare the integer conversions with std::snprintf over every
 * combination of flags, width and precision, and cover %n, character truncation, a copied va_list,
 * the unterminated core and clamped huge widths.
 */
#include "foundation/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Zero-extends each byte into one UTF-16 unit. The expected texts here are all ASCII, so they
// compare unit for unit with the wide output.
std::u16string Widen(const std::string& text) {
    std::u16string w;
    for (char c : text) w.push_back(static_cast<unsigned char>(c));
    return w;
}

// Narrow arguments as the wide form takes them: texts become wide texts, the rest passes.
template <typename T>
struct WideArg {
    T value;
    T Get() const { return value; }
};
// The text specialization owns its widened copy, so the pointer Get hands out stays valid while
// the temporary lives, which is to the end of the full expression in Check. A null text stays
// null, so the wide form can print (null) as well.
template <>
struct WideArg<const char*> {
    explicit WideArg(const char* text) : isNull(!text), wide(text ? Widen(text) : std::u16string()) {}
    bool isNull;
    std::u16string wide;
    const char16_t* Get() const { return isNull ? nullptr : wide.c_str(); }
};
template <typename T>
WideArg<T> ToWide(T value) {
    return WideArg<T>{value};
}
// For const char* arguments this plain overload is chosen over the template and goes through the
// explicit constructor.
inline WideArg<const char*> ToWide(const char* text) { return WideArg<const char*>(text); }

// Size 0 must write nothing, size 1 only the terminator, and size 4 at most three units plus the
// terminator. All three stay below kGuard, so the guard loop always has units left to inspect.
constexpr ptrdiff_t kCutSizes[] = {0, 1, 4};
constexpr size_t kGuard = 8;

// Formats in both forms, into a roomy buffer and into the cut sizes, and checks the text, the
// returned length, the terminator and that nothing past the size was touched.
template <typename... Args>
void Check(int line, const std::string& expected, const char* format, const char16_t* wideFormat, Args... args) {
    SCOPED_TRACE(testing::Message() << "line " << line << ": " << format);
    // This is the full, untruncated length, which every call must return whatever buffer size it
    // is given.
    const int length = static_cast<int>(expected.size());
    // The 64 spare units are prefilled with 'x', so a missing terminator shows up as trailing x's
    // in the compared text.
    std::vector<char> big(expected.size() + 64, 'x');
    EXPECT_EQ(QZSnprintf(big.data(), static_cast<ptrdiff_t>(big.size()), format, args...), length);
    EXPECT_EQ(std::string(big.data()), expected);

    std::vector<char16_t> wideBig(expected.size() + 64, u'x');
    // ToWide(args).Get()... converts each argument in place. A const char* argument reaches the
    // wide form as a char16_t pointer, and every other argument passes unchanged.
    EXPECT_EQ(QZSnprintfW(wideBig.data(), static_cast<ptrdiff_t>(wideBig.size()), wideFormat, ToWide(args).Get()...),
              length);
    EXPECT_EQ(std::u16string(wideBig.data()), Widen(expected));

    for (ptrdiff_t size : kCutSizes) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        // With size 4 and "12345" this keeps "123", leaving unit 3 for the terminator. Size 1
        // keeps nothing, and with size 0 the buffer is never read back as text.
        std::string kept = expected.substr(0, size > 0 ? std::min<size_t>(size - 1, expected.size()) : 0);
        char cut[kGuard];
        std::memset(cut, 'x', sizeof cut);
        EXPECT_EQ(QZSnprintf(cut, size, format, args...), length);
        if (size > 0) {
            EXPECT_EQ(std::string(cut), kept);
        }
        // Units from index size up to kGuard must still hold the fill; for size 0 that is all
        // eight.
        for (size_t i = size; i < kGuard; ++i) EXPECT_EQ(cut[i], 'x') << "written past the size at " << i;

        char16_t wideCut[kGuard];
        std::fill(wideCut, wideCut + kGuard, u'x');
        EXPECT_EQ(QZSnprintfW(wideCut, size, wideFormat, ToWide(args).Get()...), length);
        if (size > 0) {
            EXPECT_EQ(std::u16string(wideCut), Widen(kept));
        }
        for (size_t i = size; i < kGuard; ++i) EXPECT_EQ(wideCut[i], u'x') << "written past the size at " << i;
    }
}

// u"" format only compiles when format is a string literal, and it yields the same text as a
// char16_t literal, so one spelling feeds both forms. ##__VA_ARGS__ drops the trailing comma when
// a case has no arguments.
#define FORMAT_CASE(expected, format, ...) Check(__LINE__, expected, format, u"" format, ##__VA_ARGS__)

}  // namespace

TEST(Format, TableOfCases) {
    const std::string long2000(2000, 'q');
    const char* const kNullText = nullptr;

    FORMAT_CASE("12345", "%d", 12345);
    FORMAT_CASE("plain text", "plain text");
    FORMAT_CASE("a=1, b=-2.", "a=%d, b=%i.", 1, -2);
    // Flags, width and precision on integers.
    FORMAT_CASE("-0042", "%05d", -42);
    FORMAT_CASE("42   |", "%-5d|", 42);
    FORMAT_CASE("+0", "%+d", 0);
    FORMAT_CASE(" 7", "% d", 7);
    FORMAT_CASE("+7", "%+ d", 7);
    FORMAT_CASE("", "%.0d", 0);
    FORMAT_CASE("+", "%+.0d", 0);
    FORMAT_CASE("   ", "%3.0d", 0);
    FORMAT_CASE("-00042", "%.5d", -42);
    FORMAT_CASE("  00042", "%07.5d", 42);  // a precision switches zero padding off
    FORMAT_CASE("42   ", "%-05d", 42);     // and so does left-justification
    FORMAT_CASE("0xff", "%#x", 255);
    FORMAT_CASE("0", "%#x", 0);
    FORMAT_CASE("0x0000ff", "%#08x", 255);
    FORMAT_CASE("0XAB", "%#X", 0xab);
    FORMAT_CASE("010", "%#o", 8);
    FORMAT_CASE("0", "%#.0o", 0);
    FORMAT_CASE("00010", "%#.5o", 8);
    FORMAT_CASE("4294967295", "%u", UINT_MAX);
    FORMAT_CASE("-2147483648", "%d", INT_MIN);
    // Lengths.
    FORMAT_CASE("-56", "%hhd", 200);
    FORMAT_CASE("2345", "%hx", 74565);
    FORMAT_CASE("255", "%hhu", -1);
    FORMAT_CASE("-1", "%hd", 65535);
    FORMAT_CASE("18446744073709551615", "%llu", ULLONG_MAX);
    FORMAT_CASE("-9223372036854775808", "%lld", LLONG_MIN);
    FORMAT_CASE("9223372036854775807", "%ld", LONG_MAX);
    FORMAT_CASE("ffffffffffffffff", "%lx", ULONG_MAX);
    FORMAT_CASE("18446744073709551615", "%zu", SIZE_MAX);
    FORMAT_CASE("-9223372036854775808", "%td", PTRDIFF_MIN);
    FORMAT_CASE("4294967296 7", "%zu %d", size_t{1} << 32, 7);  // a 64-bit read keeps the next in step
    // Pointers: the whole value, bare hexadecimal.
    FORMAT_CASE("1f", "%p", reinterpret_cast<void*>(31));
    FORMAT_CASE("0", "%p", static_cast<void*>(nullptr));
    FORMAT_CASE("7fff12345678", "%p", reinterpret_cast<void*>(0x7fff12345678));
    // Unlike the integer conversions above, a precision on %p leaves zero padding on.
    FORMAT_CASE("0000001f", "%08.2p", reinterpret_cast<void*>(31));
    // Characters and texts.
    FORMAT_CASE("A", "%c", 'A');
    FORMAT_CASE("    A|", "%5c|", 'A');
    FORMAT_CASE("    A", "%05c", 'A');  // no zero padding for characters
    FORMAT_CASE("(null)", "%s", kNullText);
    FORMAT_CASE("abc", "%.3s", "abcdef");
    FORMAT_CASE("  abc", "%5s", "abc");
    FORMAT_CASE("abc  |", "%-5s|", "abc");
    FORMAT_CASE("ab", "%.*s", 2, "abcdef");
    // The text is 2000 units long, but only 510 come out, so a larger precision is cut down to
    // 510. Check's roomy buffer of 510 + 64 units still holds the result.
    FORMAT_CASE(std::string(510, 'q'), "%.1000s", long2000.c_str());  // the precision cap
    FORMAT_CASE(std::string(1000, ' ') + "x", "%1001s", "x");         // a width is not capped
    // Star arguments.
    FORMAT_CASE("   42", "%*d", 5, 42);
    // A negative star width acts as the - flag with the width negated, here 5.
    FORMAT_CASE("42   |", "%*d|", -5, 42);
    FORMAT_CASE("", "%.*d", -1, 0);
    FORMAT_CASE("00042", "%.*d", 5, 42);
    // Floating point.
    FORMAT_CASE("0.13", "%.2f", 0.125);
    FORMAT_CASE("3", "%.0f", 2.5);
    FORMAT_CASE("3.", "%#.0f", 3.0);
    FORMAT_CASE("1.000000", "%f", 1.0);
    FORMAT_CASE("-0.0", "%.1f", -0.04);  // rounds to zero and keeps its sign
    FORMAT_CASE("0.01", "%.2f", 0.0095);
    FORMAT_CASE("0.00", "%.2f", 0.0004);
    FORMAT_CASE("10.0", "%.1f", 9.99);
    FORMAT_CASE("-000003.14", "%010.2f", -3.14159);
    FORMAT_CASE("+3.1  |", "%-+6.1f|", 3.14159);
    FORMAT_CASE("100000000000000000000.000000", "%f", 1e20);
    FORMAT_CASE("0.000000e+00", "%e", 0.0);
    FORMAT_CASE("1.234568e+04", "%e", 12345.678);
    FORMAT_CASE("1.000E+01", "%.3E", 9.9996);
    FORMAT_CASE("5e+00", "%.0e", 5.0);
    FORMAT_CASE("1.000000e+100", "%e", 1e100);
    FORMAT_CASE("2.500000e-03", "%e", 0.0025);
    // %g switches to exponent style when the exponent is below -4 or at least the precision of 6.
    // So 0.0001 (exponent -4) stays fixed while 1e-05 switches, and 100000 stays while 1e+06
    // switches. Trailing zeros drop unless # is given.
    FORMAT_CASE("0.0001", "%g", 0.0001);
    FORMAT_CASE("1e-05", "%g", 0.00001);
    FORMAT_CASE("100000", "%g", 100000.0);
    FORMAT_CASE("1e+06", "%g", 1000000.0);
    FORMAT_CASE("1.00000", "%#g", 1.0);
    FORMAT_CASE("0", "%g", 0.0);
    FORMAT_CASE("1.5", "%g", 1.5);
    FORMAT_CASE("1.23457e+08", "%g", 123456789.0);
    FORMAT_CASE("1E-10", "%G", 1e-10);
    FORMAT_CASE("0.1", "%.0g", 0.1);
    // 9.9999999 rounds to 10.0000 at six significant digits, and the style is chosen from the
    // exponent after rounding, so fixed style is kept.
    FORMAT_CASE("10", "%g", 9.9999999);
    FORMAT_CASE("inf", "%f", -std::numeric_limits<double>::infinity());
    FORMAT_CASE("NAN", "%F", std::numeric_limits<double>::quiet_NaN());
    FORMAT_CASE("nan", "%E", std::numeric_limits<double>::quiet_NaN());
    FORMAT_CASE("  inf", "%5f", std::numeric_limits<double>::infinity());
    FORMAT_CASE("00inf", "%05f", std::numeric_limits<double>::infinity());
    FORMAT_CASE("1.500000", "%lf", 1.5);  // the length is ignored
    // Percent signs, unknown conversions and formats that stop early.
    FORMAT_CASE("100%", "100%%");
    FORMAT_CASE("    %", "%5%");
    // An unknown conversion such as y, or L here, is written back with its percent sign and padded
    // to the width. A format that ends inside a specification writes nothing for it.
    FORMAT_CASE("%y", "%y");
    FORMAT_CASE("  %y", "%4y");
    FORMAT_CASE("%Lf", "%Lf", 1.0);
    FORMAT_CASE("abc", "abc%");
    FORMAT_CASE("abc", "abc%-5");
    FORMAT_CASE("abc", "abc%.");
    FORMAT_CASE("abc", "abc%ll");
}

TEST(Format, CountStoresUnitsProducedSoFar) {
    int count = -1;
    char small[2];
    // The buffer holds two units, so only "a" and the terminator are stored. Even so, %n receives
    // 3, the units the format had produced by then, and the return is the full 4.
    EXPECT_EQ(QZSnprintf(small, sizeof small, "abc%n!", &count), 4);
    EXPECT_EQ(count, 3);  // cut-off units included
    EXPECT_STREQ(small, "a");

    signed char c = 0;
    short s = 0;
    long long ll = 0;
    size_t z = 0;
    char16_t wide[16];
    // Width 5 produces five units before the %n conversions. Each length modifier stores the count
    // through its own pointer type.
    EXPECT_EQ(QZSnprintfW(wide, 16, u"%5d%hhn%hn%lln%zn", 1, &c, &s, &ll, &z), 5);
    EXPECT_EQ(c, 5);
    EXPECT_EQ(s, 5);
    EXPECT_EQ(ll, 5);
    EXPECT_EQ(z, 5u);
}

TEST(Format, CharactersTakeTheFormsUnit) {
    char narrow[4];
    // The narrow %c keeps the low byte of 0x141, which is 0x41. The wide form keeps the low 16
    // bits of 0x1263A, which is 0x263A, and its %s reads a char16_t text.
    EXPECT_EQ(QZSnprintf(narrow, sizeof narrow, "%c", 0x141), 1);
    EXPECT_EQ(static_cast<unsigned char>(narrow[0]), 0x41);

    char16_t wide[4];
    EXPECT_EQ(QZSnprintfW(wide, 4, u"%c%s", 0x1263A, u"\u00e9"), 2);
    EXPECT_EQ(std::u16string(wide), u"\u263a\u00e9");
}

// Every combination of flags, width and precision on the integer conversions reads the same as
// the C library's, which follows the same rules for integers.
TEST(Format, IntegersAgreeWithTheCLibrary) {
    // The loops cover 11 flag sets × 4 widths × 6 precisions × 6 conversions × 13 values. The
    // longest result, around precision 25 plus prefix and brackets, stays well inside the 128-unit
    // buffers.
    const char* const flagSets[] = {"", "-", "+", " ", "#", "0", "-0", "+0", "#0", "- #", "+ 0#"};
    const char* const widths[] = {"", "1", "6", "21"};
    const char* const precisions[] = {"", ".", ".0", ".1", ".4", ".25"};
    const char conversions[] = {'d', 'i', 'u', 'o', 'x', 'X'};
    const long long values[] = {0, 1, -1, 7, 8, 255, -42, 65536, INT_MAX, INT_MIN, LLONG_MAX, LLONG_MIN, 0x123456789};
    for (const char* flags : flagSets) {
        for (const char* width : widths) {
            for (const char* precision : precisions) {
                for (char conversion : conversions) {
                    // Every value is passed as long long, so each format reads it with ll. A lone
                    // "." means precision zero.
                    std::string format = std::string("[%") + flags + width + precision + "ll" + conversion + "]";
                    for (long long v : values) {
                        char expected[128];
                        char actual[128];
                        int n = std::snprintf(expected, sizeof expected, format.c_str(), v);
                        // ASSERT stops at the first mismatching format rather than reporting the
                        // same fault thousands of times.
                        ASSERT_EQ(QZSnprintf(actual, sizeof actual, format.c_str(), v), n) << format << ' ' << v;
                        ASSERT_STREQ(actual, expected) << format << ' ' << v;
                    }
                }
            }
        }
    }
}

// Formatting twice from one argument list, as callers that size a buffer first do: each pass
// takes its own copy of the list.
static std::string FormatTwice(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list sizing;
    // A va_list read by one call can't be read again. The sizing pass therefore uses a copy, and
    // the second call gets the untouched original.
    va_copy(sizing, args);
    char probe[4];
    // Four units are enough because the return is the full length, 25 for the call in the test
    // below.
    int length = QZVsnprintf(probe, sizeof probe, format, sizing);
    va_end(sizing);
    // One extra unit makes room for the terminator, which the resize drops again.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    EXPECT_EQ(QZVsnprintf(text.data(), static_cast<ptrdiff_t>(text.size()), format, args), length);
    va_end(args);
    text.resize(static_cast<size_t>(length));
    return text;
}

TEST(Format, TwoPassesReadTheSameArguments) {
    EXPECT_EQ(FormatTwice("%s-%d-%.1f-%lld", "name", 12, 2.25, 1LL << 40), "name-12-2.3-1099511627776");
}

// Wraps the va_list entry point of the core so tests can pass plain arguments.
static int FormatCore(char* buffer, ptrdiff_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = QZFormatCore(buffer, capacity, format, args);
    va_end(args);
    return n;
}

TEST(Format, CoreCountsWithoutStoringOrTerminating) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    // With capacity 3 the core stores "abc" and no terminator, so the fourth unit stays 'x'. It
    // still returns 6.
    EXPECT_EQ(FormatCore(buffer, 3, "%s", "abcdef"), 6);
    EXPECT_EQ(std::string(buffer, 4), "abcx");  // no terminator
    // A negative capacity or a null buffer only counts. The buffer still begins with 'a'
    // afterwards, so the -1 call stored nothing.
    EXPECT_EQ(FormatCore(buffer, -1, "%d", 123), 3);
    EXPECT_EQ(FormatCore(nullptr, 10, "%d", 123), 3);
    EXPECT_EQ(buffer[0], 'a');
}

TEST(Format, HugeWidthsCountWithoutWriting) {
    char buffer[4];
    // The full width of 2000000000 units is counted, while only three spaces and the terminator
    // land in the buffer.
    EXPECT_EQ(QZSnprintf(buffer, sizeof buffer, "%2000000000d", 1), 2000000000);
    EXPECT_STREQ(buffer, "   ");
    // A width too large for int clamps the return to INT_MAX. An INT_MIN star width means left
    // justification with a width that int can't negate; it is clamped too, and the buffer keeps
    // "1" and two spaces.
    EXPECT_EQ(QZSnprintf(buffer, sizeof buffer, "%99999999999d", 1), INT_MAX);  // clamped, never negative
    EXPECT_EQ(QZSnprintf(buffer, sizeof buffer, "%*d", INT_MIN, 1), INT_MAX);
    EXPECT_STREQ(buffer, "1  ");
}
