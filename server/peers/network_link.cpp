/*
 * Runs one thread per Network source that keeps an RPC link to a remote server. Each round first
 * reconnects to the known server by its id. When that fails for a reason other than a stop or an
 * away code, it pairs afresh by discovery. It then opens the photo service, publishes the proxy
 * and sleeps until woken. The service makes the shared link client lazily under its lock, and
 * threads take a fresh reference through GetLinkClient at each step. The wake counter is shared
 * between Wake (reached from stop requests and the connection's closed handler) and the sleep in
 * Run. Every round ends in DropConnection before the pause.
 */
#include "server/peers/network_link.h"

#include <sys/socket.h>

#include <new>
#include <utility>

#include "foundation/files.h"
#include "foundation/paths.h"
#include "library/app_environment.h"
#include "library/sources/cancel_token.h"
#include "library/sources/photo_service_proxy.h"
#include "net/rpc_message.h"
#include "net/socket.h"
#include "server/peers/connect_worker.h"
#include "server/peers/discovery_worker.h"
#include "server/peers/known_server_list.h"
#include "server/peers/link_client.h"
#include "server/peers/peer_connection.h"
#include "server/secret_buffer.h"

namespace {

const char16_t kKnownServersName[] = u"known_servers.cfg";

// The known server is not on the network now (its instance does not resolve, its host has no
// address, or nothing answers there): it is tried again after the pause. Pairing with it afresh
// would need its user's confirmation again and replace the keys both sides keep.
bool IsKnownServerAway(uint32_t code) {
    // Only these six connect results count as away; any other failure of Connect,
    // kNetworkLinkNoClient included, lets Run go on to Discover.
    switch (code) {
    case kConnectDnsSdError:
    case kConnectResolveTimedOut:
    case kConnectNoHost:
    case kConnectLookupTimedOut:
    case kConnectNoAddress:
    case kConnectTcpFailed:
        return true;
    default:
        return false;
    }
}

}  // namespace

NetworkLinkThread::NetworkLinkThread(NetworkLinkService* service, NetworkSource* source, const QZUuid& remoteId)
    : m_service(service), m_source(source), m_remoteId(remoteId) {}

// Counting wakes under the lock, rather than only notifying, keeps a wake that comes before the
// thread starts waiting, because the sleep in Run waits only while the count is zero or below.
void NetworkLinkThread::Wake() {
    std::lock_guard<std::mutex> hold(m_wakeLock);
    ++m_wakeCount;
    m_wakeCondition.notify_all();
}

// Installed as the connection's closed handler in OpenService; sender and argument are ignored.
void NetworkLinkThread::OnClosed(void*, void*) { Wake(); }

// Returns kNetworkLinkNoClient when the client cannot be made or the list has no server under
// m_remoteId, so a source with an unknown id goes on to discovery.
uint32_t NetworkLinkThread::Connect() {
    if (!m_service->EnsurePeerLink()) return kNetworkLinkNoClient;
    QZRefPtr<QZLinkClient> client = m_service->GetLinkClient();
    QZRefPtr<QZKnownServerList> servers = client ? client->GetKnownServers() : nullptr;
    QZRefPtr<QZKnownServer> server = servers ? servers->Find(m_remoteId) : nullptr;
    if (!server) return kNetworkLinkNoClient;
    QZServerConnectTask task;
    uint32_t code = task.Start(client.Get(), server.Get());
    if (code != kConnectOk) return code;
    // Polls every kNetworkLinkConnectPollMs; a false WaitForStop means a stop was requested, and
    // the task is stopped and the round answers kConnectStopped.
    do {
        if (!WaitForStop(kNetworkLinkConnectPollMs)) {
            task.Stop();
            return kConnectStopped;
        }
    } while (task.IsRunning());
    task.Stop();
    code = task.GetResult();
    if (code == kConnectOk) m_connection = task.GetConnection();
    // A task that reports success without a connection is turned into kConnectBadMessage, so
    // kConnectOk from here always comes with m_connection set.
    return code == kConnectOk && !m_connection ? uint32_t(kConnectBadMessage) : code;
}

void NetworkLinkThread::SetConnection(QZPeerConnection* connection) { m_connection = connection; }

uint32_t NetworkLinkThread::Discover() {
    QZRefPtr<QZLinkClient> client = m_service->GetLinkClient();
    // Refuses to run over an existing connection; the passcode goes to the discovery as its 4 raw
    // bytes in a SecretBuffer.
    if (!client || m_connection) return kDiscoveryNoThread;
    const uint32_t passcode = m_service->GetPasscode();
    QZServerDiscovery discovery;
    discovery.SetTimeout(kNetworkLinkDiscoveryMs);
    uint32_t code = discovery.Start(client.Get(), SecretBuffer(&passcode, 4));
    // Any start code but kDiscoveryPaired is returned as it is, and Run treats every nonzero code
    // as a failed round and pauses.
    if (code != kDiscoveryPaired) return code;
    do {
        if (!WaitForStop(kNetworkLinkDiscoveryPollMs)) {
            discovery.Stop();
            return kDiscoveryStopped;
        }
    } while (discovery.IsRunning());
    discovery.Stop();
    code = discovery.GetResult();
    if (code != kDiscoveryPaired) return code;
    m_connection = discovery.GetConnection();
    // A paired result without a connection is reported as kDiscoveryTimedOut; success is reported
    // as 0, the code Run needs before it opens the service.
    if (!m_connection) return kDiscoveryTimedOut;
    QZRefPtr<QZKnownServer> owner = m_connection->GetOwner();
    if (owner) {
        m_remoteId = owner->GetId();
        // Kept with the source (and so in server.cfg): the next start reconnects to this server
        // instead of pairing with it again.
        m_source->SetRemoteServerId(m_remoteId);
    }
    return 0;
}

// Detaches the proxy before shutting the connection down, and removes the closed handler first so
// this shutdown does not count as a wake. Each step checks for null, so a repeated call does
// nothing more.
void NetworkLinkThread::DropConnection() {
    if (m_proxy) {
        m_proxy->Detach();
        m_proxy.Reset();
    }
    if (m_connection) {
        if (m_closedHandler) m_connection->RemoveClosedHandler(m_closedHandler.Get());
        m_connection->Shutdown();
        m_connection.Reset();
    }
    m_closedHandler.Reset();
}

// Installs the closed handler before starting RPC so a close during the opening still wakes Run,
// then saves the known servers, creates the remote photo service over RPC, checks its type and
// says hello. Every failure drops the connection and returns a nonzero code.
uint32_t NetworkLinkThread::OpenService() {
    QZRefPtr<QZLinkClient> client = m_service->GetLinkClient();
    if (!client || !m_connection) return QZRPC_E_BAD_MESSAGE;
    m_closedHandler = QZMakeDelegate<&NetworkLinkThread::OnClosed>(this);
    m_connection->AddClosedHandler(m_closedHandler.Get());
    client->SaveKnownServers();
    QZRefPtr<QZRpcConnection> rpc = m_connection->StartRpc() ? m_connection->GetRpcConnection() : nullptr;
    if (!rpc) {
        DropConnection();
        return QZRPC_E_BAD_MESSAGE;
    }
    QZRefPtr<PhotoServiceProxyFactory> factory(new (std::nothrow) PhotoServiceProxyFactory());
    if (factory) rpc->RegisterProxyFactory(factory.Get());
    CancelToken token(this);
    QZRefPtr<QZRpcArguments> args(new (std::nothrow) QZRpcArguments());
    QZRefPtr<QZRemoteObject> created;
    uint32_t code = rpc->CallSync(PhotoServiceProxyClassId(), args.Get(), &created, &token);
    QZRefPtr<PhotoServiceProxy> proxy(dynamic_cast<PhotoServiceProxy*>(created.Get()));
    // A call that succeeds but yields an object of another type is reported as QZRPC_E_NO_CLASS.
    if (code == 0 && !proxy) code = QZRPC_E_NO_CLASS;
    if (code != 0) {
        // The created object is never kept in m_proxy on this path, so it is detached here.
        if (created) created->Detach();
        DropConnection();
        return code;
    }
    m_proxy = proxy;
    code = m_proxy->Hello(&token);
    if (code != 0) DropConnection();
    return code;
}

// IPv6 addresses are wrapped in brackets, so text t becomes "[t]"; without a proxy, a connection
// or a peer address the source gets an empty address.
void NetworkLinkThread::Publish() {
    QZString address;
    QZSocketAddress peer;
    if (m_proxy && m_connection && m_connection->GetPeerAddress(&peer)) {
        QZString text = QZFormatSocketAddress(peer);
        if (peer.GetFamily() == AF_INET6) {
            address = QZString(u"[");
            address.Append(text);
            address.Append(u"]");
        } else {
            address = text;
        }
    }
    m_source->SetLinkState(m_proxy.Get(), address);
}

uint32_t NetworkLinkThread::Run() {
    for (;;) {
        // Discovery is tried only after a connect failure that is neither a stop nor an away code,
        // so an away known server is retried after the pause instead of being paired with again.
        uint32_t code = Connect();
        if (code != kConnectOk && code != kConnectStopped && !IsKnownServerAway(code) && !IsStopRequested())
            code = Discover();
        if (code == 0 && !IsStopRequested()) {
            // Counted from before the closed handler is in place, so that a connection closing
            // while the service opens still wakes the sleep below.
            {
                std::lock_guard<std::mutex> hold(m_wakeLock);
                m_wakeCount = 0;
            }
            bool opened = OpenService() == 0;
            if (opened) {
                Publish();
                std::unique_lock<std::mutex> hold(m_wakeLock);
                while (m_wakeCount <= 0 && !IsStopRequested()) m_wakeCondition.wait(hold);
                // After a stop the count can drop below zero; the reset before the next opening
                // brings it back to 0.
                --m_wakeCount;
            }
            // A link that was up, or an opening that failed: the connection is gone from here on
            // and the next attempt follows the pause.
            DropConnection();
            if (IsStopRequested()) break;
            // Clears the published proxy and address while pausing; skipped on stop because the
            // exit path below does the same.
            m_source->SetLinkState(nullptr, QZString());
        } else {
            DropConnection();
        }
        // A stop during the pause of m_retryMs ends the loop.
        if (IsStopRequested() || !WaitForStop(m_retryMs)) break;
    }
    DropConnection();
    m_source->SetLinkState(nullptr, QZString());
    m_source.Reset();
    return 0;
}

NetworkLinkService::NetworkLinkService(AppEnvironment* environment, uint32_t passcode)
    : m_environment(environment), m_passcode(passcode) {}

NetworkLinkService::~NetworkLinkService() { Close(); }

QZRefPtr<QZMTRefClass> NetworkLinkService::Start(NetworkSource* source) {
    if (!source) return nullptr;
    // The thread starts with the source's saved remote id; a successful Discover may replace it.
    QZRefPtr<NetworkLinkThread> thread(new (std::nothrow) NetworkLinkThread(this, source, source->GetRemoteServerId()));
    if (!thread || !thread->Start()) return nullptr;
    return QZRefPtr<QZMTRefClass>(thread.Get());
}

void NetworkLinkService::Stop(QZMTRefClass* link) {
    // Any object that is not a link thread is ignored.
    if (auto* thread = dynamic_cast<NetworkLinkThread*>(link)) thread->Stop();
}

bool NetworkLinkService::EnsurePeerLink() {
    std::lock_guard<std::mutex> hold(m_lock);
    // The whole making runs under m_lock, so concurrent callers end up with one client.
    if (m_client) return true;
    if (!m_environment) return false;
    QZRefPtr<QZLinkClient> client(new (std::nothrow) QZLinkClient());
    QZRefPtr<ServiceDescription> service(new (std::nothrow) ServiceDescription());
    if (!client || !service) return false;
    QZString path = QZCombinePath(m_environment->GetLibraryFolder(), QZString(kKnownServersName));
    QZString old = QZCombinePath(m_environment->GetDrivesFolder(), QZString(kKnownServersName));
    // The result of the move is not checked, so Init reads whatever is at path afterwards.
    if (QZFileExists(old)) QZMoveFile(old, path);
    if (!client->Init(path, service.Get())) {
        // A client whose Init failed is closed and dropped; m_client stays null, so the next call
        // tries again.
        client->Close();
        return false;
    }
    m_client = client;
    return true;
}

QZRefPtr<QZLinkClient> NetworkLinkService::GetLinkClient() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_client;
}

void NetworkLinkService::Close() {
    QZRefPtr<QZLinkClient> client;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // The client is taken out under the lock and closed outside it, so closing does not hold
        // m_lock while threads call GetLinkClient.
        client = std::move(m_client);
    }
    if (client) client->Close();
}
