// CTrayApp: the program's application object. InitInstance runs the program's whole life: the
// command line (install and uninstall actions), the single-instance mutex and command channel,
// the data folder (held for the program's life: another program holding it ends the start with
// a message and exit code 1), the photo server, the tray icon, a message when the settings could
// not be read, the set-up or preferences window when needed, and the main loop; ExitInstance
// takes everything down again in the reverse order.
//
// A one-second timer keeps the computer awake while folders are being indexed or a phone is
// pairing or linked, opens the preferences when a phone asks to be linked, and finds a port the
// server could not have, which the tooltip and the Photos page then tell. It also finds a data
// folder whose path no longer names the folder the program started on (its disk removed, another
// folder put there): phones are served no more (the ports close, linked phones are let go),
// nothing more is written there, a message names the folder, and the program ends with exit code
// 1 once it is answered, without the saves of a normal end, which would write into what stands
// there now. While that message is up it is all the program does: nothing ticks and nothing is
// served. Saves into the data folder that fail because its file system is read-only or full are
// told once a spell (platform/file_io.h), in a message that does not stop the program and on
// stderr; the settings are written again once they can be. The object also offers what the tray
// menu, the preferences pages and the wizard call.
//
// While any message is up (a start's failure, the settings lost, the folder gone, saves failing),
// the program opens no window: a second start, the tray icon and its menu, the end of the wait for
// a tray and a pairing phone bring the messages forward instead (common_dialogs.h), and what the
// start itself, the wait's end and the phone would open opens once the messages are answered. A
// start that fails with a message so ends with its status once the message is answered, whatever
// came meanwhile.
//
// Everything runs on the main thread, except OnPipeCommand, which runs on the command channel's
// listener thread and only posts: the quit to the main loop, or WM_USER to the activation
// window.
//
// Some desktops have no system tray. The start looks once, kTrayWaitMs after start-up is done,
// whether a tray has taken the icon; when none has and the user started the program, it says so
// on stderr and opens what a second start would (the preferences, or the set-up wizard), as
// nothing else would show the program. At log-on (-startup) the desktop's tray may come later:
// it waits quietly. A tray that comes at any time shows the icon.
#pragma once

#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <string>

#include "app/tray_icon.h"
#include "foundation/command_line.h"
#include "foundation/event.h"
#include "foundation/message_window.h"
#include "foundation/refcount.h"
#include "foundation/shell.h"
#include "foundation/single_instance.h"
#include "foundation/strings.h"
#include "foundation/timer.h"
#include "platform/file_io.h"
#include "server/photo_server.h"

class AssetList;
class NetworkLinkService;
class CPreferencesSheet;
class CDialog;
class PhotoLibrary;
class PhotoSource;
class SourceHandler;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

// The timer that keeps the keep-awake state and watches for pairing phones.
constexpr int32_t kAppTickMs = 1000;
// A phone that keeps pairing opens the preferences again at most this often.
constexpr int64_t kPairingReopenMs = 10000;
// How long a start waits for a system tray to take the icon. A running tray takes it within a
// fraction of a second of the main loop's start, on a busy machine too, and a panel the desktop
// is just (re)starting within a few seconds; a user who started the program by hand and sees
// nothing should not be kept waiting longer.
constexpr int32_t kTrayWaitMs = 5000;
// Said once on stderr by a start of the user's that found no tray.
constexpr char16_t kNoTrayText[] = u"no system tray was found; the icon shows once one starts";

// Where one of the program's messages is said. In a message box its paths are their bytes on disk
// (the box shows them as valid UTF-8) and its paragraphs stand apart; on stderr it is one line:
// its paths escaped as in a log (QZLogPath), whatever they hold, and its paragraphs one after the
// other.
enum class MessageForm { kBox, kStderr };

// The application name, also the caption of the start-up message boxes.
constexpr char16_t kAppName[] = u"Kelvo for PC";
// Said when no program opens web pages (%s: where the page is).
constexpr char16_t kWebPageUnopenedText[] =
    u"Kelvo could not open a web browser.\n\n%s\n\nTo open web pages from Kelvo, install xdg-open (the package "
    u"xdg-utils).";

// A hidden window that turns a posted WM_USER into its activation event on the main thread.
class CActivationWnd : public QZMTRefClass, public QZMessageHandler {
public:
    ~CActivationWnd() override { m_window.Destroy(); }
    // Creates the window unless it exists; false when it cannot be made.
    bool Create();
    void Destroy() { m_window.Destroy(); }
    // Any thread: posts WM_USER to the window; true when posted.
    bool PostActivate();
    // Fired with (this window, an empty argument).
    QZEvent& ActivateEvent() { return m_activate; }

    LRESULT HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    QZMessageWindow m_window;
    QZEvent m_activate;
};

class CTrayApp : public TrayMenuHost {
public:
    struct Options {
        // The program's own object starts and stops the foundation library; a test that runs
        // the application in its own process keeps the library it started.
        bool ownsFoundation = true;
        PhotoServerSettings server;
    };

    CTrayApp() : CTrayApp(Options()) {}
    explicit CTrayApp(const Options& options);
    ~CTrayApp();
    CTrayApp(const CTrayApp&) = delete;
    CTrayApp& operator=(const CTrayApp&) = delete;

    // The application while one exists (the pages and the wizard reach it through this).
    static CTrayApp* GetInstance();

    // Runs the program with this argument vector (argv[0] first; null: the process's own
    // command line) and returns the exit code.
    int32_t Main(int argc, const char* const* argv);
    // Runs the program up to its end; always false (the message loop runs inside).
    bool InitInstance(int argc, const char* const* argv);
    // The shut-down; returns the exit code. A second call only returns it.
    int32_t ExitInstance();

    // TrayMenuHost.
    bool IsWizardOpen() const override { return m_wizard != nullptr; }
    bool IsSetupFinished() const override { return m_setupFinished; }
    void StartWizard() override;
    void ShowPreferences(bool photos) override;
    bool OpenUrl(const QZString& url) override { return OpenWebPage(url); }

    void MarkSetupFinished();
    // Some paired phone is not in the middle of pairing.
    bool IsConfigured();
    void AllowSleep(bool allow);
    // Brings the open preferences forward, and over them a modal dialog they wait for.
    void RaisePreferences();
    void UpdateTrayStatus();

    // The status text of one source for the Photos page's list; ready and total are the
    // caller's sums over all sources.
    QZString SourceStatusText(PhotoLibrary* library, PhotoSource* source, bool* ready, int32_t* total);
    static QZRefPtr<AssetList> GetHandlerAssetList(SourceHandler* handler);
    static QZRefPtr<AssetList> GetHandlerNewList(SourceHandler* handler);
    // The user's pictures folder without a trailing '/'; empty unless it exists.
    static QZString GetPicturesFolder();
    // Hands a web address to the desktop; false for an empty one or when nothing started.
    static bool OpenWebPage(const QZString& url);
    // After OpenWebPage failed: a message box over owner (none: on its own) saying where the page
    // is (where: "... is at %s", %s the address) and what to install to open web pages.
    static void TellWebPageUnopened(GtkWindow* owner, const char16_t* where, const QZString& url);
    // 2.1.
    static QZVersion GetAppVersion();

    // What the user is told of a port the server could not have; empty while none failed.
    const QZString& GetPortFailureText() const { return m_portFailureText; }
    // The messages below name files and folders by their bytes on disk, which need not be UTF-8
    // (RunMessageBox shows them as valid UTF-8, stderr as they are).
    // The message of a start that found its settings unusable and kept them aside.
    static std::string LostSettingsText(const LostSettings& lost, MessageForm form = MessageForm::kBox);
    // The start-up message of a data folder another process holds (holder names it).
    static std::string DataFolderInUseText(const QZString& folder, const std::string& holder);
    // The start-up message of a data folder whose lock file cannot be used (problem names it).
    static std::string DataFolderUnlockableText(const std::string& problem);
    // The message of a data folder that went while the program ran.
    static std::string DataFolderGoneText(const QZString& folder, MessageForm form = MessageForm::kBox);
    // The start-up message of a data folder that is a symbolic link whose target is missing
    // (problem: AppEnvironment::GetDataFolderLinkProblem).
    static std::string DataFolderLinkDanglingText(const QZString& folder, const std::string& problem);
    // The message of saves into the data folder that fail (error: EROFS, ENOSPC or EDQUOT).
    static std::string SaveFailureText(const QZString& folder, int error, MessageForm form = MessageForm::kBox);
    // The words for a port failure, on one line or, for the tooltip, on two.
    static QZString PortFailureText(const PortFailure& failure, bool tooltip);

    int32_t GetExitCode() const { return m_exitCode; }
    PhotoServer* GetServer() const { return m_server.Get(); }
    CTrayIcon* GetTrayIcon() const { return m_trayIcon.Get(); }
    CPreferencesSheet* GetOpenSheet() const { return m_sheet; }
    CDialog* GetOpenWizard() const { return m_wizard; }
    bool IsSleepAllowed() const { return m_sleepAllowed; }
    bool IsIndexingDone() const { return m_indexingDone; }
    void SetIndexingDone(bool done) { m_indexingDone = done; }
    int32_t GetDeviceCount() const { return m_deviceCount; }
    // The iPhones page keeps the count while the preferences are open.
    void SetDeviceCount(int32_t count) { m_deviceCount = count; }
    QZTimer* GetTimer() const { return m_timer.Get(); }
    // The start has looked whether a tray took the icon (at log-on too, where it shows nothing).
    bool IsTrayWaitOver() const { return m_trayWaitOver; }

    // Handlers (public for the delegates that bind them).
    void OnPipeCommand(void* sender, void* message);
    void OnActivate(void* sender, void* arg);
    void OnCoreChanged(void* sender, void* arg);
    void OnTrayClick(void* sender, void* arg);
    void OnTick(void* sender, void* arg);
    void OnTrayWaitOver(void* sender, void* arg);
    static void OnGlobalTick(void* target, void* sender, void* arg);

private:
    // Ends start-up with a message box.
    void ShowStartupMessage(const char* text);
    // The data folder went: ends ticking and serving, says so on stderr and in a message box, and
    // ends the process with exit code 1 once the message is answered.
    [[noreturn]] void EndForGoneDataFolder();
    // A spell of failed saves that began or ended since the last tick: said on stderr, and its
    // beginning in a message box that the program runs on beside.
    void TellSaveFailure();
    // Gives the keep-awake rule's state to the system when it changed.
    void ApplyKeepAwake();
    // Pairing and linked phones, and of those the pairing ones.
    void CountDevices(int32_t* active, int32_t* pairing);
    bool AreFoldersIndexed();

    const Options m_options;
    bool m_initialised = false;
    int32_t m_exitCode = 0;
    QZString m_programPath;
    QZRefPtr<AppEnvironment> m_environment;
    QZRefPtr<PhotoServer> m_server;
    // The client side of the Network sources' links, closed after the server's shutdown.
    QZRefPtr<NetworkLinkService> m_networkLinks;
    QZRefPtr<CTrayIcon> m_trayIcon;
    QZRefPtr<QZCommandLine> m_commandLine;
    QZRefPtr<QZNamedMutex> m_instanceMutex;
    QZRefPtr<QZPipeServer> m_pipeServer;
    QZRefPtr<QZTimer> m_timer;
    // One-shot: null once it has fired, and after the end.
    QZRefPtr<QZTimer> m_trayWait;
    bool m_trayWaitOver = false;
    // The start, or the end of its wait for a tray with no tray, found a message up: the window
    // it opens opens once the messages are answered.
    bool m_openWhenAnswered = false;
    CPreferencesSheet* m_sheet = nullptr;
    CDialog* m_wizard = nullptr;
    bool m_setupFinished = false;
    bool m_sleepAllowed = true;
    bool m_indexingDone = true;
    int32_t m_deviceCount = 0;
    bool m_portFailureReported = false;
    QZString m_portFailureText;
    QZString m_portFailureTip;
    // The link port last written to stdout (0: none yet).
    uint16_t m_reportedLinkPort = 0;
    // What of the failed saves was told, and the message of the last spell while it is up (a
    // weak pointer: the box destroys itself once answered).
    QZSaveFailureNews m_saveFailures;
    GtkWidget* m_saveFailureBox = nullptr;
    boost::mutex m_activationLock;  // the pipe's thread reads the pointer below
    QZRefPtr<CActivationWnd> m_activation;
};
