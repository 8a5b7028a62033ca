/*
 * Builds dialogs from their resource templates on the test display and checks their geometry and
 * texts. CheckGeometry measures the dialog font's base units on its own, then compares the client
 * area and every control's frame with the template's dialog units converted by those units. It
 * then decodes a screenshot and checks that its size matches the client area. Each test fills a
 * TestDialog in onInit as the real page would and runs its check hook inside DoModal, which is
 * expected to return IDOK.
 */
#include "app/resources.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "app/afx_dialog.h"
#include "app/drawing_helpers.h"
#include "app/photos_page.h"
#include "app/picture_static.h"
#include "app/resource_ids.h"
#include "app/tray_app.h"
#include "app/tests/ui_testing.h"
#include "foundation/shell.h"
#include "foundation/testing/path_text.h"
#include "imaging/png_decoder.h"
#include "platform/gtk/font_metrics.h"
#include "platform/gtk/gtk_session.h"

namespace {

// Every control where its template puts it, converted with the dialog's own font, and a
// screenshot of the client area's size.
void CheckGeometry(TestDialog& dialog, const DialogTemplate& t, const char* shot) {
    DialogWindow& window = dialog.GetDialogWindow();
    DialogBaseUnits expected;
    // Measured again from the window's own font description at the screen's DPI, so a wrong base
    // unit in the dialog cannot appear on both sides of the comparison.
    ASSERT_TRUE(MeasureDialogBaseUnits(window.FontDescription(), GetGtkScreenDpi(), &expected));
    EXPECT_EQ(window.BaseUnits().x, expected.x);
    EXPECT_EQ(window.BaseUnits().y, expected.y);
    GtkWidget* content = window.Content();
    GtkAllocation client;
    gtk_widget_get_allocation(content, &client);
    EXPECT_EQ(client.width, DialogUnitsToPixelsX(t.cx, expected));
    EXPECT_EQ(client.height, DialogUnitsToPixelsY(t.cy, expected));
    for (int32_t i = 0; i < t.controlCount; ++i) {
        const ControlTemplate& c = t.controls[i];
        // The control's frame, taken relative to the content widget, must equal the template
        // rectangle converted to pixels; the id names any control that fails.
        EXPECT_EQ(BoxIn(window.ControlFrame(c.id), content), ControlRectInPixels(c, expected)) << "control " << c.id;
    }
    std::string path;
    ASSERT_TRUE(TakeScreenshot(dialog.GetGtkWindow(), shot, &path));
    gchar* data = nullptr;
    gsize size = 0;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &data, &size, nullptr));
    QZRefPtr<QZPicture> picture = QZDecodePngFromMemory(reinterpret_cast<uint8_t*>(data), int32_t(size));
    // The file bytes are freed before the asserts below, which may return early.
    g_free(data);
    ASSERT_TRUE(picture);
    // The picture must match the client allocation in both width and height.
    EXPECT_EQ(picture->Width(), client.width);
    EXPECT_EQ(picture->Height(), client.height);
}

class DialogTemplates : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(StartUiForTests()) << "no display"; }
};

TEST_F(DialogTemplates, HowToImportBuildsItsTemplateGeometry) {
    QZCPictureStatic2 image;
    TestDialog dialog(IDD_HOW_TO_IMPORT, [&](TestDialog& d) { CheckGeometry(d, kHowToImportTemplate, "how_to_import_119"); });
    dialog.onInit = [&](TestDialog& d) {
            // The picture at its own size, and the instruction text.
            ASSERT_TRUE(d.Bind(IDC_IMAGE, image));
            // The PNG is read from the BIN resource; Lock returns its bytes and sets size to their
            // count.
            QZResource png(IDB_HOW_TO_IMPORT, u"BIN");
            uint32_t size = 0;
            const uint8_t* data = png.Lock(&size);
            ASSERT_NE(data, nullptr);
            QZRefPtr<QZPicture> picture = QZDecodePngFromMemory(data, int32_t(size));
            ASSERT_TRUE(picture);
            image.SetBitmap(QZCBitmap2::FromPicture(picture.Get()).Get());
            d.GetDlgItem(IDC_TITLE2)->SetWindowText(
                u"To import new photos from this PC to your iPhone:\r\n\r\n1. Start Kelvo on your iPhone\r\n"
                u"2. Swipe to the right to reveal the main Menu\r\n"
                u"3. Scroll down the Menu (or tap the bottom left arrow)\r\n"
                u"4. Tap the \"Settings\" Button on the bottom of the screen\r\n"
                u"5. From the \"Settings\" panel, tap \"Start Importing\"\r\n");
    };
    EXPECT_EQ(dialog.DoModal(), IDOK);
    // Once DoModal has returned, image must no longer be bound.
    EXPECT_FALSE(image.IsBound());
}

TEST_F(DialogTemplates, PasscodeDialogBuildsItsTemplateGeometry) {
    QZCPictureStatic2 logo;
    CFont digitsFont, titleFont;
    TestDialog dialog(IDD_CONFIRM_PASSCODE,
                      [&](TestDialog& d) { CheckGeometry(d, kConfirmPasscodeTemplate, "confirm_passcode_109"); });
    dialog.onInit = [&](TestDialog& d) {
            // Filled as the passcode dialog fills it: the logo fitted, large digits and title.
            ASSERT_TRUE(d.Bind(IDC_LOGO, logo));
            EXPECT_TRUE(LoadPngIntoPicture(IDB_LOGO, &logo));
            LOGFONT lf;
            ASSERT_TRUE(d.GetFont()->GetLogFont(&lf));
            LOGFONT big = lf;
            // Scaled by 7 and rounded half away from zero, whatever the sign of the height. For
            // example, -12 gives -84. Below, -13 * 1.75 = -22.75 becomes -23.25 after the -0.5,
            // which truncates to -23.
            big.lfHeight = int32_t(lf.lfHeight * 7.0 + (lf.lfHeight < 0 ? -0.5 : 0.5));
            ASSERT_TRUE(digitsFont.CreateFontIndirect(big));
            LOGFONT title = lf;
            title.lfHeight = int32_t(lf.lfHeight * 1.75 + (lf.lfHeight < 0 ? -0.5 : 0.5));
            ASSERT_TRUE(titleFont.CreateFontIndirect(title));
            d.GetDlgItem(IDC_DIGITS)->SetFont(&digitsFont);
            d.GetDlgItem(IDC_DIGITS)->SetWindowText(u"0007");
            d.GetDlgItem(IDC_TITLE1)->SetFont(&titleFont);
            d.GetDlgItem(IDC_TITLE1)->SetWindowText(u"Linking to \"Test iPhone\"");
            d.GetDlgItem(IDC_TITLE2)->SetWindowText(u"Confirm that this passcode appears on \"Test iPhone\"");
    };
    EXPECT_EQ(dialog.DoModal(), IDOK);
}

// The Photos page's status line holds its longest words whole at the template's size, in the
// dialog's real font: none cut off at the edge, none below the control's box.
TEST_F(DialogTemplates, PhotosPageStatusShowsItsLongestWordsWhole) {
    const struct {
        const char* role;
        int error;
    } failures[] = {
        {"video", EACCES},
        {"video", EAFNOSUPPORT},  // the longest of the system's words a bind may fail with
        {"link", EADDRNOTAVAIL},
        {"video", EADDRINUSE},  // last: the screenshot shows the common case
    };
    std::vector<QZString> texts = {QZString(u"Indexing your photos"),
                                   QZString(u"Ready: Kelvo has found 2,147,483,647 unique photos.\n")};
    for (const auto& f : failures)
        texts.push_back(CTrayApp::PortFailureText(PortFailure{f.role, 65535, f.error}, false));
    TestDialog dialog(IDD_PHOTOS_PAGE, [&](TestDialog& d) {
        CWnd* status = d.GetDlgItem(IDC_PHOTOS_STATUS);
        ASSERT_NE(status, nullptr);
        GtkLabel* label = GTK_LABEL(status->GetWidget());
        for (const QZString& text : texts) {
            status->SetWindowText(text);
            // Redrawn after each text, so the label's layout holds the new text before it is
            // measured.
            ASSERT_TRUE(WaitUntilDrawn(d.GetGtkWindow()));
            const std::string words = KelvoUtf8Path(text);
            PangoLayout* layout = gtk_label_get_layout(label);
            EXPECT_FALSE(pango_layout_is_ellipsized(layout)) << words;
            int x = 0, y = 0, width = 0, height = 0;
            // Subtracting the allocation's origin from the layout offsets gives where the text
            // ends inside the box; it must not pass the box's bottom or right edge.
            gtk_label_get_layout_offsets(label, &x, &y);
            pango_layout_get_pixel_size(layout, &width, &height);
            GtkAllocation box;
            gtk_widget_get_allocation(GTK_WIDGET(label), &box);
            // The offsets are in the label's window; its box is in the same coordinates.
            EXPECT_LE(y - box.y + height, box.height)
                << words << ": " << pango_layout_get_line_count(layout) << " lines";
            EXPECT_LE(x - box.x + width, box.width) << words;
        }
        // Taken after the loop, so it shows the last text, the EADDRINUSE case.
        EXPECT_TRUE(TakeScreenshot(d.GetGtkWindow(), "photos_page_status_longest", nullptr));
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
}

}  // namespace
