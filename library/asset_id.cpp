/*
 * Builds and compares the 16-byte asset identity whose bit layout asset_id.h describes. The
 * constructor writes only the capped seconds, and each setter writes one optional field with its
 * flag while keeping the fields that share its words. Equals and Merge read those flags to decide
 * duplicates and to fill gaps between copies, and IsScreenshotSize matches a pixel size against a
 * table of screens.
 */
#include "library/asset_id.h"

#include <xxhash.h>

#include <algorithm>

AssetId::AssetId(QZDateTime date) {
    if (date.IsLocal()) date = date.LocalToUtc();
    int64_t seconds = (int64_t(date.GetTicks()) - QZDateTime::kUnixEpochTicks) / QZDateTime::kTicksPerSecond;
    seconds = std::min(seconds, kMaxTime);
    SetWord(0, uint32_t(uint64_t(seconds)));
    // Writing all of w1 also zeroes bit 4 and any A and C bits; seconds 0x123456789 give w0
    // 0x23456789 and w1 0x1.
    SetWord(1, uint32_t(uint64_t(seconds) >> 32) & 0xF);
}

AssetId AssetId::FromWords(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    AssetId id;
    id.SetWord(0, w0);
    id.SetWord(1, w1);
    id.SetWord(2, w2);
    id.SetWord(3, w3);
    return id;
}

void AssetId::SetMilliseconds(uint32_t ms) {
    ms = std::min(ms, kMaxMilliseconds);
    // 0xFFE0 clears bits 5-15 (A and its flag) and keeps the time bits and C's half in bits 16-31;
    // 250 ms stores 250 << 5 = 0x1F40 plus the flag 0x8000.
    SetWord(1, (GetWord(1) & ~uint32_t(0xFFE0)) | ms << 5 | kFlagA);
}

void AssetId::SetFileSize(int64_t size) {
    SetWord(2, (GetWord(2) & 0xFF000000) | (uint32_t(uint64_t(size)) & kSizeMask) | kFlagB);
}

void AssetId::SetSecondSize(int64_t size) {
    uint32_t c = uint32_t(uint64_t(size)) & kSizeMask;
    SetWord(1, (GetWord(1) & 0xFFFF) | c << 16);
    // C's low 16 bits fill w1's upper half and its top 7 bits fill w2's bits 24-30; 0x123456 puts
    // 0x3456 in w1 and 0x12 in w2's top byte.
    SetWord(2, (GetWord(2) & 0xFFFFFF) | (c >> 16) << 24 | kFlagC);
}

bool AssetId::SameSecondSize(const AssetId& a, const AssetId& b) {
    return (a.GetWord(1) >> 16) == (b.GetWord(1) >> 16) &&
           (a.GetWord(2) >> 24 & 0x7F) == (b.GetWord(2) >> 24 & 0x7F);
}

void AssetId::SetNameHash(const QZStringA& path) { SetNameHash(path.GetText(), path.GetLength()); }

void AssetId::SetNameHash(const char* path, int32_t length) {
    int32_t start = 0;
    for (int32_t i = 0; i < length; ++i)
        if (path[i] == '/') start = i + 1;
    // The title runs from after the last '/' to the last '.' at or after it, or to the end, so
    // "a.b/IMG_01.JPG" gives "IMG_01"; a name such as ".jpg" leaves it empty.
    int32_t end = length;
    for (int32_t i = length - 1; i >= start; --i) {
        if (path[i] == '.') {
            end = i;
            break;
        }
    }
    if (end <= start) {
        SetWord(3, 0);
        return;
    }
    QZStringA title = QZStringA::FromBytes(path + start, end - start);
    title.MakeLower();
    // A title that could not be copied has no hash rather than a hash of other text.
    if (title.GetLength() != end - start) {
        SetWord(3, 0);
        return;
    }
    uint32_t hash = XXH32(title.GetText(), size_t(title.GetLength()), 0);
    SetWord(3, (hash & kNameHashMask) | kFlagD);
}

bool AssetId::Equals(const AssetId& a, const AssetId& b) {
    if (a.GetWord(0) != b.GetWord(0) || (a.GetWord(1) & 0x1F) != (b.GetWord(1) & 0x1F)) return false;
    if (a.HasMilliseconds() && b.HasMilliseconds() && a.GetMilliseconds() != b.GetMilliseconds()) return false;
    // When both carry B, D is never consulted: equal sizes match at once, and unequal ones match
    // only through equal C. Otherwise D alone decides.
    if (a.HasFileSize() && b.HasFileSize()) {
        if (a.GetFileSize() == b.GetFileSize()) return true;
        return a.HasSecondSize() && b.HasSecondSize() && SameSecondSize(a, b);
    }
    return a.HasNameHash() && b.HasNameHash() && a.GetNameHash() == b.GetNameHash();
}

bool AssetId::Merge(const AssetId& other) {
    const AssetId before = *this;
    // C is judged by whether this id had B as it came in, before B is filled in below.
    const bool hadFileSize = HasFileSize();
    if (!HasMilliseconds() && other.HasMilliseconds()) {
        SetMilliseconds(other.GetMilliseconds());
    }
    if (!hadFileSize && other.HasFileSize()) {
        SetFileSize(other.GetFileSize());
    }
    // With no B on entry, any C of other overwrites this id's C; with B already present, only a
    // missing C is filled.
    if (other.HasSecondSize() && (!hadFileSize || !HasSecondSize())) {
        SetSecondSize(other.GetSecondSize());
    }
    if (!HasNameHash() && other.HasNameHash()) {
        SetWord(3, other.GetWord(3));
    }
    return *this != before;
}

bool IsScreenshotSize(int32_t width, int32_t height) {
    // Shorter side, longer side.
    static constexpr uint32_t kScreens[][2] = {
        {640, 960},  {640, 1136}, {750, 1334}, {1242, 2208}, {320, 480},  {768, 1024},
        {1536, 2048}, {480, 800}, {540, 960},  {540, 900},   {600, 1024}, {600, 1280},
        {720, 1280}, {800, 1280}, {1080, 1920}, {1600, 2560},
    };
    // Sizes from outside: only what fits the 16-bit halves of the key can be a screen.
    if (width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF) return false;
    uint32_t w = uint32_t(width);
    uint32_t h = uint32_t(height);
    // The shorter side goes in the high half, so 1920x1080 and 1080x1920 both give 1080 << 16 |
    // 1920 and match {1080, 1920}.
    uint32_t key = width >= height ? (h << 16 | w) : (w << 16 | h);
    for (const auto& s : kScreens)
        if (key == (s[0] << 16 | s[1])) return true;
    return false;
}
