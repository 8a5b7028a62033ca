#include "server/dnssd/dnssd_query.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <mutex>
#include <new>

#include "foundation/clock.h"
#include "foundation/dnssd_library.h"
#include "server/limits.h"

// ---- Results ----

bool DnsSdResults::Wait(uint32_t ms) {
    uint32_t token;
    return m_wakeUps.Pop(&token, ms);
}

int32_t DnsSdResults::GetError() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_error;
}

void DnsSdResults::SetError(int32_t error) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_error = error;
}

void DnsSdResults::WakeUp() {
    if (m_wakeUps.Count() < kDnsSdMaxPendingWakeUps) m_wakeUps.Push(1);
}

void DnsSdResolveResults::OnReply(DNSServiceFlags flags, uint32_t interfaceIndex, int32_t error,
                                  const char* fullName, const char* hostTarget, uint16_t networkPort) {
    if (error != 0) {
        SetError(error);
        return;
    }
    QZRefPtr<DnsSdResolveReply> reply = new (std::nothrow) DnsSdResolveReply();
    if (!reply || !DnsSdReadText(fullName, reply->fullName) || !DnsSdReadText(hostTarget, reply->hostTarget))
        return;
    reply->interfaceIndex = interfaceIndex;
    reply->port = ntohs(networkPort);
    QZString key = QZFormatString(u"%d:%s:%s:%d", int(interfaceIndex), reply->fullName.GetText(),
                                  reply->hostTarget.GetText(), int(reply->port));
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_keys.Find(key) || m_replies.Count() >= kDnsSdMaxResolveReplies) return;
        if (!m_keys.Set(key, QZNoValue())) return;
        if (!m_replies.Add(reply)) {
            m_keys.Remove(key);
            return;
        }
    }
    if (!(flags & kDnsSdFlagMoreComing)) WakeUp();
}

QZArray<QZString> DnsSdResolveResults::GetHostTargets() const {
    std::lock_guard<std::mutex> hold(m_lock);
    QZArray<QZString> targets;
    for (int32_t i = 0; i < m_replies.Count(); ++i) {
        const QZString& host = m_replies[i]->hostTarget;
        bool seen = false;
        for (int32_t k = 0; k < targets.Count() && !seen; ++k) seen = targets[k] == host;
        if (!seen) targets.Add(host);
    }
    return targets;
}

uint16_t DnsSdResolveResults::GetPort(const QZString& hostTarget) const {
    std::lock_guard<std::mutex> hold(m_lock);
    for (int32_t i = 0; i < m_replies.Count(); ++i)
        if (m_replies[i]->hostTarget == hostTarget) return m_replies[i]->port;
    return 0;
}

int32_t DnsSdResolveResults::GetReplyCount() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_replies.Count();
}

void DnsSdBrowseResults::OnReply(DNSServiceFlags flags, uint32_t interfaceIndex, int32_t error,
                                 const char* serviceName, const char* registrationType,
                                 const char* domain) {
    if (error != 0) {
        SetError(error);
        return;
    }
    QZRefPtr<DnsSdBrowseReply> reply = new (std::nothrow) DnsSdBrowseReply();
    if (!reply || !DnsSdReadText(serviceName, reply->serviceName) ||
        !DnsSdReadText(registrationType, reply->registrationType) || !DnsSdReadText(domain, reply->domain))
        return;
    reply->interfaceIndex = interfaceIndex;
    QZString key = QZFormatString(u"%d:%s:%s:%s", int(interfaceIndex), reply->serviceName.GetText(),
                                  reply->registrationType.GetText(), reply->domain.GetText());
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!(flags & kDnsSdFlagAdd)) {
            if (m_replies.Remove(key)) ++m_generation;
            return;
        }
        if (m_replies.Find(key) || m_replies.Count() >= uint32_t(kDnsSdMaxBrowseReplies)) return;
        if (!m_replies.Set(key, reply)) return;
        ++m_generation;
        wake = !(flags & kDnsSdFlagMoreComing);
    }
    if (wake) WakeUp();
}

uint32_t DnsSdBrowseResults::GetGeneration() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_generation;
}

QZArray<QZRefPtr<DnsSdBrowseReply>> DnsSdBrowseResults::GetReplies() const {
    std::lock_guard<std::mutex> hold(m_lock);
    QZArray<QZRefPtr<DnsSdBrowseReply>> out;
    m_replies.ForEach([&](const auto* node) {
        QZRefPtr<DnsSdBrowseReply> copy = new (std::nothrow) DnsSdBrowseReply(*node->value);
        if (copy) out.Add(copy);
    });
    return out;
}

void DnsSdAddressResults::OnReply(DNSServiceFlags, uint32_t interfaceIndex, int32_t error,
                                  const sockaddr* address, uint32_t ttl) {
    // A reply with an error carries no address.
    if (error != 0 || !address) return;
    if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return;
    QZRefPtr<DnsSdAddressReply> reply = new (std::nothrow) DnsSdAddressReply();
    if (!reply) return;
    reply->interfaceIndex = interfaceIndex;
    reply->address.Assign(address);
    reply->ttl = ttl;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_replies.Count() >= kDnsSdMaxAddressReplies || !m_replies.Add(reply)) return;
    }
    WakeUp();
}

QZSocketAddress DnsSdAddressResults::GetAddress() const {
    std::lock_guard<std::mutex> hold(m_lock);
    for (int family : {AF_INET, AF_INET6})
        for (int32_t i = 0; i < m_replies.Count(); ++i)
            if (m_replies[i]->address.GetFamily() == family) return m_replies[i]->address;
    return QZSocketAddress();
}

int32_t DnsSdAddressResults::GetReplyCount() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_replies.Count();
}

// ---- Workers ----

namespace {

// The loop every query shares; subclasses make the call and own the references.
class DnsSdQueryWorker : public DnsSdWorker {
public:
    DnsSdQueryWorker(DnsSdResults* results, int64_t timeoutMs) : m_results(results), m_timeoutMs(timeoutMs) {}

protected:
    uint32_t Run() override {
        int32_t error = StartQuery();
        if (error != 0) {
            EndQuery();
            m_results->SetError(error);
            return 0;
        }
        int64_t start = QZGetElapsedMs();
        for (;;) {
            int sockets[DnsSdAddrInfoQuery::kQueryCount];
            int count = GetSockets(sockets);
            bool any = false;
            for (int i = 0; i < count; ++i) any = any || sockets[i] >= 0;
            if (!any) {
                m_results->SetError(kDnsSdErrUnknown);  // nothing to wait on
                break;
            }
            int32_t step = kDnsSdWaitStepMs;
            if (m_timeoutMs > 0) {
                int64_t left = m_timeoutMs - (QZGetElapsedMs() - start);
                if (left <= 0) break;
                if (left < step) step = int32_t(left);
            }
            int ready = -1;
            WaitResult w = Wait(sockets, count, step, &ready);
            if (w == WaitResult::kStopped) break;
            if (w == WaitResult::kFailed) {
                m_results->SetError(kDnsSdErrUnknown);
                break;
            }
            if (w == WaitResult::kReadable) {
                int32_t r = ProcessResult(ready);
                if (r != 0) {
                    m_results->SetError(r);
                    break;
                }
            }
        }
        EndQuery();
        return 0;
    }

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

class DnsSdResolveWorker : public DnsSdQueryWorker {
public:
    DnsSdResolveWorker(DnsSdResolveResults* results, int64_t timeoutMs, const QZString& name,
                       const QZString& type, const QZString& domain, uint32_t interfaceIndex)
        : DnsSdQueryWorker(results, timeoutMs), m_name(QZStringA::FromWide(name)),
          m_type(MakeDnsSdRegistrationType(type)),
          m_domain(domain.IsEmpty() ? QZStringA("local") : QZStringA::FromWide(domain)),
          m_interfaceIndex(interfaceIndex) {}

private:
    int32_t StartQuery() override {
        int32_t e = QZDnsSd::DNSServiceResolve(m_ref.Out(), 0, m_interfaceIndex, m_name.GetText(),
                                               m_type.GetText(), m_domain.GetText(), &OnReply, this);
        if (e != 0) *m_ref.Out() = nullptr;
        return e;
    }
    static void DNSSD_API OnReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                  DNSServiceErrorType error, const char* fullName, const char* hostTarget,
                                  uint16_t port, uint16_t, const unsigned char*, void* context) {
        auto* self = static_cast<DnsSdResolveWorker*>(context);
        static_cast<DnsSdResolveResults*>(self->m_results.Get())
            ->OnReply(flags, interfaceIndex, error, fullName, hostTarget, port);
    }

    QZStringA m_name, m_type, m_domain;
    uint32_t m_interfaceIndex;
};

class DnsSdBrowseWorker : public DnsSdQueryWorker {
public:
    DnsSdBrowseWorker(DnsSdBrowseResults* results, int64_t timeoutMs, const QZString& type,
                      const QZString& domain, uint32_t interfaceIndex)
        : DnsSdQueryWorker(results, timeoutMs), m_type(MakeDnsSdRegistrationType(type)),
          m_domain(QZStringA::FromWide(domain)), m_interfaceIndex(interfaceIndex) {}

private:
    int32_t StartQuery() override {
        // An empty domain (none given) asks for the default ones.
        int32_t e = QZDnsSd::DNSServiceBrowse(m_ref.Out(), 0, m_interfaceIndex, m_type.GetText(),
                                              DnsSdTextOrNull(m_domain), &OnReply, this);
        if (e != 0) *m_ref.Out() = nullptr;
        return e;
    }
    static void DNSSD_API OnReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                  DNSServiceErrorType error, const char* name, const char* type,
                                  const char* domain, void* context) {
        auto* self = static_cast<DnsSdBrowseWorker*>(context);
        static_cast<DnsSdBrowseResults*>(self->m_results.Get())
            ->OnReply(flags, interfaceIndex, error, name, type, domain);
    }

    QZStringA m_type, m_domain;
    uint32_t m_interfaceIndex;
};

class DnsSdAddressWorker : public DnsSdQueryWorker {
public:
    DnsSdAddressWorker(DnsSdAddressResults* results, int64_t timeoutMs, const QZString& host,
                       uint32_t interfaceIndex)
        : DnsSdQueryWorker(results, timeoutMs), m_host(QZStringA::FromWide(host)),
          m_interfaceIndex(interfaceIndex) {}

private:
    int32_t StartQuery() override {
        return m_query.Start(kDnsSdFlagReturnIntermediates, m_interfaceIndex,
                             kDnsSdProtocolIPv4 | kDnsSdProtocolIPv6, m_host.GetText(), &OnReply, this);
    }
    int GetSockets(int (&out)[DnsSdAddrInfoQuery::kQueryCount]) override {
        m_query.GetSockets(out);
        return DnsSdAddrInfoQuery::kQueryCount;
    }
    int32_t ProcessResult(int index) override { return m_query.ProcessResult(index); }
    void EndQuery() override { m_query.Deallocate(); }
    static void DNSSD_API OnReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                  DNSServiceErrorType error, const char*, const sockaddr* address,
                                  uint32_t ttl, void* context) {
        auto* self = static_cast<DnsSdAddressWorker*>(context);
        static_cast<DnsSdAddressResults*>(self->m_results.Get())
            ->OnReply(flags, interfaceIndex, error, address, ttl);
    }

    QZStringA m_host;
    uint32_t m_interfaceIndex;
    DnsSdAddrInfoQuery m_query;
};

}  // namespace

// ---- Handles ----

bool DnsSdQueryOperation::Wait(uint32_t ms) {
    QZRefPtr<DnsSdResults> r = GetResults<DnsSdResults>();
    return r && r->Wait(ms);
}

int32_t DnsSdQueryOperation::GetError() const {
    QZRefPtr<DnsSdResults> r = GetResults<DnsSdResults>();
    return r ? r->GetError() : 0;
}

bool DnsSdQueryOperation::StartQuery(DnsSdResults* results, const QZRefPtr<DnsSdWorker>& worker) {
    return results && worker && worker->HasWakeUp() && StartWorker(worker.Get(), results);
}

bool DnsSdResolveOperation::Start(const QZString& instanceName, const QZString& serviceType,
                                  const QZString& domain, uint32_t interfaceIndex) {
    if (HasWorker()) return true;
    QZRefPtr<DnsSdResolveResults> results = new (std::nothrow) DnsSdResolveResults();
    return results && StartQuery(results.Get(), new (std::nothrow) DnsSdResolveWorker(
                                                    results.Get(), GetTimeout(), instanceName,
                                                    serviceType, domain, interfaceIndex));
}

QZArray<QZString> DnsSdResolveOperation::GetHostTargets() const {
    QZRefPtr<DnsSdResolveResults> r = GetResults<DnsSdResolveResults>();
    return r ? r->GetHostTargets() : QZArray<QZString>();
}

uint16_t DnsSdResolveOperation::GetPort(const QZString& hostTarget) const {
    QZRefPtr<DnsSdResolveResults> r = GetResults<DnsSdResolveResults>();
    return r ? r->GetPort(hostTarget) : 0;
}

bool DnsSdBrowseOperation::Start(const QZString& serviceType, const QZString& domain,
                                 uint32_t interfaceIndex) {
    if (HasWorker()) return true;
    QZRefPtr<DnsSdBrowseResults> results = new (std::nothrow) DnsSdBrowseResults();
    return results && StartQuery(results.Get(), new (std::nothrow) DnsSdBrowseWorker(
                                                    results.Get(), GetTimeout(), serviceType,
                                                    domain, interfaceIndex));
}

uint32_t DnsSdBrowseOperation::GetGeneration() const {
    QZRefPtr<DnsSdBrowseResults> r = GetResults<DnsSdBrowseResults>();
    return r ? r->GetGeneration() : 0;
}

QZArray<QZRefPtr<DnsSdBrowseReply>> DnsSdBrowseOperation::GetReplies() const {
    QZRefPtr<DnsSdBrowseResults> r = GetResults<DnsSdBrowseResults>();
    return r ? r->GetReplies() : QZArray<QZRefPtr<DnsSdBrowseReply>>();
}

bool DnsSdAddressLookup::Start(const QZString& hostName, uint32_t interfaceIndex) {
    if (HasWorker()) return true;
    QZRefPtr<DnsSdAddressResults> results = new (std::nothrow) DnsSdAddressResults();
    return results && StartQuery(results.Get(), new (std::nothrow) DnsSdAddressWorker(
                                                    results.Get(), GetTimeout(), hostName,
                                                    interfaceIndex));
}

QZSocketAddress DnsSdAddressLookup::GetAddress() const {
    QZRefPtr<DnsSdAddressResults> r = GetResults<DnsSdAddressResults>();
    return r ? r->GetAddress() : QZSocketAddress();
}
