// The small value types of the user interface: colours as 0x00BBGGRR (the order the dialog
// templates and the drawing code store them in), rectangles and points in pixels, and the logical
// description of a font.
#pragma once

#include <cstdint>

using COLORREF = uint32_t;

constexpr COLORREF RGB(uint8_t r, uint8_t g, uint8_t b) { return COLORREF(r) | (COLORREF(g) << 8) | (COLORREF(b) << 16); }
constexpr uint8_t GetRValue(COLORREF c) { return uint8_t(c); }
constexpr uint8_t GetGValue(COLORREF c) { return uint8_t(c >> 8); }
constexpr uint8_t GetBValue(COLORREF c) { return uint8_t(c >> 16); }

// System colour indexes the program asks for.
constexpr int COLOR_WINDOW = 5;
constexpr int COLOR_WINDOWTEXT = 8;
constexpr int COLOR_BTNFACE = 15;

struct CPoint {
    int32_t x = 0;
    int32_t y = 0;
};

struct CRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
    bool PtInRect(CPoint p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    bool operator==(const CRect&) const = default;
};

constexpr int32_t FW_NORMAL = 400;
constexpr int32_t FW_BOLD = 700;
constexpr int32_t kLogFontFaceSize = 32;

// lfHeight below 0 is the character height in pixels, above 0 the cell height; 0 means the
// default size.
struct LOGFONT {
    int32_t lfHeight = 0;
    int32_t lfWeight = FW_NORMAL;
    uint8_t lfItalic = 0;
    uint8_t lfUnderline = 0;
    uint8_t lfStrikeOut = 0;
    char16_t lfFaceName[kLogFontFaceSize] = {};
};

// Copies a face name into the LOGFONT, cut to fit.
void SetLogFontFace(LOGFONT* font, const char16_t* face);
