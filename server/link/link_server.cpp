#include "server/link/link_server.h"

#include <utility>

namespace {
constexpr int32_t kLinkServerFormat = 1;
enum : uint32_t { kKeyFormat = 1, kKeyRegistry = 2, kKeyServerId = 3 };
// The announcement follows the listening socket by this much.
constexpr int32_t kAnnounceAfterListenMs = 500;
}  // namespace

// ---- LinkServer ----

LinkServer::LinkServer(ServiceDescription* service)
    : m_service(service), m_registry(new PairedClientRegistry()), m_announcer(new DnsSdAnnouncer()),
      m_admission(new LinkAdmission(LinkLimits())) {}

LinkServer::~LinkServer() { LinkServer::Close(); }

bool LinkServer::Load(const QZDictionary* dict) {
    if (!dict) return false;
    QZValue* format = dict->Lookup(kKeyFormat);
    if (!format || format->GetType() != QZType::kInt32 || QZValue::GetInt32(format) != kLinkServerFormat) return false;
    if (IsRunning()) return true;
    QZValue* id = dict->Lookup(kKeyServerId);
    if (!id || id->GetType() != QZType::kUuid) return false;
    QZRefPtr<PairedClientRegistry> registry;
    QZValue* part = dict->Lookup(kKeyRegistry);
    if (part && part->GetType() == QZType::kDictionary)
        registry = PairedClientRegistry::FromDictionary(static_cast<QZDictionary*>(part));
    std::lock_guard<std::mutex> hold(m_lock);
    m_serverId = QZValue::GetUuid(id);
    if (registry) m_registry = registry;
    return true;
}

QZRefPtr<QZDictionary> LinkServer::Save() {
    QZRefPtr<QZDictionary> dict = new QZDictionary();
    QZRefPtr<PairedClientRegistry> registry = GetRegistry();
    // After Close there is no registry: the part then holds no phones, still in its own format.
    if (!registry) registry = new PairedClientRegistry();
    QZRefPtr<QZDictionary> phones = registry->ToDictionary();
    if (!phones || !dict->SetValue(kKeyFormat, QZValue::NewInt32(kLinkServerFormat)) ||
        !dict->SetValue(kKeyRegistry, phones.Get()) || !dict->SetValue(kKeyServerId, QZValue::NewUuid(GetServerId())))
        return nullptr;
    return dict;
}

bool LinkServer::Start(LinkSessionListener* listener, int32_t delayMs) {
    // Held from here on, so that a start that fails early still lets go of it.
    QZRefPtr<LinkSessionListener> held(listener);
    if (!listener) return false;
    QZRefPtr<LinkAnnouncer> announcer;
    QZRefPtr<ServiceDescription> service;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        announcer = m_announcer;
        service = m_service;
    }
    if (!service || service->port < 0 || service->port > UINT16_MAX) return false;
    uint16_t port = uint16_t(service->port);
    if (announcer && !announcer->IsAvailable()) return false;

    QZRefPtr<QZRpcServer> rpc = new QZRpcServer();
    if (!rpc->Open()) return false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_rpcServer = rpc;
        m_listener = listener;
    }
    bool started = listener->Start(port, delayMs);
    if (started && announcer) {
        // A port of the system's choosing is known once the accept thread has bound it. The run's
        // pool is asked, not the listener, which would hold this server through its owner.
        LinkPortSource announced = [port, pool = listener->GetPool()] {
            return port || !pool ? port : pool->GetBoundPort();
        };
        started = announcer->Start(GetInstanceName(), service->serviceType, service->domain, announced,
                                   delayMs + kAnnounceAfterListenMs);
        if (!started) listener->StopAccepting();
    }
    std::lock_guard<std::mutex> hold(m_lock);
    if (!started) {
        // Nothing is left running: not the listener (which lets go of this server), not the RPC
        // server.
        rpc->Close();
        m_rpcServer.Reset();
        m_listener.Reset();
        return false;
    }
    m_announcing = bool(announcer);
    return true;
}

bool LinkServer::Stop() {
    QZRefPtr<LinkSessionListener> listener;
    QZRefPtr<LinkAnnouncer> announcer;
    QZRefPtr<QZRpcServer> rpc;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        listener = std::move(m_listener);
        if (m_announcing) announcer = m_announcer;
        m_announcing = false;
    }
    bool listenerStopped = listener ? listener->Stop() : true;
    bool announcerStopped = announcer ? announcer->Stop() : true;
    // Every session has stopped: nothing calls the published objects any more.
    {
        std::lock_guard<std::mutex> hold(m_lock);
        rpc = std::move(m_rpcServer);
    }
    if (rpc) rpc->Close();
    return listenerStopped && announcerStopped;
}

void LinkServer::EndServing() {
    QZRefPtr<LinkSessionListener> listener;
    QZRefPtr<LinkAnnouncer> announcer;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        listener = m_listener;
        if (m_announcing) announcer = m_announcer;
        m_announcing = false;
    }
    if (listener) {
        listener->StopAccepting();
        listener->EndConnections();
    }
    // Last: its wait is for the responder, and phones cannot reach the port any more meanwhile.
    if (announcer) announcer->Stop();
}

void LinkServer::Close() {
    QZRefPtr<PairedClientRegistry> registry;
    QZRefPtr<ServiceDescription> service;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        registry = std::move(m_registry);
        service = std::move(m_service);
    }
    if (registry) registry->Clear();
}

QZUuid LinkServer::GetServerId() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_serverId;
}

void LinkServer::SetServerId(const QZUuid& id) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_serverId = id;
}

QZString LinkServer::GetInstanceName() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_service ? MakeServiceInstanceName(*m_service, m_serverId) : QZString();
}

QZRefPtr<ServiceDescription> LinkServer::GetService() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_service;
}

QZRefPtr<PairedClientRegistry> LinkServer::GetRegistry() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_registry;
}

QZRefPtr<QZRpcServer> LinkServer::GetRpcServer() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_rpcServer;
}

QZRefPtr<LinkSessionListener> LinkServer::GetListener() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_listener;
}

bool LinkServer::IsRunning() {
    std::lock_guard<std::mutex> hold(m_lock);
    return bool(m_listener);
}

void LinkServer::NoteSessionLink(const QZUuid& phoneId, bool linked) {
    std::lock_guard<std::mutex> hold(m_linkedLock);
    uint32_t before = m_linkedSessions.Count();
    int32_t sessions = 0;
    m_linkedSessions.Lookup(phoneId, sessions);
    if (linked) {
        // A session whose start could not be counted (no memory) is not counted at its end either.
        if (!m_linkedSessions.Set(phoneId, sessions + 1)) return;
    } else if (sessions > 1) {
        m_linkedSessions.Set(phoneId, sessions - 1);
    } else {
        m_linkedSessions.Remove(phoneId);
    }
    if (m_linkedSessions.Count() == before) return;
    LinkedPhonesChange change;
    change.count = int32_t(m_linkedSessions.Count());
    // Under the lock: the next change waits until this one has been heard.
    m_linkedPhones.Fire(this, &change);
}

int32_t LinkServer::GetLinkedPhoneCount() {
    std::lock_guard<std::mutex> hold(m_linkedLock);
    return int32_t(m_linkedSessions.Count());
}

void LinkServer::AddLinkedPhonesHandler(QZDelegate* handler) {
    std::lock_guard<std::mutex> hold(m_linkedLock);
    m_linkedPhones += handler;
}

void LinkServer::RemoveLinkedPhonesHandler(QZDelegate* handler) {
    std::lock_guard<std::mutex> hold(m_linkedLock);
    m_linkedPhones -= handler;
}

void LinkServer::SetAnnouncer(LinkAnnouncer* announcer) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_announcer = announcer;
}

void LinkServer::SetLimits(const LinkLimits& limits) { m_admission = new LinkAdmission(limits); }
