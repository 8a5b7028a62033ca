/*
 * Manages reference-counted pictures whose pixels live in a separately allocated, resizable block,
 * with each row padded to a multiple of four bytes. QZCreatePictureOfFormat makes the object for a
 * format and SetSize drops and reallocates its block; QZCreatePicture does both and gives null
 * when either fails. Palette pictures keep an entry table beside their index bytes and can be
 * turned into direct-colour pictures. The free functions crop, blit and convert between formats,
 * checking rectangles in 64-bit arithmetic before touching any row.
 */
#include "imaging/picture.h"

#include "imaging/scale.h"

#include <algorithm>
#include <cstring>

namespace {

// Indexed directly by format value, so its order must follow the format numbering.
constexpr int32_t kBytesPerPixel[] = {0, 3, 4, 1, 1, 2, 1, 2};
// Rows are rounded up to a multiple of this many bytes: an RGB row of width 5 needs 15 bytes and
// takes 16.
constexpr int32_t kStrideAlign = 4;

bool IsKnownFormat(int32_t format) { return format >= kQZFormatRGB && format <= kQZFormat16; }

// True when [x, x + width) lies inside [0, limit) and is not empty; 64-bit so no sum can wrap.
bool SpanInside(int64_t x, int64_t width, int64_t limit) {
    return x >= 0 && width >= 1 && x + width <= limit;
}

// A rectangle after clipping to a destination, with the source origin moved along.
struct ClippedRect {
    int32_t x, y, width, height, sourceX, sourceY;
};

// Clips (x, y, width, height) to a destination of dw x dh. False when nothing is left.
bool ClipToDestination(int64_t x, int64_t y, int64_t width, int64_t height, int64_t sourceX,
                       int64_t sourceY, int64_t dw, int64_t dh, ClippedRect* out) {
    if (x < 0) {
        // A negative origin cuts off the part before the edge and moves the source origin past it:
        // x = -3 with width 10 gives x 0, width 7 and sourceX + 3.
        sourceX -= x;
        width += x;
        x = 0;
    }
    if (y < 0) {
        sourceY -= y;
        height += y;
        y = 0;
    }
    width = std::min(width, dw - x);
    // An origin at or beyond the destination's edge leaves a size below 1, which fails the check
    // below.
    height = std::min(height, dh - y);
    if (width < 1 || height < 1) return false;
    *out = {int32_t(x), int32_t(y), int32_t(width), int32_t(height), int32_t(sourceX),
            int32_t(sourceY)};
    return true;
}

// A new picture of the format and the other's size, or null.
QZRefPtr<QZPicture> CreateLike(int32_t format, const QZPicture& other) {
    return QZCreatePicture(format, other.Width(), other.Height());
}

}  // namespace

int32_t QZBytesPerPixel(int32_t format) {
    return IsKnownFormat(format) ? kBytesPerPixel[format] : 0;
}

int64_t QZPictureStride(int32_t format, int64_t width) {
    // The product is taken in 64 bits after the width is capped, so it cannot overflow.
    if (!IsKnownFormat(format) || width < 0 || width > kQZMaxPicturePixels) return -1;
    return (width * kBytesPerPixel[format] + kStrideAlign - 1) & ~int64_t(kStrideAlign - 1);
}

// ---- QZPixelBlock

QZRefPtr<QZPixelBlock> QZPixelBlock::Create(size_t n) {
    // A zero size gives null rather than an empty block.
    if (n == 0) return nullptr;
    QZRefPtr<QZPixelBlock> block(new (std::nothrow) QZPixelBlock());
    if (!block) return nullptr;
    block->m_data = static_cast<uint8_t*>(QZMemAlloc(n));
    if (!block->m_data) return nullptr;
    return block;
}

QZPixelBlock::~QZPixelBlock() { QZFreeMemory(m_data); }

QZPixelBlock* QZPixelBlock::Resize(size_t n) {
    // Zero and a failed reallocation both return null and leave the old block and its bytes in
    // place.
    if (n == 0) return nullptr;
    auto* p = static_cast<uint8_t*>(QZMemRealloc(m_data, n));
    if (!p) return nullptr;
    m_data = p;
    return this;
}

// ---- QZPicture

QZPicture::~QZPicture() {
    m_pixels.Reset();
    m_width = m_height = m_stride = 0;
}

bool QZPicture::IsValid() const {
    return m_width >= 1 && m_height >= 1 && m_pixels && m_pixels->Data() && IsKnownFormat(m_format);
}

bool QZPicture::SetSize(int32_t width, int32_t height) {
    // The same size with pixels already present keeps the block and its contents.
    if (width == m_width && height == m_height && m_pixels) return true;
    if (!IsKnownFormat(m_format)) return false;
    // The old pixels go before anything can fail, so a false return leaves a picture without
    // pixels, and IsValid false, though the new dimensions are stored.
    m_pixels.Reset();
    m_width = std::max(width, 0);
    m_height = std::max(height, 0);
    int64_t stride = QZPictureStride(m_format, m_width);
    // A width the stride rejects gives stride 0, which makes the byte count 0 and the call fail.
    m_stride = int32_t(std::max<int64_t>(stride, 0));
    if (int64_t(m_width) * m_height > kQZMaxPicturePixels) return false;
    int64_t bytes = int64_t(m_stride) * m_height;
    if (bytes < 1) return false;
    m_pixels = QZPixelBlock::Create(size_t(bytes));
    return bool(m_pixels);
}

uint8_t* QZPicture::GetBits() const { return m_pixels ? m_pixels->Data() : nullptr; }

void QZPicture::CopyMetadataFrom(const QZPicture& other) {
    m_sourceKind = other.m_sourceKind;
    m_meta[0] = other.m_meta[0];
    m_meta[1] = other.m_meta[1];
    m_metaText[0] = other.m_metaText[0];
    m_metaText[1] = other.m_metaText[1];
}

QZPicturePalette* QZPicture::AsPalette() {
    // The cast rests on the palette format being set only by QZPicturePalette, whose constructor
    // passes it to QZPicture.
    return m_format == kQZFormatPalette ? static_cast<QZPicturePalette*>(this) : nullptr;
}

const QZPicturePalette* QZPicture::AsPalette() const {
    return m_format == kQZFormatPalette ? static_cast<const QZPicturePalette*>(this) : nullptr;
}

QZRefPtr<QZPicture> QZPicture::Clone() const {
    if (!IsValid()) return nullptr;
    QZRefPtr<QZPicture> copy = CreateLike(m_format, *this);
    if (!copy) return nullptr;
    // Only the source kind is carried over; the metadata words and texts are not.
    copy->m_sourceKind = m_sourceKind;
    // Both pictures have the same format and size, hence the same stride, so one copy of ByteSize
    // bytes moves padding and all.
    std::memcpy(copy->GetBits(), GetBits(), ByteSize());
    if (const QZPicturePalette* palette = AsPalette()) copy->AsPalette()->CopyPaletteFrom(*palette);
    return copy;
}

bool QZPicture::Halve(QZProgressCallback progress, void* argument) {
    // Averaging the bytes of packed 16-bit words would mix their colour bits.
    if (!IsValid() || m_format == kQZFormatPalette || m_format == kQZFormat16 || m_width / 2 < 1 ||
        m_height / 2 < 1)
        return false;
    // Odd sizes drop the last column or row: a 5 x 3 RGB picture becomes 2 x 1 with stride 8.
    const int32_t width = m_width / 2;
    const int32_t height = m_height / 2;
    const auto stride = int32_t(QZPictureStride(m_format, width));
    // The halved pixels are written into the same block with the new, narrower stride; the size
    // fields change only after QZHalve2x2 succeeds.
    if (!QZHalve2x2({m_width, m_height, BytesPerPixel(), m_stride, GetBits()},
                    {width, height, stride, GetBits()}, progress, argument))
        return false;
    m_width = width;
    m_height = height;
    m_stride = stride;
    // Giving back the tail is only an economy: the halved pixels stay put when it fails.
    m_pixels->Resize(ByteSize());
    return true;
}

void QZPicture::Fill(uint8_t red, uint8_t green, uint8_t blue) {
    if (m_format != kQZFormatRGB || !GetBits()) return;
    // Equal components let one memset fill every byte, padding included.
    if (red == green && green == blue) {
        std::memset(GetBits(), red, ByteSize());
        return;
    }
    FillRect(0, 0, m_width, m_height, red, green, blue);
}

void QZPicture::FillRect(int32_t x, int32_t y, int32_t width, int32_t height, uint8_t red,
                         uint8_t green, uint8_t blue) {
    if (m_format != kQZFormatRGB || !IsValid()) return;
    ClippedRect r;
    if (!ClipToDestination(x, y, width, height, 0, 0, m_width, m_height, &r)) return;
    // Only the first row is written pixel by pixel; each further row copies it, one stride apart.
    uint8_t* first = GetRow(r.y) + int64_t(r.x) * 3;
    for (int32_t i = 0; i < r.width; ++i) {
        first[i * 3] = red;
        first[i * 3 + 1] = green;
        first[i * 3 + 2] = blue;
    }
    for (int32_t row = 1; row < r.height; ++row)
        std::memcpy(first + int64_t(row) * m_stride, first, size_t(r.width) * 3);
}

// ---- QZPicturePalette

QZPicturePalette::QZPicturePalette() : QZPicture(kQZFormatPalette) {
    // Every entry starts black and opaque.
    for (auto& e : m_entries) {
        e[0] = e[1] = e[2] = 0;
        e[3] = 255;
    }
}

bool QZPicturePalette::IsValid() const {
    return QZPicture::IsValid() && m_entryCount >= 1 && m_entryCount <= kMaxEntries &&
           m_entryFormat != kQZFormatPalette;
}

QZRefPtr<QZPicture> QZPicturePalette::ToRGB() const {
    if (!IsValid()) return nullptr;
    int32_t format;
    switch (m_entryFormat) {
        case kQZFormatRGB:
        // Palettes without alpha become RGB, the others RGBA.
        case kQZFormatGray: format = kQZFormatRGB; break;
        case kQZFormatRGBA:
        case kQZFormatAlpha:
        case kQZFormatGrayAlpha: format = kQZFormatRGBA; break;
        default: return nullptr;
    }
    // One table of output pixels per index, so the loop is a plain lookup.
    uint8_t table[kMaxEntries][4];
    // All kMaxEntries entries are converted, not only the first m_entryCount, so an index past the
    // count still finds an entry.
    for (int i = 0; i < kMaxEntries; ++i) {
        const uint8_t* e = m_entries[i];
        uint8_t* t = table[i];
        switch (m_entryFormat) {
            case kQZFormatRGB:
            // Four bytes are copied even for RGB entries; an RGB output takes only the first
            // three.
            case kQZFormatRGBA: std::memcpy(t, e, 4); break;
            case kQZFormatAlpha: t[0] = t[1] = t[2] = 255; t[3] = e[3]; break;
            // Grey and grey-alpha entries keep the grey in the red byte.
            default: t[0] = t[1] = t[2] = e[0]; t[3] = e[3]; break;  // grey in the red byte
        }
    }
    QZRefPtr<QZPicture> out = CreateLike(format, *this);
    if (!out) return nullptr;
    int32_t bpp = QZBytesPerPixel(format);
    for (int32_t y = 0; y < Height(); ++y) {
        const uint8_t* s = GetRow(y);
        uint8_t* d = out->GetRow(y);
        for (int32_t x = 0; x < Width(); ++x, d += bpp) std::memcpy(d, table[s[x]], size_t(bpp));
    }
    return out;
}

QZRefPtr<QZPicture> QZPicturePalette::Expand() const {
    if (!IsValid()) return nullptr;
    // Which entry bytes make up one pixel of the entry format.
    static const int8_t kChannels[6][4] = {
        {}, {0, 1, 2, -1}, {0, 1, 2, 3}, {3, -1, -1, -1}, {0, -1, -1, -1}, {0, 3, -1, -1}};
    // Row k lists, for each byte of a pixel in format k, the entry byte it is read from; -1 marks
    // bytes past that format's pixel size, which the loop never reaches.
    const int8_t* channels = kChannels[m_entryFormat];
    QZRefPtr<QZPicture> out = CreateLike(m_entryFormat, *this);
    if (!out) return nullptr;
    int32_t bpp = out->BytesPerPixel();
    for (int32_t y = 0; y < Height(); ++y) {
        const uint8_t* s = GetRow(y);
        uint8_t* d = out->GetRow(y);
        for (int32_t x = 0; x < Width(); ++x, d += bpp)
            for (int32_t c = 0; c < bpp; ++c) d[c] = m_entries[s[x]][channels[c]];
    }
    return out;
}

void QZPicturePalette::SetEntriesRGB(int32_t count, const uint8_t* entries) {
    // A null table or a count below 1 leaves the palette as it was; larger counts are cut to
    // kMaxEntries.
    if (!entries || count < 1) return;
    m_entryFormat = kQZFormatRGB;
    m_entryCount = std::min(count, kMaxEntries);
    for (int32_t i = 0; i < m_entryCount; ++i) {
        std::memcpy(m_entries[i], entries + i * 3, 3);
        // Entries given as RGB are made opaque.
        m_entries[i][3] = 255;
    }
}

void QZPicturePalette::SetEntriesRGBA(int32_t count, const uint8_t* entries) {
    if (!entries || count < 1) return;
    m_entryFormat = kQZFormatRGBA;
    m_entryCount = std::min(count, kMaxEntries);
    std::memcpy(m_entries, entries, size_t(m_entryCount) * 4);
}

void QZPicturePalette::SetEntryAlpha(int32_t index, uint8_t alpha) {
    // Out-of-range indexes are clamped, so -5 sets entry 0. The entry format is not changed here;
    // ReduceEntryFormat is what turns an RGB palette into RGBA.
    m_entries[std::clamp(index, 0, kMaxEntries - 1)][3] = alpha;
}

void QZPicturePalette::CopyPaletteFrom(const QZPicturePalette& other) {
    m_entryFormat = other.m_entryFormat;
    m_entryCount = other.m_entryCount;
    // The whole table is copied, unused entries included.
    std::memcpy(m_entries, other.m_entries, sizeof m_entries);
}

void QZPicturePalette::ReduceEntryFormat() {
    // Alpha-only palettes keep their format, and only the first m_entryCount entries are
    // inspected.
    if (!IsValid() || m_entryFormat == kQZFormatAlpha) return;
    bool anyAlpha = false;
    bool allGrey = true;
    for (int32_t i = 0; i < m_entryCount; ++i) {
        const uint8_t* e = m_entries[i];
        anyAlpha |= e[3] != 255;
        allGrey &= e[0] == e[1] && e[1] == e[2];
    }
    int32_t before = m_entryFormat;
    int32_t f = before;
    // Alpha is added when any entry is not fully opaque and dropped when none is.
    if (anyAlpha) {
        if (f == kQZFormatRGB) f = kQZFormatRGBA;
        if (f == kQZFormatGray) f = kQZFormatGrayAlpha;
    } else {
        if (f == kQZFormatRGBA) f = kQZFormatRGB;
        if (f == kQZFormatGrayAlpha) f = kQZFormatGray;
    }
    // Colour entries that are all grey become grey: opaque grey RGBA entries go to RGB and then to
    // Gray, and grey entries with some alpha go to grey-alpha.
    if ((before == kQZFormatRGB || before == kQZFormatRGBA) && allGrey)
        f = f == kQZFormatRGB ? kQZFormatGray : kQZFormatGrayAlpha;
    m_entryFormat = f;
}

// ---- Free functions

QZRefPtr<QZPicture> QZCreatePictureOfFormat(int32_t format) {
    // Makes a zero-sized picture of the class for the format; null for an unknown format or when
    // memory runs out.
    QZPicture* p = nullptr;
    switch (format) {
        case kQZFormatRGB: p = new (std::nothrow) QZPictureRGB(); break;
        case kQZFormatRGBA: p = new (std::nothrow) QZPictureRGBA(); break;
        case kQZFormatAlpha: p = new (std::nothrow) QZPictureAlpha(); break;
        case kQZFormatGray: p = new (std::nothrow) QZPictureGray(); break;
        case kQZFormatGrayAlpha: p = new (std::nothrow) QZPictureGrayAlpha(); break;
        case kQZFormatPalette: p = new (std::nothrow) QZPicturePalette(); break;
        case kQZFormat16: p = new (std::nothrow) QZPicture16(); break;
        default: break;
    }
    return QZRefPtr<QZPicture>(p);
}

QZRefPtr<QZPicture> QZCreatePicture(int32_t format, int32_t width, int32_t height) {
    QZRefPtr<QZPicture> p = QZCreatePictureOfFormat(format);
    if (!p || !p->SetSize(width, height)) return nullptr;
    return p;
}

QZRefPtr<QZPicture> QZTakeDecodedPicture(QZPicture* picture, bool ok, int32_t sourceKind) {
    QZRefPtr<QZPicture> result;
    if (!picture) return result;
    if (ok) {
        picture->SetSourceKind(sourceKind);
        result = picture;
    }
    // The reference passed in is released whether or not decoding succeeded; on success the
    // returned pointer takes its place.
    picture->Release();
    return result;
}

QZRefPtr<QZPicture> QZCropPicture(const QZPicture* picture, int32_t x, int32_t y, int32_t width,
                                  int32_t height) {
    // The rectangle must lie wholly inside the picture, because cropping does no clipping.
    if (!picture || !picture->IsValid() || !SpanInside(x, width, picture->Width()) ||
        !SpanInside(y, height, picture->Height()))
        return nullptr;
    QZRefPtr<QZPicture> out = QZCreatePicture(picture->Format(), width, height);
    if (!out) return nullptr;
    size_t bpp = size_t(picture->BytesPerPixel());
    for (int32_t row = 0; row < height; ++row)
        std::memcpy(out->GetRow(row), picture->GetRow(y + row) + x * bpp, width * bpp);
    // The palette goes with the indexes, but the metadata words and texts are not copied.
    if (const QZPicturePalette* palette = picture->AsPalette())
        out->AsPalette()->CopyPaletteFrom(*palette);
    return out;
}

bool QZBlitPicture(QZPicture* destination, int32_t x, int32_t y, const QZPicture* source,
                   int32_t sourceX, int32_t sourceY, int32_t width, int32_t height) {
    // Only the source rectangle must fit; the destination side is clipped instead.
    if (!destination || !source || !destination->IsValid() || !source->IsValid() ||
        destination->Format() != source->Format() || !SpanInside(sourceX, width, source->Width()) ||
        !SpanInside(sourceY, height, source->Height()))
        return false;
    ClippedRect r;
    if (!ClipToDestination(x, y, width, height, sourceX, sourceY, destination->Width(),
                           destination->Height(), &r))
        return true;
    size_t bpp = size_t(source->BytesPerPixel());
    for (int32_t row = 0; row < r.height; ++row)
        std::memmove(destination->GetRow(r.y + row) + r.x * bpp,
                     source->GetRow(r.sourceY + row) + r.sourceX * bpp, r.width * bpp);
    return true;
}

namespace {

// Grey, alpha, grey-alpha and 16-bit pictures into RGB or RGBA, pixel by pixel.
QZRefPtr<QZPicture> ConvertChannels(const QZPicture& in) {
    // Grey becomes RGB, and alpha, grey-alpha and 16-bit become RGBA.
    int32_t format = in.Format() == kQZFormatGray ? kQZFormatRGB : kQZFormatRGBA;
    QZRefPtr<QZPicture> out = CreateLike(format, in);
    if (!out) return nullptr;
    for (int32_t y = 0; y < in.Height(); ++y) {
        const uint8_t* s = in.GetRow(y);
        uint8_t* d = out->GetRow(y);
        for (int32_t x = 0; x < in.Width(); ++x) {
            switch (in.Format()) {
                case kQZFormatGray: d[0] = d[1] = d[2] = s[x]; d += 3; break;
                case kQZFormatAlpha: d[0] = d[1] = d[2] = 255; d[3] = s[x]; d += 4; break;
                case kQZFormatGrayAlpha:
                    d[0] = d[1] = d[2] = s[2 * x];
                    d[3] = s[2 * x + 1];
                    d += 4;
                    break;
                default:
                    // Each 16-bit word is read low byte first and expanded into four bytes.
                    QZExpandPixel16(uint16_t(s[2 * x] | s[2 * x + 1] << 8), d);
                    d += 4;
                    break;
            }
        }
    }
    // Metadata is carried over only from 16-bit pictures.
    if (in.Format() == kQZFormat16) out->CopyMetadataFrom(in);
    return out;
}

}  // namespace

bool QZConvertToRGB(QZRefPtr<QZPicture>* picture) {
    if (!picture || !*picture) return false;
    QZPicture* in = picture->Get();
    // RGB and RGBA are accepted as they are, without a validity check.
    if (in->Format() == kQZFormatRGB || in->Format() == kQZFormatRGBA) return true;
    if (!in->IsValid()) return false;
    QZRefPtr<QZPicture> out;
    switch (in->Format()) {
        case kQZFormatPalette: out = in->AsPalette()->ToRGB(); break;
        default: out = ConvertChannels(*in); break;
    }
    // On failure the caller's pointer is left as it was; on success it is replaced by the new
    // picture.
    if (!out) return false;
    *picture = std::move(out);
    return true;
}
