// The link of a Network source to the other server whose library it shows. While the source's
// link is on, a thread keeps an RPC connection to that server: it reconnects to the known server
// through the link client, or finds and pairs with one by DNS-SD when that fails; it then opens
// the other server's photo service, says hello and publishes the live proxy to the source, and
// sleeps until the connection closes. After a lost link, a failed attempt or a failed opening of
// the service the status is cleared and the next attempt follows 5000 ms later.
//
// NetworkLinkService is the runner the application installs for every Network source; it owns
// the client side of linking (made on first use, with known_servers.cfg under "Application
// Support").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/event.h"
#include "foundation/thread.h"
#include "foundation/uuid.h"
#include "library/sources/source.h"

class AppEnvironment;
class PhotoServiceProxy;
class QZLinkClient;
class QZPeerConnection;

// The pause between two attempts, and the polls of a running connect or discovery.
constexpr uint32_t kNetworkLinkRetryMs = 5000;
constexpr uint32_t kNetworkLinkConnectPollMs = 50;
constexpr uint32_t kNetworkLinkDiscoveryPollMs = 20;
// How long one discovery runs before the thread pauses and tries the known server again.
constexpr int64_t kNetworkLinkDiscoveryMs = 30000;
// The passcode a link sends when it pairs by discovery, unless the settings name another: the
// other server shows its four digits to its user, who confirms them.
constexpr uint32_t kDefaultNetworkLinkPasscode = 0x4B454C56;

// Answers of the connect step other than the connect job's own.
constexpr uint32_t kNetworkLinkNoClient = 16;

class NetworkLinkService;

class NetworkLinkThread : public QZThread {
public:
    NetworkLinkThread(NetworkLinkService* service, NetworkSource* source, const QZUuid& remoteId);

    // Wakes the sleep of a linked thread (a stop request or the connection's close).
    void Wake();
    const QZUuid& GetRemoteId() const { return m_remoteId; }
    // The pause between two attempts (kNetworkLinkRetryMs unless set before Start).
    void SetRetryDelay(uint32_t ms) { m_retryMs = ms; }

protected:
    uint32_t Run() override;
    void OnStop() override { Wake(); }
    // Reconnects to the known server: kConnectOk with the current connection set, or why not.
    virtual uint32_t Connect();
    void SetConnection(QZPeerConnection* connection);

private:
    uint32_t Discover();
    uint32_t OpenService();
    void DropConnection();
    void OnClosed(void* sender, void* arg);
    void Publish();

    QZRefPtr<NetworkLinkService> m_service;
    QZRefPtr<NetworkSource> m_source;
    QZUuid m_remoteId;
    QZRefPtr<QZPeerConnection> m_connection;
    QZRefPtr<PhotoServiceProxy> m_proxy;
    QZRefPtr<QZDelegate> m_closedHandler;
    std::mutex m_wakeLock;
    std::condition_variable m_wakeCondition;
    int32_t m_wakeCount = 0;
    uint32_t m_retryMs = kNetworkLinkRetryMs;
};

class NetworkLinkService : public NetworkLinkRunner {
public:
    explicit NetworkLinkService(AppEnvironment* environment, uint32_t passcode = kDefaultNetworkLinkPasscode);
    ~NetworkLinkService() override;

    // A running link thread for the source's remote server; null when it cannot start.
    QZRefPtr<QZMTRefClass> Start(NetworkSource* source) override;
    // Stops the link thread and waits for it.
    void Stop(QZMTRefClass* link) override;

    // The client side of linking, made on first use: an old known_servers.cfg in "drives" is
    // moved to "Application Support" first. False when it cannot be made (a later call tries
    // again).
    bool EnsurePeerLink();
    QZRefPtr<QZLinkClient> GetLinkClient();
    // What the links send when they pair by discovery.
    uint32_t GetPasscode() const { return m_passcode; }
    // Closes the link client.
    void Close();

private:
    QZRefPtr<AppEnvironment> m_environment;
    const uint32_t m_passcode;
    std::mutex m_lock;
    QZRefPtr<QZLinkClient> m_client;
};
