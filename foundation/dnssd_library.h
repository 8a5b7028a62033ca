// The DNS-SD client library (Avahi's compatibility library libdns_sd.so.1), loaded at run time.
// It is loaded once, under a lock; each entry point is looked up by name on its first use. When
// the library or an entry point is missing, that call returns kDNSServiceErr_Unknown (-65537),
// DNSServiceRefSockFD returns -1 and DNSServiceRefDeallocate does nothing. Avahi's library has
// no DNSServiceGetAddrInfo, so that call always fails with it.
//
// The calls take the published DNS-SD API's arguments; they live in the QZDnsSd namespace so
// that they never stand in for the library's own symbols.
#pragma once

#include <dns_sd.h>
#include <sys/socket.h>

#include <cstdint>

namespace QZDnsSd {

constexpr DNSServiceErrorType kErrUnknown = kDNSServiceErr_Unknown;
constexpr char kDefaultLibraryName[] = "libdns_sd.so.1";

// Part of the published API that Avahi's header leaves out.
using DNSServiceProtocol = uint32_t;
typedef void (*DNSServiceGetAddrInfoReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                           uint32_t interfaceIndex,
                                           DNSServiceErrorType errorCode, const char* hostname,
                                           const struct sockaddr* address, uint32_t ttl,
                                           void* context);

// A fixed underlying type, so that an out-of-range entry a caller passes is a value FindEntryPoint
// can refuse rather than undefined behaviour.
enum Entry : int32_t {
    kRegister,
    kBrowse,
    kResolve,
    kGetAddrInfo,
    kQueryRecord,
    kRefSockFD,
    kProcessResult,
    kRefDeallocate,
    kEntryCount
};

bool IsLoaded();
// Loads the library now when it is not loaded yet; true when it is loaded.
bool Load();
// The entry point's address (loading the library when needed), or null when it is missing.
void* FindEntryPoint(Entry entry);
// Tests load another file in its place (null restores the default); unloads the one loaded.
void SetLibraryName(const char* name);

DNSServiceErrorType DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, const char* name,
                                       const char* regtype, const char* domain, const char* host,
                                       uint16_t port, uint16_t txtLen, const void* txtRecord,
                                       DNSServiceRegisterReply callBack, void* context);
DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                     uint32_t interfaceIndex, const char* regtype,
                                     const char* domain, DNSServiceBrowseReply callBack,
                                     void* context);
DNSServiceErrorType DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, const char* name,
                                      const char* regtype, const char* domain,
                                      DNSServiceResolveReply callBack, void* context);
DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char* hostname,
                                          DNSServiceGetAddrInfoReply callBack, void* context);
DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, const char* fullname,
                                          uint16_t rrtype, uint16_t rrclass,
                                          DNSServiceQueryRecordReply callBack, void* context);
int DNSServiceRefSockFD(DNSServiceRef sdRef);
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef);
void DNSServiceRefDeallocate(DNSServiceRef sdRef);

}  // namespace QZDnsSd

// Unloads the library (at exit); entry points are looked up afresh after a later load.
void UnloadDnsSdLibrary();
