// AssetId: the 16-byte identity of a photo or video, built from the picture's own data so that
// copies of one photo held in several places meet in one node of the merged index. Phones name
// assets by it, sets keep their members by it, and assets.db, the asset records and the set
// files hold it as its 16 bytes exactly as they stand.
//
// The bytes are four little-endian 32-bit words w0..w3:
//   time  w0 bits 0-31 and w1 bits 0-3: whole seconds since 1970 (36 bits; w1 bit 4 stays 0)
//   A     w1 bits 5-14, flag w1 bit 15: milliseconds of the capture time, 0 to 999
//   B     w2 bits 0-22, flag w2 bit 23: the low 23 bits of the file size
//   C     w1 bits 16-31 (bits 0-15) and w2 bits 24-30 (bits 16-22), flag w2 bit 31: the second
//         size, the image-data size (the file size less its metadata segments)
//   D     w3 bits 0-30, flag w3 bit 31: hash of the lower-cased file title
// An absent field has its flag and its bits at 0.
//
// Equality of identity (Equals) tolerates absent fields and is not reflexive: an id that has
// neither B nor D equals no id, itself included. Byte equality is operator==; hash containers
// keyed by AssetId use Equals (the QZHashKeyTraits specialisation below), never the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "foundation/datetime.h"
#include "foundation/hash_map.h"
#include "foundation/strings.h"

class AssetId {
public:
    static constexpr size_t kSize = 16;
    // The time field holds 36 bits but never more than this (later dates are capped).
    static constexpr int64_t kMaxTime = 0x7FFFFFFFF;
    static constexpr uint32_t kMaxMilliseconds = 999;
    // B and C keep the low 23 bits of their sizes; D the low 31 bits of its hash.
    static constexpr uint32_t kSizeMask = 0x7FFFFF;
    static constexpr uint32_t kNameHashMask = 0x7FFFFFFF;

    // All 16 bytes zero: time 0, no optional field.
    constexpr AssetId() = default;
    // Only the time field, from the date: a local value is converted to UTC first; unspecified
    // and UTC values are taken as their ticks (the wall-clock time of an EXIF date stays as
    // written). Seconds before 1970 keep the low 36 bits of their two's complement.
    explicit AssetId(QZDateTime date);
    static AssetId FromTime(QZDateTime date) { return AssetId(date); }
    static AssetId FromBytes(const void* bytes) {
        AssetId id;
        std::memcpy(id.m_bytes, bytes, kSize);
        return id;
    }
    static AssetId FromWords(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);

    const uint8_t* Bytes() const { return m_bytes; }
    uint8_t* Bytes() { return m_bytes; }
    // The i-th little-endian word, 0 to 3.
    uint32_t GetWord(int i) const {
        const uint8_t* p = m_bytes + 4 * i;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    // The hash of asset-id containers: the first word, which equal ids always share.
    uint32_t Hash() const { return GetWord(0); }

    // The 36 stored bits of the time field (a time before 1970 reads as its low 36 bits).
    int64_t GetTime() const { return int64_t(GetWord(0)) | int64_t(GetWord(1) & 0xF) << 32; }

    bool HasMilliseconds() const { return (GetWord(1) & kFlagA) != 0; }
    uint32_t GetMilliseconds() const { return GetWord(1) >> 5 & 0x3FF; }
    // Sets A from a sub-second count, capped at 999.
    void SetMilliseconds(uint32_t ms);

    bool HasFileSize() const { return (GetWord(2) & kFlagB) != 0; }
    uint32_t GetFileSize() const { return GetWord(2) & kSizeMask; }
    // Sets B to the low 23 bits of the file size.
    void SetFileSize(int64_t size);

    bool HasSecondSize() const { return (GetWord(2) & kFlagC) != 0; }
    uint32_t GetSecondSize() const { return (GetWord(1) >> 16) | (GetWord(2) >> 24 & 0x7F) << 16; }
    // Stores the low 23 bits of size as C with its flag; both parts are cleared first.
    void SetSecondSize(int64_t size);
    // Both parts of C are equal; the flags are not looked at.
    static bool SameSecondSize(const AssetId& a, const AssetId& b);

    bool HasNameHash() const { return (GetWord(3) & kFlagD) != 0; }
    uint32_t GetNameHash() const { return GetWord(3) & kNameHashMask; }
    // D from the file title of a UTF-8 path: the name after the last '/' cut before its last
    // '.', lower-cased in ASCII, hashed with XXH32 (seed 0). An empty title clears D.
    void SetNameHash(const QZStringA& path);
    void SetNameHash(const char* path, int32_t length);

    // Duplicate identity (see the top of this file).
    static bool Equals(const AssetId& a, const AssetId& b);
    // Fills this id's absent optional fields from other; C is also taken when this id came in
    // without B. True when anything changed.
    bool Merge(const AssetId& other);

    // The same 16 bytes (not identity: see Equals).
    bool operator==(const AssetId& o) const { return std::memcmp(m_bytes, o.m_bytes, kSize) == 0; }
    bool operator!=(const AssetId& o) const { return !(*this == o); }

private:
    static constexpr uint32_t kFlagA = 0x8000;      // w1
    static constexpr uint32_t kFlagB = 0x800000;    // w2
    static constexpr uint32_t kFlagC = 0x80000000;  // w2
    static constexpr uint32_t kFlagD = 0x80000000;  // w3

    void SetWord(int i, uint32_t v) {
        uint8_t* p = m_bytes + 4 * i;
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        p[2] = uint8_t(v >> 16);
        p[3] = uint8_t(v >> 24);
    }

    uint8_t m_bytes[kSize] = {};
};

static_assert(sizeof(AssetId) == AssetId::kSize && std::is_trivially_copyable_v<AssetId>,
              "AssetId is stored and sent as 16 raw bytes");

// Asset-id containers bucket by the first word and find keys under AssetId::Equals, so a copy of
// a member counts as the member. This replaces the byte comparison of other 16-byte ids.
template <>
struct QZHashKeyTraits<AssetId> : QZFirstWordKeyTraits<AssetId, &AssetId::Equals> {};

// True for the pixel sizes of phone and tablet screens (either orientation).
bool IsScreenshotSize(int32_t width, int32_t height);
