/*
 * Checks the Mersenne Twister wrapper against reference MT19937 outputs for array, byte and number
 * seeding, and checks how Generate turns output words into bytes. Also checks that the random pool
 * writes only the bytes asked for and rarely repeats a word. Le32 reads generated bytes back as
 * little-endian words so they can be compared with the reference's 32-bit outputs.
 */
#include "foundation/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

// The cast on the top byte keeps the shift by 24 in unsigned arithmetic; a uint8_t promotes to
// int, and a byte of 0x80 or more shifted that far would overflow int.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The reference MT19937's init_by_array({0x123, 0x234, 0x345, 0x456}) vector.
TEST(MersenneTwisterTest, ArraySeedingMatchesTheReference) {
    // Sixteen bytes give four seed words, each read little-endian as Le32 reads them.
    const uint8_t seed[] = {0x23, 0x01, 0, 0, 0x34, 0x02, 0, 0, 0x45, 0x03, 0, 0, 0x56, 0x04, 0, 0};
    QZMersenneTwister mt;
    mt.SeedBytes(seed, sizeof seed);
    const uint32_t want[] = {1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u};
    uint8_t out[sizeof want];
    mt.Generate(out, sizeof out);
    // Each group of four output bytes must read back, little-endian, as one reference output in
    // order.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(Le32(out + 4 * i), want[i]) << i;
    // Output 1000 of the reference run crosses a regeneration.
    for (int i = 5; i < 999; ++i) mt.NextUInt32();
    // Five outputs above plus 994 in the loop make 999, so this call returns the 1000th.
    EXPECT_EQ(mt.NextUInt32(), 3460025646u);
    // MT19937 rebuilds its 624-word state before output 1 and again before output 625, so 1000
    // outputs take two regenerations.
    EXPECT_EQ(mt.GetRegenerationCount(), 2u);
}

TEST(MersenneTwisterTest, ShortSeedsArePaddedLittleEndianWords) {
    // Bytes 01 00 00 00, the lone byte 01 and init_by_array({1}) agree.
    const uint32_t want[] = {577090037u, 2444712010u, 3639700191u};
    const uint8_t four[] = {1, 0, 0, 0};
    const uint8_t one[] = {1};
    // Both seeds must yield the same stream, so a short seed is zero-padded up to a whole word.
    for (auto [bytes, n] : {std::pair<const uint8_t*, size_t>{four, 4}, {one, 1}}) {
        QZMersenneTwister mt;
        mt.SeedBytes(bytes, n);
        for (uint32_t w : want) EXPECT_EQ(mt.NextUInt32(), w) << n << " seed bytes";
    }
}

TEST(MersenneTwisterTest, EmptySeedIsTheNumberZero) {
    QZMersenneTwister a, b;
    a.SeedBytes(nullptr, 0);
    b.SeedNumber(0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(a.NextUInt32(), b.NextUInt32());
    QZMersenneTwister c;
    c.SeedNumber(5489);  // the reference's default seed, whose first output is well known
    EXPECT_EQ(c.NextUInt32(), 3499211612u);
}

TEST(MersenneTwisterTest, GenerateTailTakesLowBytesOfOneMoreOutput) {
    QZMersenneTwister a, b;
    a.SeedNumber(7);
    b.SeedNumber(7);
    uint8_t got[7];
    a.Generate(got, sizeof got);
    uint32_t w0 = b.NextUInt32(), w1 = b.NextUInt32();
    EXPECT_EQ(Le32(got), w0);
    // Seven bytes are one full word plus three bytes; the three come from the next output, lowest
    // byte first.
    EXPECT_EQ(got[4], uint8_t(w1));
    EXPECT_EQ(got[5], uint8_t(w1 >> 8));
    EXPECT_EQ(got[6], uint8_t(w1 >> 16));
    EXPECT_EQ(a.NextUInt32(), b.NextUInt32());  // exactly one output went into the tail
}

TEST(RandomPoolTest, FillsExactlyTheRequestedBytes) {
    for (size_t n : {0u, 1u, 3u, 4u, 5u, 255u, 1025u}) {
        // Four guard bytes of 0xAB sit on each side of the target, so a write before or past the n
        // bytes changes a guard.
        std::vector<uint8_t> buf(n + 8, 0xAB);
        QZGetRandomBytes(buf.data() + 4, n);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(buf[i], 0xAB) << n;
            EXPECT_EQ(buf[n + 4 + i], 0xAB) << n;
        }
    }
}

TEST(RandomPoolTest, WordsDoNotRepeat) {
    std::set<uint32_t> seen;
    // Odd and even draws alternate between the free function and the static member, so both entry
    // points feed the same count of distinct words.
    for (int i = 0; i < 1000; ++i) seen.insert(i % 2 ? QZGetRandom32() : QZRandomPool::NextUInt32());
    EXPECT_GT(seen.size(), 995u);  // a repeat among 1000 words has odds of about 1 in 10^4
}

}  // namespace
