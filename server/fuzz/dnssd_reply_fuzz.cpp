// DNS-SD replies from arbitrary bytes, as hosts on the network can make them: resolve and browse
// replies with any names, and address records of any type, class and length. Nothing may pass a
// cap, every kept text is short, and an address is IPv4, IPv6 or unset.
//
// The input is a run of replies, each: one byte of kind (0 resolve, 1 browse, 2 address record),
// one of flags, one of interface index, one of error (0: none), two of record type and two of
// class (address records), then NUL-ended texts (three; a record's data is the first text's
// bytes up to its NUL).
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/dnssd_library.h"
#include "server/dnssd/dnssd_addr_info.h"
#include "server/dnssd/dnssd_address_lookup.h"
#include "server/dnssd/dnssd_browse.h"
#include "server/dnssd/dnssd_resolve.h"
#include "server/limits.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;

struct Reader {
    const uint8_t* p;
    size_t left;
    uint8_t Byte() {
        if (!left) return 0;
        --left;
        return *p++;
    }
    // The bytes up to a NUL (or the end); null when nothing is left.
    const char* Text(std::string& keep) {
        if (!left) return nullptr;
        const void* end = memchr(p, 0, left);
        size_t n = end ? size_t(static_cast<const uint8_t*>(end) - p) : left;
        keep.assign(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        if (left) {
            ++p;
            --left;
        }
        return keep.c_str();
    }
};

QZRefPtr<DnsSdAddressResults> g_addresses;

void DNSSD_API OnAddress(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                         DNSServiceErrorType error, const char*, const sockaddr* address, uint32_t ttl,
                         void*) {
    if (address && address->sa_family != AF_INET && address->sa_family != AF_INET6) std::abort();
    g_addresses->OnReply(flags, interfaceIndex, error, address, ttl);
}

void CheckText(const QZString& text) {
    if (text.GetLength() > kDnsSdMaxTextBytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    QZRefPtr<DnsSdResolveResults> resolve = new DnsSdResolveResults();
    QZRefPtr<DnsSdBrowseResults> browse = new DnsSdBrowseResults();
    g_addresses = new DnsSdAddressResults();
    // Only the callback is wanted: without a library the start fails but keeps it, and no query
    // ever reaches a responder of the machine. Started once, since each start looks for the
    // library on disk again; the query keeps nothing of a reply between inputs.
    static DnsSdAddrInfoQuery* query = [] {
        QZDnsSd::SetLibraryName("libdns_sd-not-installed.so.1");
        auto* started = new DnsSdAddrInfoQuery();
        started->Start(0, 0, 0, "host.local.", &OnAddress, nullptr);
        return started;
    }();

    Reader in{data, size};
    std::string a, b, c;
    while (in.left) {
        uint8_t kind = in.Byte() % 3;
        DNSServiceFlags flags = in.Byte();
        uint32_t interfaceIndex = in.Byte();
        int32_t error = in.Byte() ? kDnsSdErrUnknown : 0;
        uint16_t type = uint16_t(in.Byte() << 8 | in.Byte());
        uint16_t klass = uint16_t(in.Byte() << 8 | in.Byte());
        const char* t1 = in.Text(a);
        const char* t2 = in.Text(b);
        const char* t3 = in.Text(c);
        switch (kind) {
        case 0:
            resolve->OnReply(flags, interfaceIndex, error, t1, t2, uint16_t(type));
            break;
        case 1:
            browse->OnReply(flags, interfaceIndex, error, t1, t2, t3);
            break;
        default:
            query->OnRecord(nullptr, flags, interfaceIndex, error, t2, type, klass,
                           uint16_t(t1 ? a.size() : 0), t1, 120);
            break;
        }
    }

    QZArray<QZString> hosts = resolve->GetHostTargets();
    if (hosts.Count() > kDnsSdMaxResolveReplies || resolve->GetReplyCount() > kDnsSdMaxResolveReplies) std::abort();
    for (int32_t i = 0; i < hosts.Count(); ++i) {
        CheckText(hosts[i]);
        resolve->GetPort(hosts[i]);
    }
    QZArray<QZRefPtr<DnsSdBrowseReply>> replies = browse->GetReplies();
    if (replies.Count() > kDnsSdMaxBrowseReplies) std::abort();
    for (int32_t i = 0; i < replies.Count(); ++i) {
        CheckText(replies[i]->serviceName);
        CheckText(replies[i]->registrationType);
        CheckText(replies[i]->domain);
    }
    if (g_addresses->GetReplyCount() > kDnsSdMaxAddressReplies) std::abort();
    QZSocketAddress best = g_addresses->GetAddress();
    if (best.IsSet() && best.GetFamily() != AF_INET && best.GetFamily() != AF_INET6) std::abort();
    int wakeUps = 0;
    while (browse->Wait(0)) ++wakeUps;
    if (wakeUps > kDnsSdMaxPendingWakeUps) std::abort();
    g_addresses.Reset();
    return 0;
}
