// Reconnecting this PC to one known server: find its DNS-SD instance, resolve host and port, look
// up the address, connect and run the client side of the reconnect handshake with the two keys
// stored at pairing. Each attempt runs on a worker thread of its own and ends with a result code;
// on success the connection is in the task's state and in the known-server record.
//
// The state's result and connection are written and read under the state's lock. A stop request
// is noticed within about 50 ms: DNS-SD answers are awaited in short steps, the connect polls
// the stop, and the stop hook shuts the socket of a blocked handshake.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/thread.h"
#include "server/async_operation.h"
#include "server/peers/connect_steps.h"
#include "server/peers/known_server.h"
#include "server/peers/link_client.h"
#include "server/peers/peer_connection.h"

class QZServerConnectState : public QZMTRefClass {
public:
    QZRefPtr<QZLinkClient> client;
    QZRefPtr<QZKnownServer> server;

    uint32_t GetResult();
    QZRefPtr<QZPeerConnection> GetConnection();
    void SetResult(uint32_t result);
    void SetConnection(QZPeerConnection* connection);

private:
    std::mutex m_lock;
    uint32_t m_result = 0;
    QZRefPtr<QZPeerConnection> m_connection;
};

class QZServerConnectWorker : public QZThread {
public:
    QZServerConnectWorker(QZServerConnectState* state, int64_t timeoutMs) : m_state(state), m_timeoutMs(timeoutMs) {}

protected:
    uint32_t Run() override;
    // On the stopping thread: wakes a blocked handshake.
    void OnStop() override;

private:
    void Work(QZServerConnectState* state);
    uint32_t Reconnect(QZLinkClient* client, QZKnownServer* server, QZPeerConnection* connection,
                       int32_t timeoutMs);

    std::mutex m_lock;
    QZRefPtr<QZServerConnectState> m_state;
    int64_t m_timeoutMs;
};

class QZServerConnectTask : public QZAsyncOperation {
public:
    // kConnectOk when started or already running, kConnectNoDnsSd, or kConnectNoThread.
    uint32_t Start(QZLinkClient* client, QZKnownServer* server);
    // 0 without a state.
    uint32_t GetResult() const;
    QZRefPtr<QZPeerConnection> GetConnection() const;
};
