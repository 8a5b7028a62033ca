/*
 * Times a connection attempt and turns a service instance name into a socket address. A
 * QZAttemptClock starts counting at construction, and a time-out of zero or less means no limit.
 * QZResolveServerAddress first runs a DNS-SD resolve and then an address lookup. It polls each in
 * short waits, checking after each wait for the operation's end, the clock running out or the
 * worker being asked to stop. Each operation is stopped before its result is judged.
 */
#include "server/peers/connect_steps.h"

#include "foundation/clock.h"
#include "server/dnssd/dnssd_address_lookup.h"
#include "server/dnssd/dnssd_resolve.h"
#include "server/peers/peer_connection.h"

namespace {

// Steps in which an address lookup is awaited.
constexpr int32_t kLookupStepMs = 50;
// The least a connect or a handshake is given, even when the time-out is used up.
constexpr int64_t kLeastStepMs = 50;

}  // namespace

QZAttemptClock::QZAttemptClock(int64_t timeoutMs) : m_timeoutMs(timeoutMs), m_startMs(QZGetElapsedMs()) {}

int64_t QZAttemptClock::Elapsed() const { return QZGetElapsedMs() - m_startMs; }

// The comparison is strict, and a time-out of zero or less is never over.
bool QZAttemptClock::IsOver() const { return m_timeoutMs > 0 && Elapsed() > m_timeoutMs; }

// Zero when there is no time-out. Otherwise it gives the time left minus the reserve, never below
// kLeastStepMs and capped at INT32_MAX. For example, a time-out of 1000 with 900 elapsed and a
// reserve of 100 gives 0, which is raised to 50.
int32_t QZAttemptClock::Left(int64_t reserveMs) const {
    if (m_timeoutMs <= 0) return 0;
    int64_t left = m_timeoutMs - Elapsed() - reserveMs;
    if (left < kLeastStepMs) left = kLeastStepMs;
    return left > INT32_MAX ? INT32_MAX : int32_t(left);
}

uint32_t QZResolveServerAddress(const QZString& instanceName, const ServiceDescription& service,
                                int32_t resolveStepMs, const QZAttemptClock& clock, const QZThread* worker,
                                QZSocketAddress* out) {
    QZRefPtr<DnsSdResolveOperation> resolve = new DnsSdResolveOperation();
    if (!resolve->Start(instanceName, service.serviceType, service.domain, 0)) return kConnectDnsSdError;
    bool timedOut = false;
    for (;;) {
        if (resolve->Wait(uint32_t(resolveStepMs))) break;
        if (!resolve->IsRunning()) break;
        if (clock.IsOver()) {
            timedOut = true;
            break;
        }
        if (worker->IsStopRequested()) break;
    }
    resolve->Stop();
    // A time-out is reported ahead of a stop request when both apply.
    if (timedOut) return kConnectResolveTimedOut;
    if (worker->IsStopRequested()) return kConnectStopped;
    if (resolve->GetError() != 0) return kConnectDnsSdError;
    QZArray<QZString> hosts = resolve->GetHostTargets();
    if (hosts.Count() == 0) return kConnectNoHost;
    // Only the first host target is used, and the port comes from that host's resolve.
    QZString host = hosts[0];
    uint16_t port = resolve->GetPort(host);

    QZRefPtr<DnsSdAddressLookup> lookup = new DnsSdAddressLookup();
    if (!lookup->Start(host, 0)) return kConnectDnsSdError;
    timedOut = false;
    for (;;) {
        // A finished wait that yields no address keeps the loop polling until the lookup stops or
        // the clock runs out.
        if (lookup->Wait(kLookupStepMs) && lookup->GetAddress().IsSet()) break;
        if (!lookup->IsRunning()) break;
        if (clock.IsOver()) {
            timedOut = true;
            break;
        }
        if (worker->IsStopRequested()) break;
    }
    lookup->Stop();
    if (timedOut) return kConnectLookupTimedOut;
    if (worker->IsStopRequested()) return kConnectStopped;
    if (lookup->GetError() != 0) return kConnectDnsSdError;
    QZSocketAddress address = lookup->GetAddress();
    if (!address.IsSet()) return kConnectNoAddress;
    QZSetSocketAddressPort(address, port);
    *out = address;
    return kConnectOk;
}

// Adapter for a void* callback. The pointer must be a QZThread.
bool QZIsWorkerStopRequested(void* thread) { return static_cast<const QZThread*>(thread)->IsStopRequested(); }

// Any receive status not listed maps to kConnectBadMessage.
uint32_t QZMapReceiveStatus(int32_t status) {
    switch (status) {
    case kPeerReceiveStopped: return kConnectStopped;
    case kPeerReceiveWaitFailed: return kConnectSendFailed;
    case kPeerReceiveTimedOut: return kConnectHandshakeTimedOut;
    default: return kConnectBadMessage;
    }
}
