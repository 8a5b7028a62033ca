/*
 * Converts dialog units to pixels and measures the base units the conversion scales by.
 * MeasureDialogBaseUnits loads the font through a private Pango context at the given resolution.
 * The two DialogUnitsToPixels functions then scale by base.x / 4 and base.y / 8 with rounding, and
 * ControlRectInPixels applies them to a control's edges.
 */
#include "platform/gtk/font_metrics.h"

#include <pango/pangocairo.h>

#include <cstdio>

namespace {

constexpr char kAverageSample[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int32_t kAverageSampleLength = 52;

// Rounds half away from zero, so negative values convert symmetrically with positive ones. For
// example, 7 × 7 / 4 = 12.25 gives 12, and -4 × 15 / 8 = -7.5 gives -8. c must be positive.
int64_t MulDivRounded(int64_t a, int64_t b, int64_t c) {
    int64_t p = a * b;
    return p >= 0 ? (p + c / 2) / c : -((-p + c / 2) / c);
}

}  // namespace

int32_t DialogUnitsToPixelsX(int32_t units, const DialogBaseUnits& base) {
    return int32_t(MulDivRounded(units, base.x, 4));
}

int32_t DialogUnitsToPixelsY(int32_t units, const DialogBaseUnits& base) {
    return int32_t(MulDivRounded(units, base.y, 8));
}

PixelRect ControlRectInPixels(const ControlTemplate& control, const DialogBaseUnits& base) {
    PixelRect r;
    r.x = DialogUnitsToPixelsX(control.x, base);
    r.y = DialogUnitsToPixelsY(control.y, base);
    // The size is the difference of the converted edges rather than a conversion of cx, so
    // controls that share an edge in units also share it in pixels.
    r.width = DialogUnitsToPixelsX(control.x + control.cx, base) - r.x;
    r.height = DialogUnitsToPixelsY(control.y + control.cy, base) - r.y;
    return r;
}

bool MeasureDialogBaseUnits(const char* fontDescription, double dpi, DialogBaseUnits* out) {
    if (!fontDescription || !out) return false;
    PangoFontMap* map = pango_cairo_font_map_get_default();
    // A fresh context on the default cairo font map needs no display, and setting its resolution
    // here keeps the result independent of screen settings.
    PangoContext* context = pango_font_map_create_context(map);
    pango_cairo_context_set_resolution(context, dpi > 0 ? dpi : kDefaultScreenDpi);
    PangoFontDescription* desc = pango_font_description_from_string(fontDescription);
    bool ok = false;
    // load_font returns a reference owned here, which is released after measuring. A null font
    // means it could not be loaded, and the result stays false.
    if (PangoFont* font = pango_context_load_font(context, desc)) {
        PangoFontMetrics* metrics = pango_context_get_metrics(context, desc, nullptr);
        // Ascent and descent are in Pango units; PANGO_PIXELS rounds their sum to pixels.
        int height = PANGO_PIXELS(pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics));
        pango_font_metrics_unref(metrics);
        PangoLayout* layout = pango_layout_new(context);
        pango_layout_set_font_description(layout, desc);
        pango_layout_set_text(layout, kAverageSample, -1);
        int width = 0;
        pango_layout_get_pixel_size(layout, &width, nullptr);
        g_object_unref(layout);
        g_object_unref(font);
        if (width > 0 && height > 0) {
            // Rounded average width: a sample 364 pixels wide gives (364 + 26) / 52 = 7.
            out->x = (width + kAverageSampleLength / 2) / kAverageSampleLength;
            out->y = height;
            ok = true;
        }
    }
    pango_font_description_free(desc);
    g_object_unref(context);
    return ok;
}

void FormatFontDescription(const char* face, int32_t pointSize, char* out, int32_t capacity) {
    if (!out || capacity < 1) return;
    // A null face falls back to "Sans". snprintf truncates the text to capacity and always
    // terminates it.
    std::snprintf(out, size_t(capacity), "%s %d", face ? face : "Sans", int(pointSize));
}
