#include "foundation/scrambler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// One spare byte, so data() is never null even for n of 0.
std::vector<uint8_t> Plain(size_t n) {
    std::vector<uint8_t> v(n + 1);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 37 + 11);
    return v;
}

TEST(ScramblerTest, RoundTripsInPlaceAndIntoAnotherBufferAtAnyAlignment) {
    for (size_t n : {0, 1, 3, 4, 15, 16, 17, 20, 31, 32, 33, 100}) {
        std::vector<uint8_t> plain = Plain(n);
        for (size_t shift : {0, 1, 3}) {
            std::vector<uint8_t> a(n + 8), b(n + 8);
            std::copy(plain.begin(), plain.end(), a.begin() + std::ptrdiff_t(shift));
            std::vector<uint8_t> copy = a;
            QZScrambler::Scramble(copy.data() + shift, n, b.data() + 1, kKey);  // into a second buffer
            QZScrambler::Scramble(a.data() + shift, n, a.data() + shift, kKey);  // in place
            ASSERT_EQ(0, std::memcmp(a.data() + shift, b.data() + 1, n)) << n;
            if (n >= 4) {
                EXPECT_NE(0, std::memcmp(a.data() + shift, plain.data(), n)) << n;
            }
            QZScrambler::Unscramble(a.data() + shift, n, a.data() + shift, kKey);
            std::vector<uint8_t> c(n + 8);
            QZScrambler::Unscramble(b.data() + 1, n, c.data() + 5, kKey);
            EXPECT_EQ(0, std::memcmp(a.data() + shift, plain.data(), n)) << n;
            EXPECT_EQ(0, std::memcmp(c.data() + 5, plain.data(), n)) << n;
        }
    }
}

TEST(ScramblerTest, CountZeroWritesNothing) {
    uint8_t out[4] = {9, 9, 9, 9};
    QZScrambler::Scramble(Plain(4).data(), 0, out, kKey);
    EXPECT_EQ(out[0], 9);
}

TEST(ScramblerTest, DifferentKeysGiveDifferentOutput) {
    std::vector<uint8_t> plain = Plain(40), a(40), b(40);
    uint8_t other[16];
    std::memcpy(other, kKey, 16);
    other[15] ^= 1;
    QZScrambler::Scramble(plain.data(), 40, a.data(), kKey);
    QZScrambler::Scramble(plain.data(), 40, b.data(), other);
    EXPECT_NE(a, b);
}

// A change in lane 1 of the first block reaches that word, the later words of lane 1 and the
// whole tail after the last full block, and nothing else.
TEST(ScramblerTest, PlaintextChangeSpreadsAlongItsLaneAndTheTail) {
    const size_t n = 16 * 3 + 7;
    std::vector<uint8_t> plain = Plain(n), a(n), b(n);
    QZScrambler::Scramble(plain.data(), n, a.data(), kKey);
    plain[5] ^= 0x40;  // word 1 of block 0
    QZScrambler::Scramble(plain.data(), n, b.data(), kKey);
    for (size_t block = 0; block < 3; ++block) {
        for (size_t word = 0; word < 4; ++word) {
            bool same = std::memcmp(a.data() + block * 16 + word * 4, b.data() + block * 16 + word * 4, 4) == 0;
            EXPECT_EQ(same, word != 1) << block << ":" << word;
        }
    }
    for (size_t i = 48; i < n; ++i) EXPECT_NE(a[i], b[i]) << i;
}

// Stored files depend on these exact bytes: any change to the scrambler breaks every file.
TEST(ScramblerTest, OutputIsPinned) {
    uint8_t key[16], in[37], out[37];
    for (int i = 0; i < 16; ++i) key[i] = uint8_t(i * 17 + 3);
    for (int i = 0; i < 37; ++i) in[i] = uint8_t(i);
    const uint8_t expected[37] = {
        0xad, 0x2a, 0xd3, 0x0f, 0x81, 0x56, 0xf1, 0xfc, 0x0c, 0x7c, 0x66, 0x25, 0xda, 0xa9, 0x7e, 0x46, 0x11, 0xce, 0xb1,
        0x84, 0x18, 0x8b, 0xa4, 0xa9, 0x79, 0x31, 0xec, 0x8e, 0xc5, 0x1a, 0x29, 0xf6, 0x44, 0x4c, 0xbb, 0x46, 0x86,
    };
    QZScrambler::Scramble(in, 37, out, key);
    EXPECT_EQ(0, std::memcmp(out, expected, 37));
}

}  // namespace
