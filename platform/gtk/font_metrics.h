// Font measurement with Pango, which needs no display: the base units of a dialog font and the
// pixel height of a font.
#pragma once

#include <cstdint>

#include "platform/gtk/dialog_template.h"

// Screen resolution assumed where no display says otherwise.
constexpr double kDefaultScreenDpi = 96.0;

// Base units of the font given as a Pango description ("Sans 9"): the average width of the 52
// Latin letters, rounded, and the font's line height (ascent plus descent) at that resolution.
// False when the font cannot be loaded.
bool MeasureDialogBaseUnits(const char* fontDescription, double dpi, DialogBaseUnits* out);

// The Pango description of a face and size in points ("Sans 9").
void FormatFontDescription(const char* face, int32_t pointSize, char* out, int32_t capacity);
