// QZCPictureStatic2: a static control that shows a bitmap centred in its box.
#pragma once

#include "app/afx_controls.h"
#include "app/bitmap2.h"

class QZCPictureStatic2 : public CStatic {
public:
    const char* GetRuntimeClassName() const override { return "QZCPictureStatic2"; }

    // Holds another bitmap (null shows nothing) and repaints.
    void SetBitmap(QZCBitmap2* bitmap);
    QZCBitmap2* GetBitmap() const { return m_bitmap.Get(); }

    bool OnPaint(cairo_t* cr, int32_t width, int32_t height) override;

private:
    QZRefPtr<QZCBitmap2> m_bitmap;
};
