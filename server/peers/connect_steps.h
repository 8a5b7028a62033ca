// The steps that reconnecting this PC to a known server and pairing it with a new one share: the
// outcome codes of an attempt, its time limit, finding the server's address by DNS-SD, the
// connect's stop check and the reading of a handshake answer's status. The connect worker
// (server/peers/connect_worker.h) and the pairing worker (server/peers/pairing_worker.h) both take
// them from here.
#pragma once

#include <cstdint>

#include "foundation/strings.h"
#include "foundation/thread.h"
#include "net/socket.h"
#include "server/dnssd/service_description.h"

// The outcome of a reconnect, and of the steps that a pairing shares with it.
enum : uint32_t {
    kConnectOk = 0,
    kConnectStopped = 1,
    kConnectNoDnsSd = 2,
    kConnectDnsSdError = 3,
    kConnectResolveTimedOut = 4,
    kConnectNoHost = 5,
    kConnectLookupTimedOut = 6,
    kConnectNoAddress = 7,
    kConnectTcpFailed = 8,
    kConnectSendFailed = 9,
    kConnectHandshakeTimedOut = 10,
    kConnectUnknownClient = 11,
    kConnectRefused = 12,
    kConnectRefusedVersion = 13,
    kConnectBadMessage = 14,
    kConnectProofRejected = 15,
    kConnectNoThread = 16,
};

// The time limit of one attempt: started now, -1 or 0 for none.
class QZAttemptClock {
public:
    explicit QZAttemptClock(int64_t timeoutMs);
    int64_t Elapsed() const;
    // Elapsed time strictly beyond a time-out above 0.
    bool IsOver() const;
    // What is left for the next step (less `reserveMs`), at least 50 ms; 0 (no limit) without a
    // time-out.
    int32_t Left(int64_t reserveMs) const;
    int64_t GetTimeout() const { return m_timeoutMs; }

private:
    int64_t m_timeoutMs;
    int64_t m_startMs;
};

// Resolves the instance and looks its host's address up (the port set), awaiting the resolve in
// steps of resolveStepMs; kConnectOk or the failing step's code (stop, DNS-SD error, resolve or
// lookup time-out, no host, no address).
uint32_t QZResolveServerAddress(const QZString& instanceName, const ServiceDescription& service,
                                int32_t resolveStepMs, const QZAttemptClock& clock, const QZThread* worker,
                                QZSocketAddress* out);
// The connect's cancel check over a worker thread: its stop request.
bool QZIsWorkerStopRequested(void* thread);
// The receive status of a peer connection as a connect result.
uint32_t QZMapReceiveStatus(int32_t status);
