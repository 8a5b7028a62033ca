// The link and passcode dialogs on the virtual display, driving a phone record whose session is
// set up by hand in the states a pairing session goes through (pairing_phone.h).
#include "app/link_dialogs.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "app/resource_ids.h"
#include "app/tests/pairing_phone.h"
#include "app/tests/ui_testing.h"
#include "foundation/testing/message_pump.h"
#include "foundation/testing/path_text.h"
#include "foundation/testing/private_mounts.h"
#include "foundation/testing/temp_dir.h"
#include "platform/file_io.h"
#include "platform/folder_identity.h"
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

// A confirmed pairing whose keys could not be saved is told in the passcode's place, with the cause
// the data folder's failed saves are told by when there is one (a data folder guarded on a
// read-only tmpfs, as root), and the dialog stays up, Confirm disabled, until its user closes it.
TEST(LinkDialogs, PasscodeDialogSaysWhyAConfirmedPairingWasNotKept) {
    const bool mounts = ::geteuid() == 0;
    if (mounts && !KelvoTestInPrivateMounts()) return;
    ASSERT_TRUE(StartUiForTests()) << "no display";
    struct Case {
        const char* name;
        bool readOnly;  // the data folder's file system refused a save
        const char* why;
    };
    const Case cases[] = {
        {"no cause known", false, "Kelvo for PC cannot save into its data folder. Link the iPhone again once it can."},
        {"a read-only file system", true,
         "Kelvo for PC cannot save into its data folder: its file system is read-only. Link the iPhone again once it "
         "can."},
    };
    KelvoTempDir dir;
    const std::string data = dir.Join("data");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.readOnly) {
            if (!mounts) continue;  // a file system made read-only needs root
            ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
            ASSERT_EQ(::mount("kelvo-test-data", data.c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0)
                << std::strerror(errno);
            QZFolderIdentity folder;
            ASSERT_TRUE(folder.Take(data));
            GuardWritesUnder(folder);
            ASSERT_FALSE(MakeFolder((data + "/Library").c_str(), 0700));
        }
        PairingPhone p;
        CConfirmPasscodeDlg dialog(p.phone.Get());
        intptr_t result = RunDialog<CConfirmPasscodeDlg>(dialog, [&](CConfirmPasscodeDlg& d) {
            d.SendCommand(IDC_CONFIRM, BN_CLICKED);
            ASSERT_TRUE(d.IsConfirmed());
            // As the session does when the keys cannot be written, before it ends.
            p.phone->NotePairingNotKept();
            p.Finish(kSessionIdle);
            EXPECT_TRUE(KelvoPumpUntil([&] { return !d.ConfirmButton().IsWindowEnabled(); }));
            EXPECT_EQ(Text(d.Title1()), "\"Anna's phone\" was not linked");
            EXPECT_EQ(Text(d.Title2()), c.why);
            EXPECT_EQ(Text(d.Digits()), "");
            EXPECT_TRUE(d.IsWindow()) << "the dialog stays up";
            EXPECT_TRUE(!c.readOnly || TakeScreenshot(d.GetGtkWindow(), "passcode_dialog_not_kept", nullptr));
            d.SendCommand(IDCANCEL, BN_CLICKED);
        });
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_FALSE(p.session->IsPairingDeclined()) << "confirmed: nothing to refuse";
    }
    if (mounts) {
        StopGuardingWrites(data);
        ::umount2(data.c_str(), MNT_DETACH);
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
