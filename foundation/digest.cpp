#include "foundation/digest.h"

#include <cstring>

namespace {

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
    static const uint8_t kPad[64] = {0x80};
    size_t used = size_t(byteCount % 64);
    size_t padLen = used < 56 ? 56 - used : 120 - used;
    uint64_t bits = byteCount * 8;
    uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = uint8_t(bigEndianLength ? bits >> (56 - 8 * i) : bits >> (8 * i));
    d.Update(kPad, padLen);
    d.Update(length, 8);
}

}  // namespace

// ---- SHA-1 ----

void QZSha1::Init() {
    m_count = 0;
    m_state[0] = 0x67452301;
    m_state[1] = 0xEFCDAB89;
    m_state[2] = 0x98BADCFE;
    m_state[3] = 0x10325476;
    m_state[4] = 0xC3D2E1F0;
}

void QZSha1::Transform(const uint8_t* block) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = LoadBE32(block + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3], e = m_state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = Rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = t;
    }
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
    m_state[4] += e;
}

void QZSha1::Update(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t used = size_t(m_count % kBlockSize);
    m_count += n;
    if (used) {
        size_t take = kBlockSize - used < n ? kBlockSize - used : n;
        std::memcpy(m_block + used, p, take);
        p += take;
        n -= take;
        if (used + take < kBlockSize) return;
        Transform(m_block);
    }
    for (; n >= kBlockSize; p += kBlockSize, n -= kBlockSize) Transform(p);
    if (n) std::memcpy(m_block, p, n);
}

void QZSha1::Final() {
    uint64_t count = m_count;
    PadAndFinish(*this, count, true);
}

void QZSha1::GetDigest(uint8_t out[kDigestSize]) const {
    for (int i = 0; i < 5; ++i) StoreBE32(out + 4 * i, m_state[i]);
}

void QZSha1::Compute(const void* data, size_t n, uint8_t out[kDigestSize]) {
    QZSha1 sha;
    sha.Update(data, n);
    sha.Final();
    sha.GetDigest(out);
}

// ---- MD5 ----

namespace {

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
const int kMd5Shifts[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

}  // namespace

void QZMd5::Init() {
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
    m_count = 0;
    m_buffered = 0;
}

void QZMd5::Transform(const uint8_t* block) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = LoadLE32(block + 4 * i);
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + Rotl(a + f + kMd5Sines[i] + m[g], kMd5Shifts[i]);
        a = t;
    }
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
}

void QZMd5::Update(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    m_count += n;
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
    for (; n >= kBlockSize; p += kBlockSize, n -= kBlockSize) Transform(p);
    if (n) {
        std::memcpy(m_buffer, p, n);
        m_buffered = uint32_t(n);
    }
}

void QZMd5::Final() {
    uint64_t count = m_count;
    PadAndFinish(*this, count, false);
}

void QZMd5::GetDigest(uint8_t out[kDigestSize]) const {
    for (int i = 0; i < 4; ++i) StoreLE32(out + 4 * i, m_state[i]);
}

void QZMd5::Compute(const void* data, size_t n, uint8_t out[kDigestSize]) {
    QZMd5 md5;
    md5.Update(data, n);
    md5.Final();
    md5.GetDigest(out);
}
