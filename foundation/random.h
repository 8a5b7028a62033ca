// Random numbers. Everything meant to be unpredictable (random bytes, random ids, the keys of
// the data files, challenges and pairing randoms) comes straight from the kernel's generator
// (getrandom); nothing is stretched in user space, so no output helps to predict another.
// QZMersenneTwister is the deterministic MT19937 that pairing proofs use on both ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/memory.h"

// The process-wide source of random bytes. Safe from any thread.
class QZRandomPool {
public:
    // Fills buf with n bytes from the kernel; n of 0 reads nothing.
    static void GetBytes(void* buf, size_t n);
    static uint32_t NextUInt32();
};

// n random bytes into buffer.
void QZGetRandomBytes(void* buffer, size_t n);
// One random 32-bit word.
uint32_t QZGetRandom32();

// MT19937 of Matsumoto and Nishimura with the published seeding and tempering.
class QZMersenneTwister : public QZAllocClass {
public:
    static constexpr int kStateWords = 624;

    QZMersenneTwister() { SeedNumber(5489); }

    // The published single-number seeding (init_genrand).
    void SeedNumber(uint32_t seed);
    // The published array seeding (init_by_array) over the bytes read as little-endian 32-bit
    // words, a short tail padded with zeros; no bytes at all seed with the number 0.
    void SeedBytes(const void* bytes, size_t n);
    // Whole outputs stored little-endian, in order; for a count that is not a multiple of 4 one
    // more output is drawn and its low bytes end the buffer.
    void Generate(void* buffer, size_t n);
    uint32_t NextUInt32();

    // How many times the state was made since the last seeding (the seeding makes the first).
    uint32_t GetRegenerationCount() const { return m_regenerations; }

private:
    void FillState(uint32_t seed);
    void SeedWords(const uint8_t* bytes, size_t byteCount);
    void Regenerate();

    uint32_t m_state[kStateWords];
    int m_unread = 0;  // words of the current state not handed out yet
    uint32_t m_regenerations = 0;
};
