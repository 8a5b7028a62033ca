/*
 * Implements the bottom-up bitmap. Create sizes a zeroed buffer and Fill writes it. Paint wraps
 * the buffer as a cairo surface for a single draw, and ReadFrom copies an image surface's
 * rectangle back in the same bottom-up order. Copy and AlphaBlend both reach Paint, differing only
 * in the operator, so drawing a bitmap and reading it back mirror each other row for row.
 */
#include "platform/gtk/dib.h"

#include <cstring>

bool DibBitmap::Create(int32_t width, int32_t height) {
    // Cleared first so that a refused size leaves an empty bitmap rather than the previous one.
    m_width = m_height = 0;
    m_pixels.clear();
    if (width < 0 || height < 0 || width > kMaxSide || height > kMaxSide) return false;
    // With both sides at most 16384, the byte count is at most 16384 × 16384 × 4, computed in
    // size_t so it cannot overflow int32. Every pixel starts as 0, which is transparent black.
    m_pixels.assign(size_t(width) * size_t(height) * 4, 0);
    m_width = width;
    m_height = height;
    return true;
}

void DibBitmap::Fill(uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha) {
    for (size_t i = 0; i < m_pixels.size(); i += 4) {
        m_pixels[i] = blue;
        m_pixels[i + 1] = green;
        m_pixels[i + 2] = red;
        m_pixels[i + 3] = alpha;
    }
}

void DibBitmap::Paint(cairo_t* cr, double x, double y, cairo_operator_t op) const {
    if (!cr || m_width == 0 || m_height == 0) return;
    // Cairo only reads the memory while drawing here, so the const cast never leads to a write.
    cairo_surface_t* source = cairo_image_surface_create_for_data(
        const_cast<uint8_t*>(m_pixels.data()), CAIRO_FORMAT_ARGB32, m_width, m_height, Stride());
    // If cairo refuses the wrap, nothing is drawn and the error surface is released.
    if (cairo_surface_status(source) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(source);
        return;
    }
    // Without the clip, OPERATOR_SOURCE would also clear everything outside the bitmap, because
    // cairo_paint covers the whole clip region.
    cairo_save(cr);
    cairo_rectangle(cr, x, y, m_width, m_height);
    cairo_clip(cr);
    // Memory row 0 lands on the bottom screen row.
    cairo_translate(cr, x, y + m_height);
    cairo_scale(cr, 1, -1);
    cairo_set_source_surface(cr, source, 0, 0);
    // Nearest filtering keeps each pixel unmixed with its neighbours even when x or y is
    // fractional.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_set_operator(cr, op);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(source);
}

bool DibBitmap::ReadFrom(cairo_surface_t* surface, int32_t x, int32_t y) {
    if (!surface || cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return false;
    cairo_format_t format = cairo_image_surface_get_format(surface);
    if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return false;
    int32_t w = cairo_image_surface_get_width(surface);
    int32_t h = cairo_image_surface_get_height(surface);
    // The edges are summed in 64 bits so that x + width cannot overflow.
    if (x < 0 || y < 0 || int64_t(x) + m_width > w || int64_t(y) + m_height > h) return false;
    // Flushes pending drawing into the memory before it is read directly.
    cairo_surface_flush(surface);
    const uint8_t* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int32_t row = 0; row < m_height; ++row) {
        // Memory row `row` reads surface row y + height - 1 - row. For height 3 at y 7, row 0
        // reads surface row 9, the bottom of the rectangle.
        const uint8_t* from = data + size_t(y + m_height - 1 - row) * size_t(stride) + size_t(x) * 4;
        uint8_t* to = MemoryRow(row);
        std::memcpy(to, from, size_t(Stride()));
        if (format == CAIRO_FORMAT_RGB24) {
            // RGB24 leaves the top byte of each pixel unused, so alpha is set to opaque.
            for (int32_t i = 0; i < m_width; ++i) to[i * 4 + 3] = 255;
        }
    }
    return true;
}
