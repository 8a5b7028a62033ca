#include "server/photo_server.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/digest.h"
#include "foundation/dnssd_library.h"
#include "foundation/files.h"
#include "foundation/machine_id.h"
#include "foundation/paths.h"
#include "platform/file_io.h"
#include "server/dnssd/service_description.h"
#include "server/photos/photo_service.h"
#include "server/secret_buffer.h"
#include "server/server_config.h"
#include "server/video/http_video_server.h"

namespace {

constexpr char16_t kConfigFileName[] = u"server.cfg";
// Where an unusable server.cfg is kept before a fresh one replaces it.
constexpr char16_t kUnusableConfigSuffix[] = u".bad";
// Beside server.cfg while the server.cfg last written held no paired phone, so that a start that
// finds server.cfg unusable knows whether phones were lost with it. Its absence (an older data
// folder, a save cut short) is read as phones that may have been lost.
constexpr char16_t kNoPhonesMarkSuffix[] = u".no-phones";
enum : uint32_t { kConfigKeyFormat = 1, kConfigKeyLink = 2, kConfigKeySources = 3 };
constexpr int32_t kConfigFormat = 1;
// How often a configuration change asks the services whether they are still busy.
constexpr int32_t kIdlePollMs = 100;

// Settings that cannot be written at start, named as the running programs name a save that the
// data folder's file system refused (platform/file_io.h), and what to do about it. A folder of a
// read-only file system may refuse the change of its mode before any save is tried: the mount
// tells it then.
std::string UnwritableConfigText(const QZString& path) {
    std::string text = "The settings file " + QZToUtf8ByUnit(path) + " cannot be written";
    int error = GetSaveFailureUnderWay();
    struct statvfs fs {};
    if (!*DescribeSaveFailure(error) && ::statvfs(QZNativePath(QZGetParentPath(path)).GetText(), &fs) == 0 &&
        (fs.f_flag & ST_RDONLY))
        error = EROFS;
    const char* cause = DescribeSaveFailure(error);
    if (!*cause) return text + ". Make sure its folder can be written to and is not full, then start again.";
    const char* remedy = error == EROFS    ? "Make sure it can be written to"
                         : error == EDQUOT ? "Make room within your disk quota"
                                           : "Make room on that disk";
    return text + ": " + cause + ". " + remedy + ", then start again.";
}

// Announces nothing: for a server that must not be seen on the network.
class QuietAnnouncer : public LinkAnnouncer {
public:
    bool IsAvailable() override { return true; }
    bool Start(const QZString&, const QZString&, const QZString&, const LinkPortSource&, int32_t) override {
        return true;
    }
    bool Stop() override { return true; }
};

// The session listener of the photo server. Every phone session that has linked gets the photo
// server in its RPC connection's context and the photo service's class factory in its class
// table, so that the phone can create the service and the service can find the server again.
// The owner is the photo server's PhotoLinkServer, through which it reaches the server.
class PhotoSessionListener : public LinkSessionListener {
public:
    explicit PhotoSessionListener(LinkServer* owner) : LinkSessionListener(owner) {}

    // Always true: a session whose link server has no photo server any more still runs, and its
    // creates are answered "no class" or its calls find no server.
    bool OnSessionStart(LinkSession*, QZRpcConnection* connection) override {
        QZRefPtr<LinkSessionServer> owner = GetOwner();
        auto* link = dynamic_cast<PhotoLinkServer*>(owner.Get());
        QZRefPtr<PhotoServer> server = link ? link->GetPhotoServer() : nullptr;
        AttachPhotoService(connection, server.Get());
        return true;
    }
};

}  // namespace

// ---- PhotoLinkServer ----

PhotoLinkServer::PhotoLinkServer(ServiceDescription* service, PhotoServer* server)
    : LinkServer(service), m_server(server) {}

PhotoLinkServer::~PhotoLinkServer() {
    std::lock_guard<std::mutex> hold(m_serverLock);
    m_server.Reset();
}

void PhotoLinkServer::Close() {
    QZRefPtr<PhotoServer> server;
    {
        std::lock_guard<std::mutex> hold(m_serverLock);
        server = std::move(m_server);
    }
    LinkServer::Close();
}

bool PhotoLinkServer::SavePairedPhones() {
    QZRefPtr<PhotoServer> server = GetPhotoServer();
    return server && server->SavePairedPhones();
}

bool PhotoLinkServer::CanSavePairedPhones() {
    QZRefPtr<PhotoServer> server = GetPhotoServer();
    return server && server->SavePairedPhones(true);
}

QZRefPtr<PhotoServer> PhotoLinkServer::GetPhotoServer() {
    std::lock_guard<std::mutex> hold(m_serverLock);
    return m_server;
}

// ---- PhotoServer ----

PhotoServer::PhotoServer(const PhotoServerSettings& settings) : m_settings(settings) {}

PhotoServer::~PhotoServer() = default;

QZRefPtr<PhotoServer> PhotoServer::Create(AppEnvironment* environment) {
    return Create(environment, PhotoServerSettings(), nullptr);
}

QZRefPtr<PhotoServer> PhotoServer::Create(AppEnvironment* environment, const PhotoServerSettings& settings,
                                          QZString* failure) {
    QZString text;
    QZRefPtr<PhotoServer> server = new (std::nothrow) PhotoServer(settings);
    if (!server) return nullptr;
    bool created = server->CreateServer(environment, &text);
    if (failure) *failure = text;
    if (!created) {
        server->Shutdown();
        return nullptr;
    }
    // Nobody else knows the server yet.
    server->m_generation++;
    server->m_library->StartJobs();
    server->m_library->Start(false);
    return server;
}

bool PhotoServer::CreateServer(AppEnvironment* environment, QZString* failure) {
    if (!environment) return false;
    m_environment = environment;

    QZRefPtr<ServiceDescription> service =
        new ServiceDescription(QZString(kServiceInstanceNameBase), QZString(kServiceType), QZString(), m_settings.linkPort);
    m_linkServer = new PhotoLinkServer(service, this);
    m_linkServer->SetLimits(m_settings.limits);
    if (!m_settings.announce) m_linkServer->SetAnnouncer(new QuietAnnouncer());

    bool save = false;
    // Read before the fresh start's save puts the mark of its own empty registry.
    const bool noPhonesMarked = QZFileExists(GetNoPhonesMarkPath());
    if (!LoadConfig()) {
        // An identity the file gave is kept even when the rest of it was unusable: phones know
        // this computer by it.
        if (!m_identityLoaded) {
            QZUuid id = GetCachedMachineId();
            if (id.IsNull()) id = QZUuid::NewRandomVersion4();
            m_linkServer->SetServerId(id);
        }
        QZRefPtr<SourceList> left;
        {
            std::lock_guard<std::mutex> hold(m_refLock);
            left = std::move(m_sources);
        }
        if (left) left->Close();
        if (m_configUnusable) {
            std::lock_guard<std::mutex> hold(m_configLock);
            m_keepAside = true;
        }
        save = true;
    }
    {
        std::lock_guard<std::mutex> hold(m_refLock);
        if (!m_sources) m_sources = new SourceList(environment);
    }
    if (save) {
        if (!SaveConfig()) {
            std::string path = QZToUtf8ByUnit(GetConfigPath());
            bool keptAside;
            {
                std::lock_guard<std::mutex> hold(m_configLock);
                keptAside = !m_keepAside;
            }
            *failure = QZFromUtf8ByUnit(
                keptAside ? UnwritableConfigText(GetConfigPath())
                          : "The settings file " + path +
                                " cannot be read and cannot be moved aside to keep it (it may hold the paired phones' "
                                "keys). Move it out of its folder, or remove it, then start again.");
            return false;
        }
        std::lock_guard<std::mutex> hold(m_configLock);
        if (m_configUnusable && !m_keptAs.IsEmpty()) {
            m_lostSettings.configPath = GetConfigPath();
            m_lostSettings.keptAs = m_keptAs;
            m_lostSettings.phonesLost = !m_identityLoaded && !noPhonesMarked;
        }
    } else {
        // What the file holds, for the saves of paired phones until the first full save.
        QZRefPtr<QZDictionary> list = GetSourceList()->Save();
        std::lock_guard<std::mutex> hold(m_saveLock);
        m_savedSources = list;
        // A data folder from before the mark, or one whose last save was cut short, is brought
        // in line with the file: saves of the same content write neither.
        QZRefPtr<PairedClientRegistry> phones = GetPairedClients();
        MarkNoPhonesUnderSaveLock(!phones || phones->GetCount() == 0);
    }

    QZRefPtr<PhotoLibrary> library = new PhotoLibrary(environment);
    if (!library->Open(m_sources)) {
        library->Close();
        *failure = QZFromUtf8ByUnit("The photo library in " + QZToUtf8ByUnit(environment->GetLibraryFolder()) +
                              " could not be opened.");
        return false;
    }
    library->FirstUpdateEvent() += QZMakeWeakDelegate<&PhotoServer::OnLibraryReady>(this);
    library->UpdateEvent() += QZMakeWeakDelegate<&PhotoServer::OnLibraryChanged>(this);
    std::lock_guard<std::mutex> hold(m_refLock);
    m_library = library;
    return true;
}

bool PhotoServer::Start() {
    if (!m_linkServer) return false;
    if (m_linkServer->GetListener()) return true;
    StopVideoServer();
    QZRefPtr<LinkSessionListener> listener = new PhotoSessionListener(m_linkServer.Get());
    return m_linkServer->Start(listener, m_settings.listenDelayMs);
}

void PhotoServer::Stop() {
    StopVideoServer();
    if (m_linkServer) m_linkServer->Stop();
}

void PhotoServer::EndServing() {
    QZRefPtr<HttpVideoServer> video;
    {
        std::lock_guard<std::mutex> hold(m_videoLock);
        m_servingEnded = true;
        video = m_videoServer;
    }
    if (video) {
        video->StopAccepting();
        video->EndConnections();
    }
    if (m_linkServer) m_linkServer->EndServing();
}

void PhotoServer::Shutdown() {
    m_libraryReady.Clear();
    m_libraryChanged.Clear();
    Stop();
    QZRefPtr<PhotoLibrary> library;
    QZRefPtr<SourceList> sources;
    {
        std::lock_guard<std::mutex> hold(m_refLock);
        library = std::move(m_library);
        sources = std::move(m_sources);
    }
    if (library) {
        library->Stop();
        library->StopJobs();
        library->Close();
    }
    if (sources) sources->Close();
    if (QZRefPtr<PhotoLinkServer> link = std::move(m_linkServer)) link->Close();
    m_environment.Reset();
}

void PhotoServer::StopVideoServer() {
    QZRefPtr<HttpVideoServer> video;
    {
        std::lock_guard<std::mutex> hold(m_videoLock);
        video = std::move(m_videoServer);
    }
    if (video) video->Stop();
}

void PhotoServer::BeginChange(bool stopLibrary) {
    {
        std::lock_guard<std::mutex> hold(m_serverLock);
        ++m_changeCount;
    }
    WaitForIdleSessions();
    QZRefPtr<PhotoLibrary> library = GetLibrary();
    if (stopLibrary && library) {
        library->Stop();
        library->StopJobs();
    }
}

void PhotoServer::EndChange(bool restartLibrary) {
    std::lock_guard<std::mutex> hold(m_serverLock);
    --m_changeCount;
    SaveConfig();
    QZRefPtr<PhotoLibrary> library = GetLibrary();
    if (restartLibrary && library) {
        library->StartJobs();
        library->Start(false);
    }
}

void PhotoServer::WaitForIdleSessions() {
    {
        std::lock_guard<std::mutex> hold(m_serverLock);
        ++m_generation;
    }
    for (;;) {
        bool busy = false;
        {
            std::lock_guard<std::mutex> hold(m_serverLock);
            for (int32_t i = 0; i < m_services.Count() && !busy; ++i) busy = m_services[i]->IsBusy();
        }
        if (!busy) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdlePollMs));
    }
}

int32_t PhotoServer::GetGeneration() {
    std::lock_guard<std::mutex> hold(m_serverLock);
    return m_generation;
}

bool PhotoServer::IsChanging() {
    std::lock_guard<std::mutex> hold(m_serverLock);
    return m_changeCount != 0;
}

void PhotoServer::RegisterService(PhotoService* service) {
    if (!service) return;
    std::lock_guard<std::mutex> hold(m_serverLock);
    m_services.Add(QZRefPtr<PhotoService>(service));
}

void PhotoServer::UnregisterService(PhotoService* service) {
    QZRefPtr<PhotoService> held(service);
    std::lock_guard<std::mutex> hold(m_serverLock);
    m_services.Remove(held);
}

bool PhotoServer::StartVideoServer() {
    std::lock_guard<std::mutex> hold(m_videoLock);
    if (m_servingEnded) return false;
    if (m_videoServer) return true;
    QZRefPtr<HttpVideoServer> video = new (std::nothrow) HttpVideoServer(this);
    if (!video) return false;
    if (!video->Start(m_settings.videoPort, 0)) {
        video->Stop();
        return false;
    }
    m_videoServer = video;
    return true;
}

uint16_t PhotoServer::OpenVideoPort(int32_t waitMs) {
    return StartVideoServer() ? WaitForVideoPort(waitMs) : GetVideoPort();
}

uint16_t PhotoServer::GetVideoPort() {
    std::lock_guard<std::mutex> hold(m_videoLock);
    uint16_t bound = m_videoServer ? m_videoServer->GetListeningPort() : 0;
    return bound ? bound : m_settings.videoPort;
}

uint16_t PhotoServer::WaitForVideoPort(int32_t ms) {
    QZRefPtr<HttpVideoServer> video = GetVideoServer();
    // A port named before the listener accepts would have the phone's first range refused.
    if (video && video->WaitUntilListening(ms) == QZTcpListenState::kListening) {
        if (uint16_t bound = video->GetListeningPort()) return bound;
    }
    return m_settings.videoPort;
}

uint16_t PhotoServer::GetLinkPort() {
    QZRefPtr<LinkSessionListener> listener = m_linkServer ? m_linkServer->GetListener() : nullptr;
    return listener ? listener->GetListeningPort() : 0;
}

bool PhotoServer::GetPortFailure(PortFailure* failure) {
    QZRefPtr<LinkSessionListener> link = m_linkServer ? m_linkServer->GetListener() : nullptr;
    QZRefPtr<HttpVideoServer> video = GetVideoServer();
    const struct {
        const char* role;
        QZTcpListener* listener;
    } listeners[] = {{"link", link.Get()}, {"video", video.Get()}};
    for (const auto& each : listeners) {
        if (!each.listener || each.listener->GetListenState() != QZTcpListenState::kFailed) continue;
        failure->role = each.role;
        failure->port = each.listener->GetFailedPort();
        failure->error = each.listener->GetListenError();
        return true;
    }
    return false;
}

QZRefPtr<HttpVideoServer> PhotoServer::GetVideoServer() {
    std::lock_guard<std::mutex> hold(m_videoLock);
    return m_videoServer;
}

QZRefPtr<PhotoLibrary> PhotoServer::GetLibrary() {
    std::lock_guard<std::mutex> hold(m_refLock);
    return m_library;
}

QZRefPtr<SourceList> PhotoServer::GetSourceList() {
    std::lock_guard<std::mutex> hold(m_refLock);
    return m_sources;
}

QZRefPtr<PairedClientRegistry> PhotoServer::GetPairedClients() {
    return m_linkServer ? m_linkServer->GetRegistry() : nullptr;
}

void PhotoServer::OnLibraryReady(void* sender, void* arg) {
    if (QZRefPtr<PhotoLibrary> library = GetLibrary()) library->Refresh(false);
    m_libraryReady.Fire(this, arg);
}

void PhotoServer::OnLibraryChanged(void* sender, void* arg) {
    {
        std::lock_guard<std::mutex> hold(m_serverLock);
        ++m_changeCount;
    }
    WaitForIdleSessions();
    if (QZRefPtr<PhotoLibrary> library = GetLibrary()) library->Refresh(false);
    {
        std::lock_guard<std::mutex> hold(m_serverLock);
        --m_changeCount;
        SaveConfig();
    }
    m_libraryChanged.Fire(this, arg);
}

// ---- server.cfg ----

QZString PhotoServer::GetConfigPath() {
    return m_environment ? QZCombinePath(m_environment->GetLibraryFolder(), QZString(kConfigFileName)) : QZString();
}

QZRefPtr<QZDictionary> PhotoServer::BuildConfig(QZDictionary* sources) {
    if (!m_linkServer || !sources) return nullptr;
    QZRefPtr<QZDictionary> link = m_linkServer->Save();
    QZRefPtr<QZDictionary> dict = new (std::nothrow) QZDictionary();
    if (!link || !dict || !dict->SetValue(kConfigKeyFormat, QZValue::NewInt32(kConfigFormat)) ||
        !dict->SetValue(kConfigKeyLink, link.Get()) || !dict->SetValue(kConfigKeySources, sources))
        return nullptr;
    return dict;
}

bool PhotoServer::SaveConfig() {
    QZRefPtr<SourceList> sources = GetSourceList();
    std::lock_guard<std::mutex> save(m_saveLock);
    QZRefPtr<QZDictionary> list = sources ? sources->Save() : nullptr;
    if (!list) return false;
    m_savedSources = list;
    bool saved = WriteConfigUnderSaveLock(list.Get());
    m_configSaveFailed.store(!saved);
    return saved;
}

bool PhotoServer::SaveConfigAgainIfFailed() { return !m_configSaveFailed.load() || SaveConfig(); }

bool PhotoServer::SavePairedPhones(bool again) {
    std::lock_guard<std::mutex> save(m_saveLock);
    if (!m_savedSources) return false;
    bool saved = WriteConfigUnderSaveLock(m_savedSources.Get(), again);
    m_configSaveFailed.store(!saved);
    return saved;
}

QZString PhotoServer::GetNoPhonesMarkPath() {
    QZString path = GetConfigPath();
    if (!path.IsEmpty()) path.Append(kNoPhonesMarkSuffix);
    return path;
}

void PhotoServer::MarkNoPhonesUnderSaveLock(bool none) {
    QZString mark = GetNoPhonesMarkPath();
    if (mark.IsEmpty()) return;
    if (!none) {
        QZDeleteFile(mark);
    } else if (!QZFileExists(mark)) {
        QZSafeWriteFile(mark, "", 0);
    }
}

bool PhotoServer::WriteConfigUnderSaveLock(QZDictionary* sources, bool again) {
    // Counted before and after the build: a phone paired meanwhile counts as one in the file.
    QZRefPtr<PairedClientRegistry> phones = GetPairedClients();
    bool none = !phones || phones->GetCount() == 0;
    QZRefPtr<QZDictionary> dict = BuildConfig(sources);
    none = none && (!phones || phones->GetCount() == 0);
    QZByteBuffer block;
    if (!dict || !EncodeServerConfig(dict.Get(), &block)) return false;
    uint8_t digest[kServerConfigDigestSize];
    QZMd5::Compute(block.GetData(), size_t(block.GetSize()), digest);
    std::lock_guard<std::mutex> hold(m_configLock);
    // The unusable file may still hold the phones' keys: it is never written over, only replaced
    // once it is kept aside.
    if (m_keepAside) {
        if (!QZSetAsideFile(GetConfigPath(), kUnusableConfigSuffix, &m_keptAs)) {
            WipeBytes(block.GetData(), size_t(block.GetCapacity()));
            return false;
        }
        m_keepAside = false;
    }
    if (!again && std::memcmp(digest, m_configDigest, sizeof(digest)) == 0) {
        WipeBytes(block.GetData(), size_t(block.GetCapacity()));
        return true;
    }
    // The mark is taken away before a file with phones is written and put only after one without
    // them is: a save cut short leaves no mark, which reads as phones that may have been lost.
    if (!none) MarkNoPhonesUnderSaveLock(false);
    // The digest moves only once the content is on disk, so a failed write is tried again.
    if (!WriteServerConfigBlock(GetConfigPath(), &block)) return false;
    std::memcpy(m_configDigest, digest, sizeof(digest));
    if (none) MarkNoPhonesUnderSaveLock(true);
    return true;
}

bool PhotoServer::GetLostSettings(LostSettings* out) const {
    if (m_lostSettings.keptAs.IsEmpty()) return false;
    if (out) *out = m_lostSettings;
    return true;
}

bool PhotoServer::LoadConfig() {
    {
        std::lock_guard<std::mutex> hold(m_configLock);
        std::memset(m_configDigest, 0, sizeof(m_configDigest));
    }
    m_configUnusable = false;
    m_identityLoaded = false;
    uint8_t digest[kServerConfigDigestSize];
    bool present = false;
    QZRefPtr<QZDictionary> dict = ReadServerConfig(GetConfigPath(), digest, &present);
    if (!dict) {
        m_configUnusable = present;
        return false;
    }
    if (!ParseConfig(dict.Get())) {
        QZRefPtr<SourceList> sources;
        {
            std::lock_guard<std::mutex> hold(m_refLock);
            sources = std::move(m_sources);
        }
        if (sources) sources->Close();
        m_configUnusable = true;
        return false;
    }
    std::lock_guard<std::mutex> hold(m_configLock);
    std::memcpy(m_configDigest, digest, sizeof(digest));
    return true;
}

bool PhotoServer::ParseConfig(const QZDictionary* dict) {
    if (!dict || dict->Count() == 0 || !m_linkServer) return false;
    const QZValue* format = dict->Lookup(kConfigKeyFormat);
    if (!format || format->GetType() != QZType::kInt32 || QZValue::GetInt32(format) != kConfigFormat) return false;
    const QZValue* link = dict->Lookup(kConfigKeyLink);
    if (!link || link->GetType() != QZType::kDictionary) return false;
    m_identityLoaded = m_linkServer->Load(static_cast<const QZDictionary*>(link)) && !m_linkServer->GetServerId().IsNull();
    const QZValue* list = dict->Lookup(kConfigKeySources);
    if (list && list->GetType() != QZType::kDictionary) list = nullptr;
    QZRefPtr<SourceList> sources = SourceList::Load(m_environment.Get(), list);
    QZRefPtr<SourceList> old;
    {
        std::lock_guard<std::mutex> hold(m_refLock);
        old = std::move(m_sources);
        m_sources = sources;
    }
    if (old) old->Close();
    return bool(sources);
}

// ---- Free functions ----

bool IsDnsSdAvailable() { return QZDnsSd::Load(); }

QZUuid GetCachedMachineId() {
    static const QZUuid id = QZGetMachineId();
    return id;
}
