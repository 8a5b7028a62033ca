/*
 * Builds 32-bit bitmaps, one pixel as blue, green, red, alpha, and fills them from pictures.
 * Picture rows are written bottom-up, and colours are premultiplied when the picture has alpha.
 * Draw copies or blends the bitmap according to the alpha flag.
 */
#include "app/bitmap2.h"

QZRefPtr<QZCBitmap2> QZCBitmap2::Create(int32_t width, int32_t height, bool alpha) {
    // A zero side is allowed here; only negative sides are refused before the DIB is made.
    if (width < 0 || height < 0) return nullptr;
    QZRefPtr<QZCBitmap2> bitmap(new QZCBitmap2);
    if (!bitmap->m_dib.Create(width, height)) return nullptr;
    bitmap->m_alpha = alpha;
    return bitmap;
}

QZRefPtr<QZCBitmap2> QZCBitmap2::FromPicture(QZPicture* picture) {
    if (!picture || !picture->IsValid()) return nullptr;
    QZRefPtr<QZPicture> rgb(picture);
    if (!QZConvertToRGB(&rgb)) return nullptr;
    QZRefPtr<QZCBitmap2> bitmap = Create(rgb->Width(), rgb->Height(), false);
    if (!bitmap) return nullptr;
    // Only RGBA keeps per-pixel alpha; every other converted format is filled with an alpha of 255
    // and drawn copied.
    bool rgba = rgb->Format() == kQZFormatRGBA;
    bitmap->m_alpha = rgba;
    int32_t w = rgb->Width(), h = rgb->Height();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* from = rgb->GetRow(y);
        // Picture row 0 is the top and goes to the DIB's last memory row, which stores the rows
        // bottom-up.
        uint8_t* to = bitmap->m_dib.MemoryRow(h - 1 - y);
        for (int32_t x = 0; x < w; ++x, to += 4) {
            if (!rgba) {
                to[0] = from[2];
                to[1] = from[1];
                to[2] = from[0];
                to[3] = 255;
                from += 3;
                continue;
            }
            uint8_t a = from[3];
            // At full alpha the premultiplied value equals the colour, so the arithmetic is
            // skipped.
            if (a == 255) {
                to[0] = from[2];
                to[1] = from[1];
                to[2] = from[0];
            } else {
                // Example: a colour of 200 at alpha 128 becomes 100, since 200 x 128 / 255 is
                // about 100.4.
                to[0] = QZPremultiply(from[2], a);
                to[1] = QZPremultiply(from[1], a);
                to[2] = QZPremultiply(from[0], a);
            }
            to[3] = a;
            from += 4;
        }
    }
    return bitmap;
}

void QZCBitmap2::Draw(cairo_t* cr, int32_t x, int32_t y) const {
    if (m_alpha) m_dib.AlphaBlend(cr, x, y);
    else m_dib.Copy(cr, x, y);
}
