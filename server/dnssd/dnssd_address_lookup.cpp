/*
 * The worker's address queries feed OnReply on the worker thread. OnReply stores each usable
 * address as a reply and pushes a wake-up token. The handle creates the results and the worker
 * together, and GetAddress reads the results back, preferring IPv4, also after the worker ended.
 */
#include "server/dnssd/dnssd_address_lookup.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <mutex>
#include <new>

#include "foundation/dnssd_library.h"
#include "server/limits.h"

// ---- Results ----

void DnsSdAddressResults::OnReply(DNSServiceFlags, uint32_t interfaceIndex, int32_t error,
                                  const sockaddr* address, uint32_t ttl) {
    // A reply with an error carries no address.
    if (error != 0 || !address) return;
    // Only IPv4 and IPv6 replies are kept. The address is copied into the reply because the
    // callback's sockaddr is a local of the record handler.
    if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return;
    QZRefPtr<DnsSdAddressReply> reply = new (std::nothrow) DnsSdAddressReply();
    if (!reply) return;
    reply->interfaceIndex = interfaceIndex;
    reply->address.Assign(address);
    reply->ttl = ttl;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Past kDnsSdMaxAddressReplies, or when the array cannot grow, the reply is dropped and no
        // wake-up is sent. So Wait wakes only for stored replies.
        if (m_replies.Count() >= kDnsSdMaxAddressReplies || !m_replies.Add(reply)) return;
    }
    // The wake-up is pushed after m_lock is released, so the queue's own lock is never taken
    // inside the results lock.
    WakeUp();
}

QZSocketAddress DnsSdAddressResults::GetAddress() const {
    std::lock_guard<std::mutex> hold(m_lock);
    // Two passes over the arrival-ordered array mean an IPv6 reply that came first still loses to
    // a later IPv4 one. For example, [v6 a, v4 b] gives b.
    for (int family : {AF_INET, AF_INET6})
        for (int32_t i = 0; i < m_replies.Count(); ++i)
            if (m_replies[i]->address.GetFamily() == family) return m_replies[i]->address;
    return QZSocketAddress();
}

int32_t DnsSdAddressResults::GetReplyCount() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_replies.Count();
}

// ---- Worker ----

namespace {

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
    // Both slots are always reported, since the address lookup may run two queries.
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

// ---- Handle ----

bool DnsSdAddressLookup::Start(const QZString& hostName, uint32_t interfaceIndex) {
    // A second Start while a worker is held does nothing and keeps the first host name.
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
