// The client side's three DNS-SD queries: browsing for a service type, resolving one instance to
// host targets and ports, and looking up a host's addresses. Each runs on a worker thread of its
// own and collects the replies in a results object shared with its handle; the caller waits for
// news in short steps (Wait takes one wake-up token) and reads the results through the handle,
// also after the worker ended.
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

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "net/socket.h"
#include "net/wait_queue.h"
#include "server/async_operation.h"
#include "server/dnssd/dnssd_addr_info.h"
#include "server/dnssd/dnssd_service.h"

// DNS-SD reply flags.
constexpr DNSServiceFlags kDnsSdFlagMoreComing = 0x1;
constexpr DNSServiceFlags kDnsSdFlagAdd = 0x2;

class DnsSdResolveReply : public QZMTRefClass {
public:
    uint32_t interfaceIndex = 0;
    QZString fullName;
    QZString hostTarget;
    uint16_t port = 0;  // host byte order
};

class DnsSdBrowseReply : public QZMTRefClass {
public:
    uint32_t interfaceIndex = 0;
    QZString serviceName;
    QZString registrationType;
    QZString domain;
};

class DnsSdAddressReply : public QZMTRefClass {
public:
    uint32_t interfaceIndex = 0;
    QZSocketAddress address;
    uint32_t ttl = 0;
};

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

class DnsSdResolveResults : public DnsSdResults {
public:
    // The reply callback's work (port in network byte order, as the library gives it).
    void OnReply(DNSServiceFlags flags, uint32_t interfaceIndex, int32_t error, const char* fullName,
                 const char* hostTarget, uint16_t networkPort);
    QZArray<QZString> GetHostTargets() const;
    // The port of the first reply with that host target, else 0.
    uint16_t GetPort(const QZString& hostTarget) const;
    int32_t GetReplyCount() const;

private:
    QZArray<QZRefPtr<DnsSdResolveReply>> m_replies;  // in arrival order
    QZHashMap<QZString, QZNoValue> m_keys;
};

class DnsSdBrowseResults : public DnsSdResults {
public:
    void OnReply(DNSServiceFlags flags, uint32_t interfaceIndex, int32_t error, const char* serviceName,
                 const char* registrationType, const char* domain);
    uint32_t GetGeneration() const;
    // Copies of the current replies.
    QZArray<QZRefPtr<DnsSdBrowseReply>> GetReplies() const;

private:
    QZHashMap<QZString, QZRefPtr<DnsSdBrowseReply>> m_replies;
    uint32_t m_generation = 0;  // +1 on every reply added or removed
};

class DnsSdAddressResults : public DnsSdResults {
public:
    void OnReply(DNSServiceFlags flags, uint32_t interfaceIndex, int32_t error, const sockaddr* address,
                 uint32_t ttl);
    // The first IPv4 address; else the first IPv6 one; else an unset address.
    QZSocketAddress GetAddress() const;
    int32_t GetReplyCount() const;

private:
    QZArray<QZRefPtr<DnsSdAddressReply>> m_replies;  // in arrival order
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

class DnsSdResolveOperation : public DnsSdQueryOperation {
public:
    // Resolves the instance of "_" + type + "._tcp" in the domain ("local" when empty). True when
    // started or already running; false when the thread does not start. Wait wakes when a batch
    // of replies (ending with more-coming clear) brought a new one.
    bool Start(const QZString& instanceName, const QZString& serviceType, const QZString& domain,
               uint32_t interfaceIndex);
    // The distinct host targets, in reply order.
    QZArray<QZString> GetHostTargets() const;
    uint16_t GetPort(const QZString& hostTarget) const;
};

class DnsSdBrowseOperation : public DnsSdQueryOperation {
public:
    // Browses for "_" + type + "._tcp" in the domain (the default domains when empty). Wait wakes
    // when a batch of replies ended with a service added.
    bool Start(const QZString& serviceType, const QZString& domain, uint32_t interfaceIndex);
    uint32_t GetGeneration() const;
    QZArray<QZRefPtr<DnsSdBrowseReply>> GetReplies() const;
};

class DnsSdAddressLookup : public DnsSdQueryOperation {
public:
    // Looks up the IPv4 and IPv6 addresses of the host name. Wait wakes once per address reply.
    bool Start(const QZString& hostName, uint32_t interfaceIndex);
    QZSocketAddress GetAddress() const;
};
