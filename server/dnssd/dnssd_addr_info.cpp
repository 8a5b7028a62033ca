/*
 * Emulates an address lookup with up to two record queries, A and AAAA, held in a two-slot array
 * whose index matches the types and protocol bits. Start registers the static OnRecordReply with
 * this object as its context, so the object must outlive its references. OnRecord turns each
 * record into a sockaddr_in or sockaddr_in6 and hands it to the stored callback. The owner polls
 * GetSockets and calls ProcessResult with the slot that is readable.
 */
#include "server/dnssd/dnssd_addr_info.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassIN = 1;

// Matches fe80::/10: the first byte is 0xFE and the top two bits of the second are 10. For
// example, fe80:: gives 0x80 & 0xC0 = 0x80, while fec0:: gives 0xC0 and does not match.
bool IsLinkLocal(const in6_addr& a) { return a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0xC0) == 0x80; }

}  // namespace

int32_t DnsSdAddrInfoQuery::Start(DNSServiceFlags, uint32_t interfaceIndex, uint32_t protocol,
                                  const char* hostname, QZDnsSd::DNSServiceGetAddrInfoReply callback,
                                  void* context) {
    // Dropping any earlier queries first lets Start be called again on the same object.
    Deallocate();
    if (!hostname || !callback) return kDNSServiceErr_BadParam;
    m_callback = callback;
    m_context = context;
    // Protocol 0 becomes 0x03, so both slots run. 0x02 alone skips slot 0, which then reports -1
    // as its descriptor.
    if (protocol == 0) protocol = kDnsSdProtocolIPv4 | kDnsSdProtocolIPv6;
    const uint16_t types[kQueryCount] = {kTypeA, kTypeAAAA};
    const uint32_t wanted[kQueryCount] = {kDnsSdProtocolIPv4, kDnsSdProtocolIPv6};
    for (int i = 0; i < kQueryCount; ++i) {
        if (!(protocol & wanted[i])) continue;
        // Avahi takes no flags on record queries.
        int32_t error = QZDnsSd::DNSServiceQueryRecord(m_refs[i].Out(), 0, interfaceIndex, hostname,
                                                       types[i], kClassIN, &OnRecordReply, this);
        if (error != 0) {
            *m_refs[i].Out() = nullptr;
            Deallocate();
            return error;
        }
    }
    return 0;
}

void DnsSdAddrInfoQuery::GetSockets(int (&out)[kQueryCount]) {
    for (int i = 0; i < kQueryCount; ++i) out[i] = m_refs[i].GetSocket();
}

int32_t DnsSdAddrInfoQuery::ProcessResult(int index) {
    if (index < 0 || index >= kQueryCount) return kDnsSdErrUnknown;
    return m_refs[index].ProcessResult();
}

void DnsSdAddrInfoQuery::Deallocate() {
    for (DnsSdServiceRef& r : m_refs) r.Deallocate();
}

void DNSSD_API DnsSdAddrInfoQuery::OnRecordReply(DNSServiceRef ref, DNSServiceFlags flags,
                                                 uint32_t interfaceIndex, DNSServiceErrorType error,
                                                 const char* fullname, uint16_t rrtype,
                                                 uint16_t rrclass, uint16_t rdlen, const void* rdata,
                                                 uint32_t ttl, void* context) {
    static_cast<DnsSdAddrInfoQuery*>(context)->OnRecord(ref, flags, interfaceIndex, error, fullname,
                                                        rrtype, rrclass, rdlen, rdata, ttl);
}

void DnsSdAddrInfoQuery::OnRecord(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                  DNSServiceErrorType error, const char* fullname, uint16_t rrtype,
                                  uint16_t rrclass, uint16_t rdlen, const void* rdata, uint32_t ttl) {
    if (!m_callback) return;
    // An error is passed on at once with no address and a TTL of 0.
    if (error != 0) {
        m_callback(ref, flags, interfaceIndex, error, fullname, nullptr, 0, m_context);
        return;
    }
    // A non-error answer is dropped when its class is not IN or it has no data. So is an A record
    // that is not 4 bytes and an AAAA record that is not 16.
    if (rrclass != kClassIN || !rdata) return;
    if (rrtype == kTypeA && rdlen == 4) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        std::memcpy(&a.sin_addr, rdata, 4);
        m_callback(ref, flags, interfaceIndex, 0, fullname, reinterpret_cast<const sockaddr*>(&a), ttl,
                   m_context);
    } else if (rrtype == kTypeAAAA && rdlen == 16) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        std::memcpy(&a.sin6_addr, rdata, 16);
        if (IsLinkLocal(a.sin6_addr)) a.sin6_scope_id = interfaceIndex;
        m_callback(ref, flags, interfaceIndex, 0, fullname, reinterpret_cast<const sockaddr*>(&a), ttl,
                   m_context);
    }
}
