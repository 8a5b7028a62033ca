// Looking for servers of this kind on the local network and pairing this PC with the first one
// whose user confirms. The discovery browses the service type, keeps one pairing worker per
// service instance it sees, stops the workers of instances that disappear, and ends as soon as
// one pairing produced a connection (that server is then in the known-server list).
//
// The map of pairings and the connection are guarded by the state's lock; pairing workers take
// it only to report their connection, and no pairing is ever stopped while it is held, so a
// pairing that succeeds at that moment is never kept waiting for it.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/thread.h"
#include "server/async_operation.h"
#include "server/peers/link_client.h"
#include "server/peers/pairing_worker.h"
#include "server/peers/peer_connection.h"
#include "server/secret_buffer.h"

enum : uint32_t {
    kDiscoveryPaired = 0,
    kDiscoveryStopped = 1,
    kDiscoveryNoDnsSd = 2,
    kDiscoveryBrowseError = 3,
    kDiscoveryTimedOut = 4,
    kDiscoveryNoThread = 5,
};

class QZServerDiscoveryState : public QZMTRefClass {
public:
    QZRefPtr<QZLinkClient> client;
    SecretBuffer passcode;

    std::mutex lock;  // the fields below
    uint32_t result = 0;
    QZHashMap<QZString, QZRefPtr<QZServerPairing>> pairings;
    QZRefPtr<QZPeerConnection> connection;
};

class QZServerDiscoveryWorker : public QZServerPairingHost {
public:
    QZServerDiscoveryWorker(QZServerDiscoveryState* state, int64_t timeoutMs) : m_state(state), m_timeoutMs(timeoutMs) {}

    void SetConnection(QZPeerConnection* connection) override;
    // Pairing workers running now (for the user interface and tests).
    int32_t GetPairingCount();

protected:
    uint32_t Run() override;

private:
    QZRefPtr<QZServerDiscoveryState> m_state;  // fixed at construction
    int64_t m_timeoutMs;
};

class QZServerDiscovery : public QZAsyncOperation {
public:
    // kDiscoveryPaired when started or already running, kDiscoveryNoDnsSd or kDiscoveryNoThread.
    uint32_t Start(QZLinkClient* client, const SecretBuffer& passcode);
    // 0 without a state.
    uint32_t GetResult() const;
    QZRefPtr<QZPeerConnection> GetConnection() const;
    // The instance names of the pairing workers running now, in no particular order.
    QZArray<QZString> GetPairingNames() const;
};
