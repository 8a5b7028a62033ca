/*
 * Finds a link marker in a text, base64-decodes what follows it and checks the payload.
 * ParseLinkText finds the prefix and decodes the base64 run after it, and ValidateLinkText adds
 * the payload check. DecodeLinkPayload unscrambles the body with a seeded stream, compares a
 * 16-bit hash against the header and, when asked, reads a LinkInfo from it. FindLinkText takes the
 * text from the EXIF Artist tag.
 */
#include "library/link_text.h"

#include <xxhash.h>

#include <cstring>

#include "foundation/value_codec.h"
#include "imaging/exif_tree.h"

namespace {

// The EXIF field type of ASCII text; an Artist entry of any other type is not read.
constexpr uint8_t kExifTypeAscii = 2;

// '=' counts too, so base64 padding stays part of the run.
bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

}  // namespace

bool ParseLinkText(const QZStringA& text, QZByteBuffer* out) {
    out->Free();
    const char* p = text.GetText();
    const int32_t length = text.GetLength();
    const int32_t prefixLength = int32_t(sizeof(kLinkTextPrefix) - 1);
    int32_t at = -1;
    // The first match wins; the payload starts right after the prefix.
    for (int32_t i = 0; i + prefixLength <= length; ++i) {
        if (std::memcmp(p + i, kLinkTextPrefix, size_t(prefixLength)) == 0) {
            at = i + prefixLength;
            break;
        }
    }
    if (at < 0) return false;
    int32_t end = at;
    while (end < length && IsBase64Char(p[end])) ++end;
    if (end == at) return false;
    return QZBase64Decode(p + at, end - at, out) > 0 && !out->IsEmpty();
}

bool ValidateLinkText(const QZStringA& text, QZByteBuffer* out) {
    QZByteBuffer payload;
    // A null out only checks the payload; no LinkInfo is built.
    bool ok = ParseLinkText(text, &payload) && DecodeLinkPayload(payload.GetData(), payload.GetSize(), nullptr);
    if (out) {
        if (ok)
            *out = std::move(payload);
        else
            out->Free();
    }
    return ok;
}

bool DecodeLinkPayload(const uint8_t* bytes, int32_t size, QZRefPtr<LinkInfo>* out) {
    if (!bytes || size < kLinkPayloadHeadSize || bytes[0] != kLinkPayloadVersion) return false;
    const uint8_t seed = bytes[1];
    const uint16_t check = uint16_t(bytes[2] | bytes[3] << 8);
    QZByteBuffer body;
    const int32_t bodySize = size - kLinkPayloadHeadSize;
    if (bodySize > 0 && !body.SetData(bytes + kLinkPayloadHeadSize, bodySize)) return false;
    // The state starts from the low byte of check and the seed; each body byte is XORed with bits
    // 16 to 23 of the next state.
    uint32_t state = (uint32_t(check & 0xFF) << 8 | seed) ^ kLinkScrambleKey;
    for (int32_t i = 0; i < bodySize; ++i) {
        state = state * kLinkScrambleMultiplier + kLinkScrambleIncrement;
        body.GetData()[i] ^= uint8_t(state >> 16);
    }
    // Only the low 16 bits of the hash are compared.
    if (uint16_t(XXH32(body.GetData(), size_t(bodySize), seed)) != check) return false;
    if (!out) return true;

    QZRefPtr<LinkInfo> info(new (std::nothrow) LinkInfo());
    if (!info) return false;
    QZValueReader reader(body.GetData(), bodySize);
    info->deviceId = reader.ReadUuid();
    info->deviceName = reader.ReadString();
    info->time.ticks = int64_t(reader.ReadUInt64());
    info->time.offset = reader.ReadUInt16();
    info->batchName = reader.ReadString();
    // A body too short for every field fails here.
    if (reader.HasError()) return false;
    *out = info;
    return true;
}

QZRefPtr<LinkInfo> ReadLinkInfo(const uint8_t* bytes, int32_t size) {
    QZRefPtr<LinkInfo> info;
    return DecodeLinkPayload(bytes, size, &info) ? info : nullptr;
}

bool FindLinkText(QZExifTree* tree, QZByteBuffer* out) {
    if (out) out->Free();
    if (!tree) return false;
    QZExifEntry entry;
    QZStringA text;
    if (!tree->FindTag(kQZExifTagArtist, &entry) || entry.GetType() != kExifTypeAscii || !entry.GetText(&text))
        return false;
    // The tag is removed once it holds text, even when that text is not a valid link.
    tree->RemoveTag(kQZExifTagArtist);
    return ValidateLinkText(text, out);
}
