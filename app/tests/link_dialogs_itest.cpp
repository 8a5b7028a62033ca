// The link and passcode dialogs on the virtual display, driving a phone record whose session is
// set up by hand in the states a pairing session goes through (pairing_phone.h).
#include "app/link_dialogs.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/resource_ids.h"
#include "app/tests/pairing_phone.h"
#include "app/tests/ui_testing.h"
#include "foundation/testing/path_text.h"
#include "server/link/link_session.h"

namespace {

// A dialog still open this long after its hook ran is ended with this result.
constexpr uint32_t kGiveUpMs = 4000;
constexpr intptr_t kGaveUp = -2;

// Runs the dialog modally; `shown` runs inside its loop once it is drawn.
template <class D>
intptr_t RunDialog(D& dialog, std::function<void(D&)> shown) {
    // The give-up timer may fire after the dialog is gone (in a later test's loop).
    auto running = std::make_shared<bool>(true);
    RunLater(0, [&dialog, &shown, running] {
        if (!*running) return;
        if (dialog.IsWindow() && WaitUntilDrawn(dialog.GetGtkWindow())) shown(dialog);
        RunLater(kGiveUpMs, [&dialog, running] {
            if (*running && dialog.IsWindow()) dialog.EndDialog(kGaveUp);
        });
    });
    intptr_t result = dialog.DoModal();
    *running = false;
    return result;
}

std::string Text(CWnd& control) { return KelvoUtf8Path(control.GetWindowText()); }

TEST(LinkDialogs, LinkDialogAsksAboutThePhoneAndClosesWhenItStopsWaiting) {
    ASSERT_TRUE(StartUiForTests()) << "no display";
    {
        PairingPhone p;
        CLinkDeviceDlg dialog(p.phone.Get());
        EXPECT_EQ(RunDialog<CLinkDeviceDlg>(dialog, [](CLinkDeviceDlg& d) {
                      EXPECT_EQ(Text(d.Question()), "Do you want to link Anna's phone ?");
                      EXPECT_EQ(d.GetDefID(), IDC_LINK);
                      d.SendCommand(IDC_LINK, BN_CLICKED);
                  }),
                  IDOK);
        EXPECT_TRUE(dialog.IsLinked());
    }
    {
        // The phone gives up while the question is open: the dialog's own poll ends it (the
        // test's give-up would end it with kGaveUp).
        PairingPhone p;
        CLinkDeviceDlg dialog(p.phone.Get());
        EXPECT_EQ(RunDialog<CLinkDeviceDlg>(dialog, [&](CLinkDeviceDlg&) { p.phone->ClearSession(p.session.Get()); }),
                  IDCANCEL);
        EXPECT_FALSE(dialog.IsLinked());
    }
}

TEST(LinkDialogs, PasscodeDialogEndsOkOnlyForAConfirmedPhoneThatLinked) {
    ASSERT_TRUE(StartUiForTests()) << "no display";
    struct Case {
        const char* name;
        bool goneBeforeConfirm;  // the phone disconnects as the user clicks Confirm
        int32_t endState;        // the session's state once it stops waiting
        bool cancel;             // the user cancels instead of confirming
        intptr_t result;
        bool flagAfter;
        bool refused;  // the session was told to refuse the pairing
    };
    const Case cases[] = {
        {"confirmed and linked", false, kSessionLinked, false, IDOK, true, false},
        {"confirmed, the session ended", false, kSessionIdle, false, IDCANCEL, true, false},
        {"phone gone at Confirm", true, kSessionIdle, false, IDCANCEL, true, false},
        {"cancelled", false, kSessionPairing, true, IDCANCEL, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairingPhone p;
        CConfirmPasscodeDlg dialog(p.phone.Get());
        intptr_t result = RunDialog<CConfirmPasscodeDlg>(dialog, [&](CConfirmPasscodeDlg& d) {
            EXPECT_TRUE(p.session->GetPairingFlag()) << "the phone is told the passcode is on screen";
            // No passcode came with this phone: the template's texts stay.
            EXPECT_EQ(Text(d.Digits()), "1");
            EXPECT_EQ(Text(d.Title1()), "title1");
            EXPECT_NE(d.Logo().GetBitmap(), nullptr);
            if (c.cancel) {
                d.SendCommand(IDCANCEL, BN_CLICKED);
                return;
            }
            if (c.goneBeforeConfirm) p.phone->ClearSession(p.session.Get());
            d.SendCommand(IDC_CONFIRM, BN_CLICKED);
            EXPECT_EQ(d.IsConfirmed(), !c.goneBeforeConfirm);
            if (!c.goneBeforeConfirm) p.Finish(c.endState);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(p.session->GetPairingFlag(), c.flagAfter);
        EXPECT_EQ(p.session->IsPairingDeclined(), c.refused);
    }
}

TEST(LinkDialogs, HowToImportShowsItsStepsAndPicture) {
    ASSERT_TRUE(StartUiForTests()) << "no display";
    EXPECT_EQ(HowToImportText().GetLength(), 298);
    CHowToImportDlg dialog;
    EXPECT_EQ(RunDialog<CHowToImportDlg>(dialog, [](CHowToImportDlg& d) {
                  EXPECT_EQ(d.Text().GetWindowText(), HowToImportText());
                  EXPECT_NE(d.Image().GetBitmap(), nullptr);
                  EXPECT_TRUE(TakeScreenshot(d.GetGtkWindow(), "how_to_import_dialog", nullptr));
                  d.SendCommand(IDCANCEL, BN_CLICKED);
              }),
              IDCANCEL);
}

}  // namespace
