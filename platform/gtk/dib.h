// 32-bit device-independent bitmaps over cairo. A bitmap keeps its rows bottom-up (the first row
// in memory is the bottom row on screen), 4 bytes a pixel in the order blue, green, red, alpha,
// which on this little-endian machine is cairo's ARGB32 word; with alpha the colours are
// premultiplied, as cairo wants them. Drawing wraps the memory as a cairo surface and flips it,
// so no pixel is converted: copying (OPERATOR_SOURCE) is exact, blending is cairo's OVER.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class DibBitmap {
public:
    // Sides above this are refused: a bitmap is at most a screenful or a picture for one control.
    static constexpr int32_t kMaxSide = 16384;

    // False (the bitmap left empty) for a negative or too large side; a 0 side makes an empty
    // bitmap that draws nothing.
    bool Create(int32_t width, int32_t height);

    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }
    int32_t Stride() const { return m_width * 4; }
    uint8_t* Bits() { return m_pixels.data(); }
    const uint8_t* Bits() const { return m_pixels.data(); }
    // Row `row` in memory order (row 0 is the bottom row on screen).
    uint8_t* MemoryRow(int32_t row) { return m_pixels.data() + size_t(row) * size_t(Stride()); }
    const uint8_t* MemoryRow(int32_t row) const { return m_pixels.data() + size_t(row) * size_t(Stride()); }
    // Every pixel set to (blue, green, red, alpha).
    void Fill(uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha);

    // Draws the whole bitmap with its top-left corner at (x, y): copied (every destination pixel
    // replaced) or blended over the destination by its premultiplied alpha.
    void Copy(cairo_t* cr, double x, double y) const { Paint(cr, x, y, CAIRO_OPERATOR_SOURCE); }
    void AlphaBlend(cairo_t* cr, double x, double y) const { Paint(cr, x, y, CAIRO_OPERATOR_OVER); }

    // Reads the rectangle of an image surface whose top-left corner is (x, y) into this bitmap's
    // size. False when the surface is not an ARGB32 or RGB24 image or the rectangle leaves it.
    // RGB24 pixels read with alpha 255.
    bool ReadFrom(cairo_surface_t* surface, int32_t x, int32_t y);

private:
    void Paint(cairo_t* cr, double x, double y, cairo_operator_t op) const;

    int32_t m_width = 0;
    int32_t m_height = 0;
    std::vector<uint8_t> m_pixels;
};
