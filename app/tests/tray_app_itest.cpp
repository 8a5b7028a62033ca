// The tray program as a user meets it, on a virtual display with trayer as the tray: the
// application object in this process (so its icon, tooltip, menu and sheet can be looked at),
// and the real kelvo binary as the second start, the uninstall run and the install run.
#include "app/tray_app.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/general_page.h"
#include "app/install_actions.h"
#include "app/photos_page.h"
#include "app/preferences_sheet.h"
#include "app/tests/recording_tools.h"
#include "app/tests/tray_app_options.h"
#include "app/tests/ui_children.h"
#include "app/tests/ui_scenario.h"
#include "app/tests/ui_screen.h"
#include "app/tests/ui_testing.h"
#include "app/tests/ui_tray.h"
#include "foundation/dnssd_library.h"
#include "foundation/log_text.h"
#include "foundation/testing/fake_clock.h"
#include "foundation/testing/fill_disk.h"
#include "foundation/testing/message_pump.h"
#include "foundation/testing/path_text.h"
#include "foundation/testing/private_mounts.h"
#include "foundation/testing/run_program.h"
#include "foundation/testing/wait_for.h"
#include "foundation/files.h"
#include "foundation/timer.h"
#include "library/sources/source.h"
#include "library/tests/photo_tree.h"
#include "platform/keep_awake.h"
#include "platform/message_loop.h"
#include "platform/folder_lock.h"
#include "platform/gtk/common_dialogs.h"
#include "platform/retry.h"
#include "platform/spawn.h"
#include "server/link/paired_client.h"
#include "server/link/paired_client_registry.h"
#include "server/photo_server.h"
#include "server/secret_buffer.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#ifndef KELVO_PROGRAM_PATH
#define KELVO_PROGRAM_PATH "app/kelvo"
#endif

namespace {

// GTK shows a tooltip half a second after the pointer came to rest; this is ample for it to show
// on a slow machine.
constexpr int64_t kTooltipShowMs = 3000;

// GTK's tooltip window while it is on screen, else null.
GtkWindow* ShownTooltip() {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* shown = nullptr;
    for (GList* l = all; l; l = l->next)
        if (g_str_equal(G_OBJECT_TYPE_NAME(l->data), "GtkTooltipWindow") && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            shown = GTK_WINDOW(l->data);
    g_list_free(all);
    return shown;
}
bool TooltipShown() { return ShownTooltip() != nullptr; }

// The text of the message box on screen, left up; empty while none is.
std::string MessageBoxText() {
    GtkMessageDialog* box = ShownMessageBox();
    if (!box) return std::string();
    gchar* text = nullptr;
    g_object_get(box, "text", &text, nullptr);
    std::string said = text ? text : "";
    g_free(text);
    return said;
}

// The text of the message box on screen (empty while none is), answered with OK once read;
// a screenshot of it first when named (that waits in a loop: not from a step's condition).
std::string AnswerMessageBox(const char* shot) {
    GtkMessageDialog* box = ShownMessageBox();
    if (!box) return std::string();
    std::string said = MessageBoxText();
    if (shot) {
        EXPECT_TRUE(WaitUntilDrawn(GTK_WINDOW(box)));
        EXPECT_TRUE(TakeScreenshot(GTK_WINDOW(box), shot, nullptr));
    }
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    return said;
}

// The last step of a scenario that asked for a web page with no opener on the PATH: a message
// says where the page is and what to install (a screenshot of it first when named); the PATH
// comes back and the program ends.
void AddToldWhereStep(Scenario& s, const std::string& path, const std::string& where, const char* shot) {
    s.Add("message", [] { return ShownMessageBox() != nullptr; }, [path, where, shot] {
        std::string said = AnswerMessageBox(shot);
        setenv("PATH", path.c_str(), 1);
        EXPECT_NE(said.find(where), std::string::npos) << said;
        EXPECT_NE(said.find("install xdg-open"), std::string::npos) << said;
        PostQuitMessage(0);
    });
}

// A port held by "another program": a dual-stack listener on a port the system picked.
class HeldPort {
public:
    HeldPort() : m_fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        int off = 0;
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        socklen_t size = sizeof any;
        if (m_fd < 0 || ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(m_fd, 1) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&any), &size) != 0)
            return;
        m_port = ntohs(any.sin6_port);
    }
    ~HeldPort() {
        if (m_fd >= 0) ::close(m_fd);
    }
    uint16_t Port() const { return m_port; }

private:
    int m_fd;
    uint16_t m_port = 0;
};

// Enough photos that indexing is still under way when the main loop first runs.
constexpr int kPhotoCount = 1500;
pid_t Spawn(const std::vector<std::string>& words) { return SpawnChild(words); }

int ExitCodeOf(pid_t pid) {
    int status = 0;
    return WaitForChild(pid, &status) ? int(ExitCodeOfStatus(status)) : -1;
}

std::vector<bool> g_sleepGiven;
bool RecordSleep(bool allow) {
    g_sleepGiven.push_back(allow);
    return true;
}

class TrayProgram : public testing::Test {
protected:
    TrayProgram() = default;
    // withTray false: a desktop without a system tray until the test starts one.
    explicit TrayProgram(bool withTray) : m_withTray(withTray) {}

    const std::string kPairedPhoneKey = std::string(64, 'k');

    void SetUp() override {
        ASSERT_TRUE(StartUiForTests()) << "no display";
        for (const char* sub : {"home", "run", "config", "data", "tools"}) mkdir(m_dir.Join(sub).c_str(), 0700);
        setenv("HOME", m_dir.Join("home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", m_dir.Join("run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", m_dir.Join("config").c_str(), 1);
        setenv("KELVO_DATA_DIR", m_dir.Join("data").c_str(), 1);
        setenv("KELVO_LINK_PORT", "0", 1);
        setenv("KELVO_VIDEO_PORT", "0", 1);
        if (m_withTray) StartTray();
        for (int i = 0; i < kPhotoCount; ++i) PutPhoto(m_dir.Join("photos/sub" + std::to_string(i % 30) + "/p" + std::to_string(i) + ".jpg"), i + 1);
        ConfigurePhotoFolder();
        g_sleepGiven.clear();
        SetSleepControlForTesting(&RecordSleep);
    }
    void TearDown() override {
        SetSleepControlForTesting(nullptr);
        if (m_tray > 0) {
            kill(m_tray, SIGTERM);
            ExitCodeOf(m_tray);
        }
    }

    // The tray: the icon embeds into it.
    void StartTray() {
        m_tray = StartTrayer();
        ASSERT_GT(m_tray, 0);
    }

    // The tray program at log-on (with further switches when given), its output to the file
    // output names (made anew).
    pid_t StartProgramAtLogOn(const std::string& output, const std::vector<std::string>& more = {}) {
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<std::string> words{KELVO_PROGRAM_PATH, "-startup"};
        words.insert(words.end(), more.begin(), more.end());
        pid_t program = SpawnChild(words, fd, fd);
        close(fd);
        return program;
    }

    // server.cfg names the folder (the 1,500 photos when none is given) as the one File source.
    void ConfigurePhotoFolder(const std::string& folder = std::string()) {
        QZRefPtr<AppEnvironment> environment(new AppEnvironment);
        ASSERT_TRUE(environment->BuildLayout());
        QZRefPtr<PhotoServer> server = PhotoServer::Create(environment.Get(), QuietServerSettings());
        ASSERT_TRUE(server);
        QZRefPtr<SourceList> sources = server->GetSourceList();
        ASSERT_TRUE(sources->Add(new FileSource(sources.Get(), QZUuid::NewRandom(),
                                                KelvoWidePath(folder.empty() ? m_dir.Join("photos") : folder))));
        EXPECT_TRUE(server->SaveConfig());
        server->Shutdown();
        environment->Close();
    }

    // server.cfg holds a phone paired besides what it held, with both keys kPairedPhoneKey.
    void PairPhone(const QZUuid& id = QZUuid::NewRandom()) {
        QZRefPtr<AppEnvironment> environment(new AppEnvironment);
        ASSERT_TRUE(environment->BuildLayout());
        QZRefPtr<PhotoServer> server = PhotoServer::Create(environment.Get(), QuietServerSettings());
        ASSERT_TRUE(server);
        bool isNew = false;
        QZRefPtr<PairedClient> phone =
            server->GetLinkServer()->GetRegistry()->AddOrUpdate(1, u"Phone", id, nullptr, &isNew);
        ASSERT_TRUE(phone);
        SecretBuffer key(kPairedPhoneKey.data(), int32_t(kPairedPhoneKey.size()));
        phone->SetKeys(key, key);
        EXPECT_TRUE(server->SaveConfig());
        server->Shutdown();
        environment->Close();
    }


    std::string DataFile(const std::string& relative) { return m_dir.Join("data/" + relative); }

    // The program run with the scenario (RunWithScenario); when the scenario runs out of time,
    // *facts says what the tray showed then.
    int32_t RunAndLook(CTrayApp& app, Scenario& s, std::initializer_list<const char*> args, std::string* facts) {
        s.OnLimit([this, &app, facts] { *facts = TrayFacts(app); });
        return RunWithScenario(app, s, args);
    }

    // RunAndLook with the program's stderr caught: what it said there.
    std::string RunAndHear(CTrayApp& app, Scenario& s, std::initializer_list<const char*> args, int32_t* code,
                           std::string* facts) {
        testing::internal::CaptureStderr();
        *code = RunAndLook(app, s, args, facts);
        return testing::internal::GetCapturedStderr();
    }

    // The program run to its start-up message, answered: the message's text (empty when none was
    // shown); its exit code in *code.
    std::string RunToStartupMessage(CTrayApp& app, int32_t* code) {
        Scenario s;
        std::string said;
        s.Add("message", [&] { return !(said = AnswerMessageBox(nullptr)).empty(); }, nullptr);
        *code = RunWithScenario(app, s, {"kelvo"});
        return said;
    }

    // What the tray showed when a scenario ran out of time, so that a click that went astray, an
    // icon never embedded and a tray that died are told apart.
    std::string TrayFacts(CTrayApp& app) {
        std::ostringstream out;
        int status = 0;
        bool running = m_tray > 0 && waitpid(m_tray, &status, WNOHANG) == 0;
        if (!running) m_tray = -1;  // reaped, or never started
        out << "tray " << (running ? "running" : "gone");
        CTrayIcon* icon = app.GetTrayIcon();
        QZNotifyIcon* notify = icon ? icon->GetNotifyIcon() : nullptr;
        if (!notify) return out.str() + ", no icon";
        GdkRectangle area{};
        bool placed = notify->GetStatusIcon() &&
                      gtk_status_icon_get_geometry(notify->GetStatusIcon(), nullptr, &area, nullptr);
        out << ", icon " << (notify->IsEmbedded() ? "embedded" : "not embedded") << " at "
            << (placed ? std::to_string(area.x) + "," + std::to_string(area.y) + " " + std::to_string(area.width) +
                             "x" + std::to_string(area.height)
                       : std::string("no place"))
            << ", state " << icon->GetState() << ", tip \"" << KelvoUtf8Path(notify->GetTip()) << "\", menu "
            << (TrayMenuShown(app) ? "open" : "closed");
        return out.str();
    }

    KelvoTempDir m_dir;
    bool m_withTray = true;
    pid_t m_tray = -1;
};

TEST_F(TrayProgram, IndexesShowsItsMenuAndPreferencesAndAnswersASecondStartAndUninstall) {
    CTrayApp app(TestAppOptions());
    Scenario s;
    std::string firstTip;
    pid_t second = -1, uninstall = -1;
    GtkWidget* elsewhere = nullptr;
    // The first thing the main loop runs: the tooltip as start-up left it.
    g_idle_add_full(G_PRIORITY_HIGH, [](gpointer p) -> gboolean {
        auto* a = static_cast<std::pair<CTrayApp*, std::string*>*>(p);
        if (a->first->GetTrayIcon()) *a->second = KelvoUtf8Path(a->first->GetTrayIcon()->GetNotifyIcon()->GetTip());
        return G_SOURCE_REMOVE;
    }, new std::pair<CTrayApp*, std::string*>(&app, &firstTip), [](gpointer p) {
        delete static_cast<std::pair<CTrayApp*, std::string*>*>(p);
    });
    s.Add("icon", [&] { return app.GetTrayIcon() != nullptr; }, nullptr);
    s.Add("embedded", [&] { return app.GetTrayIcon()->GetNotifyIcon()->IsEmbedded(); }, nullptr);
    s.Add("ready", [&] {
              return KelvoUtf8Path(app.GetTrayIcon()->GetNotifyIcon()->GetTip()).rfind("Kelvo is ready", 0) == 0 &&
                     TrayIconShown(app.GetTrayIcon()->GetNotifyIcon());
          },
          [&] {
              EXPECT_EQ(KelvoUtf8Path(app.GetTrayIcon()->GetNotifyIcon()->GetTip()),
                        "Kelvo is ready\r\n1,500 photos");
              EXPECT_EQ(app.GetTrayIcon()->GetState(), kTrayStateReady);
              QZRefPtr<SourceList> sources = app.GetServer()->GetSourceList();
              bool ready = true;
              int32_t total = 0;
              EXPECT_EQ(KelvoUtf8Path(app.SourceStatusText(app.GetServer()->GetLibrary().Get(), sources->GetAt(0),
                                                           &ready, &total)),
                        "1,500 photos");
              EXPECT_TRUE(ready);
              EXPECT_EQ(total, kPhotoCount);
              EXPECT_EQ(TrayMenuTexts(app), (std::vector<std::string>{"Add Photos to your iPhone...",
                                                                   "Open Kelvo &Preferences...", "-", "&Help", "-",
                                                                   "&Exit"}));
              EXPECT_TRUE(ClickTrayIcon(app.GetTrayIcon()->GetNotifyIcon()));
          });
    s.Add("menu open", [&] { return TrayMenuShown(app); }, [&] {
        EXPECT_TRUE(ScreenshotOfTray(app, "tray_menu"));
        ChooseTrayMenuItem(app, u"Open Kelvo &Preferences...");
    });
    s.Add("sheet drawn", [&] { return app.GetOpenSheet() && app.GetOpenSheet()->GetActivePage(); }, [&] {
        CPreferencesSheet* sheet = app.GetOpenSheet();
        ASSERT_TRUE(sheet->SetActivePage(sheet->GetPageCount() - 1));  // General is the last tab
        auto* general = static_cast<CGeneralPage*>(sheet->GetActivePage());
        ASSERT_TRUE(WaitUntilDrawn(sheet->GetGtkWindow()));
        EXPECT_TRUE(TakeScreenshot(sheet->GetGtkWindow(), "general_page", nullptr));
        EXPECT_EQ(KelvoUtf8Path(general->Version().GetWindowText()), "Kelvo for PC 2.1");
        EXPECT_EQ(KelvoUtf8Path(general->WebLink().GetWindowText()), "https://www.kelvo.app/about");
        EXPECT_EQ(KelvoUtf8Path(sheet->GetDlgItem(IDOK)->GetWindowText()), "Close");
        EXPECT_FALSE(sheet->GetDlgItem(IDCANCEL)->IsWindowVisible());
        // Start at logon: off at first; each click stores the box's state at once.
        EXPECT_EQ(general->StartAtLogon().GetCheck(), BST_UNCHECKED);
        for (int32_t wanted : {BST_CHECKED, BST_UNCHECKED, BST_CHECKED}) {
            gtk_button_clicked(GTK_BUTTON(general->StartAtLogon().GetWidget()));
            EXPECT_EQ(general->StartAtLogon().GetCheck(), wanted);
            EXPECT_EQ(GetRunValue().IsEmpty(), wanted == BST_UNCHECKED);
        }
        // Another window takes the focus; the second start must bring the sheet back.
        elsewhere = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_present(GTK_WINDOW(elsewhere));
    });
    s.Add("focus elsewhere", [&] { return elsewhere && gtk_window_is_active(GTK_WINDOW(elsewhere)); },
          [&] { second = Spawn({KELVO_PROGRAM_PATH}); });
    s.Add("second start ended", [&] {
        int status = 0;
        return TryReapChild(second, &status) && ExitCodeOfStatus(status) == 0;
    }, nullptr);
    s.Add("sheet raised", [&] { return gtk_window_is_active(app.GetOpenSheet()->GetGtkWindow()); }, [&] {
        gtk_widget_destroy(elsewhere);
        gtk_button_clicked(GTK_BUTTON(app.GetOpenSheet()->GetDlgItem(IDOK)->GetWidget()));
    });
    s.Add("sheet closed", [&] { return app.GetOpenSheet() == nullptr; },
          [&] { uninstall = Spawn({KELVO_PROGRAM_PATH, "/UnInstall"}); });

    std::string facts;
    EXPECT_EQ(RunAndLook(app, s, {"kelvo", "-startup"}, &facts), 0);
    EXPECT_EQ(s.Done(), 9u) << "stopped waiting for: " << s.Waiting() << "; " << facts;
    EXPECT_EQ(firstTip, "Kelvo is indexing your photos...");
    ASSERT_GT(uninstall, 0);
    EXPECT_EQ(ExitCodeOf(uninstall), 0);
    EXPECT_TRUE(GetRunValue().IsEmpty()) << "uninstall removes the logon entry";
    EXPECT_FALSE(IsSystemSleepInhibited()) << "sleep is allowed again at exit";
    EXPECT_TRUE(QZFileExists(KelvoWidePath(DataFile("Library/Application Support/server.cfg"))));
}

TEST_F(TrayProgram, ExitFromTheMenuEndsWithCodeZeroAndTheStoresSaved) {
    CTrayApp app(TestAppOptions());
    Scenario s;
    s.Add("ready", [&] {
        return app.GetTrayIcon() && app.GetTrayIcon()->GetNotifyIcon()->IsEmbedded() &&
               app.GetTrayIcon()->GetState() == kTrayStateReady && TrayIconShown(app.GetTrayIcon()->GetNotifyIcon());
    }, [&] { EXPECT_TRUE(ClickTrayIcon(app.GetTrayIcon()->GetNotifyIcon())); });
    s.Add("menu open", [&] { return TrayMenuShown(app); }, [&] { ChooseTrayMenuItem(app, u"&Exit"); });
    std::string facts;
    EXPECT_EQ(RunAndLook(app, s, {"kelvo", "/Startup"}, &facts), 0);
    EXPECT_EQ(s.Done(), 2u) << "stopped waiting for: " << s.Waiting() << "; " << facts;
    EXPECT_EQ(app.GetTrayIcon(), nullptr);
    EXPECT_EQ(app.GetServer(), nullptr);
    EXPECT_TRUE(QZFileExists(KelvoWidePath(DataFile("Library/Application Support/server.cfg"))));
    // The source's asset list and its "hdr" store, written when the library stopped.
    glob_t found{};
    std::string pattern = DataFile("Library/Application Support/src-*/");
    for (const char* name : {"assets.db", "hdr.dbi", "hdr.dbd"}) {
        EXPECT_EQ(glob((pattern + name).c_str(), 0, nullptr, &found), 0) << name;
        EXPECT_EQ(found.gl_pathc, 1u) << name;
        globfree(&found);
    }
}

TEST_F(TrayProgram, AnEmptyFolderReadsNoPhotoFound) {
    ASSERT_EQ(std::system(("rm -rf '" + m_dir.Join("photos") + "'/*").c_str()), 0);
    CTrayApp app(TestAppOptions());
    Scenario s;
    s.Add("ready", [&] { return app.GetTrayIcon() && app.GetTrayIcon()->GetState() == kTrayStateReady; }, [&] {
        EXPECT_EQ(KelvoUtf8Path(app.GetTrayIcon()->GetNotifyIcon()->GetTip()), "Kelvo is ready\r\nNo photo found");
        bool ready = true;
        int32_t total = 0;
        QZRefPtr<SourceList> sources = app.GetServer()->GetSourceList();
        EXPECT_EQ(KelvoUtf8Path(app.SourceStatusText(app.GetServer()->GetLibrary().Get(), sources->GetAt(0), &ready,
                                                     &total)),
                  "Empty");
        EXPECT_EQ(total, 0);
        PostQuitMessage(0);
    });
    std::string facts;
    EXPECT_EQ(RunAndLook(app, s, {"kelvo", "--startup"}, &facts), 0);
    EXPECT_EQ(s.Done(), 1u) << "stopped waiting for: " << s.Waiting() << "; " << facts;
}

// The Photos page: a folder added (twice, the second time only selecting its row), excluded and
// removed again, with the status line following; removing deletes the source's own data folder
// and leaves the photos alone.
TEST_F(TrayProgram, PhotosPageAddsExcludesAndRemovesFolders) {
    std::string more = m_dir.Join("more");
    std::vector<std::string> morePhotos;
    for (int i = 0; i < 3; ++i) morePhotos.push_back(PutPhoto(more + "/m" + std::to_string(i) + ".jpg", 5000 + i));
    QZString chosen;
    SetFolderBrowserForTesting([&](const QZString&) { return chosen; });
    CTrayApp app(TestAppOptions());
    Scenario s;
    CPhotosPage* page = nullptr;
    QZString dataFolder;
    bool added = false;
    auto status = [&] { return KelvoUtf8Path(page->Status().GetWindowText()); };
    s.Add("ready", [&] { return app.GetTrayIcon() && app.GetTrayIcon()->GetState() == kTrayStateReady; },
          [&] { app.ShowPreferences(false); });
    s.Add("photos page", [&] { return app.GetOpenSheet() && app.GetOpenSheet()->GetActivePage(); }, [&] {
        page = static_cast<CPhotosPage*>(app.GetOpenSheet()->GetActivePage());
        EXPECT_EQ(page, app.GetOpenSheet()->GetPhotosPage());
        EXPECT_EQ(page->FolderList().GetItemCount(), 1);
        EXPECT_TRUE(page->FolderList().GetCheck(0));
        EXPECT_FALSE(page->RemoveButton().IsWindowEnabled());
    });
    s.Add("counted", [&] { return status() == "Ready: Kelvo has found 1,500 unique photos.\n"; }, [&] {
        EXPECT_EQ(KelvoUtf8Path(page->FolderList().GetItemText(0, 1)), "1,500 photos");
        ASSERT_TRUE(WaitUntilDrawn(app.GetOpenSheet()->GetGtkWindow()));
        EXPECT_TRUE(TakeScreenshot(app.GetOpenSheet()->GetGtkWindow(), "photos_page", nullptr));
        chosen = KelvoWidePath(more);
        // The import instructions follow the added folder; the user closes them.
        bool instructed = false;
        RunLater(300, [&] {
            CHowToImportDlg* howTo = page->GetHowToDialog();
            instructed = howTo && WaitUntilDrawn(howTo->GetGtkWindow()) &&
                         TakeScreenshot(howTo->GetGtkWindow(), "photos_page_how_to_import", nullptr);
            page->CloseHowToDialog();
        });
        page->AddFolder();
        EXPECT_TRUE(instructed);
        EXPECT_EQ(page->GetHowToDialog(), nullptr);
        ASSERT_EQ(page->FolderList().GetItemCount(), 2);
        EXPECT_EQ(app.GetServer()->GetSourceList()->Count(), 2);
        EXPECT_EQ(page->GetSelectedSource(), page->GetFolder(1));
        EXPECT_TRUE(page->RemoveButton().IsWindowEnabled());
        // The same folder again, with a trailing '/', only selects its row; another case is
        // another folder here and does not exist.
        page->FolderList().SelectItem(0, true);
        chosen = KelvoWidePath(more + "/");
        page->AddFolder();
        EXPECT_EQ(page->FolderList().GetItemCount(), 2);
        EXPECT_EQ(page->FolderList().GetSelectionMark(), 1);
        chosen = KelvoWidePath(m_dir.Join("MORE"));
        page->AddFolder();
        EXPECT_EQ(page->FolderList().GetItemCount(), 2);
        added = true;
    });
    s.Add("added counted", [&] { return added && status() == "Ready: Kelvo has found 1,503 unique photos.\n"; }, [&] {
        EXPECT_EQ(KelvoUtf8Path(page->FolderList().GetItemText(1, 1)), "3 photos");
        // The sheet repaints after the dialog over it closed.
        ASSERT_TRUE(WaitUntilDrawn(app.GetOpenSheet()->GetGtkWindow()));
        EXPECT_TRUE(TakeScreenshot(app.GetOpenSheet()->GetGtkWindow(), "photos_page_added", nullptr));
        // Excluding: the check box off disables the source and writes server.cfg.
        page->FolderList().SetCheck(1, false);
        page->SendCommand(IDC_FOLDER_LIST, LVN_ITEMCHANGED);
        EXPECT_TRUE(page->GetFolder(1)->IsDisabled());
        EXPECT_EQ(KelvoUtf8Path(page->FolderList().GetItemText(1, 1)), "               ");
    });
    s.Add("excluded", [&] { return status() == "Ready: Kelvo has found 1,500 unique photos.\n"; }, [&] {
        QZRefPtr<SourceList> saved = app.GetServer()->GetSourceList();
        EXPECT_TRUE(saved->GetAt(1)->IsDisabled());
        page->FolderList().SetCheck(1, true);
        page->SendCommand(IDC_FOLDER_LIST, LVN_ITEMCHANGED);
        EXPECT_FALSE(page->GetFolder(1)->IsDisabled());
    });
    s.Add("included again", [&] { return status() == "Ready: Kelvo has found 1,503 unique photos.\n"; }, [&] {
        dataFolder = page->GetFolder(1)->GetFolderPath();
        EXPECT_TRUE(QZDirectoryExists(dataFolder));
        page->FolderList().SelectItem(1, true);
        page->RemoveFolder();
        EXPECT_EQ(page->FolderList().GetItemCount(), 1);
        EXPECT_EQ(app.GetServer()->GetSourceList()->Count(), 1);
        EXPECT_FALSE(page->RemoveButton().IsWindowEnabled());
        EXPECT_FALSE(QZDirectoryExists(dataFolder)) << "the source's data folder goes";
        for (const std::string& photo : morePhotos) EXPECT_TRUE(QZFileExists(KelvoWidePath(photo)));
    });
    s.Add("removed", [&] { return status() == "Ready: Kelvo has found 1,500 unique photos.\n"; }, [&] {
        ASSERT_TRUE(WaitUntilDrawn(app.GetOpenSheet()->GetGtkWindow()));
        EXPECT_TRUE(TakeScreenshot(app.GetOpenSheet()->GetGtkWindow(), "photos_page_removed", nullptr));
        // Help shows the import instructions.
        bool helped = false;
        RunLater(300, [&] {
            helped = page->GetHowToDialog() != nullptr;
            page->CloseHowToDialog();
        });
        page->SendCommand(IDC_PHOTOS_HELP, BN_CLICKED);
        EXPECT_TRUE(helped);
        PostQuitMessage(0);
    });
    std::string facts;
    EXPECT_EQ(RunAndLook(app, s, {"kelvo", "--startup"}, &facts), 0);
    SetFolderBrowserForTesting(nullptr);
    EXPECT_EQ(s.Done(), 7u) << "stopped waiting for: " << s.Waiting() << "; " << facts;
    std::ifstream cfg(DataFile("Library/Application Support/server.cfg"));
    std::string text((std::istreambuf_iterator<char>(cfg)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(KelvoUtf8Path(KelvoWidePath(more))), std::string::npos) << "the removed folder left server.cfg";
}

// The install switch in every spelling runs the install action of the real program; a bare
// word does not. A failing step is told on stderr with its code, and the exit status is 0 only
// for success, whatever the code (3001 would read as 185 in 8 bits).
TEST_F(TrayProgram, InstallSwitchOfTheProgramRunsTheStepsWithTheirCodes) {
    std::string log = m_dir.Join("runs.log");
    std::string tools = m_dir.Join("tools");
    auto tool = [&](const std::string& name, int code) { ASSERT_TRUE(WriteRecordingTool(tools, name, code, log)); };
    // The program's exit status and what it wrote to stderr.
    auto run = [&](const std::vector<std::string>& words, std::string* errors) {
        std::string errorsPath = m_dir.Join("stderr.txt");
        int fd = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = SpawnChild(words, -1, fd);
        close(fd);
        int exitCode = pid > 0 ? ExitCodeOf(pid) : -1;
        std::ifstream in(errorsPath);
        *errors = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return exitCode;
    };
    tool("ufw", 0);
    tool("firewall-cmd", 0);
    tool("systemctl", 0);
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (tools + ":" + oldPath).c_str(), 1);
    std::string errors;
    for (const char* word : {"-install", "/INSTALL", "--Install"}) {
        SCOPED_TRACE(word);
        std::remove(log.c_str());
        EXPECT_EQ(run({KELVO_PROGRAM_PATH, word}, &errors), 0);
        EXPECT_EQ(errors, "");
        EXPECT_EQ(ReadRecordedRuns(log), (std::vector<std::string>{
                                             "ufw [allow] [8788:8789/tcp] [comment] [Kelvo]",
                                             "ufw [allow] [5353/udp] [comment] [mDNS]",
                                             "systemctl [--no-ask-password] [enable] [--now] [avahi-daemon.service]"}));
        EXPECT_FALSE(GetRunValue().IsEmpty());
        RemoveRunValue();
    }
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> words;
        const char* errors;  // '@' stands for the tools' folder
    };
    const Case cases[] = {
        {"a failing service step", [&] { tool("systemctl", 5); }, {KELVO_PROGRAM_PATH, "-install"},
         "kelvo install: @/systemctl --no-ask-password enable --now avahi-daemon.service failed: code 5\n"},
        {"no systemctl anywhere", [&] {
             unlink((tools + "/systemctl").c_str());
             setenv("PATH", tools.c_str(), 1);
         }, {KELVO_PROGRAM_PATH, "-install"}, "kelvo install: systemctl not found: code 3001\n"},
        {"every failing step", [&] {
             tool("ufw", 1);
             tool("systemctl", 0);
             setenv("PATH", (tools + ":" + oldPath).c_str(), 1);
         }, {KELVO_PROGRAM_PATH, "-install"},
         "kelvo install: @/ufw allow 8788:8789/tcp comment Kelvo failed: code 1\n"
         "kelvo install: @/ufw allow 5353/udp comment mDNS failed: code 1\n"},
        {"a failing uninstall", [] {}, {KELVO_PROGRAM_PATH, "-uninstall"},
         "kelvo uninstall: @/ufw delete allow 8788:8789/tcp failed: code 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(run(c.words, &errors), kActionFailedExitStatus);
        std::string expected = c.errors;
        for (size_t at = expected.find('@'); at != std::string::npos; at = expected.find('@', at + tools.size()))
            expected.replace(at, 1, tools);
        EXPECT_EQ(errors, expected);
        RemoveRunValue();
    }
    // The bare word is no switch: the program starts instead (and, without a display, ends
    // quietly) and nothing is installed.
    std::remove(log.c_str());
    std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    unsetenv("DISPLAY");
    EXPECT_EQ(ExitCodeOf(Spawn({KELVO_PROGRAM_PATH, "install"})), 0);
    setenv("DISPLAY", display.c_str(), 1);
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_FALSE(QZFileExists(KelvoWidePath(log)));
    EXPECT_TRUE(GetRunValue().IsEmpty());
}

// A port another program holds (another user's Kelvo, say) is told where the user looks: in the
// tray's tooltip and on the Photos page's status line.
TEST_F(TrayProgram, APortHeldElsewhereIsToldInTheTooltipAndOnThePhotosPage) {
    HeldPort held;
    ASSERT_NE(held.Port(), 0);
    CTrayApp::Options options = TestAppOptions();
    options.server.linkPort = held.Port();
    CTrayApp app(options);
    Scenario s;
    const std::string why = "port " + std::to_string(held.Port()) + " is in use by another program";
    const std::string said = "Your iPhone cannot reach Kelvo: " + why;
    const std::string saidInTwoLines = "Your iPhone cannot reach Kelvo:\r\n" + why;
    auto tip = [&] { return KelvoUtf8Path(app.GetTrayIcon()->GetNotifyIcon()->GetTip()); };
    CPhotosPage* page = nullptr;
    s.Add("indexed", [&] { return app.GetTrayIcon() && app.GetTrayIcon()->GetState() == kTrayStateReady; }, nullptr);
    s.Add("told in the tooltip", [&] { return tip().find(std::to_string(held.Port())) != std::string::npos; }, [&] {
        EXPECT_EQ(tip(), saidInTwoLines);
        EXPECT_TRUE(PointAtTrayIcon(app.GetTrayIcon()->GetNotifyIcon()));
    });
    s.Add("tooltip shown", [&] { return TooltipShown(); }, [&] {
        EXPECT_TRUE(WaitUntilDrawn(ShownTooltip()));
        EXPECT_TRUE(ScreenshotOfTray(app, "tray_tooltip_port_failure"));
        app.ShowPreferences(false);
    });
    s.Add("photos page", [&] {
        return app.GetOpenSheet() && (page = static_cast<CPhotosPage*>(app.GetOpenSheet()->GetPhotosPage())) &&
               !page->Status().GetWindowText().IsEmpty();
    }, [&] {
        EXPECT_EQ(KelvoUtf8Path(page->Status().GetWindowText()), said);
        EXPECT_FALSE(page->ReadyPicture().IsWindowVisible()) << "a ready mark beside it";
        ASSERT_TRUE(WaitUntilDrawn(app.GetOpenSheet()->GetGtkWindow()));
        EXPECT_TRUE(TakeScreenshot(app.GetOpenSheet()->GetGtkWindow(), "photos_page_port_failure", nullptr));
        // A status change does not hide it.
        app.UpdateTrayStatus();
        EXPECT_EQ(tip(), saidInTwoLines);
        PostQuitMessage(0);
    });
    std::string facts;
    EXPECT_EQ(RunAndLook(app, s, {"kelvo", "--startup"}, &facts), 0);
    EXPECT_EQ(s.Done(), 4u) << "stopped waiting for: " << s.Waiting() << "; " << facts;
}

// A status change while the menu is open and the pointer rests on the icon: no tooltip over the
// menu; once the menu is closed the icon tells the new status.
TEST_F(TrayProgram, NoTooltipCoversTheOpenMenu) {
    CTrayApp app(TestAppOptions());
    Scenario s;
    auto tip = [&] { return KelvoUtf8Path(app.GetTrayIcon()->GetNotifyIcon()->GetTip()); };
    GtkStatusIcon* status = nullptr;
    s.Add("ready", [&] {
        return app.GetTrayIcon() && app.GetTrayIcon()->GetNotifyIcon()->IsEmbedded() &&
               tip() == "Kelvo is ready\r\n1,500 photos" && TrayIconShown(app.GetTrayIcon()->GetNotifyIcon());
    }, [&] { EXPECT_TRUE(ClickTrayIcon(app.GetTrayIcon()->GetNotifyIcon())); });
    s.Add("menu open", [&] { return TrayMenuShown(app); }, [&] { PutPhoto(m_dir.Join("photos/new.jpg"), 9001); });
    s.Add("status changed", [&] { return tip() == "Kelvo is ready\r\n1,501 photos"; }, [&] {
        status = app.GetTrayIcon()->GetNotifyIcon()->GetStatusIcon();
        EXPECT_TRUE(TrayMenuShown(app));
        EXPECT_FALSE(gtk_status_icon_get_has_tooltip(status)) << "a tooltip may show over the menu";
        // As long as GTK takes to show a tooltip under a resting pointer, for the picture.
        KelvoPumpUntil([] { return TooltipShown(); }, kTooltipShowMs);
        EXPECT_FALSE(TooltipShown());
        EXPECT_TRUE(ScreenshotOfTray(app, "tray_menu_status_change"));
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(app.GetTrayIcon()->GetMenu()->GetHandle()));
    });
    s.Add("menu closed", [&] { return !app.GetTrayIcon()->GetMenu()->IsTracking(); }, [&] {
        EXPECT_TRUE(gtk_status_icon_get_has_tooltip(status));
        gchar* text = gtk_status_icon_get_tooltip_text(status);
        EXPECT_STREQ(text, "Kelvo is ready\n1,501 photos");
        g_free(text);
        PostQuitMessage(0);
    });
    std::string facts;
    EXPECT_EQ(RunAndLook(app, s, {"kelvo", "--startup"}, &facts), 0);
    EXPECT_EQ(s.Done(), 4u) << "stopped waiting for: " << s.Waiting() << "; " << facts;
}

// A message over the preferences, opened with no owner as the program opens its must-quit
// message, and another window over both: a second start brings the preferences forward and the
// message above them with the keyboard's focus, where the user answers it. No window manager
// keeps a dialog above its window here: the program's own raising is all there is.
TEST_F(TrayProgram, ASecondStartBringsTheMessageOverThePreferencesForwardWithThem) {
    CTrayApp app(TestAppOptions());
    Scenario s;
    GtkWindow* box = nullptr;
    GtkWidget* elsewhere = nullptr;
    pid_t second = -1;
    auto preferences = [&] { return app.GetOpenSheet()->GetGtkWindow(); };
    s.Add("ready", [&] { return app.GetTrayIcon() && app.GetTrayIcon()->GetState() == kTrayStateReady; },
          [&] { app.ShowPreferences(false); });
    s.Add("sheet", [&] { return app.GetOpenSheet() && app.GetOpenSheet()->GetActivePage(); }, [&] {
        ASSERT_TRUE(WaitUntilDrawn(preferences()));
        RunMessageBox(nullptr, CTrayApp::DataFolderGoneText(KelvoWidePath(DataFile(""))),
                      QZToUtf8ByUnit(QZString(kAppName)), kMessageBoxOk | kMessageBoxIconError);
    });
    s.Add("message", [&] { return (box = GTK_WINDOW(ShownMessageBox())) != nullptr; }, [&] {
        EXPECT_TRUE(WaitUntilDrawn(box));
        EXPECT_EQ(TransientForOnServer(box), XWindowOf(preferences()));
        elsewhere = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_present(GTK_WINDOW(elsewhere));
    });
    s.Add("covered", [&] {
        return elsewhere && gtk_widget_get_mapped(elsewhere) && StackedAbove(GTK_WINDOW(elsewhere), box);
    }, [&] { second = Spawn({KELVO_PROGRAM_PATH}); });
    s.Add("second start ended", [&] {
        int status = 0;
        return TryReapChild(second, &status) && ExitCodeOfStatus(status) == 0;
    }, nullptr);
    s.Add("preferences forward", [&] { return StackedAbove(preferences(), GTK_WINDOW(elsewhere)); }, [&] {
        EXPECT_TRUE(StackedAbove(box, preferences())) << "the message above the preferences";
        EXPECT_TRUE(HasInputFocus(box));
        gtk_widget_destroy(elsewhere);
        gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    });
    s.Add("answered", [&] { return ShownMessageBox() == nullptr; },
          [&] { gtk_button_clicked(GTK_BUTTON(app.GetOpenSheet()->GetDlgItem(IDOK)->GetWidget())); });
    s.Add("sheet closed", [&] { return app.GetOpenSheet() == nullptr; }, [] { PostQuitMessage(0); });
    std::string facts;
    EXPECT_EQ(RunAndLook(app, s, {"kelvo", "-startup"}, &facts), 0);
    EXPECT_EQ(s.Done(), 8u) << "stopped waiting for: " << s.Waiting() << "; " << facts;
}

// Help on a desktop without a program that opens web pages (no xdg-open): a message says where
// the help is and what to install.
TEST_F(TrayProgram, HelpWithoutAWebPageOpenerSaysWhereTheHelpIs) {
    CTrayApp app(TestAppOptions());
    Scenario s;
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    s.Add("ready", [&] {
        return app.GetTrayIcon() && app.GetTrayIcon()->GetNotifyIcon()->IsEmbedded() &&
               app.GetTrayIcon()->GetState() == kTrayStateReady && TrayIconShown(app.GetTrayIcon()->GetNotifyIcon());
    }, [&] { EXPECT_TRUE(ClickTrayIcon(app.GetTrayIcon()->GetNotifyIcon())); });
    s.Add("menu open", [&] { return TrayMenuShown(app); }, [&] {
        setenv("PATH", m_dir.Join("tools").c_str(), 1);  // an empty folder: no opener anywhere
        ChooseTrayMenuItem(app, u"&Help");
    });
    AddToldWhereStep(s, path, "The help is at https://www.kelvo.app/pc/help/\n", nullptr);
    std::string facts;
    EXPECT_EQ(RunAndLook(app, s, {"kelvo", "--startup"}, &facts), 0);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(s.Done(), 3u) << "stopped waiting for: " << s.Waiting() << "; " << facts;
}

// The General page's link on the same desktop: the same message, with the web site's address.
TEST_F(TrayProgram, WebSiteLinkWithoutAWebPageOpenerSaysWhereTheSiteIs) {
    CTrayApp app(TestAppOptions());
    Scenario s;
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    CGeneralPage* general = nullptr;
    auto linkBox = [&] { return gtk_widget_get_parent(general->WebLink().GetWidget()); };
    s.Add("ready", [&] { return app.GetTrayIcon() && app.GetTrayIcon()->GetState() == kTrayStateReady; },
          [&] { app.ShowPreferences(false); });
    s.Add("sheet", [&] { return app.GetOpenSheet() != nullptr; }, [&] {
        CPreferencesSheet* sheet = app.GetOpenSheet();
        for (int32_t i = 0; i < sheet->GetPageCount(); ++i)
            if (auto* page = dynamic_cast<CGeneralPage*>(sheet->GetPage(i))) general = page;
        ASSERT_NE(general, nullptr);
        EXPECT_TRUE(sheet->SetActivePage(general));
    });
    s.Add("general page shown", [&] { return general && gtk_widget_get_mapped(linkBox()); }, [&] {
        EXPECT_TRUE(WaitUntilDrawn(app.GetOpenSheet()->GetGtkWindow()));
        setenv("PATH", m_dir.Join("tools").c_str(), 1);  // an empty folder: no opener anywhere
        MouseButton(linkBox(), 4, 4, true);
    });
    // Held on the link it loses its underline; the click is the release.
    s.Add("link pressed", [&] { return !general->WebLink().IsUnderlined(); },
          [&] { MouseButton(linkBox(), 4, 4, false); });
    AddToldWhereStep(s, path, "Kelvo's web site is at https://www.kelvo.app/\n", "general_page_link_without_opener");
    std::string facts;
    EXPECT_EQ(RunAndLook(app, s, {"kelvo", "--startup"}, &facts), 0);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(s.Done(), 5u) << "stopped waiting for: " << s.Waiting() << "; " << facts;
}

// A message as its line on stderr reads: its paragraphs one after the other (the tests' folders
// hold nothing that a log escapes).
std::string StderrLine(std::string message) {
    for (size_t at = message.find("\n\n"); at != std::string::npos; at = message.find("\n\n", at))
        message.replace(at, 2, " ");
    return message;
}

// Every entry below the folder with its kind, size and last changes, to show that nothing was
// written there.
std::string Listing(const std::string& folder) {
    std::vector<std::string> rows;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        rows.push_back(e.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                       std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec));
    }
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (const std::string& row : rows) text += row + "\n";
    return text;
}

std::string TextOf(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The headless runner on the test's data folder with its output (stdout and stderr) in a file.
pid_t StartRunner(const std::string& data, const std::string& output) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = SpawnChild({KELVO_RUNNER, "--data-dir=" + data, "--link-port=0", "--video-port=0", "--no-announce"}, fd, fd);
    close(fd);
    return pid;
}

// One program per data folder: the headless runner started while the tray program runs on the
// same folder ends with status 1 naming the folder and the tray program, and starts nothing.
TEST_F(TrayProgram, TheRunnerBesideTheTrayProgramEndsNamingTheFolderAndTheProgram) {
    CTrayApp app(TestAppOptions());
    Scenario s;
    std::string output = m_dir.Join("runner.txt");
    pid_t runner = -1;
    int status = -1;
    s.Add("ready", [&] { return app.GetTrayIcon() && app.GetTrayIcon()->GetState() == kTrayStateReady; },
          [&] { runner = StartRunner(m_dir.Join("data"), output); });
    s.Add("runner ended", [&] { return runner > 0 && TryReapChild(runner, &status); }, [&] { PostQuitMessage(0); });
    std::string facts;
    EXPECT_EQ(RunAndLook(app, s, {"kelvo", "-startup"}, &facts), 0);
    if (s.Done() < 2 && runner > 0) {
        // A runner that went on beside the tray program is ended, not left behind.
        kill(runner, SIGKILL);
        ExitCodeOf(runner);
    }
    ASSERT_EQ(s.Done(), 2u) << "stopped waiting for: " << s.Waiting() << "; " << facts;
    EXPECT_EQ(ExitCodeOfStatus(status), 1u);
    // Nothing but the one line, told once: no server was made.
    std::string holder = QZProcessName(getpid()) + " (process " + std::to_string(getpid()) + ")";
    EXPECT_EQ(TextOf(output), "kelvo_runner: the data folder " + m_dir.Join("data") + " is in use by " + holder + "\n");
}

// The tray program started while the runner holds the data folder says so in its start-up
// message, ends with status 1 and writes nothing there. The runner is held still meanwhile
// (SIGSTOP), so whatever changes in the folder is the tray program's.
TEST_F(TrayProgram, TheTrayProgramBesideTheRunnerTellsTheFolderAndTheProgramAndWritesNothing) {
    std::string output = m_dir.Join("runner.txt");
    pid_t runner = StartRunner(m_dir.Join("data"), output);
    ASSERT_GT(runner, 0);
    ASSERT_TRUE(WaitFor([&] { return TextOf(output).find("listening on port") != std::string::npos; },
                        std::chrono::seconds(60)))
        << TextOf(output);
    ASSERT_EQ(kill(runner, SIGSTOP), 0);
    // The signal only asks: a write under way goes on until the runner has stopped.
    int stopped = 0;
    ASSERT_EQ(RetryOnInterrupt([&] { return waitpid(runner, &stopped, WUNTRACED); }), runner);
    ASSERT_TRUE(WIFSTOPPED(stopped));
    std::string before = Listing(m_dir.Join("data"));

    CTrayApp app(TestAppOptions());
    int32_t code = 0;
    std::string said = RunToStartupMessage(app, &code);
    std::string after = Listing(m_dir.Join("data"));
    kill(runner, SIGCONT);
    kill(runner, SIGTERM);
    EXPECT_EQ(ExitCodeOf(runner), 0);

    EXPECT_FALSE(said.empty()) << "no message was shown";
    EXPECT_EQ(code, 1);
    EXPECT_EQ(ExitStatusOfCode(code), 1);
    EXPECT_EQ(said, "Kelvo for PC cannot start: its data folder " + m_dir.Join("data") + " is in use by kelvo_runner (process " +
                        std::to_string(runner) + ").\n\nQuit that program, then start Kelvo for PC again.");
    EXPECT_EQ(after, before);
    EXPECT_EQ(app.GetServer(), nullptr);
}

// What stands in the lock file's place and cannot be used keeps the tray program from running
// unlocked, where a second program could start beside it unseen: it names the file and what to
// do in its start-up message, ends with status 1 and writes nothing there.
TEST_F(TrayProgram, ALockFileThatCannotBeUsedIsToldAndNothingIsWritten) {
    const std::string lock = m_dir.Join("data/") + kQZFolderLockName;
    const struct {
        const char* name;
        std::function<bool()> place;
        const char* problem;
    } cases[] = {
        {"folder", [&] { return mkdir(lock.c_str(), 0700) == 0; }, "is a folder"},
        {"FIFO", [&] { return mkfifo(lock.c_str(), 0600) == 0; }, "is not a plain file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.place());
        std::string before = Listing(m_dir.Join("data"));
        CTrayApp app(TestAppOptions());
        int32_t code = 0;
        std::string said = RunToStartupMessage(app, &code);
        EXPECT_FALSE(said.empty()) << "no message was shown";
        EXPECT_EQ(code, 1);
        EXPECT_EQ(said, "Kelvo for PC cannot lock its data folder: " + lock + " " + c.problem +
                            "; remove it, then start again.");
        EXPECT_EQ(Listing(m_dir.Join("data")), before);
        EXPECT_EQ(app.GetServer(), nullptr);
        ASSERT_TRUE(std::filesystem::remove(lock));
    }
}

// The data folder's own disk unmounted while the program runs (umount -l leaves the empty mount
// point at the path): a message names the folder, the program ends with status 1, and nothing is
// written at the path. The real program, since it ends its process at once; as root, in a mount
// namespace of its own.
TEST_F(TrayProgram, TheDataFoldersDiskUnmountedIsToldAndTheProgramEndsWritingNothingThere) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    const std::string data = m_dir.Join("disk");
    ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
    if (mount("kelvo-test-data", data.c_str(), "tmpfs", 0, "size=64m") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    setenv("KELVO_DATA_DIR", data.c_str(), 1);
    setenv("KELVO_ANNOUNCE", "0", 1);
    const std::string output = m_dir.Join("kelvo.txt");
    pid_t program = StartProgramAtLogOn(output);
    ASSERT_GT(program, 0);
    int status = -1;
    auto ended = [&] { return status >= 0 || TryReapChild(program, &status); };
    bool listening = WaitFor([&] { return TextOf(output).find("listening on port") != std::string::npos || ended(); },
                             std::chrono::seconds(60));
    ASSERT_TRUE(listening && status < 0) << TextOf(output);
    EXPECT_FALSE(Listing(data).empty()) << "the program works on its disk";

    ASSERT_EQ(umount2(data.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    std::string box;
    bool shown = WaitFor([&] {
        box = RunProgram({"xdotool", "search", "--onlyvisible", "--name", "^Kelvo for PC$"}).output;
        return !box.empty() || ended();
    }, std::chrono::seconds(60));
    box = box.substr(0, box.find('\n'));
    EXPECT_TRUE(shown && !box.empty()) << "no message was shown; " << TextOf(output);
    if (!box.empty()) {
        RunProgram({"import", "-window", box, UiTestOutputDir() + "/data_folder_gone.png"});
        EXPECT_EQ(RunProgram({"xdotool", "windowfocus", "--sync", box}).exitCode, 0);
        EXPECT_EQ(RunProgram({"xdotool", "key", "--clearmodifiers", "Return"}).exitCode, 0);
    }
    if (!WaitFor(ended, std::chrono::seconds(60))) {
        kill(program, SIGKILL);
        ExitCodeOf(program);
        FAIL() << "the program did not end; " << TextOf(output);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    // The message's words are on stderr too, on one line, where the test can read them.
    std::string said = TextOf(output);
    EXPECT_NE(said.find("kelvo: " + StderrLine(CTrayApp::DataFolderGoneText(KelvoWidePath(data))) + "\n"), std::string::npos)
        << said;
    EXPECT_EQ(Listing(data), "") << "nothing is written at the path";
}

// Whether a file below the folder was written at or after the time (the system's clock).
bool WrittenAfter(const std::string& folder, const struct timespec& when) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != decltype(it)(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_mtim.tv_sec > when.tv_sec || (st.st_mtim.tv_sec == when.tv_sec && st.st_mtim.tv_nsec >= when.tv_nsec))
            return true;
    }
    return false;
}

bool Connects(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (fd >= 0) close(fd);
    return connected;
}

// A child process of a test, killed when the test leaves before it ended.
class OwnChild {
public:
    explicit OwnChild(pid_t pid) : m_pid(pid) {}
    ~OwnChild() {
        if (m_pid > 0 && !Ended()) {
            kill(m_pid, SIGKILL);
            WaitForChild(m_pid, &m_status);
        }
    }
    OwnChild(const OwnChild&) = delete;
    OwnChild& operator=(const OwnChild&) = delete;

    pid_t Pid() const { return m_pid; }
    // Reaped now or before; its wait status is then Status().
    bool Ended() { return m_status >= 0 || (m_pid > 0 && TryReapChild(m_pid, &m_status)); }
    int Status() const { return m_status; }

private:
    pid_t m_pid;
    int m_status = -1;
};

// The X ids of the visible windows whose names match the pattern, one a line, as xdotool finds them.
std::string VisibleWindows(const std::string& pattern) {
    return RunProgram({"xdotool", "search", "--onlyvisible", "--name", pattern}).output;
}

// The number after `lead` in the text once the line holding it is whole; 0 before.
unsigned long NumberAfter(const std::string& text, const std::string& lead) {
    size_t at = text.find(lead);
    if (at == std::string::npos || text.find('\n', at) == std::string::npos) return 0;
    return std::strtoul(text.c_str() + at + lead.size(), nullptr, 10);
}

// The data folder gone while the program serves a linked phone, with nothing open or with the
// preferences open: by the time the message shows, phones are served no more (both ports refuse,
// the phone is let go); a second start ends and only brings the message forward, nothing opening
// inside the message's loop; OK ends the program with status 1, nothing written at the path. The
// real program, since it ends its process at once; as root, in a mount namespace of its own.
TEST_F(TrayProgram, TheDataFolderGoneEndsServingAtOnceAndItsMessageIsAllThatAnswers) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    const struct {
        const char* name;
        bool unmounted;    // its disk unmounted; else renamed away and an empty folder made there
        bool preferences;  // open when the folder goes
    } cases[] = {
        {"its disk unmounted", true, false},
        {"renamed away, an empty folder in its place", false, false},
        {"renamed away while the preferences are open", false, true},
    };
    const std::string photos = m_dir.Join("few");
    for (int i = 0; i < 2; ++i) PutPhoto(photos + "/p" + std::to_string(i) + ".jpg", 9000 + i);
    const std::string key = HexBytes(kPairedPhoneKey.data(), kPairedPhoneKey.size());
    setenv("KELVO_ANNOUNCE", "0", 1);
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = m_dir.Join("data" + std::to_string(++row)), output = m_dir.Join("kelvo.txt");
        ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
        if (c.unmounted && mount("kelvo-test-data", data.c_str(), "tmpfs", 0, "size=64m") != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
        setenv("KELVO_DATA_DIR", data.c_str(), 1);
        ConfigurePhotoFolder(photos);
        QZUuid phoneId = QZUuid::NewRandom();
        PairPhone(phoneId);
        OwnChild program(StartProgramAtLogOn(output, c.preferences ? std::vector<std::string>{"-postsetup"}
                                                                    : std::vector<std::string>{}));
        ASSERT_GT(program.Pid(), 0);
        uint16_t linkPort = 0;
        ASSERT_TRUE(WaitFor([&] {
            linkPort = uint16_t(NumberAfter(TextOf(output), "listening on port "));
            return linkPort != 0 || program.Ended();
        }, std::chrono::seconds(60)) && linkPort != 0) << TextOf(output);

        std::unique_ptr<LineReader> says;
        OwnChild phone(StartUiPhoneReading("served", linkPort, phoneId, &says, {key, key}));
        ASSERT_GT(phone.Pid(), 0);
        ASSERT_TRUE(WaitFor([&] { return says->Saw("listed 2") || phone.Ended(); }, std::chrono::seconds(60)) &&
                    says->Saw("listed 2")) << says->Text();
        uint16_t videoPort = uint16_t(NumberAfter(says->Text(), "video port "));
        ASSERT_TRUE(Connects(linkPort) && Connects(videoPort)) << videoPort;
        std::string sheet;
        if (c.preferences) {
            ASSERT_TRUE(
                WaitFor([&] { return !(sheet = VisibleWindows("Kelvo on PC")).empty(); }, std::chrono::seconds(60)));
        }

        if (c.unmounted) {
            ASSERT_EQ(umount2(data.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        } else {
            ASSERT_EQ(rename(data.c_str(), (data + ".away").c_str()), 0) << std::strerror(errno);
            ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
        }
        std::string box;
        ASSERT_TRUE(WaitFor([&] { return !(box = VisibleWindows("^Kelvo for PC$")).empty() || program.Ended(); },
                            std::chrono::seconds(60)) && !box.empty())
            << "no message was shown; " << TextOf(output);
        EXPECT_FALSE(Connects(linkPort)) << "phones are refused by the time the message shows";
        EXPECT_FALSE(Connects(videoPort)) << "and so are videos";
        EXPECT_TRUE(WaitFor([&] { return says->Saw("dropped") || phone.Ended(); }, std::chrono::seconds(60)) &&
                    says->Saw("dropped")) << "the linked phone is let go; " << says->Text();

        // A window of the test's own over the message, which a second start brings forward.
        unsigned long message = std::stoul(box);
        GtkWidget* elsewhere = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_show(elsewhere);
        EXPECT_TRUE(WaitUntilDrawn(GTK_WINDOW(elsewhere)));
        unsigned long mine = XWindowOf(GTK_WINDOW(elsewhere));
        EXPECT_TRUE(WaitFor([&] { return IsStackedAbove(mine, message); }));
        OwnChild second(Spawn({KELVO_PROGRAM_PATH}));
        EXPECT_TRUE(WaitFor([&] { return second.Ended(); }, std::chrono::seconds(60)));
        EXPECT_TRUE(WIFEXITED(second.Status()) && WEXITSTATUS(second.Status()) == 0) << "status " << second.Status();
        // The start is taken by the running program: the message comes forward, or a window opens.
        WaitFor([&] { return IsStackedAbove(message, mine) || VisibleWindows("Kelvo on PC") != sheet; },
                std::chrono::seconds(60));
        EXPECT_TRUE(IsStackedAbove(message, mine)) << "the message is brought forward";
        EXPECT_EQ(VisibleWindows("Kelvo on PC"), sheet) << "nothing opens";
        EXPECT_EQ(VisibleWindows("^Kelvo for PC$"), box) << "the message stays";
        EXPECT_FALSE(program.Ended());
        gtk_widget_destroy(elsewhere);

        EXPECT_EQ(RunProgram({"xdotool", "windowfocus", "--sync", std::to_string(message)}).exitCode, 0);
        EXPECT_EQ(RunProgram({"xdotool", "key", "--clearmodifiers", "Return"}).exitCode, 0);
        EXPECT_TRUE(WaitFor([&] { return program.Ended(); }, std::chrono::seconds(60)))
            << "the program did not end; " << TextOf(output);
        EXPECT_TRUE(WIFEXITED(program.Status()) && WEXITSTATUS(program.Status()) == 1) << "status " << program.Status();
        EXPECT_NE(TextOf(output).find("kelvo: " + StderrLine(CTrayApp::DataFolderGoneText(KelvoWidePath(data))) + "\n"),
                  std::string::npos) << TextOf(output);
        EXPECT_EQ(Listing(data), "") << "nothing is written at the path";
        EXPECT_TRUE(WaitFor([&] { return phone.Ended(); }, std::chrono::seconds(60)));
        EXPECT_EQ(ExitCodeOfStatus(phone.Status()), 0u) << says->Text();
    }
}

// The data folder seen through another mount is the same folder: with its disk, itself or a
// folder above it bound onto itself (as sandboxes do to change a mount's propagation), the
// program runs on: it shows no message, serves, and writes its index for a photo added
// afterwards, seconds after the mount, when its once-a-second looks at the folder have passed.
// The real program, since a program that took the folder for gone would end its process; as
// root, in a mount namespace of its own.
TEST_F(TrayProgram, TheDataFolderSeenThroughAnotherMountIsTheSameFolderAndTheProgramRunsOn) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    const std::string disk = m_dir.Join("disk"), above = disk + "/above", data = above + "/data";
    const struct {
        const char* name;
        std::string folder;
        unsigned long flags;
    } cases[] = {
        {"its disk bound onto itself", disk, 0},
        {"the data folder bound onto itself", data, 0},
        {"a folder above it bound onto itself", above, 0},
        {"a folder above it bound onto itself (rbind)", above, MS_REC},
    };
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    if (mount("kelvo-test-data", disk.c_str(), "tmpfs", 0, "size=64m") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    ASSERT_TRUE(std::filesystem::create_directories(data));
    setenv("KELVO_DATA_DIR", data.c_str(), 1);
    setenv("KELVO_ANNOUNCE", "0", 1);
    ConfigurePhotoFolder();
    int seed = 7000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = m_dir.Join("kelvo.txt");
        pid_t program = StartProgramAtLogOn(output);
        ASSERT_GT(program, 0);
        int status = -1;
        auto ended = [&] { return status >= 0 || TryReapChild(program, &status); };
        std::string said;
        bool listening = WaitFor([&] {
            said = TextOf(output);
            return said.find("listening on port") != std::string::npos || ended();
        }, std::chrono::seconds(60));
        ASSERT_TRUE(listening && status < 0) << said;
        uint16_t port = uint16_t(std::stoi(said.substr(said.find("listening on port") + 17)));

        ASSERT_EQ(mount(c.folder.c_str(), c.folder.c_str(), nullptr, MS_BIND | c.flags, nullptr), 0) << std::strerror(errno);
        struct timespec mounted {};
        clock_gettime(CLOCK_REALTIME, &mounted);
        PutPhoto(m_dir.Join("photos/added" + std::to_string(seed) + ".jpg"), seed);
        ++seed;
        struct timespec later = mounted;
        later.tv_sec += 2;
        bool wrote = WaitFor([&] { return WrittenAfter(data, later) || ended(); }, std::chrono::seconds(60));
        EXPECT_TRUE(wrote && !ended()) << "the program writes on, two seconds after the mount; " << TextOf(output);
        EXPECT_EQ(RunProgram({"xdotool", "search", "--onlyvisible", "--name", "^Kelvo for PC$"}).output, "")
            << "no message is shown";
        EXPECT_TRUE(Connects(port)) << "the program serves on port " << port;
        EXPECT_EQ(TextOf(output).find("is gone"), std::string::npos) << TextOf(output);
        if (!ended()) {
            kill(program, SIGKILL);
            ExitCodeOf(program);
        }
        // The bind alone: the disk stays for the next case.
        EXPECT_EQ(umount2(c.folder.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
}

// What the program writes on stderr meanwhile, in a file, for the life of the object.
class StderrInFile {
public:
    explicit StderrInFile(const std::string& path) : m_saved(dup(2)) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::fflush(stderr);
        if (fd >= 0) dup2(fd, 2);
        if (fd >= 0) close(fd);
    }
    ~StderrInFile() {
        std::fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
    }
    StderrInFile(const StderrInFile&) = delete;
    StderrInFile& operator=(const StderrInFile&) = delete;

private:
    int m_saved;
};

// How many whole lines of the text read `line`.
size_t CountLines(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1))
        if (at == 0 || text[at - 1] == '\n') ++count;
    return count;
}

ino_t InodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Saves into the data folder that fail because its file system is read-only or full, while the
// program runs: told once a spell, in a message the program runs on beside (it ticks and saves
// while the message is up) and in one line on stderr; a folder added meanwhile is written into
// the settings once they can be written, without another change; a failure after a save that
// succeeded is told again, its message in place of the last. As root, in a mount namespace of its
// own, the data folder on a tmpfs.
TEST_F(TrayProgram, SavesThatFailForTheFileSystemAreToldOnceASpellAndWrittenOnceTheyCanBe) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    const std::string disk = m_dir.Join("disk"), data = disk + "/data", filler = disk + "/filler";
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    if (mount("kelvo-test-data", disk.c_str(), "tmpfs", 0, "size=64m") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
    setenv("KELVO_DATA_DIR", data.c_str(), 1);
    ConfigurePhotoFolder();
    const std::string config = data + "/Library/Application Support/server.cfg";
    const struct {
        const char* name;
        int error;
        std::function<bool()> refuse;
        std::function<bool()> allow;
    } cases[] = {
        // A remount of the tmpfs is refused while the program holds files open for writing; bound
        // read-only onto itself, the folder refuses every file made or replaced at its path.
        {"read_only", EROFS,
         [&] {
             return mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
         },
         [&] { return umount2(data.c_str(), 0) == 0; }},
        {"full", ENOSPC, [&] { return KelvoFillDisk(filler) == ENOSPC; }, [&] { return unlink(filler.c_str()) == 0; }},
    };
    int seed = 9100;
    // Each case's folder stays with its two photos: the next case starts with them listed.
    int listed = kPhotoCount;
    auto ready = [](int photos) {
        char text[64];
        std::snprintf(text, sizeof text, "Kelvo is ready\r\n%d,%03d photos", photos / 1000, photos % 1000);
        return std::string(text);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string more = m_dir.Join(std::string("more-") + c.name), output = m_dir.Join("stderr.txt");
        const std::string told = "kelvo: " + StderrLine(CTrayApp::SaveFailureText(KelvoWidePath(data), c.error));
        const std::string back = "kelvo: the data folder " + data + " can be written again";
        auto said = [&] { return TextOf(output); };
        ino_t refused = 0;
        std::string first, second;
        std::string facts;
        int32_t code = -1;
        {
            StderrInFile errors(output);
            CTrayApp app(TestAppOptions());
            Scenario s;
            auto tip = [&] { return KelvoUtf8Path(app.GetTrayIcon()->GetNotifyIcon()->GetTip()); };
            s.Add("ready", [&] { return app.GetTrayIcon() && tip() == ready(listed); }, [&] {
                ASSERT_TRUE(c.refuse()) << std::strerror(errno);
                refused = InodeOf(config);
                // A folder added, as the Photos page adds one: the settings' save fails, and so
                // does the one after the folder's first walk.
                PutPhoto(more + "/m1.jpg", seed++);
                PhotoServer* server = app.GetServer();
                server->BeginChange(true);
                QZRefPtr<SourceList> list = server->GetSourceList();
                list->Add(new FileSource(list.Get(), QZUuid::NewRandom(), KelvoWidePath(more)));
                server->GetLibrary()->RebuildHandlers();
                server->EndChange(true);
            });
            s.Add("told, and the folder walked", [&] {
                return ShownMessageBox() && tip() == ready(listed + 1);
            }, [&] {
                first = MessageBoxText();
                EXPECT_EQ(InodeOf(config), refused) << "the settings were written while they could not be";
                ASSERT_TRUE(c.allow()) << std::strerror(errno);
            });
            s.Add("written once they can be, the message still up", [&] {
                return InodeOf(config) != refused && said().find(back) != std::string::npos;
            }, [&] {
                EXPECT_NE(ShownMessageBox(), nullptr) << "the message is left to its reader";
                ASSERT_TRUE(c.refuse()) << std::strerror(errno);
                PutPhoto(more + "/m2.jpg", seed++);
            });
            s.Add("told again", [&] { return CountLines(said(), told) == 2 && ShownMessageBox(); }, [&] {
                second = AnswerMessageBox((std::string("save_failure_") + c.name).c_str());
                ASSERT_TRUE(c.allow()) << std::strerror(errno);
                PostQuitMessage(0);
            });
            code = RunAndLook(app, s, {"kelvo", "-startup"}, &facts);
            EXPECT_EQ(s.Done(), 4u) << "stopped waiting for: " << s.Waiting() << "; " << facts
                                    << "; stderr: " << said();
        }
        listed += 2;
        EXPECT_EQ(code, 0);
        std::string text = CTrayApp::SaveFailureText(KelvoWidePath(data), c.error);
        EXPECT_EQ(first, text);
        EXPECT_EQ(second, text);
        EXPECT_EQ(CountLines(said(), told), 2u) << said();
        EXPECT_GE(CountLines(said(), back), 1u) << said();
        EXPECT_EQ(ShownMessageBox(), nullptr) << "one message up at a time";

        // Nothing lost: the folder added while the settings could not be written is in them.
        QZRefPtr<AppEnvironment> environment(new AppEnvironment);
        ASSERT_TRUE(environment->BuildLayout());
        QZRefPtr<PhotoServer> server = PhotoServer::Create(environment.Get(), QuietServerSettings());
        ASSERT_TRUE(server);
        QZRefPtr<SourceList> sources = server->GetSourceList();
        bool kept = false;
        for (int32_t i = 0; i < sources->Count(); ++i)
            kept = kept || static_cast<FileSource*>(sources->GetAt(i))->GetFolder() == KelvoWidePath(more);
        EXPECT_TRUE(kept) << "the folder added is in the settings";
        server->Shutdown();
        environment->Close();
    }
}

// A data folder that is a symbolic link to a missing folder (its disk not mounted): the start-up
// message names the link and its target, the program ends with status 1, and nothing is made.
TEST_F(TrayProgram, ADataFolderThatIsALinkToAMissingFolderIsNamedAtTheStart) {
    const std::string link = m_dir.Join("link"), target = m_dir.Join("disk/kelvo");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    setenv("KELVO_DATA_DIR", link.c_str(), 1);
    CTrayApp app(TestAppOptions());
    int32_t code = 0;
    std::string said = RunToStartupMessage(app, &code);
    EXPECT_EQ(said, CTrayApp::DataFolderLinkDanglingText(KelvoWidePath(link), "is a symbolic link to " + target +
                                                                                  ", which is missing"));
    EXPECT_EQ(said, "Kelvo for PC cannot start: its data folder " + link + " is a symbolic link to " + target +
                        ", which is missing.\n\nMake that folder, or point the link at another folder, then start "
                        "Kelvo for PC again.");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(app.GetServer(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(m_dir.Join("disk"))) << "nothing is made where the link leads";
}

// Without the DNS-SD client library phones cannot find the program: the start says what is
// missing and ends as a failure, with status 1.
TEST_F(TrayProgram, WithoutTheDnsSdLibraryTheStartSaysWhatIsMissingAndEndsWithStatusOne) {
    QZDnsSd::SetLibraryName("libkelvo-test-no-such-dns-sd.so.1");
    CTrayApp app(TestAppOptions());
    int32_t code = 0;
    std::string said = RunToStartupMessage(app, &code);
    QZDnsSd::SetLibraryName(nullptr);
    EXPECT_NE(said.find("The \"Bonjour\" component is needed"), std::string::npos) << said;
    EXPECT_EQ(code, 1);
}

// A message shown while the start's own is up (saves that failed meanwhile, not waited for) is
// read first too: the wizard the start opens opens once that one is answered, at the program's
// next tick, not never.
TEST_F(TrayProgram, TheWizardOfAStartWaitsForAMessageShownMeanwhile) {
    std::string config = DataFile("Library/Application Support/server.cfg");
    std::string good = TextOf(config);
    ASSERT_GT(good.size(), 2u);
    ASSERT_EQ(truncate(config.c_str(), off_t(good.size() / 2)), 0);
    CTrayApp app(TestAppOptions());
    Scenario s;
    GtkWidget* box = nullptr;
    s.Add("the start's message", [&] { return ShownMessageBox() != nullptr; }, [&] {
        GtkWidget* lost = GTK_WIDGET(ShownMessageBox());
        box = ShowMessageBox(nullptr, "Read me first.", "Kelvo for PC", kMessageBoxIconWarning);
        ASSERT_NE(box, nullptr);
        g_object_add_weak_pointer(G_OBJECT(box), reinterpret_cast<gpointer*>(&box));
        gtk_dialog_response(GTK_DIALOG(lost), GTK_RESPONSE_OK);
    });
    // Polled once the start went on past its message: it has made its window, or has left it to
    // come.
    s.Add("the other message", [&] { return GTK_WIDGET(ShownMessageBox()) == box; }, [&] {
        EXPECT_EQ(app.GetOpenWizard(), nullptr) << "the wizard opened beside the message";
        if (box) gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    });
    s.Add("wizard", [&] { return app.GetOpenWizard() != nullptr; }, [&] { PostQuitMessage(0); });
    std::string facts;
    EXPECT_EQ(RunAndLook(app, s, {"kelvo"}, &facts), 0);
    EXPECT_EQ(s.Done(), s.Count()) << "stopped waiting for: " << s.Waiting() << "; " << facts;
    if (box) gtk_widget_destroy(box);
}

// Settings cut short are kept aside and the program starts anew: it says so where the user looks,
// before the wizard asks for the phone again, and only at the start that found them; it says the
// phones must be linked again only when the settings held any.
TEST_F(TrayProgram, LostSettingsAreToldOnceBeforeTheWizard) {
    std::string config = DataFile("Library/Application Support/server.cfg");
    const struct {
        const char* name;
        bool phonePaired;
        std::string said;
    } cases[] = {
        {"no phone paired", false,
         "Kelvo for PC could not read its settings and has started anew: your photo folders must be added again.\n\n"
         "The settings file was kept as " + config + ".bad. To have your photo folders back, quit Kelvo for PC, put "
         "that file back as " + config + ", then start Kelvo for PC again."},
        {"a phone paired", true,
         "Kelvo for PC could not read its settings and has started anew: your iPhones must be linked again and your "
         "photo folders added again.\n\nThe settings file was kept as " + config + ".bad. To have your iPhones and "
         "photo folders back, quit Kelvo for PC, put that file back as " + config + ", then start Kelvo for PC again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.phonePaired) PairPhone();
        std::string good = TextOf(config);
        ASSERT_GT(good.size(), 2u);
        ASSERT_EQ(truncate(config.c_str(), off_t(good.size() / 2)), 0);
        {
            CTrayApp app(TestAppOptions());
            Scenario s;
            std::string said;
            s.Add("message", [&] { return !(said = AnswerMessageBox(nullptr)).empty(); }, [&] {
                EXPECT_EQ(app.GetOpenWizard(), nullptr) << "the message comes first";
            });
            s.Add("wizard", [&] { return app.GetOpenWizard() != nullptr; }, [&] { PostQuitMessage(0); });
            std::string facts;
            int32_t code = 0;
            std::string stderrText = RunAndHear(app, s, {"kelvo"}, &code, &facts);
            EXPECT_EQ(s.Done(), 2u) << "stopped waiting for: " << s.Waiting() << "; " << facts;
            EXPECT_EQ(said, c.said);
            EXPECT_EQ(CountLines(stderrText, "Kelvo for PC: " + StderrLine(c.said)), 1u) << stderrText;
        }
        EXPECT_EQ(TextOf(config + ".bad"), good.substr(0, good.size() / 2));
        CTrayApp app(TestAppOptions());
        Scenario s;
        std::string said;
        s.Add("ready", [&] {
            said += AnswerMessageBox(nullptr);
            return app.GetTrayIcon() && app.GetTrayIcon()->GetState() == kTrayStateReady;
        }, [&] { PostQuitMessage(0); });
        std::string facts;
        EXPECT_EQ(RunAndLook(app, s, {"kelvo", "-startup"}, &facts), 0);
        EXPECT_EQ(s.Done(), 1u) << "stopped waiting for: " << s.Waiting() << "; " << facts;
        EXPECT_EQ(said, "") << "told again at the next start";
        // The next row starts from a first set-up again.
        ASSERT_TRUE(std::filesystem::remove(config + ".bad"));
        ConfigurePhotoFolder();
    }
}

// The same desktop without a system tray (several desktops ship without one) until the test
// starts one.
class TrayProgramWithoutTray : public TrayProgram {
protected:
    TrayProgramWithoutTray() : TrayProgram(false) {}
};

// What a start of the user's says on stderr when no tray took the icon.
const std::string kNoTrayLine = "Kelvo for PC: no system tray was found; the icon shows once one starts";

// The type names of this process's windows on screen. The tray icon's own window is left out:
// GTK counts it as mapped from the start, but only a tray shows it.
std::vector<std::string> ShownWindows() {
    std::vector<std::string> names;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (gtk_widget_get_mapped(GTK_WIDGET(l->data)) && !g_str_equal(G_OBJECT_TYPE_NAME(l->data), "GtkTrayIcon"))
            names.push_back(G_OBJECT_TYPE_NAME(l->data));
    g_list_free(all);
    return names;
}

// Started by the user on a configured folder with no tray: once the wait for a tray is over the
// preferences open and stderr says why, once. A tray that comes then shows the icon, which works
// with the preferences open and after they closed.
TEST_F(TrayProgramWithoutTray, AStartByTheUserOpensThePreferencesAndATrayThatComesLaterShowsTheIcon) {
    PairPhone();
    CTrayApp app(TestAppOptions());
    Scenario s;
    auto notify = [&] { return app.GetTrayIcon()->GetNotifyIcon(); };
    CPreferencesSheet* opened = nullptr;
    s.Add("preferences", [&] { return app.GetOpenSheet() && app.GetOpenSheet()->GetActivePage(); }, [&] {
        opened = app.GetOpenSheet();
        EXPECT_TRUE(app.IsTrayWaitOver()) << "opened before the wait for a tray ended";
        EXPECT_FALSE(notify()->IsEmbedded());
        ASSERT_TRUE(WaitUntilDrawn(opened->GetGtkWindow()));
        EXPECT_TRUE(TakeScreenshot(opened->GetGtkWindow(), "preferences_without_tray", nullptr));
        StartTray();
    });
    s.Add("icon shown beside the preferences", [&] { return notify()->IsEmbedded() && TrayIconShown(notify()); },
          [&] {
              EXPECT_EQ(app.GetOpenSheet(), opened);
              EXPECT_TRUE(ClickTrayIcon(notify()));
          });
    s.Add("menu open over the preferences", [&] { return TrayMenuShown(app); }, [&] {
        EXPECT_EQ(TrayMenuTexts(app), (std::vector<std::string>{"Add Photos to your iPhone...",
                                                             "Open Kelvo &Preferences...", "-", "&Help", "-", "&Exit"}));
        EXPECT_TRUE(ScreenshotOfTray(app, "tray_menu_after_a_late_tray"));
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(app.GetTrayIcon()->GetMenu()->GetHandle()));
    });
    s.Add("menu closed", [&] { return !app.GetTrayIcon()->GetMenu()->IsTracking(); },
          [&] { gtk_button_clicked(GTK_BUTTON(app.GetOpenSheet()->GetDlgItem(IDOK)->GetWidget())); });
    s.Add("preferences closed, icon still shown",
          [&] { return app.GetOpenSheet() == nullptr && notify()->IsEmbedded() && TrayIconShown(notify()); },
          [&] { EXPECT_TRUE(ClickTrayIcon(notify())); });
    s.Add("menu open", [&] { return TrayMenuShown(app); },
          [&] { ChooseTrayMenuItem(app, u"Open Kelvo &Preferences..."); });
    s.Add("preferences from the tray", [&] { return app.GetOpenSheet() != nullptr; }, [&] { PostQuitMessage(0); });
    std::string facts;
    int32_t code = 0;
    std::string said = RunAndHear(app, s, {"kelvo"}, &code, &facts);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(s.Done(), 7u) << "stopped waiting for: " << s.Waiting() << "; " << facts;
    EXPECT_EQ(CountLines(said, kNoTrayLine), 1u) << said;
}

// Not yet set up: the set-up wizard opens at once, as with a tray, and stays the one window; the
// wait's end only says on stderr that no tray was found.
TEST_F(TrayProgramWithoutTray, AStartByTheUserNotYetSetUpKeepsTheWizardAndSaysWhy) {
    CTrayApp app(TestAppOptions());
    Scenario s;
    CDialog* wizard = nullptr;
    s.Add("wizard", [&] { return (wizard = app.GetOpenWizard()) != nullptr; }, nullptr);
    s.Add("wait over", [&] { return app.IsTrayWaitOver(); }, [&] {
        EXPECT_EQ(app.GetOpenWizard(), wizard);
        EXPECT_EQ(app.GetOpenSheet(), nullptr);
        PostQuitMessage(0);
    });
    std::string facts;
    int32_t code = 0;
    std::string said = RunAndHear(app, s, {"kelvo"}, &code, &facts);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(s.Done(), 2u) << "stopped waiting for: " << s.Waiting() << "; " << facts;
    EXPECT_EQ(CountLines(said, kNoTrayLine), 1u) << said;
}

// At log-on the desktop's tray may come later: past the wait, and with the photos indexed,
// nothing is shown and nothing said; the tray that comes shows the icon.
TEST_F(TrayProgramWithoutTray, AtLogOnNothingOpensNothingIsSaidAndATrayThatComesLaterShowsTheIcon) {
    PairPhone();
    CTrayApp app(TestAppOptions());
    Scenario s;
    auto notify = [&] { return app.GetTrayIcon()->GetNotifyIcon(); };
    s.Add("wait over, photos indexed",
          [&] { return app.IsTrayWaitOver() && app.GetTrayIcon()->GetState() == kTrayStateReady; }, [&] {
              EXPECT_FALSE(notify()->IsEmbedded());
              EXPECT_EQ(app.GetOpenSheet(), nullptr);
              EXPECT_EQ(app.GetOpenWizard(), nullptr);
              EXPECT_EQ(ShownWindows(), std::vector<std::string>{});
              StartTray();
          });
    s.Add("icon shown", [&] { return notify()->IsEmbedded() && TrayIconShown(notify()); }, [&] {
        EXPECT_EQ(app.GetOpenSheet(), nullptr);
        PostQuitMessage(0);
    });
    std::string facts;
    int32_t code = 0;
    std::string said = RunAndHear(app, s, {"kelvo", "-startup"}, &code, &facts);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(s.Done(), 2u) << "stopped waiting for: " << s.Waiting() << "; " << facts;
    EXPECT_EQ(said.find("system tray"), std::string::npos) << said;
}

// A tray that took the icon and ended before the wait was over leaves nothing on screen: the
// preferences open as with no tray at all. The program's clock stands still until the test has
// seen the tray's end, so the wait cannot end first.
TEST_F(TrayProgram, ATrayThatEndsWithinTheWaitCountsAsNone) {
    PairPhone();
    KelvoFakeClock clock;
    CTrayApp app(TestAppOptions());
    Scenario s;
    auto notify = [&] { return app.GetTrayIcon()->GetNotifyIcon(); };
    s.Add("icon shown", [&] { return app.GetTrayIcon() && notify()->IsEmbedded() && TrayIconShown(notify()); }, [&] {
        kill(m_tray, SIGTERM);
        ExitCodeOf(m_tray);
        m_tray = -1;
    });
    s.Add("tray gone", [&] { return !notify()->IsEmbedded(); }, [&] {
        EXPECT_FALSE(app.IsTrayWaitOver());
        clock.Advance(kTrayWaitMs);
    });
    s.Add("preferences", [&] { return app.GetOpenSheet() != nullptr; }, [&] { PostQuitMessage(0); });
    std::string facts;
    int32_t code = 0;
    std::string said = RunAndHear(app, s, {"kelvo"}, &code, &facts);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(s.Done(), 3u) << "stopped waiting for: " << s.Waiting() << "; " << facts;
    EXPECT_EQ(CountLines(said, kNoTrayLine), 1u) << said;
}

// A message up as the wait ends (saves failing, say) is read first: the preferences the wait
// would open open once it is answered, at the program's next tick, not never. The program's clock
// moves only when the test moves it.
TEST_F(TrayProgramWithoutTray, TheWindowTheWaitWouldOpenBesideAMessageOpensOnceItIsAnswered) {
    PairPhone();
    KelvoFakeClock clock;
    CTrayApp app(TestAppOptions());
    Scenario s;
    GtkWidget* box = nullptr;
    s.Add("icon made", [&] { return app.GetTrayIcon() != nullptr; }, [&] {
        box = ShowMessageBox(nullptr, "Read me first.", "Kelvo for PC", kMessageBoxIconWarning);
        ASSERT_NE(box, nullptr);
        g_object_add_weak_pointer(G_OBJECT(box), reinterpret_cast<gpointer*>(&box));
        clock.Advance(kTrayWaitMs);
        QZFireTickEvents(nullptr);
        EXPECT_TRUE(app.IsTrayWaitOver());
        EXPECT_EQ(app.GetOpenSheet(), nullptr) << "the preferences opened beside the message";
        gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    });
    s.Add("answered", [&] { return box == nullptr; }, [&] {
        clock.Advance(kAppTickMs);
        QZFireTickEvents(nullptr);
    });
    s.Add("preferences", [&] { return app.GetOpenSheet() != nullptr; }, [&] { PostQuitMessage(0); });
    std::string facts;
    int32_t code = 0;
    std::string said = RunAndHear(app, s, {"kelvo"}, &code, &facts);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(s.Done(), s.Count()) << "stopped waiting for: " << s.Waiting() << "; " << facts;
    EXPECT_EQ(CountLines(said, kNoTrayLine), 1u) << said;
    if (box) gtk_widget_destroy(box);
}

// A quit (the tray's Exit, an uninstall) before the wait ends, or as it ends: the program ends
// without opening a window or saying anything of a tray, and its wait never ends after the
// program did. The program's clock moves only when the test moves it; the shared tick is fired
// with the quit posted, as the loop may run it before the quit ends the loop.
TEST_F(TrayProgramWithoutTray, AQuitBeforeOrAsTheWaitEndsOpensNothingAndSaysNothing) {
    PairPhone();
    for (bool asItEnds : {false, true}) {
        SCOPED_TRACE(asItEnds ? "as the wait ends" : "before the wait ends");
        KelvoFakeClock clock;
        CTrayApp app(TestAppOptions());
        Scenario s;
        s.Add("icon made", [&] { return app.GetTrayIcon() != nullptr; }, [&] {
            EXPECT_FALSE(app.IsTrayWaitOver());
            if (asItEnds) clock.Advance(kTrayWaitMs);
            PostQuitMessage(0);
            QZFireTickEvents(nullptr);
            EXPECT_EQ(app.IsTrayWaitOver(), asItEnds);
            EXPECT_EQ(app.GetOpenSheet(), nullptr);
        });
        std::string facts;
        int32_t code = 0;
        std::string said = RunAndHear(app, s, {"kelvo"}, &code, &facts);
        clock.Advance(kTrayWaitMs);
        QZFireTickEvents(nullptr);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(s.Done(), 1u) << "stopped waiting for: " << s.Waiting() << "; " << facts;
        EXPECT_EQ(app.IsTrayWaitOver(), asItEnds) << "the wait ended after the program";
        EXPECT_EQ(said.find("system tray"), std::string::npos) << said;
    }
}

// The tray program on a laptop's screen under a window manager (openbox), with trayer there as the
// tray; the programs the test starts show on that screen too.
class TrayProgramUnderWindowManager : public TrayProgram {
protected:
    TrayProgramUnderWindowManager() : TrayProgram(false) {}

    void SetUp() override {
        ASSERT_TRUE(StartUiForTests()) << "no display";
        ASSERT_TRUE(m_screen.Start(true));
        const char* display = getenv("DISPLAY");
        m_display = display ? display : "";
        setenv("DISPLAY", m_screen.Name().c_str(), 1);
        TrayProgram::SetUp();
        if (HasFatalFailure()) return;
        StartTray();
    }
    void TearDown() override {
        TrayProgram::TearDown();
        setenv("DISPLAY", m_display.c_str(), 1);
    }

    // Kept in *box while it is up (a weak pointer).
    static void KeepBox(GtkWindow* shown, GtkWindow** box) {
        *box = shown;
        if (shown) g_object_add_weak_pointer(G_OBJECT(shown), reinterpret_cast<gpointer*>(box));
    }
    // Its OK clicked, as a user's.
    static void ClickOk(GtkWindow* box) {
        ClickWidget(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK));
    }

    LaptopScreen m_screen;
    std::string m_display;
};

// The message that saves failed, shown as the program shows it (not waited for), stays up until it
// is answered: a second start brings it forward over another program's window and opens nothing
// beside it; shown over the preferences, it stays when the user closes them (Escape, or the window
// manager's close); a click on the tray icon brings it forward again and opens no menu.
TEST_F(TrayProgramUnderWindowManager, TheMessageThatSavesFailedStaysUpUntilItIsAnswered) {
    const struct {
        const char* name;
        void (*close)(GtkWindow*);  // the preferences, open under the message; null: nothing is open
    } cases[] = {
        {"nothing open", nullptr},
        {"over the preferences, closed by Escape", [](GtkWindow* w) { PressKey(w, GDK_KEY_Escape); }},
        {"over the preferences, closed by the window manager", [](GtkWindow* w) { CloseByWindowManager(w); }},
    };
    // Set up: a second start would open the preferences.
    PairPhone();
    const std::string text = CTrayApp::SaveFailureText(KelvoWidePath(m_dir.Join("data")), ENOSPC);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTrayApp app(TestAppOptions());
        Scenario s;
        GtkWindow* box = nullptr;
        CPreferencesSheet* sheet = nullptr;
        std::unique_ptr<OtherProgramWindow> other;
        std::unique_ptr<OwnChild> second;
        auto notify = [&] { return app.GetTrayIcon()->GetNotifyIcon(); };
        auto show = [&] {
            KeepBox(GTK_WINDOW(ShowMessageBox(nullptr, text, QZToUtf8ByUnit(QZString(kAppName)), kMessageBoxIconWarning)),
                    &box);
        };
        s.Add("ready", [&] {
            return app.GetTrayIcon() && app.GetTrayIcon()->GetState() == kTrayStateReady && notify()->IsEmbedded() &&
                   TrayIconShown(notify());
        }, [&] {
            if (c.close) app.ShowPreferences(false);
            else show();
        });
        if (c.close) {
            s.Add("preferences", [&] { return (sheet = app.GetOpenSheet()) && sheet->GetActivePage(); }, [&] {
                ASSERT_TRUE(WaitUntilDrawn(sheet->GetGtkWindow()));
                show();
            });
        }
        s.Add("message", [&] { return box && gtk_widget_get_mapped(GTK_WIDGET(box)); }, [&] {
            EXPECT_TRUE(WaitUntilDrawn(box) && m_screen.WaitForWindowManager());
            other = std::make_unique<OtherProgramWindow>(m_screen);
        });
        // Polled while the step before waits for the message to be drawn, before there is another
        // program's window.
        s.Add("covered", [&] { return !box || (other && other->Above(box)); },
              [&] { second = std::make_unique<OwnChild>(Spawn({KELVO_PROGRAM_PATH})); });
        s.Add("second start ended", [&] { return second->Ended(); },
              [&] { EXPECT_EQ(ExitCodeOfStatus(second->Status()), 0u); });
        s.Add("brought forward", [&] { return box && other && other->Below(box); }, [&] {
            EXPECT_EQ(app.GetOpenSheet(), sheet) << "nothing opens beside the message";
            EXPECT_EQ(app.GetOpenWizard(), nullptr);
            EXPECT_TRUE(!sheet || StackedAbove(box, sheet->GetGtkWindow()));
            other.reset();
            if (c.close) c.close(sheet->GetGtkWindow());
        });
        if (c.close) {
            s.Add("preferences closed", [&] { return app.GetOpenSheet() == nullptr; }, [&] {
                ASSERT_NE(box, nullptr) << "the message went with the preferences";
                EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(box)));
            });
        }
        s.Add("message up", [&] { return box != nullptr; },
              [&] { other = std::make_unique<OtherProgramWindow>(m_screen); });
        s.Add("covered again", [&] { return !box || (other && other->Above(box)); },
              [&] { EXPECT_TRUE(ClickTrayIcon(notify())); });
        s.Add("brought forward by the icon", [&] { return box && other && other->Below(box); }, [&] {
            EXPECT_FALSE(TrayMenuShown(app)) << "no menu opens beside the message";
            EXPECT_EQ(app.GetOpenSheet(), nullptr);
            other.reset();
        });
        s.Add("answer", nullptr, [&] {
            if (box) ClickOk(box);
        });
        s.Add("answered", [&] { return box == nullptr; }, [] { PostQuitMessage(0); });
        std::string facts;
        EXPECT_EQ(RunAndLook(app, s, {"kelvo", "-startup"}, &facts), 0);
        EXPECT_EQ(s.Done(), s.Count()) << "stopped waiting for: " << s.Waiting() << "; " << facts;
        if (box) gtk_widget_destroy(GTK_WIDGET(box));
    }
}

// A start that fails with a message: a second start meanwhile ends and brings the message forward,
// and nothing opens inside the message's loop (the second start opened the set-up wizard there,
// whose grab left the message's OK doing nothing), nor does a click on the tray icon where there
// is one; OK ends the program with status 1.
TEST_F(TrayProgramUnderWindowManager, AStartThatFailsWithAMessageOpensNothingInsideItAndEndsWithStatusOne) {
    const std::string link = m_dir.Join("link"), data = m_dir.Join("data");
    ASSERT_EQ(symlink(m_dir.Join("disk/kelvo").c_str(), link.c_str()), 0);
    const struct {
        const char* name;
        std::function<void()> arrange, undo;
        bool trayIcon;  // the start made its icon before it failed
    } cases[] = {
        {"its data folder a link to a missing folder", [&] { setenv("KELVO_DATA_DIR", link.c_str(), 1); },
         [&] { setenv("KELVO_DATA_DIR", data.c_str(), 1); }, false},
        {"without the DNS-SD client library", [] { QZDnsSd::SetLibraryName("libkelvo-test-no-such-dns-sd.so.1"); },
         [] { QZDnsSd::SetLibraryName(nullptr); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        CTrayApp app(TestAppOptions());
        Scenario s;
        GtkWindow* box = nullptr;
        std::unique_ptr<OtherProgramWindow> other;
        std::unique_ptr<OwnChild> second;
        auto notify = [&] { return app.GetTrayIcon() ? app.GetTrayIcon()->GetNotifyIcon() : nullptr; };
        s.Add("message", [&] { return ShownMessageBox() != nullptr; }, [&] {
            KeepBox(GTK_WINDOW(ShownMessageBox()), &box);
            EXPECT_TRUE(WaitUntilDrawn(box) && m_screen.WaitForWindowManager());
            other = std::make_unique<OtherProgramWindow>(m_screen);
        });
        s.Add("covered", [&] { return !box || (other && other->Above(box)); },
              [&] { second = std::make_unique<OwnChild>(Spawn({KELVO_PROGRAM_PATH})); });
        s.Add("second start ended", [&] { return second->Ended(); },
              [&] { EXPECT_EQ(ExitCodeOfStatus(second->Status()), 0u); });
        s.Add("brought forward", [&] { return box && other && other->Below(box); }, [&] {
            EXPECT_EQ(app.GetOpenWizard(), nullptr) << "the wizard opened inside the message";
            EXPECT_EQ(app.GetOpenSheet(), nullptr);
            EXPECT_EQ(ShownWindows(), std::vector<std::string>{"GtkMessageDialog"});
            other.reset();
        });
        if (c.trayIcon) {
            s.Add("icon shown", [&] { return notify() && notify()->IsEmbedded() && TrayIconShown(notify()); },
                  [&] { other = std::make_unique<OtherProgramWindow>(m_screen); });
            s.Add("covered again", [&] { return !box || (other && other->Above(box)); },
                  [&] { EXPECT_TRUE(ClickTrayIcon(notify())); });
            s.Add("brought forward by the icon", [&] { return box && other && other->Below(box); }, [&] {
                EXPECT_FALSE(TrayMenuShown(app)) << "no menu opens inside the message";
                other.reset();
            });
        }
        s.Add("answer", nullptr, [&] {
            // A wizard opened inside the message would hold the OK until it ended.
            if (CDialog* wizard = app.GetOpenWizard()) wizard->EndDialog(IDCANCEL);
            if (box) ClickOk(box);
        });
        std::string facts;
        int32_t code = RunAndLook(app, s, {"kelvo"}, &facts);
        c.undo();
        EXPECT_EQ(code, 1);
        EXPECT_EQ(s.Done(), s.Count()) << "stopped waiting for: " << s.Waiting() << "; " << facts;
    }
}

}  // namespace
