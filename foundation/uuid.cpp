#include "foundation/uuid.h"

#include <utility>

#include "foundation/digest.h"
#include "foundation/random.h"
#include "foundation/strings.h"

namespace {

// Turns Data1, Data2 and Data3 between GUID (little-endian) and network (big-endian) order; the
// same swap goes both ways.
void SwapGuidFields(uint8_t* b) {
    std::swap(b[0], b[3]);
    std::swap(b[1], b[2]);
    std::swap(b[4], b[5]);
    std::swap(b[6], b[7]);
}

// RFC 4122 marks in GUID order: the version in the high nibble of Data3 (byte 7 here), the
// variant bits 10 at the top of byte 8.
void SetVersionAndVariant(uint8_t* b, int version) {
    b[7] = uint8_t((b[7] & 0x0F) | (version << 4));
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
}

}  // namespace

QZUuid* QZUuid::CreateRandom(QZUuid* out) {
    QZRandomPool::GetBytes(out->m_bytes, kSize);
    return out;
}

QZUuid QZUuid::NewRandom() {
    QZUuid id;
    CreateRandom(&id);
    return id;
}

QZUuid QZUuid::NewRandomVersion4() {
    QZUuid id = NewRandom();
    SetVersionAndVariant(id.m_bytes, 4);
    return id;
}

QZUuid QZUuid::MakeNameBased(const QZUuid& nameSpace, const void* name, size_t count) {
    uint8_t ns[kSize];
    std::memcpy(ns, nameSpace.m_bytes, kSize);
    SwapGuidFields(ns);
    QZSha1 sha;
    sha.Update(ns, kSize);
    if (count) sha.Update(name, count);
    sha.Final();
    uint8_t digest[QZSha1::kDigestSize];
    sha.GetDigest(digest);
    SwapGuidFields(digest);  // the first 16 bytes back to GUID order
    QZUuid id = FromBytes(digest);
    SetVersionAndVariant(id.m_bytes, 5);
    return id;
}

void QZUuid::FormatHex(char* out, bool upperCase) const {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    uint8_t b[kSize];
    std::memcpy(b, m_bytes, kSize);
    SwapGuidFields(b);  // the text shows the fields most significant digit first
    for (size_t i = 0; i < kSize; ++i) {
        out[2 * i] = digits[b[i] >> 4];
        out[2 * i + 1] = digits[b[i] & 15];
    }
    out[kTextLength] = 0;
}

namespace {

QZString& FormatInto(const QZUuid& id, QZString& out, bool upperCase) {
    char digits[QZUuid::kTextLength + 1];
    id.FormatHex(digits, upperCase);
    if (char16_t* units = out.PrepareBuffer(int32_t(QZUuid::kTextLength))) {
        for (size_t i = 0; i <= QZUuid::kTextLength; ++i) units[i] = char16_t(digits[i]);
    }
    return out;
}

}  // namespace

QZString& QZUuid::ToString(QZString& out) const { return FormatInto(*this, out, false); }

QZString& QZUuid::ToStringUpper(QZString& out) const { return FormatInto(*this, out, true); }
