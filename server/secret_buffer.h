// Buffers for key material, challenges, proofs, pairing randoms and passcode data: their bytes
// are overwritten with zeros before their memory goes back, by a zeroing the compiler may not
// drop as a dead store. Every way of changing the contents wipes the old block first, so no
// copy of a secret is left behind in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/byte_buffer.h"

class QZBlob;
class QZValue;

// Zeros n bytes in a way the optimiser keeps.
void WipeBytes(void* data, size_t n);

class SecretBuffer {
public:
    SecretBuffer() = default;
    SecretBuffer(const void* data, int32_t n) { Assign(data, n); }
    SecretBuffer(const SecretBuffer& other) { Assign(other.GetData(), other.GetSize()); }
    SecretBuffer& operator=(const SecretBuffer& other);
    SecretBuffer(SecretBuffer&& other) noexcept { m_bytes.MoveFrom(other.m_bytes); }
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    ~SecretBuffer() { Clear(); }

    // Wipes what was held, then copies n bytes in (n below 1 leaves it empty); false when memory
    // ran out (the buffer is then empty).
    bool Assign(const void* data, int32_t n);
    // Wipes what was held and makes room for exactly n bytes (contents undefined); null when
    // memory ran out.
    uint8_t* Reset(int32_t n);
    // Wipes and frees.
    void Clear();

    const uint8_t* GetData() const { return m_bytes.GetData(); }
    uint8_t* GetData() { return m_bytes.GetData(); }
    int32_t GetSize() const { return m_bytes.GetSize(); }
    bool IsEmpty() const { return m_bytes.IsEmpty(); }
    // Same length and bytes, compared in a time that does not depend on where they differ.
    bool Equals(const SecretBuffer& other) const;

private:
    QZByteBuffer m_bytes;
};

// Compares n bytes without an early exit.
bool ConstantTimeEquals(const void* a, const void* b, size_t n);

// A new blob value holding a copy of the bytes (for a message or a stored record), or null.
QZBlob* NewSecretBlob(const SecretBuffer& bytes);

// Zeros the bytes of every blob inside a value (a received message's dictionary, say) before it
// is let go; containers are walked, other kinds are left alone.
void WipeBlobs(QZValue* value);
