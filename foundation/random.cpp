/*
 * Fills buffers from the kernel's getrandom, falls back once to /dev/urandom, and aborts when
 * neither works; the 32-bit helpers wrap this. QZMersenneTwister keeps 624 words of state. Seeding
 * fills and mixes them, Regenerate remakes the whole block, and NextUInt32 hands out the words in
 * order, tempered, regenerating once all are used.
 */
#include "foundation/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/retry.h"

namespace {

// Reads n bytes from /dev/urandom; only used when getrandom itself is missing.
bool ReadUrandom(uint8_t* p, size_t n) {
    // Loops because a read may return fewer bytes than asked for; a zero or an error fails the
    // whole call.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (n) {
        ssize_t got = RetryOnInterrupt([&] { return read(fd, p, n); });
        if (got <= 0) {
            close(fd);
            return false;
        }
        p += got;
        n -= size_t(got);
    }
    close(fd);
    return true;
}

}  // namespace

void QZRandomPool::GetBytes(void* buf, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (n) {
        // getrandom may return fewer than n bytes, so the pointer advances by what actually
        // arrived.
        ssize_t got = RetryOnInterrupt([&] { return getrandom(p, n, 0); });
        if (got > 0) {
            p += got;
            n -= size_t(got);
            continue;
        }
        // Without a kernel generator there is nothing unpredictable to hand out; going on with
        // guessable keys and challenges would be worse than stopping.
        if (ReadUrandom(p, n)) return;
        std::fputs("kelvo: no system random generator\n", stderr);
        std::abort();
    }
}

uint32_t QZRandomPool::NextUInt32() {
    uint32_t v;
    GetBytes(&v, sizeof v);
    return v;
}

void QZGetRandomBytes(void* buffer, size_t n) { QZRandomPool::GetBytes(buffer, n); }

uint32_t QZGetRandom32() { return QZRandomPool::NextUInt32(); }

// ---- MT19937 ----

namespace {
constexpr int kMtShift = 397;
constexpr uint32_t kMtMatrixA = 0x9908b0df;
constexpr uint32_t kMtUpperMask = 0x80000000;
constexpr uint32_t kMtLowerMask = 0x7fffffff;
constexpr uint32_t kMtInitMultiplier = 1812433253;
constexpr uint32_t kMtArrayMultiplier1 = 1664525;
constexpr uint32_t kMtArrayMultiplier2 = 1566083941;
constexpr uint32_t kMtArraySeed = 19650218;
}  // namespace

// Each word comes from the one before it plus its own index. This is the number seeding and also
// the starting point for array seeding.
void QZMersenneTwister::FillState(uint32_t seed) {
    m_state[0] = seed;
    for (int i = 1; i < kStateWords; ++i)
        m_state[i] = kMtInitMultiplier * (m_state[i - 1] ^ (m_state[i - 1] >> 30)) + uint32_t(i);
}

void QZMersenneTwister::SeedNumber(uint32_t seed) {
    FillState(seed);
    // Reset before Regenerate so that the seeding's own block counts as the first: the count is 1
    // right after seeding.
    m_regenerations = 0;
    Regenerate();
}

// Example: byteCount 6 gives count 2, and key(1) reads bytes 4 and 5 with its top two bytes zero.
// The first loop runs max(count, 624) steps cycling through the key, the second runs 623. Each
// time i wraps, it copies the last word into index 0 and restarts at 1.
void QZMersenneTwister::SeedWords(const uint8_t* bytes, size_t byteCount) {
    // Key word j read little-endian in place, a short tail padded with zeros.
    auto key = [bytes, byteCount](size_t j) {
        uint32_t v = 0;
        for (size_t b = 0; b < 4 && 4 * j + b < byteCount; ++b)
            v |= uint32_t(bytes[4 * j + b]) << (8 * b);
        return v;
    };
    const size_t count = byteCount / 4 + (byteCount % 4 != 0);
    FillState(kMtArraySeed);
    const int n = kStateWords;
    int i = 1;
    size_t j = 0;
    // Taking the larger of count and 624 mixes every key word in, even when the key is longer than
    // the state.
    for (size_t k = count > size_t(n) ? count : size_t(n); k; --k) {
        m_state[i] = (m_state[i] ^ ((m_state[i - 1] ^ (m_state[i - 1] >> 30)) * kMtArrayMultiplier1)) +
                     key(j) + uint32_t(j);
        ++i;
        ++j;
        if (i >= n) {
            m_state[0] = m_state[n - 1];
            i = 1;
        }
        if (j >= count) j = 0;
    }
    for (int k = n - 1; k; --k) {
        m_state[i] = (m_state[i] ^ ((m_state[i - 1] ^ (m_state[i - 1] >> 30)) * kMtArrayMultiplier2)) -
                     uint32_t(i);
        ++i;
        if (i >= n) {
            m_state[0] = m_state[n - 1];
            i = 1;
        }
    }
    m_state[0] = 0x80000000;  // assures a non-zero initial state
    m_regenerations = 0;
    Regenerate();
}

void QZMersenneTwister::SeedBytes(const void* bytes, size_t n) {
    // Null or empty input seeds as SeedNumber(0), not as an array seeding with no key.
    if (n == 0 || !bytes) {
        SeedNumber(0);
        return;
    }
    SeedWords(static_cast<const uint8_t*>(bytes), n);
}

// Works in place in index order, so from i = 227 on, the word at (i + 397) % 624 has already been
// replaced in this pass.
void QZMersenneTwister::Regenerate() {
    const int n = kStateWords;
    for (int i = 0; i < n; ++i) {
        uint32_t y = (m_state[i] & kMtUpperMask) | (m_state[(i + 1) % n] & kMtLowerMask);
        m_state[i] = m_state[(i + kMtShift) % n] ^ (y >> 1) ^ ((y & 1) ? kMtMatrixA : 0);
    }
    m_unread = n;
    ++m_regenerations;
}

uint32_t QZMersenneTwister::NextUInt32() {
    if (m_unread == 0) Regenerate();
    // Reads index 624 − m_unread: the first call after Regenerate gets word 0 and the last gets
    // word 623.
    uint32_t y = m_state[kStateWords - m_unread--];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680;
    y ^= (y << 15) & 0xefc60000;
    y ^= y >> 18;
    return y;
}

// Example: n = 6 puts one whole output in bytes 0–3, then the low two bytes of a second output in
// bytes 4–5; its high bytes are dropped.
void QZMersenneTwister::Generate(void* buffer, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    for (; n >= 4; n -= 4, p += 4) {
        uint32_t v = NextUInt32();
        p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
    }
    if (n) {
        uint32_t v = NextUInt32();
        for (size_t b = 0; b < n; ++b) p[b] = uint8_t(v >> (8 * b));
    }
}
