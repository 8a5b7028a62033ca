// QZCBitmap2: a 32-bit bitmap made from a picture, drawn copied or, with alpha, blended by its
// premultiplied per-pixel alpha. Rows run bottom-up, pixels are blue, green, red, alpha.
#pragma once

#include <cairo.h>

#include <cstdint>

#include "foundation/refcount.h"
#include "imaging/picture.h"
#include "platform/gtk/dib.h"

class QZCBitmap2 : public QZMTRefClass {
public:
    // Null for a negative or too large side.
    static QZRefPtr<QZCBitmap2> Create(int32_t width, int32_t height, bool alpha);
    // The picture as RGB (alpha 255, drawn copied) or RGBA (premultiplied, drawn blended); null
    // when it cannot be converted or is too large.
    static QZRefPtr<QZCBitmap2> FromPicture(QZPicture* picture);

    // The whole bitmap with its top-left corner at (x, y).
    void Draw(cairo_t* cr, int32_t x, int32_t y) const;

    int32_t Width() const { return m_dib.Width(); }
    int32_t Height() const { return m_dib.Height(); }
    bool HasAlpha() const { return m_alpha; }
    void SetAlpha(bool alpha) { m_alpha = alpha; }
    DibBitmap& Dib() { return m_dib; }
    const DibBitmap& Dib() const { return m_dib; }

private:
    QZCBitmap2() = default;
    DibBitmap m_dib;
    bool m_alpha = false;
};

// c x a / 255 rounded, as the bitmap premultiplies each colour channel.
inline uint8_t QZPremultiply(uint8_t c, uint8_t a) {
    uint32_t t = uint32_t(c) * a + 128;
    return uint8_t((t + (t >> 8)) >> 8);
}
