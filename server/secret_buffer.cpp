/*
 * Wiping happens in Clear, which zeros the whole allocated block before freeing it. The
 * assignments, Reset and Assign call Clear before taking new bytes, and the destructor calls it
 * last. The free helpers compare bytes without an early exit, copy a buffer into a blob and zero
 * blobs inside received values.
 */
#include "server/secret_buffer.h"

#include <cstring>

#include "foundation/value.h"

void WipeBytes(void* data, size_t n) {
    // A null pointer or a zero length does nothing; explicit_bzero is a zeroing the optimiser may
    // not remove.
    if (data && n) explicit_bzero(data, n);
}

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& other) {
    if (this != &other) Assign(other.GetData(), other.GetSize());
    return *this;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        // The held block is wiped before the other buffer's block is taken over.
        Clear();
        m_bytes.MoveFrom(other.m_bytes);
    }
    return *this;
}

uint8_t* SecretBuffer::Reset(int32_t n) {
    Clear();
    // Clear has already run, so n below 1 and a failed allocation both leave the buffer empty.
    if (n < 1 || !m_bytes.SetSize(n)) return nullptr;
    return m_bytes.GetData();
}

bool SecretBuffer::Assign(const void* data, int32_t n) {
    if (n < 1 || !data) {
        Clear();
        return true;
    }
    // The source may be this buffer's own block: copy before it is wiped.
    if (data == GetData()) return true;
    uint8_t* out = Reset(n);
    if (!out) return false;
    std::memcpy(out, data, size_t(n));
    return true;
}

void SecretBuffer::Clear() {
    // Capacity, not size, is wiped, so spare bytes beyond the current size are zeroed too.
    WipeBytes(m_bytes.GetData(), size_t(m_bytes.GetCapacity()));
    m_bytes.Free();
}

bool SecretBuffer::Equals(const SecretBuffer& other) const {
    // A length mismatch returns at once, so only the length, not the contents, changes the time
    // taken.
    if (GetSize() != other.GetSize()) return false;
    return ConstantTimeEquals(GetData(), other.GetData(), size_t(GetSize()));
}

bool ConstantTimeEquals(const void* a, const void* b, size_t n) {
    // Volatile reads keep every byte access, and the differences are OR-ed together, so the loop
    // always runs n times; n of zero compares equal.
    auto* x = static_cast<const volatile uint8_t*>(a);
    auto* y = static_cast<const volatile uint8_t*>(b);
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= uint8_t(x[i] ^ y[i]);
    return diff == 0;
}

QZBlob* NewSecretBlob(const SecretBuffer& bytes) {
    auto* blob = new QZBlob();
    if (!blob->SetBytes(bytes.GetData(), bytes.GetSize())) {
        delete blob;
        return nullptr;
    }
    return blob;
}

void WipeBlobs(QZValue* value) {
    if (!value) return;
    switch (value->GetType()) {
    case QZType::kBlob: {
        QZByteBuffer& bytes = static_cast<QZBlob*>(value)->GetBytes();
        WipeBytes(bytes.GetData(), size_t(bytes.GetSize()));
        break;
    }
    case QZType::kDictionary:
        // Containers are walked recursively, so the nesting depth of the value sets the recursion
        // depth.
        static_cast<QZDictionary*>(value)->ForEach([](uint32_t, QZValue* v) { WipeBlobs(v); });
        break;
    case QZType::kArray:
    case QZType::kTypedArray: {
        auto* array = static_cast<QZValueArray*>(value);
        for (int32_t i = 0; i < array->Count(); ++i) WipeBlobs(array->GetAt(i));
        break;
    }
    default:
        break;
    }
}
