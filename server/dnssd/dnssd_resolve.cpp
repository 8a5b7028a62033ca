/*
 * Collects DNS-SD resolve replies for one service instance. DnsSdResolveWorker starts
 * DNSServiceResolve and forwards each callback to DnsSdResolveResults::OnReply. OnReply checks the
 * texts, drops duplicates and stores the reply under the results' lock.
 * DnsSdResolveOperation::Start builds a fresh results object and worker and hands both to the
 * query machinery. Its getters read those results from any thread, through the same lock.
 */
#include "server/dnssd/dnssd_resolve.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <mutex>
#include <new>

#include "foundation/dnssd_library.h"
#include "server/limits.h"

// ---- Results ----

void DnsSdResolveResults::OnReply(DNSServiceFlags flags, uint32_t interfaceIndex, int32_t error,
                                  const char* fullName, const char* hostTarget, uint16_t networkPort) {
    // An error reply stores no reply; only the error is recorded.
    if (error != 0) {
        SetError(error);
        return;
    }
    QZRefPtr<DnsSdResolveReply> reply = new (std::nothrow) DnsSdResolveReply();
    // A reply whose full name or host target is null, too long or not valid UTF-8 is dropped
    // without any record.
    if (!reply || !DnsSdReadText(fullName, reply->fullName) || !DnsSdReadText(hostTarget, reply->hostTarget))
        return;
    reply->interfaceIndex = interfaceIndex;
    // The library gives the port in network byte order; it is stored in host order.
    reply->port = ntohs(networkPort);
    // The key is made of interface, names and port, for example
    // "2:inst._x._tcp.local.:host.local.:8788". The same host on two interfaces is therefore kept
    // twice.
    QZString key = QZFormatString(u"%d:%s:%s:%d", int(interfaceIndex), reply->fullName.GetText(),
                                  reply->hostTarget.GetText(), int(reply->port));
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // A reply seen before, or one arriving after kDnsSdMaxResolveReplies are stored, is
        // dropped.
        if (m_keys.Find(key) || m_replies.Count() >= kDnsSdMaxResolveReplies) return;
        if (!m_keys.Set(key, QZNoValue())) return;
        // The key and the list change together; if Add fails, the key is removed so an identical
        // later reply can still be stored.
        if (!m_replies.Add(reply)) {
            m_keys.Remove(key);
            return;
        }
    }
    // Only a stored reply that ends its batch (more-coming clear) wakes the waiter; replies that
    // returned above never reach this call.
    if (!(flags & kDnsSdFlagMoreComing)) WakeUp();
}

QZArray<QZString> DnsSdResolveResults::GetHostTargets() const {
    std::lock_guard<std::mutex> hold(m_lock);
    QZArray<QZString> targets;
    for (int32_t i = 0; i < m_replies.Count(); ++i) {
        const QZString& host = m_replies[i]->hostTarget;
        bool seen = false;
        // The targets come out in order of first arrival. The inner scan is quadratic, but the
        // list is capped at kDnsSdMaxResolveReplies.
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

// ---- Worker ----

namespace {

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
        // A failed call leaves no reference, so the slot is cleared.
        if (e != 0) *m_ref.Out() = nullptr;
        return e;
    }
    static void DNSSD_API OnReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                  DNSServiceErrorType error, const char* fullName, const char* hostTarget,
                                  uint16_t port, uint16_t, const unsigned char*, void* context) {
        auto* self = static_cast<DnsSdResolveWorker*>(context);
        // This cast relies on the constructor having handed DnsSdQueryWorker a
        // DnsSdResolveResults.
        static_cast<DnsSdResolveResults*>(self->m_results.Get())
            ->OnReply(flags, interfaceIndex, error, fullName, hostTarget, port);
    }

    QZStringA m_name, m_type, m_domain;
    uint32_t m_interfaceIndex;
};

}  // namespace

// ---- Handle ----

bool DnsSdResolveOperation::Start(const QZString& instanceName, const QZString& serviceType,
                                  const QZString& domain, uint32_t interfaceIndex) {
    // While a worker exists, Start returns true and the new arguments are ignored.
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
