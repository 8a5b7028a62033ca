/*
 * Tests QZString (16-bit units) and QZStringA (bytes): reference-counted buffers that copies and
 * whole substrings share, one shared empty buffer, and copy-on-write before any change.
 * CountingAllocator hooks allocation so a test can count allocations and frees or make them fail.
 * Further cases cover the clamping of Mid, Left and Right, appending from a string's own text,
 * exact growth, formatting with a second pass for long output, ASCII-only trimming and case
 * mapping, UTF-8 and ANSI conversion, digit grouping and the reference count under threads.
 */
#include "foundation/strings.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/counting_allocator.h"

namespace {

// Copies exactly GetLength units, so an embedded NUL takes part in the comparison.
std::u16string Units(const QZString& s) { return std::u16string(s.GetText(), static_cast<size_t>(s.GetLength())); }
std::string Bytes(const QZStringA& s) { return std::string(s.GetText(), static_cast<size_t>(s.GetLength())); }

// A string whose block has room beyond its text.
QZString WithSlack(const char16_t* text, int32_t capacityUnits) {
    QZString s;
    // PrepareBuffer takes a length without the terminator, so capacityUnits - 1 gives a block of
    // capacityUnits units, which Assign then fills.
    s.PrepareBuffer(capacityUnits - 1);
    s.Assign(text, QZStringLength(text));
    return s;
}

}  // namespace

// Every way of making an empty string points at one shared buffer, and neither making nor
// destroying them touches the allocator; the narrow and wide empties even share one address.
TEST(Strings, EmptyValuesShareOneBufferAndFreeNothing) {
    CountingAllocator hook;
    {
        QZString fromNull(static_cast<const char16_t*>(nullptr));
        QZString fromEmpty(u"");
        QZString fromZeroLength(u"abc", 0);
        QZStringA narrow("");
        QZString def;
        QZString copy(fromEmpty);
        for (const QZString* s : {&fromNull, &fromEmpty, &fromZeroLength, &def, &copy}) {
            EXPECT_TRUE(s->IsSharedEmpty());
            EXPECT_EQ(s->GetLength(), 0);
            EXPECT_EQ(s->GetText()[0], 0);
        }
        EXPECT_TRUE(narrow.IsSharedEmpty());
        EXPECT_EQ(static_cast<const void*>(narrow.GetText()), static_cast<const void*>(def.GetText()));
    }
    EXPECT_EQ(hook.Allocations(), 0);
    EXPECT_EQ(hook.Frees(), 0);
}

TEST(Strings, CopiesAndWholeSubstringsShareTheBuffer) {
    CountingAllocator hook;
    QZString s(u"abcdef");
    // Only the constructor allocates; the six strings made next all share its text, so the count
    // is 7.
    ASSERT_EQ(hook.Allocations(), 1);
    QZString copy(s);
    QZString mid = s.Mid(0, 6);
    QZString left = s.Left(10);
    QZString right = s.Right(0);
    QZString assigned;
    assigned = s;
    // Concatenating with an empty string returns the other side's buffer without copying.
    QZString joined = QZConcat(s, QZString());
    for (const QZString* t : {&copy, &mid, &left, &right, &assigned, &joined}) EXPECT_EQ(t->GetText(), s.GetText());
    EXPECT_EQ(s.GetRefCount(), 7);
    EXPECT_EQ(hook.Allocations(), 1);

    // Clone always makes a private copy with the same capacity, and even an empty clone gets its
    // own buffer.
    QZString clone = s.Clone();
    EXPECT_NE(clone.GetText(), s.GetText());
    EXPECT_EQ(clone.GetCapacity(), s.GetCapacity());
    EXPECT_EQ(clone, s);
    EXPECT_FALSE(QZString().Clone().IsSharedEmpty());  // a private empty buffer
}

TEST(Strings, EveryWriterMakesTheBufferUniqueFirst) {
    const QZString original(u"  Hello  ");
    using Op = void (*)(QZString&);
    // Each writer runs on a fresh copy of original; afterwards the copy has its own buffer and
    // both counts are back to 1, so no writer changed the shared block.
    const Op ops[] = {
        [](QZString& s) { s.MakeUpper(); },
        [](QZString& s) { s.MakeLower(); },
        [](QZString& s) { s.TrimLeft(); },
        [](QZString& s) { s.TrimRight(); },
        [](QZString& s) { s.TrimRightChar(u' '); },
        [](QZString& s) { s.Append(u"!"); },
        [](QZString& s) { s.Detach()[2] = u'J'; },
        [](QZString& s) { s.GrowBy(1)[0] = u'?'; },
        [](QZString& s) { s.Assign(u"xy", 2); },
        [](QZString& s) { s.Format(u"%d", 7); },
    };
    for (Op op : ops) {
        QZString shared(original);
        op(shared);
        EXPECT_NE(shared.GetText(), original.GetText());
        EXPECT_EQ(Units(original), u"  Hello  ");
        EXPECT_EQ(shared.GetRefCount(), 1);
        EXPECT_EQ(original.GetRefCount(), 1);
    }
}

TEST(Strings, MidLeftAndRightClampTheirRanges) {
    const QZString s(u"abcdef");
    // A negative start becomes 0 with the count kept, so -3,2 gives "ab"; a start at or past the
    // end or a count of 0 or less gives "", and a count beyond the end stops there, even with
    // INT32_MAX where start plus count would overflow.
    struct Case {
        int32_t start, count;
        const char16_t* expected;
    } cases[] = {
        {2, 100, u"cdef"}, {6, 1, u""}, {7, 1, u""}, {-3, 2, u"ab"}, {1, -1, u""}, {1, 0, u""}, {5, 1, u"f"},
        {0, INT32_MAX, u"abcdef"}, {INT32_MAX, INT32_MAX, u""},
    };
    for (const Case& c : cases) {
        QZString out;
        EXPECT_EQ(Units(s.MidCopy(out, c.start, c.count)), c.expected) << c.start << "," << c.count;
    }
    // A range covering the whole string shares the buffer, and Left(0) gives the shared empty.
    EXPECT_EQ(s.Mid(0, 100).GetText(), s.GetText());
    EXPECT_TRUE(s.Left(0).IsSharedEmpty());
    EXPECT_EQ(Units(s.Left(2)), u"ab");
    QZString r;
    // Right and RightCopy take the index where the kept part starts, not a count: 4 keeps "ef", 3
    // keeps "def", and 0 the whole string.
    EXPECT_EQ(Units(s.RightCopy(r, 4)), u"ef");
    EXPECT_EQ(Bytes(QZStringA("abcdef").Right(3)), "def");
}

TEST(Strings, ReverseFind) {
    const QZString s(u"banana");
    struct Case {
        char16_t unit;
        int32_t start, expected;
    } cases[] = {{u'a', 99, 5}, {u'a', 4, 3}, {u'b', 5, 0}, {u'n', 1, -1}, {u'x', 5, -1}, {0, 5, -1}, {u'a', -1, -1}};
    // ReverseFind looks from start back to 0; a start past the end acts as the last unit (99 finds
    // 5), while a negative start or a NUL unit finds nothing.
    for (const Case& c : cases) EXPECT_EQ(s.ReverseFind(c.unit, c.start), c.expected) << char(c.unit) << c.start;
    EXPECT_EQ(QZString().ReverseFind(u'a', 0), -1);
}

TEST(Strings, AppendOfItsOwnTextReadsTheOldUnits) {
    // With capacity 7 the block just holds "abcdef" and its terminator, so the append reallocates
    // while its source points into the old block; with 64 the append writes into the block it
    // reads from.
    for (int32_t capacity : {7, 64}) {  // exact and with room to spare
        QZString s = WithSlack(u"abcdef", capacity);
        ASSERT_EQ(s.GetCapacity(), capacity);
        EXPECT_TRUE(s.Append(s.GetText() + 2, 3));
        EXPECT_EQ(Units(s), u"abcdefcde");
        EXPECT_TRUE(s.Append(s));
        EXPECT_EQ(Units(s), u"abcdefcdeabcdefcde");
        EXPECT_TRUE(s.Append(s.GetText(), s.GetLength()));
        EXPECT_EQ(s.GetLength(), 36);
        // Assigning the last 6 of the 36 units to the string itself yields "defcde".
        s.Assign(s.GetText() + 30, 6);  // assigning a part of itself
        EXPECT_EQ(Units(s), u"defcde");
    }
    QZStringA a("xyz");
    a.Append(a.GetText(), 3);
    EXPECT_EQ(Bytes(a), "xyzxyz");
}

TEST(Strings, AppendGrowsExactly) {
    QZString s;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(s.Append(u"ab"));
        // Each append grows the block to exactly length plus one; a null source or a zero count
        // appends nothing and still reports success.
        EXPECT_EQ(s.GetCapacity(), s.GetLength() + 1);
    }
    EXPECT_EQ(s.GetLength(), 40);
    EXPECT_TRUE(s.Append(nullptr, 5));
    EXPECT_TRUE(s.Append(u"x", 0));
    EXPECT_EQ(s.GetLength(), 40);
}

TEST(Strings, FormattingCrossesFromTheStackBufferToASecondPass) {
    // "%d" of 1234 adds four units to the filler.
    for (int total : {4, 510, 511, 512, 513, 4000}) {
        std::u16string filler(static_cast<size_t>(total - 4), u'x');
        std::u16string format = filler + u"%d";
        int64_t before = qz_detail::g_formatSecondPasses.load();
        QZString s;
        ASSERT_TRUE(s.Format(format.c_str(), 1234));
        EXPECT_EQ(Units(s), filler + u"1234") << total;
        EXPECT_EQ(s.GetCapacity(), total + 1);
        EXPECT_EQ(qz_detail::g_formatSecondPasses.load() - before, total >= 512 ? 1 : 0) << total;

        std::string narrowFiller(static_cast<size_t>(total - 4), 'y');
        before = qz_detail::g_formatSecondPasses.load();
        QZStringA a = QZFormatStringA((narrowFiller + "%d").c_str(), 1234);
        EXPECT_EQ(Bytes(a), narrowFiller + "1234");
        EXPECT_EQ(qz_detail::g_formatSecondPasses.load() - before, total >= 512 ? 1 : 0) << total;
    }
    QZString s(u"text");
    // A null format leaves the shared empty string and still returns true.
    EXPECT_TRUE(s.Format(nullptr));
    EXPECT_TRUE(s.IsSharedEmpty());
    EXPECT_EQ(Units(QZFormatString(u"%d-%d", 1, 2)), u"1-2");
}

TEST(Strings, TrimmingUsesTheFixedBlankTable) {
    struct Case {
        const char16_t* text;
        const char16_t* left;
        const char16_t* right;
    } cases[] = {
        {u"  ab ", u"ab ", u"  ab"},
        {u"   ", u"", u""},
        {u"\t\n\v\f\r x\r\n", u"x\r\n", u"\t\n\v\f\r x"},
        {u"\u00a0x\u3000", u"\u00a0x\u3000", u"\u00a0x\u3000"},  // no-break and ideographic spaces stay
        {u"\x08x\x0e", u"\x08x\x0e", u"\x08x\x0e"},
        {u"", u"", u""},
    };
    // Only tab, newline, vertical tab, form feed, carriage return and space are trimmed; no-break
    // space, ideographic space and the control units 0x08 and 0x0E stay.
    for (const Case& c : cases) {
        QZString l(c.text), r(c.text);
        l.TrimLeft();
        r.TrimRight();
        EXPECT_EQ(Units(l), c.left);
        EXPECT_EQ(Units(r), c.right);
        // Trimming keeps the text NUL-terminated at its new length.
        EXPECT_EQ(l.GetText()[l.GetLength()], 0);
    }
    // With a second reference and nothing to trim, both trims leave the buffer alone.
    QZString unchanged(u"ab");
    const char16_t* before = unchanged.GetText();
    QZString alias(unchanged);
    unchanged.TrimLeft();
    unchanged.TrimRight();
    EXPECT_EQ(unchanged.GetText(), before);  // nothing removed, nothing detached

    EXPECT_EQ(Units(QZString(u" \tab c \n").Trimmed()), u"ab c");
    QZString slashes(u"a/b///");
    // TrimRightChar removes every trailing copy of the unit, here three slashes.
    slashes.TrimRightChar(u'/');
    EXPECT_EQ(Units(slashes), u"a/b");

    QZStringA a("\xa0\x85 x \xa0");
    a.TrimLeft();
    a.TrimRight();
    EXPECT_EQ(Bytes(a), "\xa0\x85 x \xa0");  // bytes above 0x7F are never blanks
}

TEST(Strings, CaseMappingTouchesOnlyAsciiLetters) {
    // Only a to z and A to Z change; accented letters and the characters just outside the letter
    // ranges stay, and ToUpper and ToLower leave the source unchanged.
    const QZString s(u"Caf\u00e9 \u00c9t\u00e9 [@`{] z\u0101");
    EXPECT_EQ(Units(s.ToUpper()), u"CAF\u00e9 \u00c9T\u00e9 [@`{] Z\u0101");
    EXPECT_EQ(Units(s.ToLower()), u"caf\u00e9 \u00c9t\u00e9 [@`{] z\u0101");
    EXPECT_EQ(Units(s), u"Caf\u00e9 \u00c9t\u00e9 [@`{] z\u0101");
    QZStringA a("ab\xe9Z");
    a.MakeUpper();
    EXPECT_EQ(Bytes(a), "AB\xe9Z");
    EXPECT_EQ(Bytes(QZStringA("Mixed").ToUpper()), "MIXED");
}

TEST(Strings, Equality) {
    QZString a(u"same"), b(u"same"), c(u"samE"), d(u"sam");
    EXPECT_NE(a.GetText(), b.GetText());
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_FALSE(a == d);
    EXPECT_TRUE(QZString() == QZString(u""));
    EXPECT_TRUE(QZStringA("x") != QZStringA("y"));
}

TEST(Strings, Concatenation) {
    QZString a(u"ab"), b(u"cd"), empty;
    EXPECT_EQ(Units(QZConcat(a, b)), u"abcd");
    EXPECT_EQ(QZConcat(empty, b).GetText(), b.GetText());
    EXPECT_EQ(QZConcatLiteralLeft(nullptr, b).GetText(), b.GetText());
    EXPECT_EQ(QZConcatLiteralRight(a, u"").GetText(), a.GetText());
    EXPECT_EQ(Units(QZConcatLiteralLeft(u"x", b)), u"xcd");
    EXPECT_EQ(Units(QZConcatLiteralRight(a, u"y")), u"aby");
    EXPECT_EQ(Units(QZConcatLiteralRight(empty, u"y")), u"y");
    QZString both = QZConcat(a, b);
    EXPECT_EQ(both.GetCapacity(), 5);
    EXPECT_EQ(Bytes(QZConcatLiteralRight(QZStringA("a"), "b")), "ab");
}

TEST(Strings, Utf8AndAnsiConversions) {
    // A character outside the Basic Multilingual Plane travels as two 3-byte sequences.
    const char16_t wide[] = u"h\u00e9 \u20ac \U0001F600";
    const char utf8[] = "h\xc3\xa9 \xe2\x82\xac \xed\xa0\xbd\xed\xb8\x80";
    QZStringA a;
    // Each surrogate of the pair is encoded on its own as three bytes, AssignUtf8 decodes them
    // back to the same pair, and the result is sized exactly.
    ASSERT_TRUE(a.AssignUtf8FromWide(wide, QZStringLength(wide)));
    EXPECT_EQ(Bytes(a), utf8);
    EXPECT_EQ(a.GetCapacity(), a.GetLength() + 1);
    QZString back;
    ASSERT_TRUE(back.AssignUtf8(a));
    EXPECT_EQ(Units(back), wide);
    QZString ansi;
    // The 5 bytes come out as 4 units, the last one U+00E9.
    ansi.AssignAnsi("caf\xc3\xa9", 5);
    EXPECT_EQ(Units(ansi), u"caf\u00e9");
    QZString fromA;
    fromA.AssignFromStringA(QZStringA("plain"));
    EXPECT_EQ(Units(fromA), u"plain");
    EXPECT_EQ(Bytes(QZStringA::FromWide(QZString(u"\u00fc"))), "\xc3\xbc");

    QZString cleared(u"x");
    // A null source or a zero length clears to the shared empty.
    cleared.AssignAnsi(nullptr, 4);
    EXPECT_TRUE(cleared.IsSharedEmpty());
    QZStringA clearedA("x");
    clearedA.AssignUtf8FromWide(u"abc", 0);
    EXPECT_TRUE(clearedA.IsSharedEmpty());
    // FromBytes keeps all 3 bytes, the NUL included.
    EXPECT_EQ(Bytes(QZStringA::FromBytes("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Strings, StdStringConversionsKeepEveryUnit) {
    struct Case {
        const char* what;
        std::u16string wide;
        std::string utf8;
    };
    const Case cases[] = {
        {"empty", u"", ""},
        {"plain", u"photos/2024", "photos/2024"},
        {"accents and a sign", u"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
        // Unit by unit, as the paths the system hands us are held.
        {"outside the first plane", u"\U0001F600", "\xed\xa0\xbd\xed\xb8\x80"},
        {"a NUL inside", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
    };
    // Each case must convert both ways exactly: a surrogate pair becomes two 3-byte sequences and
    // back, and an embedded NUL is kept.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QZString wide(c.wide.data(), int32_t(c.wide.size()));
        EXPECT_EQ(QZToUtf8ByUnit(wide), c.utf8);
        QZString back = QZFromUtf8ByUnit(c.utf8);
        EXPECT_EQ(std::u16string(back.GetText(), size_t(back.GetLength())), c.wide);
    }
}

TEST(Strings, GroupDigits) {
    const std::u16string hundredAndOne(101, u'1');
    struct Case {
        std::u16string text;
        char16_t separator;
        std::u16string expected;
    } cases[] = {
        {u"+", u',', u"+"},       {u"-", u',', u"-"},           {hundredAndOne, u',', hundredAndOne},
        {u"12", u',', u"12"},     {u"1234", u'.', u"1.234"},    {u"1234567", u',', u"1,234,567"},
        {u"-123456", u',', u"-123,456"}, {u"123", u',', u"123"}, {u"+1000", u' ', u"+1 000"},
        {u"ab cdef", u'_', u"a_b c_def"},
    };
    // Groups of three are counted from the right over all units after an optional leading + or -,
    // whatever the units are, so "ab cdef" becomes "a_b c_def"; the 101-unit text comes back
    // unchanged, and a zero length gives an empty result.
    for (const Case& c : cases) {
        QZString out = QZGroupDigits(c.text.data(), static_cast<int32_t>(c.text.size()), c.separator);
        EXPECT_EQ(Units(out), c.expected);
    }
    EXPECT_TRUE(QZGroupDigits(u"123", 0, u',').IsEmpty());

    struct Number {
        int32_t value;
        const char16_t* expected;
    } numbers[] = {{1234567, u"1,234,567"}, {-1000, u"-1,000"}, {0, u"0"}, {999, u"999"},
                   {INT32_MIN, u"-2,147,483,648"}, {INT32_MAX, u"2,147,483,647"}};
    // INT32_MIN, whose magnitude does not fit in int32_t, still comes out as -2,147,483,648.
    for (const Number& n : numbers) {
        QZString out;
        EXPECT_EQ(Units(QZFormatNumberGrouped(out, n.value, u',')), n.expected);
    }
}

TEST(Strings, FailedAllocationLeavesAUsableString) {
    QZString s(u"keep");
    QZString shared(s);
    CountingAllocator hook;
    // With allocation failing, Append reports false and keeps the old text, Detach returns null
    // and leaves the sharing in place, a new string and PrepareBuffer fall back to the shared
    // empty, and concatenation gives an empty string.
    hook.FailAllocations(true);
    EXPECT_FALSE(s.Append(u"more"));
    EXPECT_EQ(Units(s), u"keep");
    EXPECT_FALSE(s.Append(s.GetText(), 2));
    EXPECT_EQ(Units(s), u"keep");
    EXPECT_EQ(s.Detach(), nullptr);
    EXPECT_EQ(s.GetText(), shared.GetText());
    EXPECT_TRUE(QZString(u"new").IsSharedEmpty());
    EXPECT_EQ(s.PrepareBuffer(10), nullptr);
    EXPECT_TRUE(s.IsSharedEmpty());
    EXPECT_EQ(Units(shared), u"keep");
    EXPECT_TRUE(QZConcat(shared, shared).IsEmpty());
}

TEST(Strings, CopiesOnManyThreadsKeepTheCountRight) {
    const QZString s(u"shared between threads");
    std::vector<std::thread> threads;
    // Four threads copy s and take whole substrings 20000 times each; every copy must share its
    // buffer, and once all are gone the count is back to 1, so no increment or decrement from the
    // threads may be lost.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&s] {
            for (int i = 0; i < 20000; ++i) {
                QZString copy(s);
                QZString mid = copy.Mid(0, copy.GetLength());
                EXPECT_EQ(mid.GetText(), s.GetText());
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(s.GetRefCount(), 1);
}
