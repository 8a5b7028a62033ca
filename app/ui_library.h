// The in-house user-interface library as the application sees it: its start and stop, the two
// dialog fonts it keeps, and the system colours the controls take. Main thread only.
#pragma once

#include "app/afx_font.h"
#include "app/ui_types.h"

// Makes the two dialog fonts when they are not made yet; false only when that bookkeeping
// cannot be had.
bool QZInitUILibrary();
// Deletes the two fonts; a later QZGetDialogFont makes them anew.
void QZExitUILibrary();
// The first dialog font, making both first when needed; null when no font can be made.
CFont* QZGetDialogFont();
CFont* QZGetSecondDialogFont();
// Makes one of the two fonts from the stock GUI font's LOGFONT: "MS Shell Dlg" becomes
// "MS Shell Dlg 2" for both; for the second font only, "MS Sans Serif" becomes "Arial".
bool QZCreateDialogFont(bool second, CFont* font);
// The rule above on a given LOGFONT (what QZCreateDialogFont applies to the stock font).
bool QZCreateDialogFontFrom(const LOGFONT& stock, bool second, CFont* font);

// The LOGFONT of the stock GUI font: the desktop's font, "Sans 9" when there is none.
bool GetStockGuiLogFont(LOGFONT* out);

// The colours the program asks for: the button face is the theme's dialog background (a light
// grey before GTK runs), the window white, the window text black; black otherwise.
COLORREF GetSysColor(int index);
