// CFont: a font made from a LOGFONT, held as a Pango description for the controls that show
// text with it.
#pragma once

#include "app/ui_types.h"

struct _PangoFontDescription;

class CFont {
public:
    CFont() = default;
    ~CFont() { DeleteObject(); }
    CFont(const CFont&) = delete;
    CFont& operator=(const CFont&) = delete;

    // False when the face name is empty; a font held before is dropped either way.
    bool CreateFontIndirect(const LOGFONT& font);
    bool GetLogFont(LOGFONT* out) const;
    void DeleteObject();
    bool IsCreated() const { return m_description != nullptr; }

    // The Pango form (owned by the font), null when none is made.
    _PangoFontDescription* GetDescription() const { return m_description; }
    bool IsUnderlined() const { return m_logFont.lfUnderline != 0; }

private:
    LOGFONT m_logFont;
    _PangoFontDescription* m_description = nullptr;
};

// The LOGFONT of a Pango description ("Sans 9") at the screen's resolution: the height becomes
// the negative pixel height of the characters.
bool LogFontFromDescription(const char* description, double dpi, LOGFONT* out);
