/*
 * Integration tests of the property sheet. CountingPage counts each handler the sheet calls on it.
 * The tests use those counts to check that a page is created only when first shown, and only once.
 * They also check that Apply, OK and Cancel reach each page that was made, and that the Apply
 * button follows PSH_NOAPPLYNOW. One test drives a modeless sheet directly; the other drives a
 * modal sheet from a callback posted into its loop.
 */
#include "app/afx_sheet.h"

#include <gtest/gtest.h>

#include "app/resource_ids.h"
#include "app/tests/ui_testing.h"
#include "foundation/testing/message_pump.h"

namespace {

class CountingPage : public CPropertyPage {
public:
    explicit CountingPage(uint32_t id) : CPropertyPage(id) {}
    int inits = 0, activations = 0, oks = 0, cancels = 0, applies = 0;

protected:
    bool OnInitDialog() override {
        ++inits;
        return CPropertyPage::OnInitDialog();
    }
    // Returns true without calling the base, so every activation goes through and is counted.
    bool OnSetActive() override {
        ++activations;
        return true;
    }
    bool OnApply() override {
        ++applies;
        return true;
    }
    void OnOK() override { ++oks; }
    void OnCancel() override { ++cancels; }
};

class PropertySheet : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartUiForTests()) << "no display";
        // Registers the template the first page of each test is built from.
        RegisterControlsTestTemplate();
    }
};

TEST_F(PropertySheet, PagesAreMadeOnceWhenFirstShown) {
    CountingPage first(kControlsTestTemplate), second(IDD_LINK_DEVICE);
    second.SetPageTitle(u"&Second");
    CPropertySheet sheet(u"Sheet");
    sheet.m_psh.dwFlags |= PSH_NOAPPLYNOW;
    sheet.AddPage(&first);
    sheet.AddPage(&second);
    // Created modeless: only the first page gets a window now.
    ASSERT_TRUE(sheet.Create());
    EXPECT_TRUE(first.IsWindow());
    EXPECT_FALSE(second.IsWindow()) << "not shown yet";
    EXPECT_EQ(sheet.GetDlgItem(ID_APPLY_NOW), nullptr);
    ASSERT_NE(sheet.GetDlgItem(IDOK), nullptr);
    ASSERT_NE(sheet.GetDlgItem(IDCANCEL), nullptr);
    // Three round trips create the second page once (inits 1) but activate it three times.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(sheet.SetActivePage(1));
        ASSERT_TRUE(sheet.SetActivePage(&first));
    }
    EXPECT_EQ(first.inits, 1);
    EXPECT_EQ(second.inits, 1);
    EXPECT_EQ(second.activations, 3);
    EXPECT_EQ(sheet.GetActivePage(), &first);

    // One "Close" button where Cancel stood.
    CWnd* ok = sheet.GetDlgItem(IDOK);
    CWnd* cancel = sheet.GetDlgItem(IDCANCEL);
    CRect okBox, cancelBox;
    ok->GetWindowRect(&okBox);
    cancel->GetWindowRect(&cancelBox);
    // Puts OK's right edge where Cancel's was: x = cancelBox.right - okBox.Width(). With Cancel
    // ending at 300 and OK 80 wide, x is 220.
    ok->MoveWindow(cancelBox.right - okBox.Width(), okBox.top, okBox.Width(), okBox.Height());
    cancel->ShowWindow(false);
    ok->SetWindowText(u"Close");
    ASSERT_TRUE(WaitUntilDrawn(sheet.GetGtkWindow()));
    std::string path;
    EXPECT_TRUE(TakeScreenshot(sheet.GetGtkWindow(), "sheet_close_button", &path));
    // The box GTK actually drew, measured in the button's parent, must end where Cancel ended.
    PixelRect shown = BoxIn(ok->GetWidget(), gtk_widget_get_parent(ok->GetWidget()));
    EXPECT_EQ(shown.x + shown.width, cancelBox.right);

    // Close (the OK button) reaches both made pages and destroys the modeless sheet.
    gtk_button_clicked(GTK_BUTTON(ok->GetWidget()));
    EXPECT_FALSE(sheet.IsWindow());
    EXPECT_FALSE(first.IsWindow());
    EXPECT_FALSE(second.IsWindow());
    EXPECT_EQ(first.oks, 1);
    EXPECT_EQ(second.oks, 1);
    EXPECT_EQ(first.cancels, 0);
}

TEST_F(PropertySheet, EscapeCancelsAModalSheetAndApplyFollowsChanges) {
    CountingPage page(kControlsTestTemplate);
    CPropertySheet sheet(u"Modal sheet");
    sheet.AddPage(&page);
    bool applyEnabledAfterChange = false, applyEnabledAfterApply = true;
    // Runs inside DoModal's loop once the sheet is pumping.
    RunLater(0, [&] {
        ASSERT_TRUE(WaitUntilDrawn(sheet.GetGtkWindow()));
        CWnd* apply = sheet.GetDlgItem(ID_APPLY_NOW);
        ASSERT_NE(apply, nullptr);
        // Apply starts disabled. SetModified enables it, and applying calls OnApply once and
        // disables it again.
        EXPECT_FALSE(apply->IsWindowEnabled());
        page.SetModified();
        applyEnabledAfterChange = apply->IsWindowEnabled();
        gtk_button_clicked(GTK_BUTTON(apply->GetWidget()));
        applyEnabledAfterApply = apply->IsWindowEnabled();
        // Escape ends the modal sheet with IDCANCEL. The page gets OnCancel once and OnOK never.
        PressKey(sheet.GetGtkWindow(), GDK_KEY_Escape);
    });
    EXPECT_EQ(sheet.DoModal(), IDCANCEL);
    EXPECT_TRUE(applyEnabledAfterChange);
    EXPECT_FALSE(applyEnabledAfterApply);
    EXPECT_EQ(page.applies, 1);
    EXPECT_EQ(page.cancels, 1);
    EXPECT_EQ(page.oks, 0);
    EXPECT_FALSE(page.IsWindow());
}

}  // namespace
