/*
 * Keeps two process-wide dialog fonts, made lazily from the desktop's GTK font, and answers the
 * program's system-colour queries. The dialog background colour is read from the GTK theme. Both
 * fonts live in one heap block, which QZExitUILibrary frees and any later getter makes again.
 */
#include "app/ui_library.h"

#include <gtk/gtk.h>

#include <memory>

#include "platform/gtk/gtk_session.h"

namespace {

constexpr char kFallbackGuiFont[] = "Sans 9";

struct DialogFonts {
    CFont first;
    CFont second;
};
// Null while not made.
std::unique_ptr<DialogFonts> g_fonts;

// Compares face names ignoring case for ASCII letters only; both strings must end together, so "MS
// Shell Dlg" does not match "MS Shell Dlg 2".
bool SameFace(const char16_t* a, const char16_t* b) {
    for (; *a && *b; ++a, ++b) {
        char16_t x = (*a >= u'A' && *a <= u'Z') ? char16_t(*a + 32) : *a;
        char16_t y = (*b >= u'A' && *b <= u'Z') ? char16_t(*b + 32) : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

bool MakeFonts() {
    // Font creation results are not checked here, so this returns true even when a font failed;
    // the getters test IsCreated instead.
    if (g_fonts) return true;
    auto fonts = std::make_unique<DialogFonts>();
    QZCreateDialogFont(false, &fonts->first);
    QZCreateDialogFont(true, &fonts->second);
    g_fonts = std::move(fonts);
    return true;
}

}  // namespace

bool QZInitUILibrary() { return MakeFonts(); }

void QZExitUILibrary() { g_fonts.reset(); }

CFont* QZGetDialogFont() {
    MakeFonts();
    return g_fonts && g_fonts->first.IsCreated() ? &g_fonts->first : nullptr;
}

CFont* QZGetSecondDialogFont() {
    MakeFonts();
    return g_fonts && g_fonts->second.IsCreated() ? &g_fonts->second : nullptr;
}

bool GetStockGuiLogFont(LOGFONT* out) {
    gchar* name = nullptr;
    if (IsGtkStarted()) {
        if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-font-name", &name, nullptr);
    }
    // A missing or empty desktop font name falls back to the default, and the font is sized with
    // the screen's DPI.
    bool ok = LogFontFromDescription(name && *name ? name : kFallbackGuiFont, GetGtkScreenDpi(), out);
    g_free(name);
    return ok;
}

bool QZCreateDialogFontFrom(const LOGFONT& stock, bool second, CFont* font) {
    if (!font) return false;
    if (SameFace(stock.lfFaceName, u"MS Shell Dlg")) {
        LOGFONT copy = stock;
        SetLogFontFace(&copy, u"MS Shell Dlg 2");
        // If the replacement face cannot be made, the unchanged stock font is tried below.
        if (font->CreateFontIndirect(copy)) return true;
    }
    LOGFONT f = stock;
    if (second && SameFace(f.lfFaceName, u"MS Sans Serif")) SetLogFontFace(&f, u"Arial");
    return font->CreateFontIndirect(f);
}

bool QZCreateDialogFont(bool second, CFont* font) {
    LOGFONT stock;
    if (!GetStockGuiLogFont(&stock)) return false;
    return QZCreateDialogFontFrom(stock, second, font);
}

namespace {

// The background the theme paints dialogs with, read once from a window's style.
COLORREF ThemeDialogBackground() {
    static COLORREF color = 0;
    static bool known = false;
    // The answer is cached only after a real theme read; before GTK starts, the grey is returned
    // uncached, so a later call still reads the theme.
    if (known) return color;
    color = RGB(240, 240, 240);
    if (!IsGtkStarted()) return color;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 4, 4);
    cairo_t* cr = cairo_create(surface);
    gtk_render_background(gtk_widget_get_style_context(window), cr, 0, 0, 4, 4);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    // Skips one row and one 4-byte pixel to sample pixel (1,1), inside the painted area, whose
    // bytes are taken as blue, green, red.
    const uint8_t* p = cairo_image_surface_get_data(surface) + cairo_image_surface_get_stride(surface) + 4;
    color = RGB(p[2], p[1], p[0]);
    cairo_surface_destroy(surface);
    gtk_widget_destroy(window);
    known = true;
    return color;
}

}  // namespace

COLORREF GetSysColor(int index) {
    switch (index) {
        case COLOR_WINDOW: return RGB(255, 255, 255);
        case COLOR_BTNFACE: return ThemeDialogBackground();
        case COLOR_WINDOWTEXT: return RGB(0, 0, 0);
        default: return RGB(0, 0, 0);
    }
}
