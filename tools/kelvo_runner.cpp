// The photo server without a user interface: it runs a server on a data folder, adds the photo
// folders it is given as sources, confirms pairings by the rule on its command line, logs what
// happens on stdout and runs the main loop until SIGTERM or SIGINT, after which it stops the
// server and saves its stores.
//
//   kelvo_runner [--data-dir=DIR] [--source=FOLDER]... [--pictures] [--network-source]
//                [--network-passcode=N] [--link-port=N] [--video-port=N]
//                [--confirm-pairing=always|never|passcode:NNNN] [--passcode-pairings=N]
//                [--no-announce] [--log-assets] [--machine-id-file=FILE]
//
// The folders it is given are taken by their bytes, UTF-8 or not, and logged by them.
// --pictures adds the user's Pictures folder (XDG_PICTURES_DIR); --network-source adds a Network
// source (unless there is one), which links to another server found by DNS-SD and pairs with it
// sending the --network-passcode (a 32-bit number, decimal or 0x hexadecimal); pairings are left
// unconfirmed unless a rule says otherwise. The passcode rule refuses other digits at once,
// confirms at most --passcode-pairings pairings (1) and closes, refusing every pairing from then
// on, once it confirmed them or after kPasscodeRuleWrongAllowed wrong passcodes (four bytes of
// passcode data showing other digits) from any addresses, as a passcode shown once would. A
// pairing it confirmed whose keys cannot be written into the data folder is not kept (the phone
// is refused), and logged with why; it is none of the passcode rule's pairings.
// --machine-id-file reads the machine's id, from which the server's and the link client's
// identities are made, from another file than /etc/machine-id, so that several runners on one
// computer stand for several computers. Port 0 lets the system choose; the ports are logged as
// "listening on port N" and "video server on port N" once bound, and announced and told to
// phones as bound.
//
// It holds its data folder while it runs, as the tray program does, and exits with 1, having
// written nothing there, when another program holds it, after logging the folder and the holder.
// When the data folder's path no longer names the folder it started on (its disk unmounted from
// under it, another folder put there), it logs the folder and exits with 1 at once, writing
// nothing more there.
// It exits with 1 when the link port, or the video port once a phone has asked for it, cannot be
// listened on, after logging the port and the system's error; and when the server cannot be made
// (server.cfg unusable and not to be moved aside, say), after logging why. A server.cfg that
// could not be used but was set aside is logged once, with where it went, what was lost with it
// and how to have it back. A data folder that is a symbolic link to a missing folder ends it with
// 1, after logging the link and its target. Saves into the data folder that fail because its file
// system is read-only or full are logged once a spell, naming the folder and the cause, and the
// save that ends the spell once; settings that could not be written are written once they can.
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/array.h"
#include "foundation/clock.h"
#include "foundation/log_text.h"
#include "foundation/machine_id.h"
#include "foundation/paths.h"
#include "foundation/startup.h"
#include "foundation/strings.h"
#include "foundation/task_queue.h"
#include "foundation/timer.h"
#include "library/app_environment.h"
#include "library/assets/asset.h"
#include "library/indexing/source_handler.h"
#include "library/photo_library.h"
#include "library/sources/source.h"
#include "platform/file_io.h"
#include "platform/message_loop.h"
#include "platform/user_dirs.h"
#include "server/video/asset_id_text.h"
#include "server/video/http_video_server.h"
#include "server/peers/network_link.h"
#include "server/link/link_server.h"
#include "server/link/paired_client.h"
#include "server/link/paired_client_registry.h"
#include "server/photo_server.h"

namespace {

// How often pairings waiting for the user are looked at.
constexpr int32_t kPairingPollMs = 100;
// How long a pairing is shown as "on screen" before the rule answers it, as a person would take.
constexpr int64_t kPairingReadMs = 300;
// How often the state is looked at for saving and logging.
constexpr int32_t kStatusPollMs = 1000;
// How often the Network sources' links are looked at for the log.
constexpr int32_t kLinkPollMs = 100;
// The passcode is shown as the data's value modulo this, zero-padded to four digits.
constexpr uint32_t kPasscodeModulus = 10000;
// Wrong passcodes, from any addresses, after which the passcode rule closes: a person mistypes a
// few times, while ten guesses at four digits leave one chance in a thousand. Waits per address
// cannot slow a host that speaks from many addresses; this can.
constexpr int32_t kPasscodeRuleWrongAllowed = 10;

// One line of the log. Names from outside (paths, their bytes on disk) go in through QZLogText, so
// that a name holding a newline cannot split the line or pass for a line of its own.
void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("kelvo_runner: ", stdout);
    std::vprintf(format, args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    va_end(args);
}

enum class ConfirmRule { kNever, kAlways, kPasscode };

struct Options {
    std::string dataDir;
    std::vector<std::string> sources;
    PhotoServerSettings settings;
    ConfirmRule rule = ConfirmRule::kNever;
    uint32_t passcode = 0;
    // Pairings the passcode rule confirms before it closes.
    int32_t passcodePairings = 1;
    bool logAssets = false;
    bool networkSource = false;
    std::string machineIdFile;
};

// A decimal number from least to most, and nothing else.
bool ParseInRange(const std::string& text, long least, long most, long* out) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || value < least || value > most) return false;
    *out = value;
    return true;
}

bool ParsePort(const std::string& text, uint16_t* out) {
    long value = 0;
    if (!ParseInRange(text, 0, 65535, &value)) return false;
    *out = uint16_t(value);
    return true;
}

// A count from 1 to 1,000,000.
bool ParseCount(const std::string& text, int32_t* out) {
    long value = 0;
    if (!ParseInRange(text, 1, 1000000, &value)) return false;
    *out = int32_t(value);
    return true;
}

bool ParsePasscode(const std::string& text, uint32_t* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || text[0] == '-' || *end || errno || value > UINT32_MAX) return false;
    *out = uint32_t(value);
    return true;
}

bool ParseRule(const std::string& text, Options* options) {
    if (text == "always") {
        options->rule = ConfirmRule::kAlways;
        return true;
    }
    if (text == "never") {
        options->rule = ConfirmRule::kNever;
        return true;
    }
    const std::string prefix = "passcode:";
    if (text.compare(0, prefix.size(), prefix) != 0 || text.size() != prefix.size() + 4) return false;
    for (size_t i = prefix.size(); i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    options->rule = ConfirmRule::kPasscode;
    options->passcode = uint32_t(std::atoi(text.c_str() + prefix.size()));
    return true;
}

// "--name=value" or "--name value"; false for anything it does not know.
bool ParseArguments(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i], value;
        size_t equals = word.find('=');
        bool hasValue = equals != std::string::npos;
        if (hasValue) {
            value = word.substr(equals + 1);
            word = word.substr(0, equals);
        }
        auto take = [&](std::string* out) {
            if (hasValue) {
                *out = value;
                return true;
            }
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string arg;
        if (word == "--no-announce" && !hasValue) {
            options->settings.announce = false;
        } else if (word == "--pictures" && !hasValue) {
            std::string pictures = GetUserSpecialFolder("XDG_PICTURES_DIR", "Pictures");
            if (pictures.empty()) return false;
            options->sources.push_back(pictures);
        } else if (word == "--log-assets" && !hasValue) {
            options->logAssets = true;
        } else if (word == "--network-source" && !hasValue) {
            options->networkSource = true;
        } else if (word == "--network-passcode") {
            if (!take(&arg) || !ParsePasscode(arg, &options->settings.networkLinkPasscode)) return false;
        } else if (word == "--data-dir") {
            if (!take(&options->dataDir) || options->dataDir.empty()) return false;
        } else if (word == "--machine-id-file") {
            if (!take(&options->machineIdFile) || options->machineIdFile.empty()) return false;
        } else if (word == "--source") {
            if (!take(&arg) || arg.empty()) return false;
            options->sources.push_back(arg);
        } else if (word == "--link-port") {
            if (!take(&arg) || !ParsePort(arg, &options->settings.linkPort)) return false;
        } else if (word == "--video-port") {
            if (!take(&arg) || !ParsePort(arg, &options->settings.videoPort)) return false;
        } else if (word == "--confirm-pairing") {
            if (!take(&arg) || !ParseRule(arg, options)) return false;
        } else if (word == "--passcode-pairings") {
            if (!take(&arg) || !ParseCount(arg, &options->passcodePairings)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// What the main loop's timers and the library's events work on.
class Runner : public QZMTRefClass {
public:
    Runner(AppEnvironment* environment, PhotoServer* server, const Options& options)
        : m_environment(environment), m_server(server), m_options(options) {}

    void Start() {
        m_server->LibraryReadyEvent() += QZMakeWeakDelegate<&Runner::OnLibraryReady>(this);
        m_server->LibraryChangedEvent() += QZMakeWeakDelegate<&Runner::OnLibraryChanged>(this);
        m_pairingTimer = new QZTimer(kPairingPollMs);
        m_pairingTimer->Tick += QZMakeWeakDelegate<&Runner::OnPairingTick>(this);
        m_pairingTimer->Start();
        m_statusTimer = new QZTimer(kStatusPollMs);
        m_statusTimer->Tick += QZMakeWeakDelegate<&Runner::OnStatusTick>(this);
        m_statusTimer->Start();
        m_linkTimer = new QZTimer(kLinkPollMs);
        m_linkTimer->Tick += QZMakeWeakDelegate<&Runner::OnLinkTick>(this);
        m_linkTimer->Start();
        // Every link and its end is written as it happens, however short the link: a count
        // looked at now and then would miss a phone that came and went between two looks.
        m_linkedPhones = QZMakeWeakDelegate<&Runner::OnLinkedPhones>(this);
        m_server->GetLinkServer()->AddLinkedPhonesHandler(m_linkedPhones.Get());
        // The server has not started: no phone is linked yet.
        LogLinkedPhones(0);
    }

    void Stop() {
        QZReleaseTimer(m_pairingTimer);
        QZReleaseTimer(m_statusTimer);
        QZReleaseTimer(m_linkTimer);
        m_server->GetLinkServer()->RemoveLinkedPhonesHandler(m_linkedPhones.Get());
        m_server->LibraryReadyEvent().Clear();
        m_server->LibraryChangedEvent().Clear();
        // The changes heard before are still written; the call posted for them is not needed.
        {
            std::lock_guard<std::mutex> hold(m_linkedLock);
            m_linkedPosted.Reset();
        }
        WriteLinkedPhones();
    }

    // The folders given that are not yet sources, and the Network source when asked for and
    // there is none, become sources in one change of the configuration.
    void AddSources() {
        QZRefPtr<SourceList> list = m_server->GetSourceList();
        std::vector<QZString> missing;
        bool addNetwork = m_options.networkSource;
        for (int32_t i = 0; list && i < list->Count(); ++i)
            if (list->GetAt(i)->GetType() == kSourceTypeNetwork) addNetwork = false;
        for (const std::string& folder : m_options.sources) {
            QZString path = QZGetCanonicalPath(QZPathFromNative(folder));
            bool known = false;
            for (int32_t i = 0; list && i < list->Count() && !known; ++i) {
                PhotoSource* source = list->GetAt(i);
                known = source->GetType() == kSourceTypeFile && static_cast<FileSource*>(source)->GetFolder() == path;
            }
            if (!known) missing.push_back(path);
        }
        if ((missing.empty() && !addNetwork) || !list) return;
        m_server->BeginChange(true);
        for (const QZString& path : missing) {
            list->Add(QZMakeRef<FileSource>(list.Get(), QZUuid::NewRandomVersion4(), path));
            Log("source added: %s", QZLogPath(path).c_str());
        }
        if (addNetwork) {
            list->Add(QZMakeRef<NetworkSource>(list.Get(), QZUuid::NewRandomVersion4()));
            Log("network source added");
        }
        if (QZRefPtr<PhotoLibrary> library = m_server->GetLibrary()) library->RebuildHandlers();
        m_server->EndChange(true);
    }

    // Whether the run ends because a port could not be had.
    bool PortFailed() const { return m_portFailed; }

    // Saves into the data folder that fail because its file system takes no writes or has no
    // room are said once a spell (platform/file_io.h), and so is the save that ends it; the
    // stores keep what they could not save and save it at their next save. Also after the end's
    // saves, which may be the first to fail.
    void LogSaveFailure() {
        QZSaveFailure failure;
        bool began = false, ended = false;
        if (!m_saveFailures.Next(&failure, &began, &ended)) return;
        std::string folder = QZLogPath(m_environment->GetDataFolder());
        if (began) Log("the data folder %s cannot be written: %s", folder.c_str(), DescribeSaveFailure(failure.error));
        if (ended) Log("the data folder %s can be written again", folder.c_str());
    }

private:
    void OnLibraryReady(void*, void*) { LogLibrary("library ready"); }
    void OnLibraryChanged(void*, void*) { LogLibrary("library changed"); }

    void LogLibrary(const char* what) {
        QZRefPtr<PhotoLibrary> library = m_server->GetLibrary();
        if (!library) return;
        PhotoLibraryIndexLock hold(library.Get());
        const QZArray<Asset*>* assets = library->GetMergedAssets();
        int32_t count = assets ? assets->Count() : 0;
        Log("%s: %d assets", what, count);
        if (!m_options.logAssets) return;
        for (int32_t i = 0; i < count; ++i) {
            Asset* asset = (*assets)[i];
            char id[33];
            FormatAssetIdText(asset->GetId().Bytes(), id);
            // The path's bytes on disk, so that a name that is not UTF-8 is logged as it is; only
            // what would break the line is escaped.
            QZString path;
            path.AssignUtf8(asset->GetPath());
            Log("asset %s %s", id, QZLogPath(path).c_str());
        }
    }

    // A phone names itself over the network: its name goes into a line as any outside text does.
    static std::string PhoneName(PairedClient* client) { return QZLogText(QZToUtf8ByUnit(client->GetName())); }

    void OnPairingTick(void*, void*) {
        LogPairingsNotKept();
        QZRefPtr<PairedClientRegistry> registry = m_server->GetLinkServer()->GetRegistry();
        if (!registry) return;
        PairedClientArray clients;
        registry->GetClients(&clients);
        int64_t now = QZGetElapsedMs();
        for (int32_t i = 0; i < clients.Count(); ++i) {
            PairedClient* client = clients[i].Get();
            if (!client->IsConfirmationPending()) {
                // A later pairing of the same phone is a new request, shown and judged anew.
                if (m_shownAt.Remove(client->GetId())) Log("pairing of \"%s\" ended", PhoneName(client).c_str());
                m_refused.Remove(client->GetId());
                m_confirming.Remove(client->GetId());
                continue;
            }
            PasscodeData shown = client->GetPasscode();
            if (!shown.present) continue;
            int64_t opened = 0;
            if (!m_shownAt.Lookup(client->GetId(), opened)) {
                m_shownAt.Set(client->GetId(), now);
                Log("phone \"%s\" asks to pair, passcode %04u", PhoneName(client).c_str(), Digits(shown));
                // A pairing the rule confirmed is shown again while its proof is exchanged, or
                // after its phone refused the first proof: still the same pairing.
                bool confirming = IsConfirming(client);
                if (m_options.rule == ConfirmRule::kPasscode && !confirming && (m_ruleClosed || !Matches(shown))) {
                    // Other digits than the rule's are refused at once, as a person comparing
                    // them would; the pairing ends and counts against its address.
                    if (client->DeclinePairing())
                        Log("pairing of \"%s\" not confirmed: refused", PhoneName(client).c_str());
                    // Only passcode data that could have matched is a guess; none at all is not.
                    if (!m_ruleClosed && shown.bytes.GetSize() == 4 && ++m_wrongPasscodes >= kPasscodeRuleWrongAllowed)
                        ClosePasscodeRule("after " + std::to_string(m_wrongPasscodes) + " wrong passcodes");
                    continue;
                }
                // As the passcode dialog does when it opens.
                client->SetPairingFlag(true);
                continue;
            }
            if (now - opened < kPairingReadMs) continue;
            bool confirm = m_options.rule == ConfirmRule::kAlways ||
                           (m_options.rule == ConfirmRule::kPasscode && Matches(shown));
            if (!confirm) {
                if (m_refused.Insert(client->GetId())) Log("pairing of \"%s\" not confirmed", PhoneName(client).c_str());
                continue;
            }
            m_shownAt.Remove(client->GetId());
            if (m_options.rule == ConfirmRule::kPasscode && !IsConfirming(client)) {
                // A pairing whose phone refused the first proof is confirmed again as the same
                // pairing; any other is one more of the rule's.
                if (m_ruleClosed) {
                    if (client->DeclinePairing())
                        Log("pairing of \"%s\" not confirmed: refused", PhoneName(client).c_str());
                    continue;
                }
                m_confirming.Set(client->GetId(), client->GetKeyGeneration());
                if (++m_passcodeConfirmed >= m_options.passcodePairings)
                    ClosePasscodeRule("after confirming " + std::to_string(m_passcodeConfirmed) +
                                      (m_passcodeConfirmed == 1 ? " pairing" : " pairings"));
            }
            uint32_t notKept = client->GetPairingsNotKept();
            if (client->ConfirmPairing(shown.bytes)) {
                Log("pairing of \"%s\" confirmed", PhoneName(client).c_str());
                bool watched = false;
                for (const auto& [phone, before] : m_keeping) watched = watched || phone.Get() == client;
                if (!watched) m_keeping.emplace_back(client, notKept);
            }
        }
    }

    // A pairing confirmed whose keys could not be written ends unkept (the phone is refused, or
    // dropped after its result): said once, with why, as the data folder's failed saves are.
    void LogPairingsNotKept() {
        for (size_t i = m_keeping.size(); i-- > 0;) {
            PairedClient* client = m_keeping[i].first.Get();
            // Over first: a pairing not kept is counted before its session ends.
            bool over = !client->IsConfirmationPending();
            if (client->GetPairingsNotKept() != m_keeping[i].second) {
                const char* cause = DescribeSaveFailure(GetSaveFailureUnderWay());
                Log("pairing of \"%s\" not kept: its keys cannot be written into the data folder %s%s%s",
                    PhoneName(client).c_str(), QZLogPath(m_environment->GetDataFolder()).c_str(), *cause ? ": " : "",
                    cause);
                // None of the passcode rule's pairings: its place is given back.
                if (m_confirming.Remove(client->GetId())) GiveBackPasscodePairing();
            } else if (!over) {
                continue;
            }
            m_keeping.erase(m_keeping.begin() + std::ptrdiff_t(i));
        }
    }

    // The rule confirmed this pairing of the phone, which has not finished: at most the keys of
    // that pairing itself were stored since (it is still seen while they are written), so a
    // later pairing of the same phone, which would store keys again, is never taken for it.
    bool IsConfirming(PairedClient* client) {
        uint32_t generation = 0;
        if (!m_confirming.Lookup(client->GetId(), generation)) return false;
        uint32_t now = client->GetKeyGeneration();
        return now == generation || now == generation + 1;
    }

    // A pairing the passcode rule confirmed was not kept: it counts as none, and a rule closed
    // for its count of pairings is open again.
    void GiveBackPasscodePairing() {
        --m_passcodeConfirmed;
        if (!m_ruleClosed || m_wrongPasscodes >= kPasscodeRuleWrongAllowed) return;
        m_ruleClosed = false;
        Log("passcode rule open again: a pairing it confirmed was not kept");
    }

    // From now on the passcode rule refuses every pairing.
    void ClosePasscodeRule(const std::string& why) {
        m_ruleClosed = true;
        Log("passcode rule closed %s: no further pairing is confirmed", why.c_str());
    }

    // Each change of a Network source's link, as the source publishes it.
    void OnLinkTick(void*, void*) {
        QZRefPtr<SourceList> list = m_server->GetSourceList();
        QZString address;
        bool linked = false;
        for (int32_t i = 0; list && i < list->Count() && !linked; ++i) {
            PhotoSource* source = list->GetAt(i);
            if (source->GetType() != kSourceTypeNetwork) continue;
            auto* network = static_cast<NetworkSource*>(source);
            linked = network->HasLink();
            address = network->GetRemoteAddress();
        }
        if (linked == m_loggedLink) return;
        m_loggedLink = linked;
        if (linked)
            Log("network link up: %s", QZToUtf8ByUnit(address).c_str());
        else
            Log("network link down");
    }

    // Four bytes of passcode data showing the rule's digits; the dialog shows nothing else.
    bool Matches(const PasscodeData& shown) const {
        return shown.bytes.GetSize() == 4 && Digits(shown) == m_options.passcode;
    }

    static uint32_t Digits(const PasscodeData& shown) {
        const uint8_t* b = shown.bytes.GetData();
        if (shown.bytes.GetSize() < 4) return 0;
        uint32_t value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        return value % kPasscodeModulus;
    }

    // On the thread of the session that linked or ended its link, under the link server's count
    // lock: the change is queued here in the order the server tells it, and the main loop is
    // asked to write it.
    void OnLinkedPhones(void*, void* arg) {
        int32_t count = static_cast<const LinkedPhonesChange*>(arg)->count;
        std::lock_guard<std::mutex> hold(m_linkedLock);
        m_linkedChanges.push_back(count);
        // One call writes every change queued by the time it runs; should none be posted (no
        // memory), the status tick writes them.
        if (!m_linkedPosted)
            m_linkedPosted = new (std::nothrow)
                QZPostedCall(QZMakeDelegate<&Runner::OnLinkedPhonesPosted>(this), nullptr);
    }

    void OnLinkedPhonesPosted(void*, void*) {
        {
            std::lock_guard<std::mutex> hold(m_linkedLock);
            m_linkedPosted.Reset();
        }
        // A phone that linked may have just paired: the paired phones are kept at once.
        if (WriteLinkedPhones()) KeepPairedPhones();
    }

    // Each change queued, in order; false when there was none.
    bool WriteLinkedPhones() {
        std::vector<int32_t> changes;
        {
            std::lock_guard<std::mutex> hold(m_linkedLock);
            changes.swap(m_linkedChanges);
        }
        for (int32_t count : changes) LogLinkedPhones(count);
        return !changes.empty();
    }

    void LogLinkedPhones(int32_t linked) {
        QZRefPtr<PairedClientRegistry> registry = m_server->GetLinkServer()->GetRegistry();
        Log("%d phones linked, %d paired", linked, registry ? registry->GetCount() : 0);
    }

    // server.cfg is written when the registry changed since it last was: tried at every call
    // until it works, logged only when the outcome changes.
    void KeepPairedPhones() {
        QZRefPtr<PairedClientRegistry> registry = m_server->GetLinkServer()->GetRegistry();
        if (!registry) return;
        PairedClientArray clients;
        int32_t changes = registry->GetClients(&clients);
        if (changes == m_savedChanges) return;
        bool saved = m_server->SaveConfig();
        if (saved) m_savedChanges = changes;
        if (saved == m_saveFailed) {
            m_saveFailed = !saved;
            Log(saved ? "server.cfg written again" : "server.cfg could not be written");
        }
    }

    void OnStatusTick(void*, void*) {
        // Whatever stands at the data folder's path now is not the runner's: nothing more is
        // made there (the environment refuses it from now on), and the runner ends at once,
        // since the saves of a normal end would write there. The folder's own file system is
        // left as after a kill, which the next start recovers from.
        if (m_environment->IsDataFolderGone()) {
            Log("the data folder %s is gone (its file system was unmounted, or another folder took its place): "
                "ending without writing there",
                QZLogPath(m_environment->GetDataFolder()).c_str());
            ::_exit(1);
        }
        // A server that phones cannot reach must not look like one that runs.
        PortFailure failure;
        if (!m_portFailed && m_server->GetPortFailure(&failure)) {
            m_portFailed = true;
            Log("%s port %u cannot be had: %s", failure.role, unsigned(failure.port), std::strerror(failure.error));
            PostQuitMessage(1);
            return;
        }
        uint16_t linkPort = m_server->GetLinkPort();
        if (linkPort && linkPort != m_loggedLinkPort) {
            m_loggedLinkPort = linkPort;
            Log("listening on port %u", unsigned(linkPort));
        }
        if (QZRefPtr<HttpVideoServer> video = m_server->GetVideoServer()) {
            uint16_t port = video->GetListeningPort();
            if (port && port != m_loggedVideoPort) {
                m_loggedVideoPort = port;
                Log("video server on port %u", unsigned(port));
            }
        }
        LogFolderReach();
        LogUnreadablePhotos();
        LogSaveFailure();
        // Links whose call could not be posted.
        WriteLinkedPhones();
        // A pairing that finished, a phone that came back: the paired phones are kept at once.
        KeepPairedPhones();
        // A change of the settings that could not be written is written once it can be.
        m_server->SaveConfigAgainIfFailed();
    }

    // A photo folder that became unavailable (missing, or its file system unmounted from it or
    // from a folder inside it), or available again, is said once per change.
    void LogFolderReach() {
        QZRefPtr<PhotoLibrary> library = m_server->GetLibrary();
        if (!library) return;
        QZArray<UnavailableFolder> folders;
        library->GetUnavailableFolders(&folders);
        std::map<std::string, int32_t> now;
        for (int32_t i = 0; i < folders.Count(); ++i)
            now.emplace(QZNativeFromPath(folders[i].path).GetText(), folders[i].reason);
        for (const auto& [folder, reason] : now) {
            auto logged = m_loggedUnavailable.find(folder);
            if (logged != m_loggedUnavailable.end() && logged->second == reason) continue;
            if (reason == FileSourceHandler::kFileSystemGone)
                Log("folder %s is unavailable: its file system is not mounted", QZLogText(folder).c_str());
            else
                Log("folder %s is unavailable: it is missing", QZLogText(folder).c_str());
        }
        for (const auto& [folder, reason] : m_loggedUnavailable)
            if (now.find(folder) == now.end()) Log("folder %s is available again", QZLogText(folder).c_str());
        m_loggedUnavailable = std::move(now);
    }

    // Photos left out because their files cannot be read are named when their number changes,
    // and only then: the library counts them at each rebuild, so asking costs nothing.
    void LogUnreadablePhotos() {
        QZRefPtr<PhotoLibrary> library = m_server->GetLibrary();
        if (!library) return;
        QZArray<QZStringA> paths;
        int32_t count = library->GetUnreadablePhotos(&paths);
        if (count == m_loggedUnreadable) return;
        m_loggedUnreadable = count;
        if (count == 0) {
            Log("all photos can be read again");
            return;
        }
        std::string line = std::to_string(count) + (count == 1 ? " photo cannot" : " photos cannot") +
                           " be read (no permission or I/O error): ";
        for (int32_t i = 0; i < paths.Count(); ++i) {
            // The path's bytes on disk, as the asset lines log them.
            QZString path;
            path.AssignUtf8(paths[i]);
            line += (i > 0 ? ", " : "") + QZLogPath(path);
        }
        if (count > paths.Count()) line += " and " + std::to_string(count - paths.Count()) + " more";
        Log("%s", line.c_str());
    }

    QZRefPtr<AppEnvironment> m_environment;
    QZRefPtr<PhotoServer> m_server;
    Options m_options;
    QZRefPtr<QZTimer> m_pairingTimer;
    QZRefPtr<QZTimer> m_statusTimer;
    QZRefPtr<QZTimer> m_linkTimer;
    bool m_loggedLink = false;
    QZHashMap<QZUuid, int64_t> m_shownAt;
    QZHashSet<QZUuid> m_refused;
    // The passcode rule: pairings it confirmed whose phones are still pairing (with the phone's
    // key generation then), how many it confirmed, the wrong passcodes it saw, and whether it
    // closed.
    QZHashMap<QZUuid, uint32_t> m_confirming;
    // Pairings confirmed (by any rule) until they end, each with its phone's count of pairings
    // not kept when it was confirmed.
    std::vector<std::pair<QZRefPtr<PairedClient>, uint32_t>> m_keeping;
    int32_t m_passcodeConfirmed = 0;
    int32_t m_wrongPasscodes = 0;
    bool m_ruleClosed = false;
    uint16_t m_loggedLinkPort = 0;
    uint16_t m_loggedVideoPort = 0;
    // The changes of the phones linked that the link server told and that are not yet written,
    // oldest first, and the call posted to write them; from session threads.
    std::mutex m_linkedLock;
    std::vector<int32_t> m_linkedChanges;
    QZRefPtr<QZPostedCall> m_linkedPosted;
    QZRefPtr<QZDelegate> m_linkedPhones;
    std::map<std::string, int32_t> m_loggedUnavailable;  // folder path's bytes -> its reason
    int32_t m_savedChanges = -1;
    bool m_portFailed = false;
    bool m_saveFailed = false;
    // The count of unreadable photos last logged; none is logged until one is found.
    int32_t m_loggedUnreadable = 0;
    // What of the failed saves was logged.
    QZSaveFailureNews m_saveFailures;
};

gboolean OnSignal(gpointer) {
    PostQuitMessage(0);
    return G_SOURCE_CONTINUE;
}

int Run(const Options& options) {
    QZRefPtr<AppEnvironment> environment = new AppEnvironment();
    if (!options.dataDir.empty()) environment->SetDataFolder(QZGetCanonicalPath(QZPathFromNative(options.dataDir)));
    environment->SetHoldDataFolder(true);
    if (!environment->BuildLayout()) {
        // The environment only says what went wrong; the log is where it is told, once.
        if (environment->IsDataFolderInUse() || environment->IsDataFolderUnlockable() ||
            environment->IsDataFolderLinkDangling())
            Log("%s", QZLogPath(environment->GetFailureText()).c_str());
        else
            Log("the data folder cannot be used: %s", QZLogPath(environment->GetFailureText()).c_str());
        environment->Close();
        return 1;
    }
    Log("data folder %s", QZLogPath(environment->GetDataFolder()).c_str());
    if (options.settings.announce && !IsDnsSdAvailable()) {
        Log("the DNS-SD client library is missing (install libavahi-compat-libdnssd1, or run with --no-announce)");
        return 1;
    }
    // Network sources link to their servers through the client side kept here.
    QZRefPtr<NetworkLinkService> links = new NetworkLinkService(environment, options.settings.networkLinkPasscode);
    SetNetworkLinkRunner(links);
    QZString failure;
    QZRefPtr<PhotoServer> server = PhotoServer::Create(environment, options.settings, &failure);
    if (!server) {
        SetNetworkLinkRunner(nullptr);
        links->Close();
        Log("the photo server could not be created%s%s", failure.IsEmpty() ? "" : ": ", QZLogPath(failure).c_str());
        environment->Close();
        return 1;
    }
    // Starting anew is no reason to say nothing: the user learns what went and how to have it back.
    LostSettings lost;
    if (server->GetLostSettings(&lost))
        Log("server.cfg could not be used and was set aside as %s: %s it held are no longer known; stop the runner and "
            "put that copy back as %s to restore them",
            QZLogPath(lost.keptAs).c_str(),
            lost.phonesLost ? "the paired phones and the photo folders" : "the photo folders",
            QZLogPath(lost.configPath).c_str());
    QZString id;
    server->GetLinkServer()->GetServerId().ToStringUpper(id);
    Log("server id %s", QZToUtf8ByUnit(id).c_str());

    QZRefPtr<Runner> runner = new Runner(environment, server, options);
    runner->Start();
    runner->AddSources();
    int exitCode = 0;
    if (!server->Start()) {
        Log("the photo server could not be started");
        exitCode = 1;
    } else {
        guint term = g_unix_signal_add(SIGTERM, OnSignal, nullptr);
        guint interrupt = g_unix_signal_add(SIGINT, OnSignal, nullptr);
        RunMessageLoop();
        if (runner->PortFailed()) exitCode = 1;
        g_source_remove(term);
        g_source_remove(interrupt);
        Log("stopping");
    }
    runner->Stop();
    if (!server->SaveConfig()) Log("server.cfg could not be written");
    server->Shutdown();
    runner->LogSaveFailure();
    server.Reset();
    SetNetworkLinkRunner(nullptr);
    links->Close();
    environment->Close();
    Log("stopped");
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseArguments(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: kelvo_runner [--data-dir=DIR] [--source=FOLDER]... [--pictures] [--network-source]\n"
                     "                    [--network-passcode=N] [--link-port=N] [--video-port=N]\n"
                     "                    [--confirm-pairing=always|never|passcode:NNNN] [--passcode-pairings=N]\n"
                     "                    [--no-announce] [--log-assets] [--machine-id-file=FILE]\n");
        return 2;
    }
    QZInitialize();
    if (!options.machineIdFile.empty()) QZSetMachineIdFile(options.machineIdFile.c_str());
    int exitCode;
    {
        // Released before the library stops: it lives in the library's arena.
        QZRefPtr<QZDelegate> postedCalls = QZMakeDelegate(&QZRunPostedCallsOnTick);
        QZTickEvent += postedCalls;
        exitCode = Run(options);
        QZTickEvent -= postedCalls;
    }
    QZShutdown();
    return exitCode;
}
