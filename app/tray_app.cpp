#include "app/tray_app.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/install_actions.h"
#include "app/instance_channel.h"
#include "app/general_page.h"
#include "app/notify_icon.h"
#include "app/photos_page.h"
#include "app/phones_page.h"
#include "app/preferences_sheet.h"
#include "app/resources.h"
#include "app/setup_wizard.h"
#include "app/ui_library.h"
#include "foundation/clock.h"
#include "foundation/dnssd_library.h"
#include "foundation/files.h"
#include "foundation/log_text.h"
#include "foundation/paths.h"
#include "foundation/startup.h"
#include "foundation/task_queue.h"
#include "foundation/timer.h"
#include "library/app_environment.h"
#include "library/assets/asset_list.h"
#include "library/indexing/indexing_progress.h"
#include "library/library_host.h"
#include "library/photo_library.h"
#include "library/sources/source.h"
#include "library/indexing/source_handler.h"
#include "library/sources/source_list.h"
#include "platform/file_io.h"
#include "platform/gtk/common_dialogs.h"
#include "platform/gtk/gtk_session.h"
#include "platform/gtk/window_stack.h"
#include "platform/keep_awake.h"
#include "platform/message_loop.h"
#include "server/peers/network_link.h"

namespace {

CTrayApp* g_app = nullptr;
// The shared tick's handler is subscribed once per process.
bool g_globalTickSubscribed = false;
QZRefPtr<QZDelegate> g_globalTick;
// When the preferences last opened by themselves for a pairing phone (-1: never).
int64_t g_lastAutoOpenMs = -1;

QZString CountText(int32_t count, bool* isEmpty) {
    QZString grouped;
    QZFormatNumberGrouped(grouped, count, u',');
    *isEmpty = count == 0;
    return grouped;
}

// A path in a message: its bytes on disk, which stderr shows as they are and the message box
// makes valid UTF-8.
std::string Named(const QZString& path) { return QZNativeFromPath(path).GetText(); }

// A path in a message of that form.
std::string Named(const QZString& path, MessageForm form) {
    return form == MessageForm::kStderr ? QZLogPath(path) : Named(path);
}

// What stands between two paragraphs of a message of that form.
const char* Paragraph(MessageForm form) { return form == MessageForm::kStderr ? " " : "\n\n"; }

}  // namespace

bool CActivationWnd::Create() {
    if (m_window.GetHandle()) return true;
    return m_window.Create(GetProgramInstance(), this);
}

bool CActivationWnd::PostActivate() {
    HWND hwnd = m_window.GetHandle();
    return hwnd && PostMessage(hwnd, WM_USER, 0, 0);
}

LRESULT CActivationWnd::HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER) {
        QZRefPtr<CActivationWnd> keep(this);
        m_activate.Fire(this, kQZEmptyEventArg);
        return 0;
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

CTrayApp::CTrayApp(const Options& options) : m_options(options) {
    g_app = this;
    if (m_options.ownsFoundation) QZInitialize();
}

CTrayApp::~CTrayApp() {
    ExitInstance();
    if (g_app == this) g_app = nullptr;
}

CTrayApp* CTrayApp::GetInstance() { return g_app; }

int32_t CTrayApp::Main(int argc, const char* const* argv) {
    InitInstance(argc, argv);
    return ExitInstance();
}

bool CTrayApp::InitInstance(int argc, const char* const* argv) {
    m_initialised = true;

    m_commandLine = new QZCommandLine;
    m_commandLine->SetDashSwitches(true);
    m_commandLine->SetSlashSwitches(true);
    m_commandLine->SetBundling(false);
    m_commandLine->SetQuoteRemoval(true);
    if (argv) m_commandLine->ParseArguments(argc, argv);
    else m_commandLine->Parse();
    m_commandLine->Classify();
    if (m_commandLine->GetWordCount() > 0) m_programPath = m_commandLine->GetWord(0);

    if (m_commandLine->FindSwitch(u"install", true) >= 0) {
        InstallReport report;
        m_exitCode = RunInstallAction(&report);
        WriteInstallReport("install", report, stderr);
        return false;
    }
    if (m_commandLine->FindSwitch(u"uninstall", true) >= 0) {
        InstallReport report;
        m_exitCode = RunUninstallAction(&report);
        WriteInstallReport("uninstall", report, stderr);
        return false;
    }

    m_instanceMutex = new QZNamedMutex;
    bool exists = false;
    bool created = m_instanceMutex->Create(QZString(kInstanceMutexName), true, &exists);
    if (created && exists) {
        QZRefPtr<QZPipeClient> pipe(new QZPipeClient);
        if (pipe->Open(QZString(kCommandPipeName))) {
            pipe->SendMessage(kBringToFrontCommand, uint8_t(kPipeCommandSize));
            pipe->Close();
        }
        return false;
    }
    // A mutex that cannot be made counts as the first instance; only a made one is locked.
    if (created) m_instanceMutex->Lock(QZNamedMutex::kInfinite);
    m_pipeServer = new QZPipeServer;
    m_pipeServer->GetMessageEvent() += QZMakeWeakDelegate<&CTrayApp::OnPipeCommand>(this).Get();
    if (!m_pipeServer->Start(QZString(kCommandPipeName))) {
        m_pipeServer->Close();
        m_pipeServer.Reset();
    }
    if (created) m_instanceMutex->Unlock();

    // Without a display there is nothing to show: a quiet end.
    if (!StartGtk() || !RegisterAppResources() || !QZInitUILibrary()) return false;

    {
        QZRefPtr<CActivationWnd> activation(new CActivationWnd);
        if (activation->Create()) {
            activation->ActivateEvent() += QZMakeWeakDelegate<&CTrayApp::OnActivate>(this).Get();
            boost::mutex::scoped_lock lock(m_activationLock);
            m_activation = activation;
        }
    }

    m_environment = new AppEnvironment;
    m_environment->ApplyCommandLine(*m_commandLine);
    m_environment->SetHoldDataFolder(true);
    if (!m_environment->BuildLayout()) {
        // The environment only says what went wrong: stderr has it always, a message where the
        // user must act.
        std::fprintf(stderr, "kelvo: %s\n", QZLogPath(m_environment->GetFailureText()).c_str());
        // Another program on the same data folder (the headless runner, or a tray program the
        // single-instance check does not see): this one must not write beside it. Nor without
        // the lock, where another could start beside it unseen.
        if (m_environment->IsDataFolderInUse()) {
            m_exitCode = 1;
            std::string text = DataFolderInUseText(m_environment->GetDataFolder(), m_environment->GetDataFolderHolder());
            ShowStartupMessage(text.c_str());
        } else if (m_environment->IsDataFolderUnlockable()) {
            m_exitCode = 1;
            std::string text = DataFolderUnlockableText(m_environment->GetDataFolderLockProblem());
            ShowStartupMessage(text.c_str());
        } else if (m_environment->IsDataFolderLinkDangling()) {
            m_exitCode = 1;
            std::string text =
                DataFolderLinkDanglingText(m_environment->GetDataFolder(), m_environment->GetDataFolderLinkProblem());
            ShowStartupMessage(text.c_str());
        }
        m_environment->Close();
        m_environment.Reset();
        return false;
    }
    // Network sources link to their servers through the client side kept here; it is made only
    // once a Network source's link first runs.
    m_networkLinks = new NetworkLinkService(m_environment.Get(), m_options.server.networkLinkPasscode);
    SetNetworkLinkRunner(m_networkLinks.Get());
    QZString failure;
    m_server = PhotoServer::Create(m_environment.Get(), m_options.server, &failure);
    if (!m_server) {
        // A start that ends on a failure does not end as a success.
        m_exitCode = 1;
        if (!failure.IsEmpty()) {
            std::fprintf(stderr, "kelvo: %s\n", QZLogPath(failure).c_str());
            ShowStartupMessage(QZNativeFromPath(failure).GetText());
        }
        return false;
    }
    m_server->LibraryReadyEvent() += QZMakeWeakDelegate<&CTrayApp::OnCoreChanged>(this).Get();
    m_server->LibraryChangedEvent() += QZMakeWeakDelegate<&CTrayApp::OnCoreChanged>(this).Get();

    if (!g_globalTickSubscribed) {
        g_globalTick = QZMakeDelegate(&CTrayApp::OnGlobalTick);
        QZTickEvent += g_globalTick.Get();
        g_globalTickSubscribed = true;
    }

    m_trayIcon = new CTrayIcon(this);
    if (!m_trayIcon->CreateTrayIcon()) {
        m_trayIcon->RemoveTrayIcon();
        m_trayIcon.Reset();
        return false;
    }
    m_trayIcon->BalloonEvent() += QZMakeWeakDelegate<&CTrayApp::OnTrayClick>(this).Get();
    UpdateTrayStatus();

    // A start that ends on a failure does not end as a success.
    if (!IsDnsSdAvailable()) {
        m_exitCode = 1;
        ShowStartupMessage(
            "The \"Bonjour\" component is needed for running Kelvo for PC.\n\nPlease install iTunes to get it "
            "installed on this PC.");
        return false;
    }
    if (!m_server->Start()) {
        m_exitCode = 1;
        ShowStartupMessage("An unexpected error occurred while starting Kelvo for PC");
        return false;
    }

    // Ticking before the first-start wizard's loop: a port that cannot be had, and the port the
    // system chose, are told while the wizard is open too.
    QZReleaseTimer(m_timer);
    m_timer = new QZTimer(kAppTickMs);
    m_timer->Tick += QZMakeWeakDelegate<&CTrayApp::OnTick>(this).Get();
    m_timer->Start();

    // Settings that could not be read were kept aside and the server started anew: told once,
    // at the start that found them (the next start finds the fresh file), before the wizard asks
    // for the phone again.
    LostSettings lost;
    if (m_server->GetLostSettings(&lost)) {
        std::fprintf(stderr, "%s: %s\n", QZToUtf8ByUnit(QZString(kAppName)).c_str(),
                     LostSettingsText(lost, MessageForm::kStderr).c_str());
        RunMessageBox(nullptr, LostSettingsText(lost), QZToUtf8ByUnit(QZString(kAppName)),
                      kMessageBoxOk | kMessageBoxIconWarning);
    }

    // From here on, a start's message boxes are over: what the wait's end may open is not put
    // inside one.
    m_trayWait = new QZTimer(kTrayWaitMs);
    m_trayWait->Tick += QZMakeWeakDelegate<&CTrayApp::OnTrayWaitOver>(this).Get();
    m_trayWait->Start();

    bool wizard = m_commandLine->FindSwitch(QZString(kStartupSwitch), true) < 0 && !IsConfigured();
    bool preferences = !wizard && m_commandLine->FindSwitch(u"postsetup", true) >= 0;
    // A message shown meanwhile (saves that failed during the start's own) is read first: the
    // window opens once it is answered (OnTick).
    if ((wizard || preferences) && PresentMessageBoxes()) m_openWhenAnswered = true;
    else if (wizard) StartWizard();
    else if (preferences) ShowPreferences(false);

    RunMessageLoop();
    ExitInstance();
    return false;
}

int32_t CTrayApp::ExitInstance() {
    {
        boost::mutex::scoped_lock lock(m_activationLock);
        if (m_activation) m_activation->Destroy();
        m_activation.Reset();
    }
    if (!m_initialised) return m_exitCode;
    QZReleaseTimer(m_timer);
    QZReleaseTimer(m_trayWait);
    m_initialised = false;
    if (m_saveFailureBox) gtk_widget_destroy(m_saveFailureBox);
    if (m_trayIcon) {
        m_trayIcon->RemoveTrayIcon();
        m_trayIcon.Reset();
    }
    if (!m_sleepAllowed) {
        SetSystemSleepAllowed(true);
        m_sleepAllowed = true;
    }
    m_programPath.Empty();
    if (g_globalTickSubscribed) {
        QZTickEvent -= g_globalTick.Get();
        g_globalTick.Reset();
        g_globalTickSubscribed = false;
    }
    if (m_server) {
        m_server->Shutdown();
        m_server.Reset();
    }
    if (m_networkLinks) {
        SetNetworkLinkRunner(nullptr);
        m_networkLinks->Close();
        m_networkLinks.Reset();
    }
    if (m_environment) {
        m_environment->Close();
        m_environment.Reset();
    }
    UnloadDnsSdLibrary();
    QZExitUILibrary();
    if (m_pipeServer) {
        m_pipeServer->Close();
        m_pipeServer.Reset();
    }
    m_instanceMutex.Reset();
    m_commandLine.Reset();
    if (m_options.ownsFoundation) QZShutdown();
    return m_exitCode;
}

std::string CTrayApp::DataFolderInUseText(const QZString& folder, const std::string& holder) {
    return "Kelvo for PC cannot start: its data folder " + Named(folder) + " is in use by " + holder +
           ".\n\nQuit that program, then start Kelvo for PC again.";
}

std::string CTrayApp::DataFolderUnlockableText(const std::string& problem) {
    return "Kelvo for PC cannot lock its data folder: " + problem + ".";
}

std::string CTrayApp::DataFolderGoneText(const QZString& folder, MessageForm form) {
    return "Kelvo for PC must quit: its data folder " + Named(folder, form) +
           " is gone (its disk was removed, or another folder took its place), and nothing more is written there." +
           Paragraph(form) + "Connect the disk again, then start Kelvo for PC again.";
}

std::string CTrayApp::DataFolderLinkDanglingText(const QZString& folder, const std::string& problem) {
    return "Kelvo for PC cannot start: its data folder " + Named(folder) + " " + problem +
           ".\n\nMake that folder, or point the link at another folder, then start Kelvo for PC again.";
}

std::string CTrayApp::SaveFailureText(const QZString& folder, int error, MessageForm form) {
    std::string text = "Kelvo for PC cannot save into its data folder " + Named(folder, form) + ": " +
                       DescribeSaveFailure(error) + "." + Paragraph(form);
    if (error == EROFS)
        return text + "Kelvo for PC runs on and saves again once the folder can be written. A disk that turned "
                      "read-only after an error needs to be checked (fsck) first.";
    return text + (error == EDQUOT ? "Make room within your disk quota" : "Make room on that disk") +
           ": Kelvo for PC runs on and saves again once there is room.";
}

std::string CTrayApp::LostSettingsText(const LostSettings& lost, MessageForm form) {
    return std::string("Kelvo for PC could not read its settings and has started anew: ") +
           (lost.phonesLost ? "your iPhones must be linked again and your photo folders added again."
                            : "your photo folders must be added again.") +
           Paragraph(form) + "The settings file was kept as " + Named(lost.keptAs, form) +
           ". To have your " + (lost.phonesLost ? "iPhones and photo folders" : "photo folders") +
           " back, quit Kelvo for PC, put that file back as " + Named(lost.configPath, form) +
           ", then start Kelvo for PC again.";
}

void CTrayApp::ShowStartupMessage(const char* text) {
    RunMessageBox(nullptr, text, QZToUtf8ByUnit(QZString(kAppName)), kMessageBoxOk);
}

void CTrayApp::EndForGoneDataFolder() {
    // Nothing ticks while the message is up: not this tick (it would tell the message again), nor
    // the pages' and dialogs' timers and the posted calls, which could open a window (a pairing
    // phone's passcode, a folder chooser) in a loop of its own inside the message's.
    QZTickEvent.Clear();
    // Phones lose the server before anyone is told, and nothing here waits for what the folder's
    // disk may hold up.
    if (m_server) m_server->EndServing();
    // One line on stderr, whatever the folder's name holds; the message keeps its own lines.
    QZString folder = m_environment->GetDataFolder();
    std::fprintf(stderr, "kelvo: %s\n", DataFolderGoneText(folder, MessageForm::kStderr).c_str());
    std::fflush(stderr);
    RunMessageBox(nullptr, DataFolderGoneText(folder), QZToUtf8ByUnit(QZString(kAppName)),
                  kMessageBoxOk | kMessageBoxIconError);
    // The files on the folder's own disk are left as after a kill, which the next start recovers
    // from; the icon and the keep-awake hold go with the process.
    ::_exit(1);
}

void CTrayApp::TellSaveFailure() {
    QZSaveFailure failure;
    bool began = false, ended = false;
    if (!m_environment || !m_saveFailures.Next(&failure, &began, &ended)) return;
    if (began) {
        std::string text = SaveFailureText(m_environment->GetDataFolder(), failure.error);
        std::fprintf(stderr, "kelvo: %s\n",
                     SaveFailureText(m_environment->GetDataFolder(), failure.error, MessageForm::kStderr).c_str());
        std::fflush(stderr);
        // An earlier spell's message still up gives way to this one's.
        if (m_saveFailureBox) gtk_widget_destroy(m_saveFailureBox);
        m_saveFailureBox = ShowMessageBox(nullptr, text, QZToUtf8ByUnit(QZString(kAppName)), kMessageBoxIconWarning);
        if (m_saveFailureBox)
            g_object_add_weak_pointer(G_OBJECT(m_saveFailureBox), reinterpret_cast<gpointer*>(&m_saveFailureBox));
    }
    if (ended) {
        std::fprintf(stderr, "kelvo: the data folder %s can be written again\n",
                     QZLogPath(m_environment->GetDataFolder()).c_str());
        std::fflush(stderr);
    }
}

void CTrayApp::OnPipeCommand(void*, void* arg) {
    auto* message = static_cast<QZPipeMessage*>(static_cast<QZMTRefClass*>(arg));
    if (!message) return;
    if (IsPipeCommand(message->GetData(), message->GetSize(), kQuitCommand)) {
        PostQuitMessage(0);
    } else if (IsPipeCommand(message->GetData(), message->GetSize(), kBringToFrontCommand)) {
        boost::mutex::scoped_lock lock(m_activationLock);
        if (m_activation) m_activation->PostActivate();
    }
}

void CTrayApp::OnActivate(void*, void*) {
    // A start while a message is up finds the message, and opens nothing beside it or inside its
    // loop (a start that failed with it would run the wizard there).
    if (PresentMessageBoxes()) return;
    if (m_sheet) RaisePreferences();
    else if (m_wizard) PresentWindow(m_wizard->GetGtkWindow());
    else if (IsConfigured()) ShowPreferences(false);
    else StartWizard();
}

void CTrayApp::OnCoreChanged(void*, void*) { UpdateTrayStatus(); }

void CTrayApp::OnTrayClick(void*, void*) { ShowPreferences(false); }

void CTrayApp::OnTrayWaitOver(void*, void*) {
    QZReleaseTimer(m_trayWait);
    m_trayWaitOver = true;
    QZNotifyIcon* icon = m_trayIcon ? m_trayIcon->GetNotifyIcon() : nullptr;
    if (icon && icon->IsEmbedded()) return;
    // A quit under way ends the program anyway; at log-on the desktop's tray may yet come.
    if (IsQuitPosted() || m_commandLine->FindSwitch(QZString(kStartupSwitch), true) >= 0) return;
    std::fprintf(stderr, "%s: %s\n", QZToUtf8ByUnit(QZString(kAppName)).c_str(),
                 QZToUtf8ByUnit(QZString(kNoTrayText)).c_str());
    std::fflush(stderr);
    // A window already open shows the program; it is left where the user put it. A message up is
    // read first, and the window opens once it is answered (OnTick).
    if (PresentMessageBoxes()) m_openWhenAnswered = true;
    else if (!m_sheet && !m_wizard) OnActivate(nullptr, nullptr);
}

void CTrayApp::OnGlobalTick(void*, void*, void*) {
    if (QZTaskQueue::GetPendingCount() != 0) QZTaskQueue::RunPending();
}

void CTrayApp::MarkSetupFinished() {
    if (m_setupFinished) return;
    m_setupFinished = true;
    if (m_trayIcon) m_trayIcon->BuildTrayMenu();
}

bool CTrayApp::IsConfigured() {
    if (!m_server || !m_server->GetLinkServer()) return false;
    QZRefPtr<PairedClientRegistry> registry = m_server->GetLinkServer()->GetRegistry();
    return registry && registry->HasLinkedClient();
}

void CTrayApp::AllowSleep(bool allow) {
    if (allow == m_sleepAllowed) return;
    m_sleepAllowed = allow;
    SetSystemSleepAllowed(allow);
}

void CTrayApp::ApplyKeepAwake() { AllowSleep(m_indexingDone && m_deviceCount == 0); }

void CTrayApp::RaisePreferences() {
    if (m_sheet) PresentWindow(m_sheet->GetGtkWindow());
}

void CTrayApp::StartWizard() {
    // A message up is read first; no loop of the wizard's inside its.
    if (PresentMessageBoxes()) return;
    if (m_wizard) {
        PresentWindow(m_wizard->GetGtkWindow());
        return;
    }
    if (m_sheet) {
        PresentWindow(m_sheet->GetGtkWindow());
        return;
    }
    CSetupWizardDlg wizard;
    m_wizard = &wizard;
    m_setupFinished = false;
    if (m_trayIcon) m_trayIcon->BuildTrayMenu();
    UpdateTrayStatus();
    intptr_t result = wizard.DoModal();
    m_wizard = nullptr;
    UpdateTrayStatus();
    if (m_trayIcon) m_trayIcon->BuildTrayMenu();
    // Closing the wizard before a phone was linked ends the program. So does a quit that ended
    // it (its Quit button, the tray menu's Exit): at the first start the wizard's loop is the
    // outermost one and has taken the quit out of the queue.
    if (result == -1 || (result == IDCANCEL && !wizard.IsLinked())) PostQuitMessage(0);
}

void CTrayApp::ShowPreferences(bool photos) {
    // A message up is read first; no loop of the preferences' inside its.
    if (PresentMessageBoxes()) return;
    if (m_wizard && m_setupFinished) {
        m_wizard->EndDialog(1);
        m_wizard = nullptr;
    }
    if (m_sheet) {
        RaisePreferences();
        if (photos) m_sheet->ShowAddFolder();
        return;
    }
    if (m_wizard) {
        PresentWindow(m_wizard->GetGtkWindow());
        return;
    }
    QZString caption(u"Kelvo on PC ");
    caption.Append(QZGetComputerName());
    CPhotosPage photosPage;
    photosPage.SetAddOnOpen(photos);
    CPhonesPage phones;
    CGeneralPage general;
    CPreferencesSheet sheet(caption);
    sheet.SetCloseButtonMode(true);
    sheet.m_psh.dwFlags |= PSH_NOAPPLYNOW;
    sheet.AddPhotosPage(&photosPage);
    sheet.AddPhonesPage(&phones);
    sheet.AddPage(&general);
    m_sheet = &sheet;
    if (sheet.Create()) {
        if (CPreferencesPage* phones = sheet.GetPhonesPage()) sheet.SetActivePage(phones);
        if (CPreferencesPage* photosPage = sheet.GetPhotosPage()) sheet.SetActivePage(photosPage);
        while (sheet.IsWindow()) {
            if (!PumpMessages(50)) {
                // A quit ends the sheet as its Cancel would, and goes on to end the main loop.
                sheet.EndDialog(IDCANCEL);
                sheet.DestroyWindow();
                PostQuitMessage(0);
                break;
            }
        }
    }
    m_sheet = nullptr;
    UpdateTrayStatus();
    if (m_trayIcon) m_trayIcon->BuildTrayMenu();
}

QZString CTrayApp::PortFailureText(const PortFailure& failure, bool tooltip) {
    const char16_t* lead = std::strcmp(failure.role, "video") == 0 ? u"Your iPhone cannot play videos from Kelvo"
                                                                    : u"Your iPhone cannot reach Kelvo";
    // The tooltip's lines are short, as its other texts' are.
    const char16_t* between = tooltip ? u":\r\n" : u": ";
    unsigned port = failure.port;
    QZString text;
    if (failure.error == EADDRINUSE) {
        text.Format(u"%s%sport %u is in use by another program", lead, between, port);
    } else if (failure.error == EACCES || failure.error == EPERM) {
        text.Format(u"%s%sport %u may not be used", lead, between, port);
    } else {
        QZString reason;
        reason.AssignUtf8(std::strerror(failure.error));
        text.Format(u"%s%sport %u cannot be used (%s)", lead, between, port, reason.GetText());
    }
    return text;
}

void CTrayApp::UpdateTrayStatus() {
    if (!m_trayIcon) return;
    // Phones cannot reach the program: that outweighs every other status.
    auto say = [this](const QZString& tip) {
        m_trayIcon->SetTooltip(m_portFailureTip.IsEmpty() ? tip : m_portFailureTip);
    };
    if (m_wizard) {
        say(QZString(u"Kelvo is configuring"));
        return;
    }
    QZRefPtr<PhotoLibrary> library = m_server ? m_server->GetLibrary() : QZRefPtr<PhotoLibrary>();
    bool ready = false;
    int32_t count = 0;
    if (library && !library->IsInFirstUpdateMode()) {
        PhotoLibraryIndexLock lock(library.Get());
        if (const QZArray<Asset*>* merged = library->GetMergedAssets()) {
            ready = true;
            count = merged->Count();
        }
    }
    if (!ready) {
        say(QZString(u"Kelvo is indexing your photos..."));
        m_trayIcon->SetState(kTrayStateIndexing);
        return;
    }
    m_trayIcon->SetState(kTrayStateReady);
    QZString tip(u"Kelvo is ready\r\n");
    bool none = false;
    QZString grouped = CountText(count, &none);
    if (none) {
        tip.Append(u"No photo found");
    } else {
        QZString photos;
        photos.Format(u"%s photos", grouped.GetText());
        tip.Append(photos);
    }
    say(tip);
}

bool CTrayApp::AreFoldersIndexed() {
    QZRefPtr<PhotoLibrary> library = m_server ? m_server->GetLibrary() : QZRefPtr<PhotoLibrary>();
    QZRefPtr<SourceList> sources = m_server ? m_server->GetSourceList() : QZRefPtr<SourceList>();
    if (!library || !sources) return true;
    for (int32_t i = 0; i < sources->Count(); ++i) {
        PhotoSource* source = sources->GetAt(i);
        if (!source || source->GetType() != kSourceTypeFile || source->IsDisabled()) continue;
        SourceHandler* handler = library->FindHandler(source);
        if (!handler || !handler->IsAvailable()) continue;
        auto* file = dynamic_cast<FileSourceHandler*>(handler);
        bool scanning = file && file->GetScanState() != FileSourceHandler::kScanIdle;
        if (!GetHandlerAssetList(handler) || scanning) return false;
    }
    return true;
}

void CTrayApp::CountDevices(int32_t* active, int32_t* pairing) {
    *active = *pairing = 0;
    if (!m_server || !m_server->GetLinkServer()) return;
    QZRefPtr<PairedClientRegistry> registry = m_server->GetLinkServer()->GetRegistry();
    if (!registry) return;
    PairedClientArray clients;
    registry->GetClients(&clients);
    for (int32_t i = 0; i < clients.Count(); ++i) {
        int32_t state = clients[i]->GetLinkState();
        if (state == kLinkStatePairing || state == kLinkStateLinked) ++*active;
        if (state == kLinkStatePairing) ++*pairing;
    }
}

void CTrayApp::OnTick(void*, void*) {
    // Before all else, and with the preferences or the wizard open too: nothing may be written
    // at a path that no longer names the data folder.
    if (m_environment && m_environment->IsDataFolderGone()) EndForGoneDataFolder();
    TellSaveFailure();
    // A change of the settings that could not be written is written once it can be.
    if (m_server) m_server->SaveConfigAgainIfFailed();
    // Phones cannot reach a server whose port another program holds: say which and why, once.
    PortFailure failure;
    if (!m_portFailureReported && m_server && m_server->GetPortFailure(&failure)) {
        m_portFailureReported = true;
        std::fprintf(stderr, "%s: %s port %u cannot be had: %s\n", QZToUtf8ByUnit(QZString(kAppName)).c_str(), failure.role,
                     unsigned(failure.port), std::strerror(failure.error));
        // Nobody reads stderr of a tray program: the tooltip and the Photos page say it too.
        m_portFailureText = PortFailureText(failure, false);
        m_portFailureTip = PortFailureText(failure, true);
        UpdateTrayStatus();
    }
    // A port of the system's choosing is known only here: whoever started the program reads it.
    if (uint16_t port = m_server ? m_server->GetLinkPort() : 0; port && port != m_reportedLinkPort) {
        m_reportedLinkPort = port;
        std::printf("%s: listening on port %u\n", QZToUtf8ByUnit(QZString(kAppName)).c_str(), unsigned(port));
        std::fflush(stdout);
    }
    if (m_openWhenAnswered && !IsMessageBoxShown()) {
        m_openWhenAnswered = false;
        if (!m_sheet && !m_wizard) OnActivate(nullptr, nullptr);
    }
    if (m_wizard || m_sheet) return;
    bool indexed = AreFoldersIndexed();
    if (indexed != m_indexingDone) {
        m_indexingDone = indexed;
        ApplyKeepAwake();
    }
    int32_t active = 0, pairing = 0;
    CountDevices(&active, &pairing);
    if (active != m_deviceCount) {
        m_deviceCount = active;
        ApplyKeepAwake();
    }
    // Not while a message is up: the preferences would not open, and the phone would wait for the
    // next reopening once the message is answered.
    if (pairing == 1 && !IsMessageBoxShown()) {
        int64_t now = QZGetElapsedMs();
        if (g_lastAutoOpenMs < 0) g_lastAutoOpenMs = now;
        if (now == g_lastAutoOpenMs || now - g_lastAutoOpenMs > kPairingReopenMs) {
            ShowPreferences(false);
            g_lastAutoOpenMs = now;
        }
    }
}

namespace {

// One of the handler's lists, read under the library's update lock.
QZRefPtr<AssetList> ReadHandlerList(SourceHandler* handler, AssetList* (SourceHandler::*which)() const) {
    if (!handler) return QZRefPtr<AssetList>();
    PhotoLibraryUpdateLock hold(handler->GetLibrary());
    return QZRefPtr<AssetList>((handler->*which)());
}

}  // namespace

QZRefPtr<AssetList> CTrayApp::GetHandlerAssetList(SourceHandler* handler) {
    return ReadHandlerList(handler, &SourceHandler::GetCurrentList);
}

QZRefPtr<AssetList> CTrayApp::GetHandlerNewList(SourceHandler* handler) {
    return ReadHandlerList(handler, &SourceHandler::GetPendingList);
}

QZString CTrayApp::SourceStatusText(PhotoLibrary* library, PhotoSource* source, bool* ready, int32_t* total) {
    SourceHandler* handler = library && source && !source->IsDisabled() ? library->FindHandler(source) : nullptr;
    if (!handler) return QZString();
    if (!handler->IsAvailable()) return QZString(u"Unavailable");
    auto* file = dynamic_cast<FileSourceHandler*>(handler);
    bool scanning = file && file->GetScanState() != FileSourceHandler::kScanIdle;
    QZRefPtr<AssetList> counted;
    QZRefPtr<AssetList> current = GetHandlerAssetList(handler);
    if (current && !scanning) {
        counted = current;
    } else {
        *ready = false;
        int32_t value = 0;
        IndexingProgress* progress = handler->GetProgress();
        IndexingProgress::State state = progress ? progress->Read(&value) : IndexingProgress::kNothingKnown;
        if (state == IndexingProgress::kNothingKnown || value == 0) return QZString(u"Waiting");
        QZRefPtr<AssetList> fresh = state == IndexingProgress::kFinished ? GetHandlerNewList(handler) : QZRefPtr<AssetList>();
        if (!fresh) {
            QZString percent;
            percent.Format(u"%d %%", (value + 50) / 100);
            return percent;
        }
        counted = fresh;
    }
    int32_t count = counted->GetAssetCount();
    *total += count;
    if (count == 0) return QZString(u"Empty");
    bool none = false;
    QZString grouped = CountText(count, &none);
    QZString text;
    text.Format(u"%s photo%s", grouped.GetText(), count == 1 ? u"" : u"s");
    return text;
}

QZString CTrayApp::GetPicturesFolder() {
    QZString folder = QZGetFolderPath(kQZFolderMyPictures);
    if (folder.IsEmpty()) return QZString();
    folder = QZGetCanonicalPath(folder);
    while (folder.GetLength() > 1 && folder[folder.GetLength() - 1] == u'/') folder = folder.Left(folder.GetLength() - 1);
    return QZDirectoryExists(folder) ? folder : QZString();
}

bool CTrayApp::OpenWebPage(const QZString& url) {
    if (url.IsEmpty()) return false;
    QZRefPtr<QZShellCommand> command(new QZShellCommand);
    command->SetFile(url);
    bool started = command->Run() == QZShellCommand::kRunStarted;
    command->Close();
    return started;
}

void CTrayApp::TellWebPageUnopened(GtkWindow* owner, const char16_t* where, const QZString& url) {
    QZString place;
    place.Format(where, url.GetText());
    QZString text;
    text.Format(kWebPageUnopenedText, place.GetText());
    RunMessageBox(owner, QZToUtf8ByUnit(text), QZToUtf8ByUnit(QZString(kAppName)),
                  kMessageBoxOk | kMessageBoxIconInformation);
}

QZVersion CTrayApp::GetAppVersion() {
    QZVersion version;
    version.major = 2;
    version.minor = 1;
    return version;
}
