/*
 * Paints the held bitmap centred in the control; without one the paint handler returns false and
 * draws nothing.
 */
#include "app/picture_static.h"

void QZCPictureStatic2::SetBitmap(QZCBitmap2* bitmap) {
    if (bitmap == m_bitmap.Get()) return;
    m_bitmap = bitmap;
    Invalidate();
}

bool QZCPictureStatic2::OnPaint(cairo_t* cr, int32_t width, int32_t height) {
    if (!m_bitmap) return false;
    m_bitmap->Draw(cr, (width - m_bitmap->Width()) / 2, (height - m_bitmap->Height()) / 2);
    return true;
}
