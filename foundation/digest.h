// SHA-1 (FIPS 180) and MD5 (RFC 1321). Both must match the standards byte for byte: the phone
// checks pairing proofs made with SHA-1, and the configuration file is rewritten only when the
// MD5 of its encoding changes. One thread uses an object at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/memory.h"

class QZSha1 : public QZAllocClass {
public:
    static constexpr size_t kDigestSize = 20;
    static constexpr size_t kBlockSize = 64;

    QZSha1() { Init(); }
    void Init();
    void Update(const void* data, size_t n);
    // Pads and finishes; the digest is then the five state words, each big-endian.
    void Final();
    // The 20-byte digest; valid after Final.
    void GetDigest(uint8_t out[kDigestSize]) const;

    // One-shot form.
    static void Compute(const void* data, size_t n, uint8_t out[kDigestSize]);

    // The processor's SHA instructions are used when present; tests and benchmarks turn them off
    // to reach the portable code. Answers whether they are in use now.
    static bool SetHardwareEnabled(bool enabled);

private:
    uint64_t m_count = 0;  // bytes hashed so far
    uint32_t m_state[5];
    uint8_t m_block[kBlockSize];
};

class QZMd5 : public QZAllocClass {
public:
    static constexpr size_t kDigestSize = 16;
    static constexpr size_t kBlockSize = 64;

    QZMd5() { Init(); }
    void Init();
    void Update(const void* data, size_t n);
    void Final();
    // The 16-byte digest (the four state words, each little-endian); valid after Final.
    void GetDigest(uint8_t out[kDigestSize]) const;

    static void Compute(const void* data, size_t n, uint8_t out[kDigestSize]);

private:
    void Transform(const uint8_t* block);

    uint32_t m_state[4];
    uint64_t m_count = 0;     // bytes hashed so far
    uint32_t m_buffered = 0;  // bytes waiting in m_buffer
    uint8_t m_buffer[kBlockSize];
};
