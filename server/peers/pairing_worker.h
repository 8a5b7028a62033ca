// Pairing this PC, as a client, with one server instance the discovery found: resolve it, look up
// its address, connect, and run the client side of the pairing handshake. The other server shows
// the passcode to its user; once the user confirms, the server proves it, both sides derive the
// two stored keys, and the server joins the known-server list with the live connection, which
// goes to the discovery worker.
//
// Without a time-out a pairing waits as long as the remote user takes. Stopping it interrupts its
// connection, so a stop ends it within about 50 ms wherever it waits.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/thread.h"
#include "server/async_operation.h"
#include "server/peers/link_client.h"
#include "server/peers/peer_connection.h"
#include "server/secret_buffer.h"

// The worker that started a pairing, as the pairing sees it: where a pairing that succeeded hands
// its connection. The discovery worker (server/peers/discovery_worker.h) is the one
// implementation; it sits above the pairings it starts and is reached from them only through this.
class QZServerPairingHost : public QZThread {
public:
    // A pairing worker's success; a later one replaces an earlier one.
    virtual void SetConnection(QZPeerConnection* connection) = 0;
};

class QZServerPairingState : public QZMTRefClass {
public:
    QZRefPtr<QZLinkClient> client;
    QZRefPtr<QZServerPairingHost> discovery;
    QZString instanceName;
    SecretBuffer ownRandom;
    SecretBuffer passcode;
    SecretBuffer expectedProof;
    QZRefPtr<QZPeerConnection> connection;
};

class QZServerPairingWorker : public QZThread {
public:
    QZServerPairingWorker(QZServerPairingState* state, int64_t timeoutMs) : m_state(state), m_timeoutMs(timeoutMs) {}

    QZString GetName();

protected:
    uint32_t Run() override;
    // On the stopping thread: wakes a pairing blocked on its connection.
    void OnStop() override;

private:
    void Work();
    bool Pair(QZLinkClient* client, QZPeerConnection* connection, const SecretBuffer& ownRandom,
              const SecretBuffer& passcode, const SecretBuffer& expectedProof, int32_t timeoutMs);

    std::mutex m_lock;
    QZRefPtr<QZServerPairingState> m_state;
    QZString m_name;  // kept after the state goes
    int64_t m_timeoutMs;
};

class QZServerPairing : public QZAsyncOperation {
public:
    // True when started or already running.
    bool Start(QZLinkClient* client, QZServerPairingHost* discovery, const QZString& instanceName,
               const SecretBuffer& passcode);
    // The instance name; empty without a state.
    QZString GetName() const;
};
