// The address lookup of a host name in the shape of DNSServiceGetAddrInfo, for client libraries
// without that call (Avahi's): one DNSServiceQueryRecord for the A records and one for the AAAA
// records (class IN), whose answers reach one callback of DNSServiceGetAddrInfo's shape with the
// address as a socket address (port 0). A link-local IPv6 address carries the interface it was
// seen on as its scope, so that it can be connected to. Answers of another type, class or length
// are dropped.
//
// Not synchronised: one worker thread owns the query.
#pragma once

#include <dns_sd.h>

#include <cstdint>

#include "foundation/dnssd_library.h"
#include "server/dnssd/dnssd_service.h"

constexpr uint32_t kDnsSdProtocolIPv4 = 0x01;
constexpr uint32_t kDnsSdProtocolIPv6 = 0x02;
// DNSServiceGetAddrInfo's flag for intermediate results; the record queries always give them.
constexpr DNSServiceFlags kDnsSdFlagReturnIntermediates = 0x1000;

class DnsSdAddrInfoQuery {
public:
    static constexpr int kQueryCount = 2;

    DnsSdAddrInfoQuery() = default;
    DnsSdAddrInfoQuery(const DnsSdAddrInfoQuery&) = delete;
    DnsSdAddrInfoQuery& operator=(const DnsSdAddrInfoQuery&) = delete;

    // Starts the queries the protocol asks for (0 asks for both); the flags are not passed on.
    // 0, or the error of the first call that failed, after which no query is held (the callback
    // is kept).
    int32_t Start(DNSServiceFlags flags, uint32_t interfaceIndex, uint32_t protocol,
                  const char* hostname, QZDnsSd::DNSServiceGetAddrInfoReply callback,
                  void* context);
    // The descriptors to wait on, -1 where no query runs.
    void GetSockets(int (&out)[kQueryCount]);
    // Processes the replies waiting on query index; the library's result.
    int32_t ProcessResult(int index);
    void Deallocate();

    // Hands one record answer on as an address answer (the record callback's work).
    void OnRecord(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                  DNSServiceErrorType error, const char* fullname, uint16_t rrtype,
                  uint16_t rrclass, uint16_t rdlen, const void* rdata, uint32_t ttl);

private:
    static void DNSSD_API OnRecordReply(DNSServiceRef ref, DNSServiceFlags flags,
                                        uint32_t interfaceIndex, DNSServiceErrorType error,
                                        const char* fullname, uint16_t rrtype, uint16_t rrclass,
                                        uint16_t rdlen, const void* rdata, uint32_t ttl,
                                        void* context);

    DnsSdServiceRef m_refs[kQueryCount];
    QZDnsSd::DNSServiceGetAddrInfoReply m_callback = nullptr;
    void* m_context = nullptr;
};
