// QZUuid: the 16-byte identifier of sources, sets, assets, servers and windows. The bytes are in
// GUID order: Data1 (32-bit) and Data2, Data3 (16-bit) little-endian, then the 8 bytes of Data4.
// Ids are plain values; the zero id means "none".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

class QZString;

class QZUuid {
public:
    static constexpr size_t kSize = 16;
    // Digits of the text form (no dashes, no braces).
    static constexpr size_t kTextLength = 32;

    constexpr QZUuid() = default;
    static QZUuid FromBytes(const void* bytes) {
        QZUuid id;
        std::memcpy(id.m_bytes, bytes, kSize);
        return id;
    }

    const uint8_t* Bytes() const { return m_bytes; }
    uint8_t* Bytes() { return m_bytes; }

    uint32_t GetData1() const { return GetWord(0); }
    uint16_t GetData2() const { return uint16_t(m_bytes[4] | m_bytes[5] << 8); }
    uint16_t GetData3() const { return uint16_t(m_bytes[6] | m_bytes[7] << 8); }
    const uint8_t* GetData4() const { return m_bytes + 8; }

    // The i-th little-endian 32-bit word (0 to 3).
    uint32_t GetWord(int i) const {
        const uint8_t* p = m_bytes + 4 * i;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    // The hash of id keys in hash maps: the last word.
    uint32_t Hash() const { return GetWord(3); }

    bool IsNull() const {
        for (uint8_t b : m_bytes)
            if (b) return false;
        return true;
    }
    bool operator==(const QZUuid& o) const { return std::memcmp(m_bytes, o.m_bytes, kSize) == 0; }
    bool operator!=(const QZUuid& o) const { return !(*this == o); }

    // Four words of the random source as the 16 bytes; no version or variant bits are set.
    static QZUuid* CreateRandom(QZUuid* out);
    static QZUuid NewRandom();
    // A random id marked as RFC 4122 version 4 (version nibble 4, variant bits 10).
    static QZUuid NewRandomVersion4();
    // RFC 4122 version 5: SHA-1 over the namespace id in network byte order and the name bytes.
    static QZUuid MakeNameBased(const QZUuid& nameSpace, const void* name, size_t count);

    // The text form: 32 hexadecimal digits (Data1, Data2, Data3 most significant digit first,
    // then the bytes of Data4 in order), no dashes or braces. Lower-case letters name windows;
    // upper-case ones name the service instance, folders and set files. Both fill out and
    // return it (empty when memory ran out).
    QZString& ToString(QZString& out) const;
    QZString& ToStringUpper(QZString& out) const;
    // The same digits and a terminator into out, which holds at least kTextLength + 1 bytes.
    void FormatHex(char* out, bool upperCase) const;

private:
    uint8_t m_bytes[kSize] = {};
};

static_assert(sizeof(QZUuid) == QZUuid::kSize && std::is_trivially_copyable_v<QZUuid>,
              "QZUuid is stored, sent and used as a hash key as 16 raw bytes");
