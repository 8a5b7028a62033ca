/*
 * Fits pictures into static boxes, reads the screen DPI once and derives background colours and
 * scaled fonts for dialogs.
 */
#include "app/drawing_helpers.h"

#include "app/ui_library.h"
#include "foundation/shell.h"
#include "imaging/png_decoder.h"
#include "imaging/scale.h"
#include "platform/gtk/gtk_session.h"

bool FitPictureSize(int32_t w, int32_t h, int32_t width, int32_t height, int32_t* outW, int32_t* outH) {
    if (w < 1 || h < 1 || width < 1 || height < 1) return false;
    double aspect = double(w) / double(h);
    int32_t fw = width;
    // The height follows the width and is rounded. Example: 400x200 into 100x100 gives 100x50.
    int32_t fh = int32_t(double(width) / aspect + 0.5);
    // When the height overflows the box, the height is used as the limit instead. Example: 100x400
    // into 100x100 gives 25x100.
    if (fh > height) {
        fh = height;
        fw = int32_t(double(height) * aspect + 0.5);
    }
    if (fw < 1 || fh < 1) return false;
    *outW = fw;
    *outH = fh;
    return true;
}

bool LoadPngIntoPicture(uint32_t resourceId, QZCPictureStatic2* picture) {
    if (!picture) return false;
    QZResource resource(resourceId, u"BIN");
    uint32_t size = 0;
    const uint8_t* data = resource.Lock(&size);
    if (!data) return false;
    QZRefPtr<QZPicture> decoded = QZDecodePngFromMemory(data, int32_t(size));
    if (!decoded) return false;
    CRect client;
    picture->GetClientRect(&client);
    int32_t w = 0, h = 0;
    if (!FitPictureSize(decoded->Width(), decoded->Height(), client.Width(), client.Height(), &w, &h)) return false;
    // A picture that already fits exactly is passed on without conversion or scaling.
    if (w != decoded->Width() || h != decoded->Height()) {
        // The averaging scaler takes RGB, RGBA, grey and grey with alpha.
        if (!QZConvertToRGB(&decoded)) return false;
        decoded = QZScalePictureAveraged(decoded.Get(), w, h);
        if (!decoded) return false;
    }
    QZRefPtr<QZCBitmap2> bitmap = QZCBitmap2::FromPicture(decoded.Get());
    if (!bitmap) return false;
    picture->SetBitmap(bitmap.Get());
    return true;
}

int32_t GetScreenDpi() {
    // The DPI is cached after the first call, so a later change of screen is not seen.
    static int32_t dpi = 0;
    if (dpi == 0) {
        double measured = GetGtkScreenDpi();
        // A measured 0.4 rounds to 0, and then 96 is used.
        dpi = measured > 0 ? int32_t(measured + 0.5) : 96;
        if (dpi <= 0) dpi = 96;
    }
    return dpi;
}

COLORREF GetDialogBackgroundColor() {
    return QZIsDwmCompositionEnabled() ? RGB(255, 255, 255) : GetSysColor(COLOR_BTNFACE);
}

void MakeScaledFont(CFont* base, double factor, CFont* out) {
    LOGFONT font;
    if (!base || !out || !base->GetLogFont(&font)) return;
    // Adding 0.5 and truncating rounds a negative height toward zero. Example: -12 at 1.5 gives
    // -17.5, which becomes -17.
    font.lfHeight = int32_t(double(font.lfHeight) * factor + 0.5);
    out->CreateFontIndirect(font);
}
