/*
 * Streaming SHA-1 and MD5 hashers that both follow the same flow. Update sends whole 64-byte
 * blocks straight to compression and parks any tail in the object's buffer until more input fills
 * it. Final appends the shared padding through Update itself, so the last one or two blocks take
 * the same path, and GetDigest then writes out the state words. SHA-1 compression goes through a
 * function pointer that is chosen on first use, either a portable version or one using the x86 SHA
 * instructions, and SetHardwareEnabled can override that choice. MD5 has a single portable
 * Transform and keeps a buffered-byte count beside its total.
 */
#include "foundation/digest.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Defined only on x86 builds; even then the hardware path runs only when CPUID reports the
// instructions at run time.
#define KELVO_SHA1_HARDWARE 1
#endif

namespace {

// n must be 1 to 31, because a shift by 32 is undefined in C++; every caller here passes a
// constant from 1 to 30.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint32_t LoadLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

// Both digests pad the same way: 0x80, zeros up to 56 bytes within the block, then the message
// length in bits (big-endian for SHA-1, little-endian for MD5).
template <class Digest>
void PadAndFinish(Digest& d, uint64_t byteCount, bool bigEndianLength) {
    // Only the first byte is 0x80; the rest are zero. At most 64 bytes are read, when used is 56.
    static const uint8_t kPad[64] = {0x80};
    size_t used = size_t(byteCount % 64);
    // Padding plus the 8 length bytes must end on a block boundary. With used 10 that is 46 pad
    // bytes (10 + 46 + 8 = 64). With used 60 the length no longer fits, so the pad is 60 bytes and
    // spills into a second block (60 + 60 + 8 = 128).
    size_t padLen = used < 56 ? 56 - used : 120 - used;
    uint64_t bits = byteCount * 8;
    uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = uint8_t(bigEndianLength ? bits >> (56 - 8 * i) : bits >> (8 * i));
    // These calls go through the digest's own Update, which still advances its byte count, so the
    // caller captures byteCount before calling.
    d.Update(kPad, padLen);
    d.Update(length, 8);
}

template <class Digest>
void OneShot(const void* data, size_t n, uint8_t* out) {
    Digest d;
    d.Update(data, n);
    d.Final();
    d.GetDigest(out);
}

}  // namespace

// ---- SHA-1 ----

void QZSha1::Init() {
    // The standard's initial hash values. m_block is not cleared, because m_count % 64 alone says
    // how many of its bytes are live.
    m_count = 0;
    m_state[0] = 0x67452301;
    m_state[1] = 0xEFCDAB89;
    m_state[2] = 0x98BADCFE;
    m_state[3] = 0x10325476;
    m_state[4] = 0xC3D2E1F0;
}

namespace {

// Ch takes c where b is 1 and d where b is 0, using one AND instead of two. Maj is the bitwise
// majority of the three words.
inline uint32_t Sha1Ch(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t Sha1Parity(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t Sha1Maj(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }

// Message word i (i >= 16) from the rolling window of the last 16 words.
inline uint32_t Sha1Expand(uint32_t* w, int i) {
    // Slot i & 15 holds word i - 16; it is read here and then overwritten with word i, so 16 words
    // always suffice. For example, i = 20 reads slots 1, 12, 6 and 4, which hold words 17, 12, 6
    // and 4.
    uint32_t v = Rotl(w[(i - 3) & 15] ^ w[(i - 8) & 15] ^ w[(i - 14) & 15] ^ w[i & 15], 1);
    w[i & 15] = v;
    return v;
}

// One round that renames the working variables instead of moving them: five calls with the
// names turned by one make a full cycle.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
inline void Sha1Round(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t k, uint32_t w) {
    // Only e and b change. After a round the standard's new A is this e and its new C is the
    // rotated b, which is why the next call passes the names shifted.
    e += Rotl(a, 5) + F(b, c, d) + k + w;
    b = Rotl(b, 30);
}

template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
inline void Sha1FiveRounds(uint32_t* v, uint32_t* w, int i, uint32_t k) {
    // Words 0 to 15 come straight from the block. Later words are expanded on demand and strictly
    // in order, since each expansion overwrites a word that is 16 rounds old.
    auto word = [w](int j) { return j < 16 ? w[j] : Sha1Expand(w, j); };
    uint32_t &a = v[0], &b = v[1], &c = v[2], &d = v[3], &e = v[4];
    // Each call moves every name one place right, so after five calls a to e are back in their
    // original roles and v never needs rotating between groups.
    Sha1Round<F>(a, b, c, d, e, k, word(i));
    Sha1Round<F>(e, a, b, c, d, k, word(i + 1));
    Sha1Round<F>(d, e, a, b, c, k, word(i + 2));
    Sha1Round<F>(c, d, e, a, b, k, word(i + 3));
    Sha1Round<F>(b, c, d, e, a, k, word(i + 4));
}

// Compresses each block into state in place; callers pass only whole 64-byte blocks.
void Sha1PortableBlocks(uint32_t* state, const uint8_t* block, size_t blocks) {
    for (; blocks; --blocks, block += QZSha1::kBlockSize) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = LoadBE32(block + 4 * i);
        uint32_t v[5] = {state[0], state[1], state[2], state[3], state[4]};
#pragma GCC unroll 4
        // Rounds 0-19, 20-39, 40-59 and 60-79 each use one of the standard's functions and
        // constants; each loop runs four times with five rounds per pass.
        for (int i = 0; i < 20; i += 5) Sha1FiveRounds<Sha1Ch>(v, w, i, 0x5A827999);
#pragma GCC unroll 4
        for (int i = 20; i < 40; i += 5) Sha1FiveRounds<Sha1Parity>(v, w, i, 0x6ED9EBA1);
#pragma GCC unroll 4
        for (int i = 40; i < 60; i += 5) Sha1FiveRounds<Sha1Maj>(v, w, i, 0x8F1BBCDC);
#pragma GCC unroll 4
        for (int i = 60; i < 80; i += 5) Sha1FiveRounds<Sha1Parity>(v, w, i, 0xCA62C1D6);
        // Feed-forward: the block's working values are added to the chaining state, modulo 2^32
        // per word.
        for (int i = 0; i < 5; ++i) state[i] += v[i];
    }
}

#ifdef KELVO_SHA1_HARDWARE
// The processor's SHA extensions: four rounds per instruction. Message words travel four to a
// vector, M[g % 4] holding those of rounds 4g to 4g + 3, expanded ahead of use.
__attribute__((target("sha,sse4.1"))) void Sha1HardwareBlocks(uint32_t* state, const uint8_t* block,
                                                              size_t blocks) {
    // Reverses all 16 bytes, which turns four big-endian message words into lanes with word 0 in
    // the top lane, the order the SHA instructions expect.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // Shuffle 0x1B reverses the lanes so that A sits in the top lane; E is likewise placed in the
    // top lane of e0.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
    for (; blocks; --blocks, block += QZSha1::kBlockSize) {
        // Kept for the feed-forward at the end of the block.
        const __m128i abcdSaved = abcd, eSaved = e0;
        __m128i m[4], e[2] = {e0, e0};
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), byteSwap);
        // Group g: rounds 4g to 4g + 3; e[g & 1] takes the next E, e[~g & 1] keeps abcd for the
        // group after.
#define KELVO_SHA1_GROUP(g)                                                                  \
        {                                                                                    \
            __m128i& next = e[(g) & 1];                                                      \
            next = (g) == 0 ? _mm_add_epi32(next, m[0]) : _mm_sha1nexte_epu32(next, m[(g) & 3]); \
            e[~(g) & 1] = abcd;                                                              \
            if ((g) >= 3 && (g) <= 18) m[((g) + 1) & 3] = _mm_sha1msg2_epu32(m[((g) + 1) & 3], m[(g) & 3]); \
            abcd = _mm_sha1rnds4_epu32(abcd, next, (g) / 5);                                 \
            if ((g) >= 1 && (g) <= 16) m[((g) + 3) & 3] = _mm_sha1msg1_epu32(m[((g) + 3) & 3], m[(g) & 3]); \
            if ((g) >= 2 && (g) <= 17) m[((g) + 2) & 3] = _mm_xor_si128(m[((g) + 2) & 3], m[(g) & 3]); \
        }
        // Twenty groups of four give the 80 rounds, and (g) / 5 steps the function and constant
        // from 0 to 3 every five groups. msg1 runs for groups 1-16, the XOR for 2-17 and msg2 for
        // 3-18, so each m vector is finished just before the group that consumes it.
        KELVO_SHA1_GROUP(0) KELVO_SHA1_GROUP(1) KELVO_SHA1_GROUP(2) KELVO_SHA1_GROUP(3)
        KELVO_SHA1_GROUP(4) KELVO_SHA1_GROUP(5) KELVO_SHA1_GROUP(6) KELVO_SHA1_GROUP(7)
        KELVO_SHA1_GROUP(8) KELVO_SHA1_GROUP(9) KELVO_SHA1_GROUP(10) KELVO_SHA1_GROUP(11)
        KELVO_SHA1_GROUP(12) KELVO_SHA1_GROUP(13) KELVO_SHA1_GROUP(14) KELVO_SHA1_GROUP(15)
        KELVO_SHA1_GROUP(16) KELVO_SHA1_GROUP(17) KELVO_SHA1_GROUP(18) KELVO_SHA1_GROUP(19)
#undef KELVO_SHA1_GROUP
        // After group 19 e[0] holds the abcd from which the last E comes.
        e0 = _mm_sha1nexte_epu32(e[0], eSaved);
        // Feed-forward for A to D. E got its feed-forward through the sha1nexte with eSaved above.
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    // Reverses the lanes back to state order, and E comes from the top lane of e0.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}
#endif

using Sha1BlocksFn = void (*)(uint32_t*, const uint8_t*, size_t);

#ifdef KELVO_SHA1_HARDWARE
bool HasSha1Instructions() {
    // Both features are checked because the hardware function is compiled for sha and sse4.1. Leaf
    // 7 is queried only after leaf 1 succeeds.
    constexpr unsigned kSse41Bit = 1u << 19;  // leaf 1, ECX
    constexpr unsigned kShaBit = 1u << 29;    // leaf 7, EBX
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & kSse41Bit)) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & kShaBit);
}
#endif

Sha1BlocksFn ChooseSha1Blocks(bool allowHardware) {
#ifdef KELVO_SHA1_HARDWARE
    // CPUID is queried once per process; the static initialisation is thread-safe.
    static const bool present = HasSha1Instructions();
    if (allowHardware && present) return Sha1HardwareBlocks;
#endif
    return Sha1PortableBlocks;
}

// Chosen on first use (null until then), so digests made by static initialisers work too.
std::atomic<Sha1BlocksFn> g_sha1Blocks{nullptr};

void Sha1Blocks(uint32_t* state, const uint8_t* block, size_t blocks) {
    // Relaxed ordering is enough because the pointer names fixed code. Racing first calls each
    // store the same choice unless SetHardwareEnabled intervenes.
    Sha1BlocksFn fn = g_sha1Blocks.load(std::memory_order_relaxed);
    if (!fn) {
        fn = ChooseSha1Blocks(true);
        g_sha1Blocks.store(fn, std::memory_order_relaxed);
    }
    fn(state, block, blocks);
}

}  // namespace

// The choice is stored even when disabling, so every later Update uses it. The return value is
// true only when hardware compression is now in use.
bool QZSha1::SetHardwareEnabled(bool enabled) {
    Sha1BlocksFn chosen = ChooseSha1Blocks(enabled);
    g_sha1Blocks.store(chosen, std::memory_order_relaxed);
    return chosen != Sha1PortableBlocks;
}

void QZSha1::Update(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The fill level comes from the running total. For example, after 70 bytes 6 wait in m_block,
    // and an Update of 60 takes 58 to complete the block and leaves 2.
    size_t used = size_t(m_count % kBlockSize);
    m_count += n;
    if (used) {
        size_t take = kBlockSize - used < n ? kBlockSize - used : n;
        std::memcpy(m_block + used, p, take);
        p += take;
        n -= take;
        // Still short of a full block, so nothing is compressed yet.
        if (used + take < kBlockSize) return;
        Sha1Blocks(m_state, m_block, 1);
    }
    if (n >= kBlockSize) {
        // Whole blocks are compressed straight from the caller's memory without copying.
        Sha1Blocks(m_state, p, n / kBlockSize);
        p += n / kBlockSize * kBlockSize;
        n %= kBlockSize;
    }
    // The tail goes to the start of m_block, because the buffer is empty at this point: either it
    // was empty on entry or it was just compressed.
    if (n) std::memcpy(m_block, p, n);
}

void QZSha1::Final() {
    // Captured first, because the padding Updates advance m_count.
    uint64_t count = m_count;
    PadAndFinish(*this, count, true);
}

void QZSha1::GetDigest(uint8_t out[kDigestSize]) const {
    // Each state word is written big-endian, as SHA-1 specifies.
    for (int i = 0; i < 5; ++i) StoreBE32(out + 4 * i, m_state[i]);
}

void QZSha1::Compute(const void* data, size_t n, uint8_t out[kDigestSize]) { OneShot<QZSha1>(data, n, out); }

// ---- MD5 ----

namespace {

// One additive constant per round, indexed by round number 0 to 63.
const uint32_t kMd5Sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Per-round rotate amounts; each stage of 16 rounds repeats its own four amounts.
const int kMd5Shifts[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

}  // namespace

// Unlike SHA-1, MD5 also resets m_buffered, which tracks the buffer separately from m_count.
void QZMd5::Init() {
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
    m_count = 0;
    m_buffered = 0;
}

namespace {

// G is (b & d) | (c & ~d), written with one AND; it takes b where d is 1 and c where d is 0.
inline uint32_t Md5F(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t Md5G(uint32_t b, uint32_t c, uint32_t d) { return c ^ (d & (b ^ c)); }
inline uint32_t Md5H(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t Md5I(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

// Four rounds (i to i + 3) of one kind; the names turn instead of the values moving. Message
// word of round i: (step * i + first) mod 16.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t), int Step, int First>
inline void Md5FourRounds(uint32_t* v, const uint32_t* m, int i) {
    uint32_t &a = v[0], &b = v[1], &c = v[2], &d = v[3];
    // Only x changes, becoming y plus the rotated sum; the caller turns the names between calls.
    // The message index (Step * j + First) & 15 is j mod 16 for F-style rounds.
    auto round = [m](uint32_t& x, uint32_t y, uint32_t z, uint32_t u, int j) {
        x = y + Rotl(x + F(y, z, u) + kMd5Sines[j] + m[(Step * j + First) & 15], kMd5Shifts[j]);
    };
    round(a, b, c, d, i);
    round(d, a, b, c, i + 1);
    round(c, d, a, b, i + 2);
    round(b, c, d, a, i + 3);
}

}  // namespace

void QZMd5::Transform(const uint8_t* block) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = LoadLE32(block + 4 * i);
    uint32_t v[4] = {m_state[0], m_state[1], m_state[2], m_state[3]};
#pragma GCC unroll 4
    // Step and First pick each stage's message order. In the G stage (5, 1), round 16 reads word
    // 81 & 15 = 1 and round 17 reads word 86 & 15 = 6.
    for (int i = 0; i < 16; i += 4) Md5FourRounds<Md5F, 1, 0>(v, m, i);
#pragma GCC unroll 4
    for (int i = 16; i < 32; i += 4) Md5FourRounds<Md5G, 5, 1>(v, m, i);
#pragma GCC unroll 4
    for (int i = 32; i < 48; i += 4) Md5FourRounds<Md5H, 3, 5>(v, m, i);
#pragma GCC unroll 4
    for (int i = 48; i < 64; i += 4) Md5FourRounds<Md5I, 7, 0>(v, m, i);
    for (int i = 0; i < 4; ++i) m_state[i] += v[i];
}

void QZMd5::Update(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    m_count += n;
    // The buffer is topped up first, and compressed only once it holds a full 64 bytes.
    if (m_buffered) {
        size_t take = kBlockSize - m_buffered < n ? kBlockSize - m_buffered : n;
        std::memcpy(m_buffer + m_buffered, p, take);
        m_buffered += uint32_t(take);
        p += take;
        n -= take;
        if (m_buffered < kBlockSize) return;
        Transform(m_buffer);
        m_buffered = 0;
    }
    // Whole blocks are transformed directly from the caller's memory.
    for (; n >= kBlockSize; p += kBlockSize, n -= kBlockSize) Transform(p);
    if (n) {
        std::memcpy(m_buffer, p, n);
        m_buffered = uint32_t(n);
    }
}

void QZMd5::Final() {
    // Captured before padding, because the padding Updates advance m_count.
    uint64_t count = m_count;
    PadAndFinish(*this, count, false);
}

void QZMd5::GetDigest(uint8_t out[kDigestSize]) const {
    // Each state word is written little-endian, as MD5 specifies.
    for (int i = 0; i < 4; ++i) StoreLE32(out + 4 * i, m_state[i]);
}

void QZMd5::Compute(const void* data, size_t n, uint8_t out[kDigestSize]) { OneShot<QZMd5>(data, n, out); }
