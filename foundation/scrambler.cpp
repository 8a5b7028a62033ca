#include "foundation/scrambler.h"

#include <cstring>

namespace {

// The five primes of XXH32.
constexpr uint32_t kPrime1 = 2654435761u;
constexpr uint32_t kPrime2 = 2246822519u;
constexpr uint32_t kPrime3 = 3266489917u;
constexpr uint32_t kPrime4 = 668265263u;
constexpr uint32_t kPrime5 = 374761393u;

// The lane constants of the file format. Every stored file and record store was scrambled
// with them: they must never change.
constexpr uint32_t kLaneConstants[4] = {0x6B1E7A35u, 0xC2D94F08u, 0x1F83B6E4u, 0x9A5720CDu};

constexpr size_t kBlockSize = 16;
constexpr size_t kWordSize = 4;

inline uint32_t Rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Whole words through memcpy, which compiles to one load or store at any alignment; byte by
// byte the compiler must assume each output byte may be the next input byte.
inline uint32_t LoadLE(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline void StoreLE(uint8_t* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, sizeof v);
}

// One word of a block through its lane: read before it is written, so in place works.
template <bool kInverse>
inline void LaneStep(const uint8_t* in, uint8_t* out, uint32_t& lane) {
    uint32_t w = LoadLE(in);
    uint32_t o = w ^ lane;
    StoreLE(out, o);
    lane = Rotl(lane + (kInverse ? o : w) * kPrime2, 13) * kPrime1;
}

// One pass; each word is read before it is written, so in place works. The state always
// advances on the plaintext: the input when scrambling, the output when unscrambling.
template <bool kInverse>
void Run(const void* input, size_t count, void* output, const void* keyBytes) {
    auto* in = static_cast<const uint8_t*>(input);
    auto* out = static_cast<uint8_t*>(output);
    auto* key = static_cast<const uint8_t*>(keyBytes);
    uint32_t k[4];
    for (int i = 0; i < 4; ++i) k[i] = LoadLE(key + kWordSize * i);

    size_t pos = 0;
    uint32_t h;
    if (count >= kBlockSize) {
        auto start = [&](int i) {
            uint32_t x = k[i] ^ kLaneConstants[i];
            return x + Rotl(x, 13) * kPrime1;
        };
        // Four named lanes rather than an array: they stay in registers through the loop.
        uint32_t lane0 = start(0), lane1 = start(1), lane2 = start(2), lane3 = start(3);
        for (; count - pos >= kBlockSize; pos += kBlockSize) {
            LaneStep<kInverse>(in + pos, out + pos, lane0);
            LaneStep<kInverse>(in + pos + kWordSize, out + pos + kWordSize, lane1);
            LaneStep<kInverse>(in + pos + 2 * kWordSize, out + pos + 2 * kWordSize, lane2);
            LaneStep<kInverse>(in + pos + 3 * kWordSize, out + pos + 3 * kWordSize, lane3);
        }
        if (pos == count) return;
        h = Rotl(lane0, 1) + Rotl(lane1, 7) + Rotl(lane2, 12) + Rotl(lane3, 18);
    } else {
        h = (k[0] ^ k[1] ^ k[2] ^ k[3]) + kPrime5;
    }
    h += uint32_t(count);
    for (; count - pos >= kWordSize; pos += kWordSize) {
        uint32_t w = LoadLE(in + pos);
        uint32_t o = w ^ h;
        uint32_t p = kInverse ? o : w;
        StoreLE(out + pos, o);
        h = Rotl(h + p * kPrime3, 17) * kPrime4;
    }
    for (; pos < count; ++pos) {
        uint8_t b = in[pos];
        uint8_t o = uint8_t(b ^ (h & 255));
        uint8_t p = kInverse ? o : b;
        out[pos] = o;
        h = Rotl(h + p * kPrime5, 11) * kPrime1;
    }
}

}  // namespace

void QZScrambler::Scramble(const void* input, size_t count, void* output, const void* key) {
    Run<false>(input, count, output, key);
}

void QZScrambler::Unscramble(const void* input, size_t count, void* output, const void* key) {
    Run<true>(input, count, output, key);
}
