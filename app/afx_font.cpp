/*
 * Converts between LOGFONT records and Pango font descriptions. CreateFontIndirect builds a
 * description from the face, pixel height, weight and italic flag and keeps the LOGFONT for
 * GetLogFont. LogFontFromDescription goes the other way, turning a point size into a negative
 * pixel height at the given DPI.
 */
#include "app/afx_font.h"

#include <pango/pango.h>

#include <cmath>
#include <cstring>

#include "platform/gtk/gtk_text.h"

void SetLogFontFace(LOGFONT* font, const char16_t* face) {
    int32_t i = 0;
    // Copies at most kLogFontFaceSize - 1 units and zero-fills the rest, so the name is always
    // terminated; a null face gives an empty name.
    for (; face && face[i] && i < kLogFontFaceSize - 1; ++i) font->lfFaceName[i] = face[i];
    for (; i < kLogFontFaceSize; ++i) font->lfFaceName[i] = 0;
}

bool CFont::CreateFontIndirect(const LOGFONT& font) {
    DeleteObject();
    if (font.lfFaceName[0] == 0) return false;
    m_logFont = font;
    PangoFontDescription* d = pango_font_description_new();
    int32_t n = 0;
    while (n < kLogFontFaceSize && font.lfFaceName[n]) ++n;
    pango_font_description_set_family(d, Utf16ToUtf8(font.lfFaceName, size_t(n)).c_str());
    if (font.lfHeight != 0) {
        // The sign of lfHeight is dropped; both signs are used as a pixel size.
        int32_t pixels = font.lfHeight < 0 ? -font.lfHeight : font.lfHeight;
        pango_font_description_set_absolute_size(d, double(pixels) * PANGO_SCALE);
    }
    // A weight of 0 or less becomes FW_NORMAL; others pass straight through as Pango weights.
    pango_font_description_set_weight(d, PangoWeight(font.lfWeight > 0 ? font.lfWeight : FW_NORMAL));
    pango_font_description_set_style(d, font.lfItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    m_description = d;
    return true;
}

bool CFont::GetLogFont(LOGFONT* out) const {
    if (!m_description || !out) return false;
    *out = m_logFont;
    return true;
}

void CFont::DeleteObject() {
    if (m_description) pango_font_description_free(m_description);
    m_description = nullptr;
    m_logFont = LOGFONT{};
}

bool LogFontFromDescription(const char* description, double dpi, LOGFONT* out) {
    if (!description || !out) return false;
    PangoFontDescription* d = pango_font_description_from_string(description);
    const char* family = pango_font_description_get_family(d);
    LOGFONT f;
    if (family && *family) {
        std::u16string face = Utf8ToUtf16(family, std::strlen(family));
        SetLogFontFace(&f, face.c_str());
    }
    double size = double(pango_font_description_get_size(d)) / PANGO_SCALE;
    if (size > 0) {
        // Example: 9 points at 96 DPI gives 9 * 96 / 72 = 12 pixels, so lfHeight is -12.
        double pixels = pango_font_description_get_size_is_absolute(d) ? size : size * dpi / 72.0;
        f.lfHeight = -int32_t(std::lround(pixels));
    }
    f.lfWeight = int32_t(pango_font_description_get_weight(d));
    f.lfItalic = pango_font_description_get_style(d) != PANGO_STYLE_NORMAL;
    pango_font_description_free(d);
    // A description with no family fails and leaves out untouched.
    if (f.lfFaceName[0] == 0) return false;
    *out = f;
    return true;
}
