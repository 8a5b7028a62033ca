#include "foundation/scrambler.h"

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

inline uint32_t LoadLE(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void StoreLE(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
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
        uint32_t lane[4];
        for (int i = 0; i < 4; ++i) {
            uint32_t x = k[i] ^ kLaneConstants[i];
            lane[i] = x + Rotl(x, 13) * kPrime1;
        }
        for (; count - pos >= kBlockSize; pos += kBlockSize) {
            for (int i = 0; i < 4; ++i) {
                uint32_t w = LoadLE(in + pos + kWordSize * i);
                uint32_t o = w ^ lane[i];
                uint32_t p = kInverse ? o : w;
                StoreLE(out + pos + kWordSize * i, o);
                lane[i] = Rotl(lane[i] + p * kPrime2, 13) * kPrime1;
            }
        }
        if (pos == count) return;
        h = Rotl(lane[0], 1) + Rotl(lane[1], 7) + Rotl(lane[2], 12) + Rotl(lane[3], 18);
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
