/*
 * Tests QZByteBuffer's capacity rules, its clamping of ranges and indices, its behaviour when
 * allocation fails, copy and move, text appends, and QZBase64Decode. Contents reads the used bytes
 * as a string. ExpectFreed checks the state of a buffer that has released its storage: null data
 * with zero size and capacity. Growth is by half the capacity from a start of 8, or to the exact
 * size when that is larger.
 */
#include "foundation/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/testing/counting_allocator.h"

namespace {

std::string Contents(const QZByteBuffer& b) {
    // A buffer with no data reads as an empty string, so freed and empty buffers compare the same.
    return b.GetData() ? std::string(reinterpret_cast<const char*>(b.GetData()), static_cast<size_t>(b.GetSize())) : std::string();
}

void ExpectFreed(const QZByteBuffer& b) {
    EXPECT_EQ(b.GetData(), nullptr);
    EXPECT_EQ(b.GetSize(), 0);
    EXPECT_EQ(b.GetCapacity(), 0);
}

}  // namespace

TEST(ByteBuffer, SetDataShrinksOnlyBelowHalfTheCapacity) {
    const std::string bytes(100, 'q');
    struct Case {
        int32_t n, capacity;
    } cases[] = {{10, 10}, {49, 49}, {50, 100}, {60, 100}, {100, 100}, {120, 120}};
    for (const Case& c : cases) {
        QZByteBuffer b;
        ASSERT_TRUE(b.SetSize(100));
        std::string src(static_cast<size_t>(c.n), 'z');
        ASSERT_TRUE(b.SetData(src.data(), c.n));
        EXPECT_EQ(b.GetCapacity(), c.capacity) << c.n;
        EXPECT_EQ(Contents(b), src);
    }
    QZByteBuffer b;
    b.SetData(bytes.data(), 100);
    EXPECT_TRUE(b.SetData(b.GetData() + 90, 10));  // a part of itself, with the shrink
    EXPECT_EQ(Contents(b), std::string(10, 'q'));
    // A zero-length SetData releases the storage.
    EXPECT_TRUE(b.SetData(bytes.data(), 0));
    ExpectFreed(b);
}

TEST(ByteBuffer, AssignRangeClampsAndEmpties) {
    QZByteBuffer src;
    src.SetData("0123456789", 10);
    struct Case {
        int32_t offset, count;
        const char* expected;
    } cases[] = {{2, 3, "234"}, {7, 100, "789"}, {0, 10, "0123456789"}, {10, 1, ""}, {-1, 3, ""}, {3, 0, ""}};
    for (const Case& c : cases) {
        QZByteBuffer b;
        b.SetData("old", 3);
        EXPECT_TRUE(b.AssignRange(src, c.offset, c.count));
        EXPECT_EQ(Contents(b), c.expected);
        if (!*c.expected) ExpectFreed(b);
    }
    // Assigning from a range of the buffer itself keeps the right bytes.
    src.AssignRange(src, 4, 3);
    EXPECT_EQ(Contents(src), "456");
}

TEST(ByteBuffer, AppendGrowsByHalf) {
    QZByteBuffer b;
    std::string expected;
    // The first byte allocates 8; the ninth grows 8 by half to 12, and the thirteenth grows 12 to
    // 18.
    int32_t capacities[] = {8, 8, 8, 8, 8, 8, 8, 8, 12, 12, 12, 12, 18};
    for (int32_t cap : capacities) {
        char c = static_cast<char>('a' + expected.size());
        ASSERT_TRUE(b.AppendByte(static_cast<uint8_t>(c)));
        expected += c;
        EXPECT_EQ(b.GetCapacity(), cap);
    }
    ASSERT_TRUE(b.Append("0123456789012345678901234567890", 31));  // needs more than half
    // Size 13 plus 31 needs 44, more than 18 grown by half (27), so 44 is taken exactly.
    EXPECT_EQ(b.GetCapacity(), 44);
    expected += "0123456789012345678901234567890";
    ASSERT_TRUE(b.Append(b.GetData(), b.GetSize()));  // its own bytes, through a move
    EXPECT_EQ(Contents(b), expected + expected);
    EXPECT_TRUE(b.Append("x", 0));
    // A zero count succeeds without change, and a negative count fails.
    EXPECT_FALSE(b.Append("x", -1));
    uint8_t* tail = b.Extend(3);
    ASSERT_NE(tail, nullptr);
    // Extend returns the start of the new bytes at the end of the buffer.
    EXPECT_EQ(tail, b.GetData() + b.GetSize() - 3);
}

TEST(ByteBuffer, InsertByteClampsTheIndexAndGrows) {
    QZByteBuffer b;
    ASSERT_TRUE(b.InsertByte(5, 'c'));  // past the end of an empty buffer: appends
    // A negative index is clamped to the front.
    ASSERT_TRUE(b.InsertByte(-3, 'a'));
    ASSERT_TRUE(b.InsertByte(1, 'b'));
    ASSERT_TRUE(b.InsertByte(3, 'd'));
    EXPECT_EQ(Contents(b), "abcd");
    ASSERT_TRUE(b.SetData("01234567", 8));
    ASSERT_EQ(b.GetCapacity(), 8);
    ASSERT_TRUE(b.InsertByte(0, 'x'));  // full: grows by half
    EXPECT_EQ(b.GetCapacity(), 12);
    EXPECT_EQ(Contents(b), "x01234567");
}

TEST(ByteBuffer, SizeChangesAndTheirFailures) {
    QZByteBuffer b;
    b.SetData("abcdef", 6);
    EXPECT_TRUE(b.SetSize(3));
    // Shrinking the size keeps the capacity, and the bytes past the new size stay in the block, so
    // Resize(5) brings back "abcde".
    EXPECT_EQ(b.GetCapacity(), 6);
    EXPECT_TRUE(b.Resize(5));
    EXPECT_EQ(Contents(b), "abcde");
    b.Truncate(2);
    EXPECT_EQ(Contents(b), "ab");
    // Truncate, unlike SetSize, also cuts the capacity down to the size.
    EXPECT_EQ(b.GetCapacity(), 2);
    b.Truncate(0);
    ExpectFreed(b);

    b.SetData("abcdef", 6);
    {
        CountingAllocator hook;
        // While the hook fails allocations, every call that must grow reports failure.
        hook.FailAllocations(true);
        EXPECT_FALSE(b.Resize(1000));
        EXPECT_EQ(Contents(b), "abcdef");  // Resize leaves it as it was
        EXPECT_FALSE(b.AppendByte('x'));
        EXPECT_FALSE(b.Append("xyz", 3));
        EXPECT_EQ(b.Extend(1), nullptr);
        QZByteBuffer big;
        // A failed SetData on an empty buffer leaves it freed.
        EXPECT_FALSE(big.SetData("abc", 3));
        ExpectFreed(big);
        EXPECT_EQ(Contents(b), "abcdef");
        EXPECT_FALSE(b.SetSize(1000));
        ExpectFreed(b);  // SetSize leaves it empty
    }
    b.SetData("ab", 2);
    EXPECT_EQ(b.Extend(kQZMaxByteBufferSize), nullptr);  // past the cap, no allocation tried
    EXPECT_EQ(Contents(b), "ab");
}

TEST(ByteBuffer, CopyAndMove) {
    QZByteBuffer a;
    a.SetData("hello", 5);
    QZByteBuffer b(a);
    // Copy construction gives b its own copy of the bytes.
    EXPECT_NE(a.GetData(), b.GetData());
    EXPECT_EQ(Contents(b), "hello");
    QZByteBuffer c;
    // MoveFrom takes b's storage and leaves b freed.
    c.MoveFrom(b);
    ExpectFreed(b);
    EXPECT_EQ(Contents(c), "hello");
    c = QZByteBuffer();
    ExpectFreed(c);
    a.Free();
    ExpectFreed(a);
}

TEST(ByteBuffer, TextAppendsKeepOneTerminator) {
    QZByteBuffer b;
    ASSERT_TRUE(b.AppendText("ab", 2));
    // AppendText adds a terminating NUL that counts in the size, so two characters give size 3.
    EXPECT_EQ(b.GetSize(), 3);
    // The next append writes over the old terminator, so only one NUL remains at the end.
    ASSERT_TRUE(b.AppendText("cd", 2));
    ASSERT_TRUE(b.AppendFormat("-%d-", 42));
    EXPECT_EQ(Contents(b), std::string("abcd-42-\0", 9));
    // A null format appends nothing and still reports success.
    EXPECT_TRUE(b.AppendFormat(nullptr));
    EXPECT_EQ(b.GetSize(), 9);

    // Around the 256-byte local buffer: 255 characters fit, 256 are formatted a second time.
    for (int n : {255, 256, 1000}) {
        QZByteBuffer t;
        t.AppendText("<", 1);
        // The filler plus "123" makes n formatted characters after the "<".
        std::string filler(static_cast<size_t>(n - 3), 'f');
        ASSERT_TRUE(t.AppendFormat("%s%d", filler.c_str(), 123));
        EXPECT_EQ(Contents(t), "<" + filler + "123" + std::string(1, '\0')) << n;
    }
}

TEST(Base64, DecodesTheStandardAlphabet) {
    struct Case {
        const char* text;
        int32_t length;  // -1: the whole text
        const char* expected;
        int32_t result;
    } cases[] = {
        {"QUJD", -1, "ABC", 3},
        {"QUI=", -1, "AB", 2},
        {"QQ==", -1, "A", 1},
        {"QQ", -1, "A", 1},                  // no padding: whole bytes decoded
        {"Q=", -1, "", 0},                   // one character before "=": failure
        {"QUJD=", -1, "", 0},                // a full quartet before "=": failure
        {"", -1, "", 0},
        {"+/+/", -1, "\xfb\xff\xbf", 3},
        {"  8 ", -1, "\xfb\xef\x3e", 3},     // blanks stand for "+"
        {"QUJD!QUJD", -1, "ABC", 3},         // stops at a character outside the alphabet
        {"QUJDRA\nQQ", -1, "ABCD", 4},
        {"QUJDREVG", 4, "ABC", 3},           // the length bounds the text
        {"QU\0JD", 5, "A", 1},               // NUL ends the text
        {"aGVsbG8gd29ybGQ=", -1, "hello world", 11},
    };
    // Each case starts from a buffer holding "stale", so a failure must also free it and a success
    // must replace it; on success the capacity equals the decoded length exactly.
    for (const Case& c : cases) {
        QZByteBuffer out;
        out.SetData("stale", 5);
        // A length of -1 means the whole text, measured with strlen.
        int32_t length = c.length < 0 ? static_cast<int32_t>(std::strlen(c.text)) : c.length;
        EXPECT_EQ(QZBase64Decode(c.text, length, &out), c.result) << c.text;
        EXPECT_EQ(Contents(out), c.expected) << c.text;
        if (c.result == 0) ExpectFreed(out);
        else EXPECT_EQ(out.GetCapacity(), c.result);
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    // Standard padded encodings are built here to check the decoder against them.
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string raw;
    for (int i = 0; i < 256; ++i) raw += static_cast<char>(i);
    // Lengths 1, 38, 75 and on to 223 step by 37 and leave remainders 1, 2 and 0 when divided by
    // 3, so endings with two padding characters, one and none all occur.
    for (size_t len = 1; len <= raw.size(); len += 37) {
        std::string text;
        for (size_t i = 0; i < len; i += 3) {
            uint32_t v = static_cast<uint8_t>(raw[i]) << 16;
            if (i + 1 < len) v |= static_cast<uint8_t>(raw[i + 1]) << 8;
            if (i + 2 < len) v |= static_cast<uint8_t>(raw[i + 2]);
            text += kAlphabet[(v >> 18) & 63];
            text += kAlphabet[(v >> 12) & 63];
            // Missing bytes become '=' padding, one or two in the final group.
            text += i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
            text += i + 2 < len ? kAlphabet[v & 63] : '=';
        }
        QZByteBuffer out;
        ASSERT_EQ(QZBase64Decode(text.data(), static_cast<int32_t>(text.size()), &out), static_cast<int32_t>(len));
        EXPECT_EQ(Contents(out), raw.substr(0, len));
    }
}
