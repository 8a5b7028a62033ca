// Dialog templates compiled into the program: a caption, a client size and controls placed in
// dialog units. A horizontal dialog unit is a quarter of the dialog font's average character
// width and a vertical one an eighth of its height, so a dialog grows with its font as the
// layout intends.
#pragma once

#include <cstdint>

enum class ControlKind : uint8_t {
    Static,         // a text label
    Picture,        // a static the program paints itself (pictures, spinners)
    Button,         // a push button
    DefaultButton,  // the push button Enter presses
    CheckBox,
    Edit,           // a one-line text field
    ListView,       // a list in report view with column headings
    GroupBox,
};

// Style bits a template may give a control.
constexpr uint32_t kControlCenter = 0x0001;    // statics: centred text
constexpr uint32_t kControlRight = 0x0002;     // statics: right-aligned text
constexpr uint32_t kControlNoWrap = 0x0004;    // statics: one line, cut at the edge
constexpr uint32_t kControlReadOnly = 0x0008;  // edits
constexpr uint32_t kControlDisabled = 0x0010;
constexpr uint32_t kControlHidden = 0x0020;
constexpr uint32_t kControlNoSelect = 0x0040;  // statics: the text cannot be selected (default)

struct ControlTemplate {
    ControlKind kind;
    int32_t id;
    const char16_t* text;  // may be null; "&" marks a mnemonic
    int32_t x, y, cx, cy;  // dialog units
    uint32_t style;
};

struct DialogTemplate {
    uint32_t id;
    const char16_t* caption;
    int32_t cx, cy;        // client size, dialog units
    const char* fontFace;  // the dialog font
    int32_t pointSize;
    const ControlTemplate* controls;
    int32_t controlCount;
};

// Pixels per 4 horizontal and per 8 vertical dialog units.
struct DialogBaseUnits {
    int32_t x = 0;
    int32_t y = 0;
};

// Dialog units to pixels, rounded to the nearest pixel as the dialog manager does.
int32_t DialogUnitsToPixelsX(int32_t units, const DialogBaseUnits& base);
int32_t DialogUnitsToPixelsY(int32_t units, const DialogBaseUnits& base);

struct PixelRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
};
PixelRect ControlRectInPixels(const ControlTemplate& control, const DialogBaseUnits& base);
