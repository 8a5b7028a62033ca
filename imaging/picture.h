// Pictures: the one pixel buffer of the system. Rows run from the top down and each row is padded
// to a multiple of 4 bytes, so rows can go to the JPEG codec and to bitmaps without copying.
// Pictures are reference counted and created with a count of 0; factories hand them out in a
// QZRefPtr. A picture is not locked: one thread fills it, then it is only read or handed over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "imaging/limits.h"

// Pixel format codes. Every byte of formats 1 to 5 is a channel of its own; format 6 holds one
// palette index per pixel; format 7 is one little-endian 16-bit word per pixel (see
// QZExpandPixel16).
enum QZPixelFormat : int32_t {
    kQZFormatNone = 0,
    kQZFormatRGB = 1,        // red, green, blue
    kQZFormatRGBA = 2,       // red, green, blue, alpha
    kQZFormatAlpha = 3,      // alpha
    kQZFormatGray = 4,       // grey
    kQZFormatGrayAlpha = 5,  // grey, alpha
    kQZFormatPalette = 6,    // index into the picture's palette
    kQZFormat16 = 7,         // red bits 15-11, green 10-6, blue 5-1, alpha bit 0
};

// Where a picture was decoded from.
enum QZPictureSource : int32_t {
    kQZSourceOther = 0,
    kQZSourceGif = 2,
    kQZSourceJpeg = 3,
    kQZSourcePng = 5,
};

// Progress callbacks of the imaging operations: called now and then with the caller's argument;
// answering true cancels the operation, which then fails and frees what it made.
using QZProgressCallback = bool (*)(void* argument);

// Bytes per pixel of a format code; 0 for a code outside 1 to 7.
int32_t QZBytesPerPixel(int32_t format);

// The row stride of a picture of that format and width: (width x bytes per pixel + 3) rounded
// down to a multiple of 4. -1 for an unknown format, a negative width or a width whose row could
// not be held by any picture.
int64_t QZPictureStride(int32_t format, int64_t width);

// Red, green, blue and alpha of one 16-bit pixel word. The JPEG encoder reads format 7 the same way.
inline void QZExpandPixel16(uint16_t w, uint8_t* rgba) {
    rgba[0] = uint8_t((w >> 8) & 0xF8);
    rgba[1] = uint8_t((w >> 3) & 0xF8);
    rgba[2] = uint8_t((w << 2) & 0xF8);
    rgba[3] = (w & 1) ? 255 : 0;
}

// The memory of a picture's pixels, allocated through the in-house allocator.
class QZPixelBlock : public QZMTRefClass {
public:
    // A block of n bytes (content undefined), or null when n is 0 or memory runs out.
    static QZRefPtr<QZPixelBlock> Create(size_t n);
    ~QZPixelBlock() override;

    // Reallocates the memory to n bytes, keeping what fits; returns this block, or null (the old
    // memory kept) when the reallocation fails.
    virtual QZPixelBlock* Resize(size_t n);

    uint8_t* Data() const { return m_data; }

private:
    QZPixelBlock() = default;
    uint8_t* m_data = nullptr;
};

class QZPicturePalette;

class QZPicture : public QZMTRefClass {
public:
    ~QZPicture() override;

    // Width and height at least 1, pixels present and a known format.
    virtual bool IsValid() const;

    // Gives the picture new, uninitialised pixels of that size (a negative size counts as 0).
    // True at once when the size is unchanged and pixels exist. Fails, leaving the picture
    // without pixels, for an empty size, a size above kQZMaxPicturePixels or when memory runs out.
    bool SetSize(int32_t width, int32_t height);

    // A copy of the pixels (every stride x height byte), the source kind and, for palette
    // pictures, the palette; null when this picture is not valid or memory runs out.
    QZRefPtr<QZPicture> Clone() const;

    // Halves the picture in place with 2 x 2 averages (an odd last column or row is dropped).
    // Fails for an invalid, palette or 16-bit picture, when a side would become 0, or on cancel;
    // after a cancel the size is kept but the pixels are partly halved: drop the picture.
    bool Halve(QZProgressCallback progress = nullptr, void* argument = nullptr);

    // For RGB pictures. Equal values fill every byte of the pixel block with one memory fill;
    // otherwise the whole picture goes through FillRect.
    void Fill(uint8_t red, uint8_t green, uint8_t blue);
    // For RGB pictures: the rectangle clipped to the picture as by QZBlitPicture.
    void FillRect(int32_t x, int32_t y, int32_t width, int32_t height, uint8_t red, uint8_t green,
                  uint8_t blue);

    // Address of row 0, or null without pixels.
    uint8_t* GetBits() const;
    uint8_t* GetRow(int32_t y) const { return GetBits() + int64_t(y) * m_stride; }

    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }
    int32_t Stride() const { return m_stride; }
    int32_t Format() const { return m_format; }
    int32_t BytesPerPixel() const { return QZBytesPerPixel(m_format); }
    // stride x height.
    size_t ByteSize() const { return size_t(m_stride) * size_t(m_height); }

    int32_t SourceKind() const { return m_sourceKind; }
    void SetSourceKind(int32_t kind) { m_sourceKind = kind; }

    // Two words and two texts carried for the caller: orientation and 16-bit conversion copy
    // them to their result; nothing in imaging gives them a meaning.
    uint32_t MetaWord(int index) const { return m_meta[index & 1]; }
    void SetMetaWord(int index, uint32_t value) { m_meta[index & 1] = value; }
    const QZString& MetaText(int index) const { return m_metaText[index & 1]; }
    void SetMetaText(int index, const QZString& text) { m_metaText[index & 1] = text; }
    // Copies the carried fields (source kind, metadata words and texts) from another picture.
    void CopyMetadataFrom(const QZPicture& other);

    QZPicturePalette* AsPalette();
    const QZPicturePalette* AsPalette() const;

protected:
    explicit QZPicture(int32_t format) : m_format(format) {}

private:
    int32_t m_sourceKind = kQZSourceOther;
    uint32_t m_meta[2] = {0, 0};
    QZString m_metaText[2];
    int32_t m_width = 0;
    int32_t m_height = 0;
    QZRefPtr<QZPixelBlock> m_pixels;
    int32_t m_stride = 0;
    int32_t m_format;
};

// Format 1 keeps a class of its own.
class QZPictureRGB final : public QZPicture {
public:
    QZPictureRGB() : QZPicture(kQZFormatRGB) {}
};

// Formats 2, 3, 4, 5 and 7 share one implementation and differ only in their code.
template <int32_t F>
class QZPictureOf final : public QZPicture {
public:
    QZPictureOf() : QZPicture(F) {}
};
using QZPictureRGBA = QZPictureOf<kQZFormatRGBA>;
using QZPictureAlpha = QZPictureOf<kQZFormatAlpha>;
using QZPictureGray = QZPictureOf<kQZFormatGray>;
using QZPictureGrayAlpha = QZPictureOf<kQZFormatGrayAlpha>;
using QZPicture16 = QZPictureOf<kQZFormat16>;

// Format 6: one index byte per pixel into 256 entries of (red, green, blue, alpha). The entry
// format says what an entry stands for (1 to 5); a grey entry keeps its grey in the red byte.
class QZPicturePalette final : public QZPicture {
public:
    static constexpr int32_t kMaxEntries = 256;

    // Entry format RGB, one entry, every entry (0, 0, 0, 255).
    QZPicturePalette();

    // Also needs 1 to 256 entries and an entry format other than 6.
    bool IsValid() const override;

    // Each index replaced by its entry: RGB for entry formats RGB and Gray, RGBA for RGBA, Alpha
    // and GrayAlpha. Null for another entry format, an invalid picture or when memory runs out.
    QZRefPtr<QZPicture> ToRGB() const;
    // A picture of the entry format itself holding the entries' bytes.
    QZRefPtr<QZPicture> Expand() const;

    // min(count, 256) entries of three bytes (entry format RGB, alpha 255) or four bytes (entry
    // format RGBA). Nothing for a null table or a count below 1.
    void SetEntriesRGB(int32_t count, const uint8_t* entries);
    void SetEntriesRGBA(int32_t count, const uint8_t* entries);
    // The index is clamped to 0..255.
    void SetEntryAlpha(int32_t index, uint8_t alpha);
    void CopyPaletteFrom(const QZPicturePalette& other);
    // Chooses the smallest entry format that still says what the first count entries hold.
    void ReduceEntryFormat();

    int32_t EntryFormat() const { return m_entryFormat; }
    int32_t EntryCount() const { return m_entryCount; }
    const uint8_t* Entry(int32_t index) const { return m_entries[index & 0xFF]; }

private:
    int32_t m_entryFormat = kQZFormatRGB;
    int32_t m_entryCount = 1;
    uint8_t m_entries[kMaxEntries][4];
};

// A new picture without pixels of the class for the format; null for a code outside 1 to 7 or
// when memory runs out.
QZRefPtr<QZPicture> QZCreatePictureOfFormat(int32_t format);
// A new picture with uninitialised pixels; null for a bad format or size (see SetSize).
QZRefPtr<QZPicture> QZCreatePicture(int32_t format, int32_t width, int32_t height);

// The end of a decode whose job held its picture by a raw added reference (a job that a library
// may leave by longjmp cannot hold a QZRefPtr): hands the picture out marked with its source when
// the decode succeeded, null otherwise, and drops the job's reference either way. A null picture
// gives null.
QZRefPtr<QZPicture> QZTakeDecodedPicture(QZPicture* picture, bool ok, int32_t sourceKind);

// A new picture of the same format (and palette) holding the rectangle, or null when the picture
// is not valid or the rectangle is not wholly inside it.
QZRefPtr<QZPicture> QZCropPicture(const QZPicture* picture, int32_t x, int32_t y, int32_t width,
                                  int32_t height);

// Copies the source rectangle to (x, y) in the destination, clipped to the destination (a negative
// x moves the source x right by as much). Fails when a picture is not valid, the formats differ or
// the source rectangle is not inside the source; succeeds without copying when nothing is left.
// The palette is not copied.
bool QZBlitPicture(QZPicture* destination, int32_t x, int32_t y, const QZPicture* source,
                   int32_t sourceX, int32_t sourceY, int32_t width, int32_t height);

// Replaces the held picture by its RGB or RGBA form (RGB and RGBA stay as they are). The holder's
// reference to the old picture is released; a caller that still needs it keeps its own. False,
// with the holder unchanged, for a null or invalid picture or when memory runs out.
bool QZConvertToRGB(QZRefPtr<QZPicture>* picture);
