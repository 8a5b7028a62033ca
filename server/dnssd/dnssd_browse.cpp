/*
 * Browse replies arrive on the worker thread through OnReply, which keeps the live set of
 * instances in a map keyed by interface, name, type and domain. Each change raises a generation
 * counter. The caller polls GetGeneration to see whether the set changed and takes independent
 * copies with GetReplies.
 */
#include "server/dnssd/dnssd_browse.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <mutex>
#include <new>

#include "foundation/dnssd_library.h"
#include "server/limits.h"

// ---- Results ----

void DnsSdBrowseResults::OnReply(DNSServiceFlags flags, uint32_t interfaceIndex, int32_t error,
                                 const char* serviceName, const char* registrationType,
                                 const char* domain) {
    // An error reply is stored and nothing else changes; the browse goes on.
    if (error != 0) {
        SetError(error);
        return;
    }
    QZRefPtr<DnsSdBrowseReply> reply = new (std::nothrow) DnsSdBrowseReply();
    // Each text is checked first, so a name, type or domain that fails DnsSdReadText drops the
    // whole reply, removals included.
    if (!reply || !DnsSdReadText(serviceName, reply->serviceName) ||
        !DnsSdReadText(registrationType, reply->registrationType) || !DnsSdReadText(domain, reply->domain))
        return;
    reply->interfaceIndex = interfaceIndex;
    // The key joins the four fields, so the same name seen on two interfaces gives two entries.
    // For example, interface 2, name Office, type _ipp._tcp. and domain local. give
    // 2:Office:_ipp._tcp.:local.
    QZString key = QZFormatString(u"%d:%s:%s:%s", int(interfaceIndex), reply->serviceName.GetText(),
                                  reply->registrationType.GetText(), reply->domain.GetText());
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Without the add flag the reply is a removal. The generation rises only when the key was
        // present, and no wake-up follows, so Wait wakes for additions only.
        if (!(flags & kDnsSdFlagAdd)) {
            if (m_replies.Remove(key)) ++m_generation;
            return;
        }
        // A duplicate add, an add past kDnsSdMaxBrowseReplies or a failed insert changes nothing
        // and wakes no one.
        if (m_replies.Find(key) || m_replies.Count() >= uint32_t(kDnsSdMaxBrowseReplies)) return;
        if (!m_replies.Set(key, reply)) return;
        ++m_generation;
        // Within a more-coming batch only the last add wakes the waiter. For example, three adds
        // flagged 0x3, 0x3 and 0x2 push a single token.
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
        // Each reply is copied under the lock, so the caller's array shares no objects with the
        // map. A copy that fails to allocate is left out.
        QZRefPtr<DnsSdBrowseReply> copy = new (std::nothrow) DnsSdBrowseReply(*node->value);
        if (copy) out.Add(copy);
    });
    return out;
}

// ---- Worker ----

namespace {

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

}  // namespace

// ---- Handle ----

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
