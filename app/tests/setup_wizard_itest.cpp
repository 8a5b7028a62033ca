// The first start on a virtual display, as a new user meets it: an empty data folder and a
// Pictures folder of photos. The real kelvo binary is driven through the X server as a person
// would (the keyboard, the window's close request, screenshots of its window) while the phone
// test client pairs over loopback, and what the program stored is read back from its data
// folder; the application object in this process shows what the pages do at their limits.
#include <gtest/gtest.h>
#include <glob.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/resource_ids.h"
#include "app/setup_wizard.h"
#include "app/tests/pairing_phone.h"
#include "app/tests/tray_app_options.h"
#include "app/tests/ui_children.h"
#include "app/tests/ui_scenario.h"
#include "app/tests/ui_testing.h"
#include "app/tests/ui_tray.h"
#include "app/tray_app.h"
#include "app/wizard_pages.h"
#include "foundation/files.h"
#include "foundation/testing/message_pump.h"
#include "foundation/testing/path_text.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/uuid.h"
#include "library/sources/source.h"
#include "library/sources/source_list.h"
#include "library/tests/photo_tree.h"
#include "platform/message_loop.h"
#include "platform/spawn.h"
#include "server/link/link_server.h"
#include "server/server_config.h"

// Last: its macros would reach into the headers above.
#include <X11/Xlib.h>

#ifndef KELVO_PROGRAM_PATH
#define KELVO_PROGRAM_PATH "app/kelvo"
#endif

namespace {

constexpr int kPhotoCount = 12;
constexpr auto kWaitLimit = std::chrono::seconds(30);
// The share of the wizard's pixels that differ when it shows another page. A page's titles,
// pictures or digits change about a tenth of them or more; a button pressed or the spinner's
// turn, about one in a hundred.
constexpr double kNewPageShare = 0.04;

// The whole output of a command run without a shell.
std::string Output(const std::vector<std::string>& words) {
    int fds[2];
    if (pipe(fds) != 0) return std::string();
    pid_t pid = SpawnChild(words, fds[1]);
    close(fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) out.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    if (pid > 0) WaitForChild(pid, &status);
    return out;
}

bool Succeeds(const std::vector<std::string>& words) {
    pid_t pid = SpawnChild(words);
    int status = 0;
    return pid > 0 && WaitForChild(pid, &status) && ExitCodeOfStatus(status) == 0;
}

bool WaitFor(const std::function<bool()>& ready) {
    auto end = std::chrono::steady_clock::now() + kWaitLimit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

void PumpFor(int64_t ms) { KelvoPumpUntil([] { return false; }, ms); }

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}


// What the frame's close box does: the window manager's request to close the window.
bool AskToClose(const std::string& window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(std::stoul(window));
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    bool sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
    XCloseDisplay(display);
    return sent;
}

class FirstStart : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartUiForTests()) << "no display";
        for (const char* sub : {"home", "home/Pictures", "run", "config", "data"}) mkdir(m_dir.Join(sub).c_str(), 0700);
        for (int i = 0; i < kPhotoCount; ++i)
            m_photos.push_back(PutPhoto(m_dir.Join("home/Pictures/trip/p" + std::to_string(i) + ".jpg"), i + 1));
        std::ofstream(m_dir.Join("config/user-dirs.dirs")) << "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n";
        setenv("HOME", m_dir.Join("home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", m_dir.Join("run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", m_dir.Join("config").c_str(), 1);
        setenv("KELVO_DATA_DIR", m_dir.Join("data").c_str(), 1);
        // The program listens where the system lets it and says where (see ProgramPort).
        setenv("KELVO_LINK_PORT", "0", 1);
        setenv("KELVO_VIDEO_PORT", "0", 1);
        setenv("KELVO_ANNOUNCE", "0", 1);
        m_tray = StartTrayer();
        ASSERT_GT(m_tray, 0);
    }
    void TearDown() override {
        for (pid_t* pid : {&m_program, &m_phone, &m_tray}) {
            if (*pid <= 0) continue;
            kill(*pid, SIGTERM);
            int status = 0;
            WaitForChild(*pid, &status);
        }
        unsetenv("KELVO_ANNOUNCE");
    }

    // The real program, its stdout (and its stderr when asked) read by m_says.
    pid_t StartProgram(bool withStderr = false) {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        pid_t pid = SpawnChild({KELVO_PROGRAM_PATH}, fds[1], withStderr ? fds[1] : -1);
        close(fds[1]);
        m_says = std::make_unique<LineReader>(fds[0]);
        return pid;
    }
    // The link port the program says it listens on, once it does; 0 when it did not in time.
    uint16_t ProgramPort() {
        const std::string said = "listening on port ";
        uint16_t port = 0;
        WaitFor([&] {
            const std::string& text = m_says->Text();
            size_t at = text.find(said);
            if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
            port = uint16_t(std::strtoul(text.c_str() + at + said.size(), nullptr, 10));
            return true;
        });
        return port;
    }

    // The wizard's window, once it is shown.
    std::string FindWizard() {
        std::string found;
        WaitFor([&] {
            found = Output({"xdotool", "search", "--onlyvisible", "--name", "^Configure Kelvo on PC "});
            return !found.empty();
        });
        return found.substr(0, found.find('\n'));
    }
    bool WizardShown() { return !Output({"xdotool", "search", "--onlyvisible", "--name", "^Configure Kelvo on PC "}).empty(); }

    // The window's place and size on the screen, as the X server has it.
    struct Box {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Box& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
    };
    static Box GeometryOf(const std::string& window) {
        Box box;
        std::string shell = Output({"xdotool", "getwindowgeometry", "--shell", window});
        std::sscanf(shell.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &box.x, &box.y, &box.width, &box.height);
        return box;
    }
    static Box Screen() {
        Box box;
        std::sscanf(Output({"xdotool", "getdisplaygeometry"}).c_str(), "%d %d", &box.width, &box.height);
        return box;
    }
    // Screenshots the wizard as `name` until it looks other than `before` (the page changed).
    bool NewLook(const std::string& before, const std::string& name) {
        return WaitFor([&] { return Screenshot(name) && ReadFile(Shot(name)) != ReadFile(Shot(before)); });
    }
    // The same until the wizard shows another page: more of the window changed than a pressed
    // button, a focus ring or the search page's spinner change, which a busy machine may let a
    // screenshot catch before the page moves on.
    bool NewPage(const std::string& before, const std::string& name) {
        Box window = GeometryOf(m_window);
        double least = kNewPageShare * window.width * window.height;
        return window.width > 0 &&
               WaitFor([&] { return Screenshot(name) && PixelsDiffering(Shot(before), Shot(name)) > least; });
    }
    // How many pixels of two pictures differ, as ImageMagick counts them; -1 when it cannot tell.
    static double PixelsDiffering(const std::string& a, const std::string& b) {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        // The count goes to stderr; the exit code is 1 for pictures that differ.
        pid_t pid = SpawnChild({"compare", "-metric", "AE", a, b, "null:"}, -1, fds[1]);
        close(fds[1]);
        std::string out;
        char buffer[256];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) out.append(buffer, size_t(n));
        close(fds[0]);
        int status = 0;
        if (pid <= 0 || !WaitForChild(pid, &status) || ExitCodeOfStatus(status) > 1) return -1;
        char* end = nullptr;
        double count = std::strtod(out.c_str(), &end);
        return end == out.c_str() ? -1 : count;
    }
    static std::string Shot(const std::string& name) { return UiTestOutputDir() + "/" + name + ".png"; }

    // A screenshot of the wizard's window into the test-output folder.
    bool Screenshot(const std::string& name) {
        std::string out = Shot(name);
        std::remove(out.c_str());
        return Succeeds({"import", "-window", m_window, out}) && QZFileExists(KelvoWidePath(out));
    }
    bool Press(const char* key) {
        return Succeeds({"xdotool", "windowfocus", "--sync", m_window}) && Succeeds({"xdotool", "key", "--clearmodifiers", key});
    }

    // The sources' own data folders the program has made.
    size_t SourceFolders() {
        glob_t found{};
        std::string pattern = m_dir.Join("data/Library/Application Support/src-*");
        size_t count = glob(pattern.c_str(), GLOB_ONLYDIR, nullptr, &found) == 0 ? found.gl_pathc : 0;
        globfree(&found);
        return count;
    }
    bool ConfigHolds(const QZUuid& id) {
        QZRefPtr<LinkServer> reader = new LinkServer(new ServiceDescription(u"kelvo-server", u"kelvo", QZString(), 0));
        QZString path = KelvoWidePath(m_dir.Join("data/Library/Application Support/server.cfg"));
        return LoadLinkConfig(path, reader.Get()) && reader->GetRegistry()->Find(id);
    }

    KelvoTempDir m_dir;
    std::vector<std::string> m_photos;
    std::unique_ptr<LineReader> m_says;
    pid_t m_tray = -1;
    pid_t m_program = -1;
    pid_t m_phone = -1;
    std::string m_window;
};

// Folder page filled with Pictures -> Enter adds the source -> the search page spins until the
// phone asks to pair -> the passcode page pairs on Enter (its Confirm has the focus) -> finish ->
// more photos -> Close; the program keeps running with the phone linked.
TEST_F(FirstStart, TheWizardAddsPicturesAndLinksThePhone) {
    QZString pictures = KelvoWidePath(m_dir.Join("home/Pictures"));
    m_program = StartProgram();
    ASSERT_GT(m_program, 0);
    m_window = FindWizard();
    ASSERT_FALSE(m_window.empty()) << "the wizard opens at the first start";
    Pause(800);
    EXPECT_TRUE(Screenshot("wizard_folder"));
    EXPECT_EQ(SourceFolders(), 0u) << "no source before Next";

    // Escape does nothing; Enter is Next with the Pictures folder filled in.
    ASSERT_TRUE(Press("Escape"));
    Pause(300);
    EXPECT_TRUE(WizardShown());
    ASSERT_TRUE(Press("Return"));
    EXPECT_TRUE(WaitFor([&] { return SourceFolders() == 1u; })) << "Next adds the folder";

    // The search page's busy indicator turns while no phone is there.
    EXPECT_TRUE(NewPage("wizard_folder", "wizard_search")) << "the search page follows";
    EXPECT_TRUE(NewLook("wizard_search", "wizard_search_later")) << "the spinner runs";

    QZUuid phoneId = QZUuid::NewRandom();
    std::unique_ptr<LineReader> says;
    uint16_t port = ProgramPort();
    ASSERT_NE(port, 0) << m_says->Text();
    m_phone = StartUiPhoneReading("wizard", port, phoneId, &says);
    ASSERT_GT(m_phone, 0);
    LineReader& phone = *says;
    ASSERT_TRUE(WaitFor([&] { return phone.Saw("shown"); })) << "the passcode page shows the phone's passcode";
    EXPECT_TRUE(NewPage("wizard_search_later", "wizard_passcode"));
    ASSERT_TRUE(Press("Return"));
    ASSERT_TRUE(WaitFor([&] { return phone.Saw("paired"); })) << "Confirm pairs the phone";
    EXPECT_TRUE(WaitFor([&] { return ConfigHolds(phoneId); })) << "server.cfg holds the linked phone";

    ASSERT_TRUE(NewPage("wizard_passcode", "wizard_finish")) << "the finish page follows";
    ASSERT_TRUE(Press("Return"));
    ASSERT_TRUE(NewPage("wizard_finish", "wizard_more_photos")) << "the more-photos page follows";
    ASSERT_TRUE(Press("Return"));
    EXPECT_TRUE(WaitFor([&] { return !WizardShown(); })) << "Close ends the wizard";
    Pause(500);
    int status = 0;
    EXPECT_FALSE(TryReapChild(m_program, &status)) << "a linked program keeps running";

    // The program's end lets the phone go; the photos are where they were.
    kill(m_program, SIGTERM);
    WaitForChild(m_program, &status);
    m_program = -1;
    EXPECT_TRUE(WaitFor([&] { return TryReapChild(m_phone, &status); }));
    EXPECT_EQ(ExitCodeOfStatus(status), 0u) << "the phone's checks passed";
    m_phone = -1;
    for (const std::string& photo : m_photos) EXPECT_TRUE(QZFileExists(KelvoWidePath(photo)));
    // server.cfg names the Pictures folder as the one source, included.
    QZRefPtr<AppEnvironment> environment(new AppEnvironment);
    ASSERT_TRUE(environment->BuildLayout());
    QZRefPtr<PhotoServer> server = PhotoServer::Create(environment.Get(), QuietServerSettings());
    ASSERT_TRUE(server);
    QZRefPtr<SourceList> sources = server->GetSourceList();
    ASSERT_EQ(sources->Count(), 1);
    EXPECT_EQ(static_cast<FileSource*>(sources->GetAt(0))->GetFolder(), pictures);
    EXPECT_FALSE(sources->GetAt(0)->IsDisabled());
    server->Shutdown();
    environment->Close();
}

// A phone that closes its connection as soon as it has sent its proof is linked all the same:
// the wizard goes on to its finish page and server.cfg holds the phone. Every page shows in one
// window, of one size and place, all of it on the screen.
TEST_F(FirstStart, APhoneThatLeavesAtOnceIsLinkedAndEveryPageKeepsTheWindowsSize) {
    m_program = StartProgram();
    ASSERT_GT(m_program, 0);
    m_window = FindWizard();
    ASSERT_FALSE(m_window.empty());
    std::vector<std::pair<std::string, Box>> pages;
    auto measure = [&](const char* page) { pages.emplace_back(page, GeometryOf(m_window)); };

    ASSERT_TRUE(Screenshot("wizard_sized_folder"));
    measure("folder");
    ASSERT_TRUE(Press("Return"));
    ASSERT_TRUE(NewPage("wizard_sized_folder", "wizard_sized_search"));
    measure("search");

    QZUuid phoneId = QZUuid::NewRandom();
    std::unique_ptr<LineReader> says;
    uint16_t port = ProgramPort();
    ASSERT_NE(port, 0) << m_says->Text();
    m_phone = StartUiPhoneReading("leave", port, phoneId, &says);
    ASSERT_GT(m_phone, 0);
    LineReader& phone = *says;
    // The phone hears that its passcode is on screen from the passcode page itself.
    ASSERT_TRUE(WaitFor([&] { return phone.Saw("shown"); }));
    ASSERT_TRUE(Screenshot("wizard_sized_passcode"));
    measure("passcode");
    ASSERT_TRUE(Press("Return"));
    ASSERT_TRUE(WaitFor([&] { return phone.Saw("left"); })) << phone.Text();
    EXPECT_TRUE(WaitFor([&] { return ConfigHolds(phoneId); })) << "the linked phone reaches server.cfg";
    ASSERT_TRUE(NewPage("wizard_sized_passcode", "wizard_sized_finish"));
    measure("finish");
    // Finish and Close: only the finish page goes on with Enter (the search page would not).
    ASSERT_TRUE(Press("Return"));
    ASSERT_TRUE(NewPage("wizard_sized_finish", "wizard_sized_more_photos"));
    measure("more photos");
    ASSERT_TRUE(Press("Return"));
    EXPECT_TRUE(WaitFor([&] { return !WizardShown(); })) << "Close ends the wizard";

    Box screen = Screen();
    ASSERT_GT(screen.width, 0);
    for (const auto& [page, box] : pages) {
        SCOPED_TRACE(page);
        EXPECT_EQ(box.width, pages[0].second.width);
        EXPECT_EQ(box.height, pages[0].second.height);
        EXPECT_TRUE(box == pages[0].second) << box.x << "," << box.y;
        EXPECT_GE(box.x, 0);
        EXPECT_GE(box.y, 0);
        EXPECT_LE(box.x + box.width, screen.width);
        EXPECT_LE(box.y + box.height, screen.height);
    }

    // The program runs on with the phone linked: a second start brings up the preferences.
    EXPECT_TRUE(Succeeds({KELVO_PROGRAM_PATH}));
    EXPECT_TRUE(WaitFor([&] {
        return !Output({"xdotool", "search", "--onlyvisible", "--name", "^Kelvo on PC "}).empty();
    })) << "the preferences of a configured program";
    int status = 0;
    EXPECT_TRUE(WaitFor([&] { return TryReapChild(m_phone, &status); }));
    EXPECT_EQ(ExitCodeOfStatus(status), 0u) << "the phone's checks passed: " << phone.Text();
    m_phone = -1;
}

// A link port that another program holds is told, with the system's reason, while the first
// start's wizard is open: no phone could reach the program meanwhile.
TEST_F(FirstStart, ALinkPortThatCannotBeHadIsToldWhileTheWizardIsOpen) {
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 4), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    setenv("KELVO_LINK_PORT", port.c_str(), 1);
    m_program = StartProgram(true);
    ASSERT_GT(m_program, 0);
    m_window = FindWizard();
    EXPECT_FALSE(m_window.empty()) << "the wizard opens at the first start";
    const std::string told = "link port " + port + " cannot be had: Address already in use\n";
    EXPECT_TRUE(WaitFor([&] { return m_says->Text().find(told) != std::string::npos; })) << m_says->Text();
    close(holder);
}

// Closing the wizard's window on the search page ends the program.
TEST_F(FirstStart, ClosingTheWizardBeforeLinkingEndsTheProgram) {
    m_program = StartProgram();
    ASSERT_GT(m_program, 0);
    m_window = FindWizard();
    ASSERT_FALSE(m_window.empty());
    Pause(500);
    ASSERT_TRUE(Press("Return"));
    Pause(800);
    ASSERT_TRUE(AskToClose(m_window));
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return TryReapChild(m_program, &status); })) << "the program ends";
    m_program = -1;
    EXPECT_EQ(ExitCodeOfStatus(status), 0u);
}

// The wizard of the application object in this process, where its pages can be looked at: the
// folder page takes only an existing folder, Enter without one and Escape do nothing, the search
// page does not move on without a phone, a passcode page without a phone goes back, and Quit
// ends the program.
TEST_F(FirstStart, TheWizardsStepsMoveOnlyWhenTheyCan) {
    QZString pictures = KelvoWidePath(m_dir.Join("home/Pictures"));
    CTrayApp app(TestAppOptions());
    Scenario s;
    CSetupWizardDlg* wizard = nullptr;
    auto step = [&] { return wizard ? wizard->GetCurrentStep() : 0; };
    auto sources = [&] { return app.GetServer()->GetSourceList()->Count(); };
    s.Add("wizard", [&] {
        wizard = dynamic_cast<CSetupWizardDlg*>(app.GetOpenWizard());
        return wizard && wizard->GetCurrentPage();
    }, [&] {
        ASSERT_TRUE(WaitUntilDrawn(wizard->GetGtkWindow()));
        EXPECT_TRUE(wizard->IsFirstRun());
        EXPECT_EQ(wizard->GetSteps(), (std::vector<int32_t>{1, 2, 3, 5, 6}));
        EXPECT_EQ(KelvoUtf8Path(app.GetTrayIcon()->GetNotifyIcon()->GetTip()), "Kelvo is configuring");
        auto* page = dynamic_cast<CWizardFolderPage*>(wizard->GetCurrentPage());
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->FolderEdit().GetWindowText(), pictures);
        EXPECT_TRUE(page->NextButton().IsWindowEnabled());
        GtkWindow* window = wizard->GetGtkWindow();
        // No folder, or one that does not exist: Next is off and Enter adds nothing.
        for (const std::string& text : {std::string(), m_dir.Join("nowhere")}) {
            page->FolderEdit().SetWindowText(KelvoWidePath(text));
            EXPECT_FALSE(page->NextButton().IsWindowEnabled()) << text;
            PressKey(window, GDK_KEY_Return);
            PumpFor(200);
            EXPECT_EQ(step(), kStepFolder) << text;
            EXPECT_EQ(sources(), 0) << text;
        }
        PressKey(window, GDK_KEY_Escape);
        PumpFor(200);
        EXPECT_EQ(app.GetOpenWizard(), wizard) << "Escape does nothing";
        // The folder with a trailing '/' is the folder.
        page->FolderEdit().SetWindowText(KelvoWidePath(m_dir.Join("home/Pictures/")));
        EXPECT_TRUE(page->NextButton().IsWindowEnabled());
        PressKey(window, GDK_KEY_Return);
    });
    s.Add("search page", [&] { return step() == kStepSearch; }, [&] {
        ASSERT_EQ(sources(), 1);
        auto* source = static_cast<FileSource*>(app.GetServer()->GetSourceList()->GetAt(0));
        EXPECT_EQ(source->GetFolder(), pictures);
        EXPECT_FALSE(source->IsDisabled());
        // No phone waits: Next stays here.
        wizard->NextPressed();
        EXPECT_EQ(step(), kStepSearch);
        EXPECT_TRUE(static_cast<CWizardSearchPage*>(wizard->GetCurrentPage())->Roller().IsRunning());
        wizard->GoToStep(kStepPasscode);
        EXPECT_EQ(step(), kStepPasscode);
        // Nothing was confirmed or linked: Enter does not reach the finish page.
        PressKey(wizard->GetGtkWindow(), GDK_KEY_Return);
        wizard->NextPressed();
        EXPECT_EQ(step(), kStepPasscode);
    });
    s.Add("back without a phone", [&] { return step() == kStepSearch; }, [&] {
        // Quit ends the program.
        wizard->GetCurrentPage()->SendCommand(IDC_WIZARD_QUIT, BN_CLICKED);
    });
    RunLater(0, [&] { s.Start(); });
    const char* const argv[] = {"kelvo", nullptr};
    EXPECT_EQ(app.Main(1, argv), 0);
    s.Stop();
    EXPECT_EQ(s.Done(), 3u) << "stopped waiting for: " << s.Waiting();
    EXPECT_EQ(app.GetOpenWizard(), nullptr);
}

// The application object meets the phone that leaves at once after its proof: the passcode page
// moves on to the finish page, and once the set-up is finished the tray menu takes its normal
// form, shown open in a screenshot.
TEST_F(FirstStart, AfterAPhoneThatLeftAtOnceTheMenuTakesItsNormalForm) {
    CTrayApp app(TestAppOptions());
    Scenario s;
    CSetupWizardDlg* wizard = nullptr;
    std::unique_ptr<LineReader> phone;
    QZUuid phoneId = QZUuid::NewRandom();
    auto step = [&] { return wizard ? wizard->GetCurrentStep() : 0; };
    const std::vector<std::string> wizardMenu{"&Connect to your iPhone...", "-", "&Help", "-", "&Exit"};
    const std::vector<std::string> normalMenu{"Add Photos to your iPhone...", "Open Kelvo &Preferences...", "-",
                                              "&Help", "-", "&Exit"};
    s.Add("folder page", [&] {
        wizard = dynamic_cast<CSetupWizardDlg*>(app.GetOpenWizard());
        return wizard && step() == kStepFolder && app.GetServer() && app.GetServer()->GetLinkPort() != 0;
    }, [&] {
        ASSERT_TRUE(WaitUntilDrawn(wizard->GetGtkWindow()));
        PressKey(wizard->GetGtkWindow(), GDK_KEY_Return);
    });
    s.Add("search page", [&] { return step() == kStepSearch; }, [&] {
        EXPECT_EQ(TrayMenuTexts(app), wizardMenu);
        m_phone = StartUiPhoneReading("leave", app.GetServer()->GetLinkPort(), phoneId, &phone);
    });
    s.Add("passcode shown", [&] { return step() == kStepPasscode && phone->Saw("shown"); },
          [&] { wizard->GetCurrentPage()->SendCommand(IDC_WIZARD_CONFIRM, BN_CLICKED); });
    s.Add("passcode page left", [&] { return step() != kStepPasscode; }, [&] {
        EXPECT_EQ(step(), kStepFinish) << "a completed pairing is a linked phone";
        EXPECT_TRUE(wizard->IsLinked());
        EXPECT_TRUE(ConfigHolds(phoneId));
    });
    s.Add("phone left", [&] { return phone->Saw("left"); }, [&] {
        // Still the finish page with the phone gone; Finish shows the last page.
        EXPECT_EQ(step(), kStepFinish);
        wizard->GetCurrentPage()->SendCommand(IDC_WIZARD_FINISH, BN_CLICKED);
    });
    s.Add("more photos page", [&] { return step() == kStepMorePhotos && TrayIconShown(app.GetTrayIcon()->GetNotifyIcon()); }, [&] {
        EXPECT_TRUE(app.IsSetupFinished());
        EXPECT_EQ(TrayMenuTexts(app), normalMenu);
        EXPECT_TRUE(ClickTrayIcon(app.GetTrayIcon()->GetNotifyIcon()));
    });
    s.Add("menu open", [&] { return TrayMenuShown(app); }, [&] {
        EXPECT_TRUE(ScreenshotOfTray(app, "tray_menu_after_setup"));
        gtk_menu_shell_cancel(GTK_MENU_SHELL(app.GetTrayIcon()->GetMenu()->GetHandle()));
    });
    s.Add("menu closed", [&] { return !TrayMenuShown(app); },
          [&] { wizard->GetCurrentPage()->SendCommand(IDC_WIZARD_CLOSE, BN_CLICKED); });
    s.Add("wizard closed", [&] { return app.GetOpenWizard() == nullptr; }, [&] {
        wizard = nullptr;
        EXPECT_TRUE(app.IsConfigured());
        EXPECT_EQ(TrayMenuTexts(app), normalMenu);
        PostQuitMessage(0);
    });
    EXPECT_EQ(RunWithScenario(app, s, {"kelvo"}), 0);
    EXPECT_EQ(s.Done(), s.Count()) << "stopped waiting for: " << s.Waiting();
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return TryReapChild(m_phone, &status); }));
    m_phone = -1;
    EXPECT_EQ(ExitCodeOfStatus(status), 0u) << "the phone's checks passed";
}

// A phone that already waits when Next is pressed on the folder page leads straight to the
// passcode page; closing the wizard after the phone was linked leaves the program running.
TEST_F(FirstStart, AWaitingPhoneSkipsTheSearchAndALinkedWizardMayBeClosed) {
    CTrayApp app(TestAppOptions());
    Scenario s;
    CSetupWizardDlg* wizard = nullptr;
    std::unique_ptr<LineReader> phone;
    QZUuid phoneId = QZUuid::NewRandom();
    auto step = [&] { return wizard ? wizard->GetCurrentStep() : 0; };
    s.Add("listening", [&] { return app.GetServer() && app.GetServer()->GetLinkPort() != 0; }, [&] {
        m_phone = StartUiPhoneReading("wizard", app.GetServer()->GetLinkPort(), phoneId, &phone);
    });
    s.Add("phone waits", [&] {
        wizard = dynamic_cast<CSetupWizardDlg*>(app.GetOpenWizard());
        return wizard && step() == kStepFolder && CSetupWizardDlg::FindPairingClient();
    }, [&] {
        ASSERT_TRUE(WaitUntilDrawn(wizard->GetGtkWindow()));
        PressKey(wizard->GetGtkWindow(), GDK_KEY_Return);
        PumpFor(100);
        EXPECT_EQ(step(), kStepPasscode);
        EXPECT_EQ(wizard->GetSteps(), (std::vector<int32_t>{1, 3, 5, 6}));
    });
    s.Add("passcode shown", [&] { return phone && phone->Saw("shown"); }, [&] {
        auto* page = dynamic_cast<CWizardPasscodePage*>(wizard->GetCurrentPage());
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(KelvoUtf8Path(page->Digits().GetWindowText()), "2345");
        page->SendCommand(IDC_WIZARD_CONFIRM, BN_CLICKED);
    });
    s.Add("finish page", [&] { return step() == kStepFinish; }, [&] {
        EXPECT_TRUE(wizard->IsLinked());
        EXPECT_TRUE(ConfigHolds(phoneId));
        gtk_window_close(wizard->GetGtkWindow());
    });
    s.Add("wizard closed", [&] { return app.GetOpenWizard() == nullptr; }, [&] {
        wizard = nullptr;
        PumpFor(300);
        EXPECT_FALSE(IsQuitPosted()) << "a linked program keeps running";
        EXPECT_TRUE(app.IsConfigured());
        PostQuitMessage(0);
    });
    RunLater(0, [&] { s.Start(); });
    const char* const argv[] = {"kelvo", nullptr};
    EXPECT_EQ(app.Main(1, argv), 0);
    s.Stop();
    EXPECT_EQ(s.Done(), 5u) << "stopped waiting for: " << s.Waiting();
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return TryReapChild(m_phone, &status); }));
    m_phone = -1;
    EXPECT_EQ(ExitCodeOfStatus(status), 0u) << "the phone's checks passed";
}

// A pairing phone is in the registry a moment before its session waits for the user: Next on the
// folder page meanwhile leads to the search page (there is no passcode to show yet), and a search
// page that looked at the phone then moves on to its passcode once the session waits.
TEST_F(FirstStart, APhoneIsLedToItsPasscodeOnceItsSessionWaitsForTheUser) {
    CTrayApp app(TestAppOptions());
    Scenario s;
    CSetupWizardDlg* wizard = nullptr;
    ArrivingPhone phone;
    auto step = [&] { return wizard ? wizard->GetCurrentStep() : 0; };
    s.Add("folder page", [&] {
        wizard = dynamic_cast<CSetupWizardDlg*>(app.GetOpenWizard());
        return wizard && step() == kStepFolder && app.GetServer() && app.GetServer()->GetLinkServer();
    }, [&] {
        ASSERT_TRUE(WaitUntilDrawn(wizard->GetGtkWindow()));
        ASSERT_TRUE(phone.Record(app.GetServer()->GetLinkServer()->GetRegistry().Get()));
        PressKey(wizard->GetGtkWindow(), GDK_KEY_Return);
    });
    s.Add("the folder page left", [&] { return step() != kStepFolder; }, [&] {
        auto* page = dynamic_cast<CWizardSearchPage*>(wizard->GetCurrentPage());
        if (!page) {
            ADD_FAILURE() << "step " << step() << " instead of the search page";
            PostQuitMessage(0);
            return;
        }
        // The page looks while the phone is recorded and its session does not wait yet.
        page->OnPoll(nullptr, nullptr);
        EXPECT_EQ(step(), kStepSearch);
        phone.Wait();
    });
    s.Add("passcode page", [&] { return step() == kStepPasscode; }, [&] {
        auto* page = dynamic_cast<CWizardPasscodePage*>(wizard->GetCurrentPage());
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(KelvoUtf8Path(page->Digits().GetWindowText()), "2345");
        EXPECT_TRUE(phone.session->GetPairingFlag()) << "the phone is told its passcode is on screen";
        PostQuitMessage(0);
    });
    EXPECT_EQ(RunWithScenario(app, s, {"kelvo"}), 0);
    EXPECT_EQ(s.Done(), s.Count()) << "stopped waiting for: " << s.Waiting();
}

// A pairing the user confirmed whose keys could not be saved: the passcode page says so in the
// passcode's place, Confirm disabled, and stays until the phone pairs again, when the wizard goes
// back to the search and on to the new pairing's passcode.
TEST_F(FirstStart, APairingNotKeptIsToldUntilThePhonePairsAgain) {
    CTrayApp app(TestAppOptions());
    Scenario s;
    CSetupWizardDlg* wizard = nullptr;
    ArrivingPhone first, again;
    auto step = [&] { return wizard ? wizard->GetCurrentStep() : 0; };
    auto page = [&] { return wizard ? dynamic_cast<CWizardPasscodePage*>(wizard->GetCurrentPage()) : nullptr; };
    auto registry = [&] { return app.GetServer()->GetLinkServer()->GetRegistry(); };
    s.Add("folder page", [&] {
        wizard = dynamic_cast<CSetupWizardDlg*>(app.GetOpenWizard());
        return wizard && step() == kStepFolder && app.GetServer() && app.GetServer()->GetLinkServer();
    }, [&] {
        ASSERT_TRUE(first.Record(registry().Get()));
        first.Wait();
        PressKey(wizard->GetGtkWindow(), GDK_KEY_Return);
    });
    s.Add("passcode page", [&] { return step() == kStepPasscode && page(); }, [&] {
        page()->SendCommand(IDC_WIZARD_CONFIRM, BN_CLICKED);
        ASSERT_TRUE(page()->IsConfirmed());
        // As the session does when the keys cannot be written, before it ends.
        first.phone->NotePairingNotKept();
        first.session->SetWaitingForUser(false);
        first.session->SetState(kSessionIdle);
    });
    auto confirmable = [&] { return page()->GetDlgItem(IDC_WIZARD_CONFIRM)->IsWindowEnabled(); };
    s.Add("told", [&] { return page() && !confirmable(); }, [&] {
        EXPECT_EQ(KelvoUtf8Path(page()->Title1().GetWindowText()), "\"Anna's phone\" was not linked");
        EXPECT_EQ(KelvoUtf8Path(page()->Digits().GetWindowText()), "");
        ASSERT_TRUE(again.Record(registry().Get()));
        again.Wait();
    });
    s.Add("back to the search", [&] { return step() == kStepSearch; }, nullptr);
    s.Add("the new pairing's passcode", [&] { return step() == kStepPasscode && page(); }, [&] {
        EXPECT_EQ(KelvoUtf8Path(page()->Digits().GetWindowText()), "2345");
        EXPECT_TRUE(confirmable());
        PostQuitMessage(0);
    });
    EXPECT_EQ(RunWithScenario(app, s, {"kelvo"}), 0);
    EXPECT_EQ(s.Done(), s.Count()) << "stopped waiting for: " << s.Waiting();
}

}  // namespace
