// Linking a phone from the desktop, as a user meets it: the application object in this process
// on a virtual display, and the phone test client pairing over loopback. The preferences open by
// themselves when a phone asks to pair; the test answers the dialogs through their buttons'
// commands and writes screenshots of both dialogs and the page.
#include "app/phones_page.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/link_dialogs.h"
#include "app/preferences_sheet.h"
#include "app/resource_ids.h"
#include "app/tests/tray_app_options.h"
#include "app/tests/ui_children.h"
#include "app/tests/ui_scenario.h"
#include "app/tests/ui_testing.h"
#include "app/tests/ui_tray.h"
#include "app/tray_app.h"
#include "foundation/testing/fake_clock.h"
#include "foundation/testing/path_text.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/timer.h"
#include "platform/gtk/common_dialogs.h"
#include "platform/keep_awake.h"
#include "platform/message_loop.h"
#include "platform/spawn.h"
#include "server/dnssd/service_description.h"
#include "server/link/link_server.h"
#include "server/server_config.h"
#include "server/photo_server.h"

namespace {

bool AllowAnySleep(bool) { return true; }


class LinkingPhones : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartUiForTests()) << "no display";
        for (const char* sub : {"home", "run", "config", "data"}) mkdir(m_dir.Join(sub).c_str(), 0700);
        setenv("HOME", m_dir.Join("home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", m_dir.Join("run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", m_dir.Join("config").c_str(), 1);
        setenv("KELVO_DATA_DIR", m_dir.Join("data").c_str(), 1);
        setenv("KELVO_LINK_PORT", "0", 1);
        setenv("KELVO_VIDEO_PORT", "0", 1);
        SetSleepControlForTesting(&AllowAnySleep);
    }
    void TearDown() override { SetSleepControlForTesting(nullptr); }


    // The phone's exit code once it ended, else -2.
    static int Ended(pid_t pid) {
        int status = 0;
        return TryReapChild(pid, &status) ? int(ExitCodeOfStatus(status)) : -2;
    }

    // A message not waited for (as failed saves show theirs), and a phone (link_phone.py's
    // "cancel") that asks to pair while it is up; both go with this.
    struct PhoneBesideAMessage {
        const QZUuid id = QZUuid::NewRandom();
        GtkWidget* box = nullptr;  // while it is up (a weak pointer)
        pid_t phone = -1;
        std::unique_ptr<LineReader> says;

        void Start(uint16_t port) {
            box = ShowMessageBox(nullptr, "Read me first.", "Kelvo for PC", kMessageBoxIconWarning);
            if (box) g_object_add_weak_pointer(G_OBJECT(box), reinterpret_cast<gpointer*>(&box));
            phone = StartUiPhoneReading("cancel", port, id, &says);
        }
        void Answer() {
            if (box) gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        }
        std::string Said() const { return says ? says->Text() : std::string(); }
        ~PhoneBesideAMessage() {
            if (box) gtk_widget_destroy(box);
            if (phone > 0 && Ended(phone) == -2) {
                kill(phone, SIGKILL);
                int status = 0;
                WaitForChild(phone, &status);
            }
        }
    };

    // Whether server.cfg as written now holds the phone.
    bool ConfigHolds(const QZUuid& id) {
        QZRefPtr<LinkServer> reader = new LinkServer(new ServiceDescription(u"kelvo-server", u"kelvo", QZString(), 0));
        QZString path = KelvoWidePath(m_dir.Join("data/Library/Application Support/server.cfg"));
        return LoadLinkConfig(path, reader.Get()) && reader->GetRegistry()->Find(id);
    }

    KelvoTempDir m_dir;
};

CPhonesPage* PhonesPage(CTrayApp& app) {
    CPreferencesSheet* sheet = app.GetOpenSheet();
    return sheet ? static_cast<CPhonesPage*>(sheet->GetPhonesPage()) : nullptr;
}

std::string Text(CWnd& control) { return KelvoUtf8Path(control.GetWindowText()); }

TEST_F(LinkingPhones, CancelRefusesThenConfirmLinksAndUnlinkRemovesThePhone) {
    CTrayApp app(TestAppOptions());
    Scenario s;
    const QZUuid refusedId = QZUuid::NewRandom(), linkedId = QZUuid::NewRandom();
    pid_t refusing = -1, linking = -1;
    int refusingExit = -2, linkingExit = -2;
    std::unique_ptr<LineReader> refusingSays, linkingSays;
    bool passcodeLooked = false, secondPasscodeLooked = false;
    uint16_t port = 0;
    CLinkDeviceDlg* linkDialog = nullptr;
    CConfirmPasscodeDlg* passcodeDialog = nullptr;

    s.Add("listening", [&] { return app.GetServer() && (port = app.GetServer()->GetLinkPort()) != 0; },
          [&] { refusing = StartUiPhoneReading("cancel", port, refusedId, &refusingSays); });
    // The preferences open by themselves and the page asks about the phone.
    s.Add("link dialog", [&] { return PhonesPage(app) && (linkDialog = PhonesPage(app)->GetLinkDialog()); }, [&] {
        ASSERT_TRUE(WaitUntilDrawn(linkDialog->GetGtkWindow()));
        EXPECT_EQ(Text(linkDialog->Question()), "Do you want to link Test phone ?");
        EXPECT_TRUE(TakeScreenshot(linkDialog->GetGtkWindow(), "link_device_dialog", nullptr));
        linkDialog->SendCommand(IDC_LINK, BN_CLICKED);
    });
    s.Add("passcode dialog", [&] { return (passcodeDialog = PhonesPage(app)->GetPasscodeDialog()) != nullptr; }, [&] {
        ASSERT_TRUE(WaitUntilDrawn(passcodeDialog->GetGtkWindow()));
        EXPECT_EQ(Text(passcodeDialog->Digits()), "2345");
        EXPECT_EQ(Text(passcodeDialog->Title1()), "Linking to \"Test phone\"");
        EXPECT_EQ(Text(passcodeDialog->Title2()), "Confirm that this passcode appears on \"Test phone\"");
        EXPECT_TRUE(TakeScreenshot(passcodeDialog->GetGtkWindow(), "confirm_passcode_dialog", nullptr));
        passcodeLooked = true;
    });
    // The user answers once the phone knows the passcode is on screen, as a person takes longer
    // than the phone's session takes to notice. (Steps poll inside an earlier step's waits: each
    // answer waits for the look at its dialog to be over.)
    s.Add("refusing phone sees the passcode", [&] { return passcodeLooked && refusingSays->Saw("shown"); },
          [&] { passcodeDialog->SendCommand(IDCANCEL, BN_CLICKED); });
    // The phone saw the passcode withdrawn and leaves; its unfinished record goes with it.
    s.Add("refused", [&] { return (refusingExit = Ended(refusing)) != -2; },
          [&] { EXPECT_EQ(refusingExit, 0) << refusingSays->Text(); });
    s.Add("refused phone gone", [&] {
        return !PhonesPage(app)->GetPasscodeDialog() && PhonesPage(app)->List().GetItemCount() == 0;
    }, [&] {
        EXPECT_FALSE(ConfigHolds(refusedId));
        linking = StartUiPhoneReading("confirm", port, linkedId, &linkingSays);
    });
    // A phone that asks while the sheet is open gets the dialogs too.
    s.Add("second link dialog", [&] { return (linkDialog = PhonesPage(app)->GetLinkDialog()) != nullptr; }, [&] {
        ASSERT_TRUE(WaitUntilDrawn(linkDialog->GetGtkWindow()));
        linkDialog->SendCommand(IDC_LINK, BN_CLICKED);
    });
    s.Add("second passcode dialog", [&] { return (passcodeDialog = PhonesPage(app)->GetPasscodeDialog()) != nullptr; },
          [&] {
              ASSERT_TRUE(WaitUntilDrawn(passcodeDialog->GetGtkWindow()));
              EXPECT_EQ(Text(passcodeDialog->Digits()), "2345");
              secondPasscodeLooked = true;
          });
    s.Add("linking phone sees the passcode", [&] { return secondPasscodeLooked && linkingSays->Saw("shown"); }, [&] {
        passcodeDialog->SendCommand(IDC_CONFIRM, BN_CLICKED);
        passcodeDialog->SendCommand(IDC_CONFIRM, BN_CLICKED);  // a second press changes nothing
        EXPECT_TRUE(passcodeDialog->IsConfirmed());
    });
    s.Add("connected", [&] {
        CPhonesPage* page = PhonesPage(app);
        return !page->GetPasscodeDialog() && page->List().GetItemCount() == 1 &&
               page->List().GetItemText(0, 1) == QZString(u"Connected");
    }, [&] {
        CPhonesPage* page = PhonesPage(app);
        EXPECT_EQ(app.GetOpenSheet()->GetActivePage(), static_cast<CPropertyPage*>(page));
        EXPECT_EQ(KelvoUtf8Path(page->List().GetItemText(0, 0)), "Test phone");
        EXPECT_TRUE(ConfigHolds(linkedId)) << "server.cfg holds the linked phone";
        EXPECT_EQ(app.GetDeviceCount(), 1);
        EXPECT_FALSE(app.IsSleepAllowed());
        ASSERT_TRUE(WaitUntilDrawn(app.GetOpenSheet()->GetGtkWindow()));
        EXPECT_TRUE(TakeScreenshot(app.GetOpenSheet()->GetGtkWindow(), "phones_page", nullptr));
        // The user picks the phone and unlinks it.
        page->List().SelectItem(0, true);
        EXPECT_EQ(page->GetSelection(), app.GetServer()->GetLinkServer()->GetRegistry()->Find(linkedId).Get());
        EXPECT_TRUE(page->UnlinkButton().IsWindowEnabled());
        EXPECT_FALSE(page->LinkButton().IsWindowEnabled());
        page->SendCommand(IDC_UNLINK, BN_CLICKED);
        EXPECT_EQ(page->List().GetItemCount(), 0);
        EXPECT_FALSE(page->UnlinkButton().IsWindowEnabled());
        EXPECT_FALSE(ConfigHolds(linkedId)) << "server.cfg no longer holds the unlinked phone";
    });
    // The phone was dropped and its reconnect refused.
    s.Add("linked phone done", [&] { return (linkingExit = Ended(linking)) != -2; }, [&] {
        EXPECT_EQ(linkingExit, 0) << linkingSays->Text();
        gtk_button_clicked(GTK_BUTTON(app.GetOpenSheet()->GetDlgItem(IDOK)->GetWidget()));
    });
    s.Add("sheet closed", [&] { return app.GetOpenSheet() == nullptr; }, [&] { PostQuitMessage(0); });

    RunLater(0, [&] { s.Start(); });
    const char* const argv[] = {"kelvo", "-startup", nullptr};
    EXPECT_EQ(app.Main(2, argv), 0);
    s.Stop();
    EXPECT_EQ(s.Done(), s.Count()) << "stopped waiting for: " << s.Waiting();
    for (pid_t pid : {refusing, linking}) {
        if (pid > 0 && Ended(pid) == -2) {
            kill(pid, SIGKILL);
            int status = 0;
            WaitForChild(pid, &status);
        }
    }
}

// A phone that asks to pair while a message is up: the dialog that asks about it waits until the
// message is answered (it would run its loop inside the message's, or stand over it), then opens.
TEST_F(LinkingPhones, APairingPhonesDialogWaitsForTheMessageUpToBeAnswered) {
    CTrayApp app(TestAppOptions());
    Scenario s;
    PhoneBesideAMessage m;
    uint16_t port = 0;
    s.Add("listening", [&] { return app.GetServer() && (port = app.GetServer()->GetLinkPort()) != 0; },
          [&] { app.ShowPreferences(false); });
    s.Add("preferences", [&] { return PhonesPage(app) && app.GetOpenSheet()->GetActivePage(); }, [&] {
        m.Start(port);
        ASSERT_NE(m.box, nullptr);
    });
    // The page says the phone is new once it waits for the user, where it would open the dialog.
    s.Add("phone listed", [&] {
        CPhonesPage* page = PhonesPage(app);
        return page->List().GetItemCount() == 1 &&
               page->List().GetItemText(0, kStateColumn) == PhoneStateText(kLinkStatePairing);
    }, [&] {
        EXPECT_EQ(PhonesPage(app)->GetLinkDialog(), nullptr) << "the dialog opened beside the message";
        m.Answer();
    });
    s.Add("link dialog", [&] { return !m.box && PhonesPage(app)->GetLinkDialog(); },
          [&] { PhonesPage(app)->GetLinkDialog()->SendCommand(IDCANCEL, BN_CLICKED); });
    // The phone still waits to be linked: closed, the preferences would open again for it at the
    // program's next tick, so the program ends with them open.
    s.Add("dialog closed", [&] { return PhonesPage(app)->GetLinkDialog() == nullptr; }, [&] { PostQuitMessage(0); });

    RunLater(0, [&] { s.Start(); });
    const char* const argv[] = {"kelvo", "-startup", nullptr};
    EXPECT_EQ(app.Main(2, argv), 0);
    s.Stop();
    EXPECT_EQ(s.Done(), s.Count()) << "stopped waiting for: " << s.Waiting() << "; the phone said: " << m.Said();
}

// A phone that asks to pair while a message is up and nothing else is open: the preferences the
// program would open for it wait for the message, and open once it is answered, at the next tick,
// not the next reopening of a phone left waiting (kPairingReopenMs later). The program's clock
// moves only when the test moves it, a tick of the program's at a time.
TEST_F(LinkingPhones, PreferencesForAPairingPhoneOpenOnceTheMessageUpIsAnswered) {
    KelvoFakeClock clock;
    CTrayApp app(TestAppOptions());
    Scenario s;
    PhoneBesideAMessage m;
    s.Add("listening", [&] { return app.GetServer() && app.GetServer()->GetLinkPort() != 0; }, [&] {
        m.Start(app.GetServer()->GetLinkPort());
        ASSERT_NE(m.box, nullptr);
    });
    s.Add("phone waits", [&] {
        QZRefPtr<PairedClient> record = app.GetServer()->GetLinkServer()->GetRegistry()->Find(m.id);
        return record && record->IsConfirmationPending();
    }, [&] {
        clock.Advance(kAppTickMs);
        QZFireTickEvents(nullptr);
        EXPECT_EQ(app.GetOpenSheet(), nullptr) << "the preferences opened beside the message";
        m.Answer();
    });
    s.Add("answered", [&] { return m.box == nullptr; }, [&] {
        clock.Advance(kAppTickMs);
        QZFireTickEvents(nullptr);
    });
    s.Add("preferences", [&] { return PhonesPage(app) != nullptr; }, [&] { PostQuitMessage(0); });

    RunLater(0, [&] { s.Start(); });
    const char* const argv[] = {"kelvo", "-startup", nullptr};
    EXPECT_EQ(app.Main(2, argv), 0);
    s.Stop();
    EXPECT_EQ(s.Done(), s.Count()) << "stopped waiting for: " << s.Waiting() << "; the phone said: " << m.Said();
}

// Phones linked earlier, as server.cfg keeps them.
void StoreLinkedPhones(const std::vector<std::pair<QZUuid, const char16_t*>>& phones) {
    QZRefPtr<AppEnvironment> environment(new AppEnvironment);
    ASSERT_TRUE(environment->BuildLayout());
    QZRefPtr<PhotoServer> server = PhotoServer::Create(environment.Get(), QuietServerSettings());
    ASSERT_TRUE(server);
    QZRefPtr<PairedClientRegistry> registry = server->GetLinkServer()->GetRegistry();
    SecretBuffer key(std::string(64, 'k').data(), 64);
    for (const auto& [id, name] : phones) {
        bool isNew = false;
        QZRefPtr<PairedClient> record = registry->AddOrUpdate(1, QZString(name), id, nullptr, &isNew);
        ASSERT_TRUE(record);
        record->SetKeys(key, key);
    }
    EXPECT_TRUE(server->SaveConfig());
    server->Shutdown();
    environment->Close();
}

// The width GTK's own cell layout needs for the row's cell of the column.
int NeededWidth(GtkTreeView* view, int column, int row) {
    GtkTreeViewColumn* col = gtk_tree_view_get_column(view, column);
    GtkTreeModel* model = gtk_tree_view_get_model(view);
    GtkTreeIter iter;
    if (!col || !gtk_tree_model_iter_nth_child(model, &iter, nullptr, row)) return -1;
    gtk_tree_view_column_cell_set_cell_data(col, model, &iter, FALSE, FALSE);
    int width = 0;
    gtk_tree_view_column_cell_get_size(col, nullptr, nullptr, nullptr, &width, nullptr);
    return width;
}

// The iPhones page as it opens with phones linked earlier: no phone is chosen until the user
// picks one (not when the list takes the focus, nor after an unlink), the State column is as
// wide as its widest text and the phones' names have the rest.
TEST_F(LinkingPhones, ThePageLeavesTheChoiceToTheUserAndGivesTheNamesTheRoom) {
    const QZUuid anna = QZUuid::NewRandom(), ben = QZUuid::NewRandom(), carla = QZUuid::NewRandom();
    StoreLinkedPhones({{anna, u"Anna\u2019s iPhone 15 Pro Max"}, {ben, u"Ben"}, {carla, u"Carla\u2019s iPhone"}});
    CTrayApp app(TestAppOptions());
    Scenario s;
    CPhonesPage* page = nullptr;
    GtkTreeView* view = nullptr;
    int32_t picked = -1;
    auto nothingChosen = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(page->List().GetSelectionMark(), -1);
        EXPECT_EQ(page->GetSelection(), nullptr);
        EXPECT_FALSE(page->UnlinkButton().IsWindowEnabled());
        EXPECT_FALSE(page->LinkButton().IsWindowEnabled());
    };
    s.Add("ready", [&] { return app.GetServer() && app.GetTrayIcon(); }, [&] { app.ShowPreferences(false); });
    s.Add("sheet", [&] { return app.GetOpenSheet() && app.GetOpenSheet()->GetActivePage(); }, [&] {
        CPreferencesSheet* sheet = app.GetOpenSheet();
        page = static_cast<CPhonesPage*>(sheet->GetPhonesPage());
        ASSERT_TRUE(sheet->SetActivePage(page));
        ASSERT_TRUE(WaitUntilDrawn(sheet->GetGtkWindow()));
        view = GTK_TREE_VIEW(page->List().GetWidget());
        ASSERT_EQ(page->List().GetItemCount(), 3);
        nothingChosen("page opened");
        // The list takes the focus, as by the Tab key: GTK would choose its first row.
        gtk_widget_grab_focus(GTK_WIDGET(view));
        nothingChosen("list focused");
        ASSERT_TRUE(WaitUntilDrawn(sheet->GetGtkWindow()));
        EXPECT_TRUE(TakeScreenshot(sheet->GetGtkWindow(), "phones_page_columns", nullptr));

        int device = page->List().GetColumnWidth(kDeviceColumn), state = page->List().GetColumnWidth(kStateColumn);
        EXPECT_EQ(device + state, gtk_widget_get_allocated_width(GTK_WIDGET(view))) << "the columns fill the list";
        EXPECT_LT(state, device) << "State takes no spare width";
        const int32_t linkStates[] = {kLinkStateNotLinked, kLinkStatePairing, kLinkStateLinked, -1};
        for (int32_t linkState : linkStates) {
            page->List().SetItemText(0, kStateColumn, PhoneStateText(linkState));
            EXPECT_GE(state, NeededWidth(view, kStateColumn, 0)) << KelvoUtf8Path(PhoneStateText(linkState));
            QZString text = PhoneStateText(linkState);
            EXPECT_TRUE(text.IsEmpty() || (text[0] != u' ' && text[text.GetLength() - 1] != u' ')) << "no padding";
        }
        page->List().SetItemText(0, kStateColumn, PhoneStateText(kLinkStateNotLinked));
        for (int32_t row = 0; row < 3; ++row) {
            EXPECT_GE(device, NeededWidth(view, kDeviceColumn, row))
                << KelvoUtf8Path(page->List().GetItemText(row, kDeviceColumn)) << " is shown whole";
        }

        // The user clicks the second row.
        GdkRectangle cell{};
        GtkTreePath* path = gtk_tree_path_new_from_indices(1, -1);
        gtk_tree_view_get_cell_area(view, path, gtk_tree_view_get_column(view, kDeviceColumn), &cell);
        gtk_tree_path_free(path);
        int x = 0, y = 0;
        gtk_tree_view_convert_bin_window_to_widget_coords(view, cell.x + cell.width / 2, cell.y + cell.height / 2, &x,
                                                          &y);
        MouseButton(GTK_WIDGET(view), x, y, true);
        MouseButton(GTK_WIDGET(view), x, y, false);
    });
    s.Add("row picked", [&] { return page->GetSelection() != nullptr; }, [&] {
        picked = page->List().GetSelectionMark();
        EXPECT_EQ(picked, 1);
        EXPECT_EQ(uintptr_t(page->GetSelection()), page->List().GetItemData(1));
        EXPECT_TRUE(page->UnlinkButton().IsWindowEnabled());
        EXPECT_FALSE(page->LinkButton().IsWindowEnabled());
        page->SendCommand(IDC_UNLINK, BN_CLICKED);
        EXPECT_EQ(page->List().GetItemCount(), 2);
        nothingChosen("after the unlink");
        gtk_button_clicked(GTK_BUTTON(app.GetOpenSheet()->GetDlgItem(IDOK)->GetWidget()));
    });
    s.Add("sheet closed", [&] { return app.GetOpenSheet() == nullptr; }, [&] { PostQuitMessage(0); });
    EXPECT_EQ(RunWithScenario(app, s, {"kelvo", "-startup"}), 0);
    EXPECT_EQ(s.Done(), s.Count()) << "stopped waiting for: " << s.Waiting();
    int32_t linked = 0;
    for (const QZUuid& id : {anna, ben, carla}) linked += ConfigHolds(id) ? 1 : 0;
    EXPECT_EQ(linked, 2) << "the unlinked phone left server.cfg";
}

}  // namespace
