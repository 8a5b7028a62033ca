// What the client side's three DNS-SD queries share: browsing for a service type
// (server/dnssd/dnssd_browse.h), resolving one instance to host targets and ports
// (server/dnssd/dnssd_resolve.h), and looking up a host's addresses
// (server/dnssd/dnssd_address_lookup.h). Each runs on a worker thread of its own and collects the
// replies in a results object shared with its handle; the caller waits for news in short steps
// (Wait takes one wake-up token) and reads the results through the handle, also after the worker
// ended.
//
// The worker waits on the library's socket in steps of 1000 ms beside its wake-up eventfd, so a
// stop ends it at once. It ends on a stop, on the handle's time-out (no error), on a failed wait
// (-65537) or on an error of DNSServiceProcessResult; the library's reference is always released
// at the end. Errors inside replies are stored and the query goes on.
//
// Texts in replies come from any host on the network: a name, type, domain or host target that is
// longer than kDnsSdMaxTextBytes or not valid UTF-8 drops its reply. Each results object keeps at
// most a fixed number of replies (server/limits.h).
//
// Locks: each results object has its own lock, taken by the reply callbacks (on the worker thread)
// and by the getters; the wake-up queue has its own and is waited on without any other held.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "net/wait_queue.h"
#include "server/async_operation.h"
#include "server/dnssd/dnssd_addr_info.h"
#include "server/dnssd/dnssd_service.h"

// DNS-SD reply flags.
constexpr DNSServiceFlags kDnsSdFlagMoreComing = 0x1;
constexpr DNSServiceFlags kDnsSdFlagAdd = 0x2;

// What every query's results share: the error code and the wake-up queue.
class DnsSdResults : public QZMTRefClass {
public:
    // Takes one wake-up token, waiting up to ms for it.
    bool Wait(uint32_t ms);
    // 0, or the last error the query met.
    int32_t GetError() const;
    void SetError(int32_t error);

protected:
    // Pushes a token unless kDnsSdMaxPendingWakeUps are already waiting.
    void WakeUp();

    mutable std::mutex m_lock;
    int32_t m_error = 0;  // under m_lock

private:
    QZWaitQueue m_wakeUps;
};

// What the three query handles share: the wake-up wait and the error of their results.
class DnsSdQueryOperation : public QZAsyncOperation {
public:
    // One wake-up token, waiting up to ms; false without results.
    bool Wait(uint32_t ms);
    // 0 without results.
    int32_t GetError() const;

protected:
    // Starts the worker over the results unless a worker is held; false when either is missing
    // or the thread does not start.
    bool StartQuery(DnsSdResults* results, const QZRefPtr<DnsSdWorker>& worker);
    template <class R>
    QZRefPtr<R> GetResults() const {
        return static_cast<R*>(GetStateObject().Get());
    }
};

// The loop every query's worker runs; subclasses make the call and own the references.
class DnsSdQueryWorker : public DnsSdWorker {
public:
    DnsSdQueryWorker(DnsSdResults* results, int64_t timeoutMs) : m_results(results), m_timeoutMs(timeoutMs) {}

protected:
    uint32_t Run() override;

    virtual int32_t StartQuery() = 0;
    // Fills the descriptors to wait on; their count.
    virtual int GetSockets(int (&out)[DnsSdAddrInfoQuery::kQueryCount]) {
        out[0] = m_ref.GetSocket();
        return 1;
    }
    virtual int32_t ProcessResult(int) { return m_ref.ProcessResult(); }
    virtual void EndQuery() { m_ref.Deallocate(); }

    QZRefPtr<DnsSdResults> m_results;
    int64_t m_timeoutMs;
    DnsSdServiceRef m_ref;
};
