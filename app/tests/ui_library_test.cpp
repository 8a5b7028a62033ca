/*
 * Tests the dialog fonts of the UI library: how a stock LOGFONT's face is mapped for the two
 * dialog fonts, how long the shared fonts live between start and stop, and how a Pango font
 * description becomes a LOGFONT.
 */
#include "app/ui_library.h"

#include <gtest/gtest.h>

#include "platform/gtk/gtk_text.h"

namespace {

std::u16string FaceOf(const CFont& font) {
    LOGFONT lf;
    // An empty face on failure makes a failed lookup show as a mismatch in the expectation, not a
    // crash.
    if (!font.GetLogFont(&lf)) return u"";
    return std::u16string(lf.lfFaceName);
}

TEST(UILibrary, DialogFontsTakeTheStockFontWithTheOldFacesReplaced) {
    struct Case {
        const char16_t* stock;
        const char16_t* first;
        const char16_t* second;
    };
    // Shell Dlg in any letter case becomes "MS Shell Dlg 2" for both fonts; "MS Sans Serif" stays
    // for the first font but becomes "Arial" for the second (the call with true); any other face
    // passes through.
    const Case cases[] = {
        {u"MS Shell Dlg", u"MS Shell Dlg 2", u"MS Shell Dlg 2"},
        {u"ms shell dlg", u"MS Shell Dlg 2", u"MS Shell Dlg 2"},
        {u"MS Sans Serif", u"MS Sans Serif", u"Arial"},
        {u"Sans", u"Sans", u"Sans"},
    };
    for (const Case& c : cases) {
        LOGFONT stock;
        SetLogFontFace(&stock, c.stock);
        stock.lfHeight = -12;
        CFont first, second;
        ASSERT_TRUE(QZCreateDialogFontFrom(stock, false, &first));
        ASSERT_TRUE(QZCreateDialogFontFrom(stock, true, &second));
        EXPECT_EQ(FaceOf(first), c.first);
        EXPECT_EQ(FaceOf(second), c.second);
        LOGFONT made;
        ASSERT_TRUE(second.GetLogFont(&made));
        EXPECT_EQ(made.lfHeight, -12) << "every other attribute is kept";
    }
    LOGFONT nameless;
    CFont none;
    EXPECT_FALSE(QZCreateDialogFontFrom(nameless, false, &none));
}

TEST(UILibrary, FontsLiveFromStartToStop) {
    ASSERT_TRUE(QZInitUILibrary());
    CFont* font = QZGetDialogFont();
    ASSERT_NE(font, nullptr);
    EXPECT_TRUE(font->IsCreated());
    EXPECT_NE(QZGetSecondDialogFont(), nullptr);
    QZExitUILibrary();
    // The second stop runs with the fonts already gone and must do no harm.
    QZExitUILibrary();
    // Made anew on demand after a stop.
    CFont* again = QZGetDialogFont();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->IsCreated());
    QZExitUILibrary();
}

TEST(UILibrary, LogFontOfAPangoDescription) {
    LOGFONT lf;
    // 9 points at 96 dpi is 9 × 96 / 72 = 12 pixels, stored negative as a character height; at 192
    // dpi the same 9 points give 24.
    ASSERT_TRUE(LogFontFromDescription("Sans Bold 9", 96, &lf));
    EXPECT_EQ(std::u16string(lf.lfFaceName), u"Sans");
    EXPECT_EQ(lf.lfHeight, -12);
    EXPECT_EQ(lf.lfWeight, FW_BOLD);
    ASSERT_TRUE(LogFontFromDescription("Sans 9", 192, &lf));
    EXPECT_EQ(lf.lfHeight, -24);
    EXPECT_FALSE(LogFontFromDescription("", 96, &lf));
    // Face names longer than the field are cut, never overrun.
    LOGFONT longFace;
    // Only kLogFontFaceSize - 1 units are kept, and the last slot holds the terminating zero.
    SetLogFontFace(&longFace, u"A face name that is far longer than thirty-two units");
    EXPECT_EQ(longFace.lfFaceName[kLogFontFaceSize - 1], 0);
    EXPECT_EQ(std::u16string(longFace.lfFaceName).size(), size_t(kLogFontFaceSize - 1));
}

}  // namespace
