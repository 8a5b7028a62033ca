/*
 * Opens the DNS-SD client library with dlopen when first needed and forwards each wrapper call to
 * the symbol dlsym finds for it. g_lock guards the handle and the library name. Resolved addresses
 * live in atomic slots that are read without the lock, so after the first lookup a wrapper costs
 * one acquire load. A symbol the library lacks is recorded with a sentinel so that it is not
 * searched for again, while a library that failed to open is retried on the next lookup.
 * SetLibraryName and UnloadDnsSdLibrary close the handle and empty every slot.
 */
#include "foundation/dnssd_library.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <string>

namespace QZDnsSd {
namespace {

// Indexed by Entry, so the order must match that enum.
constexpr const char* kEntryNames[kEntryCount] = {
    "DNSServiceRegister",    "DNSServiceBrowse",      "DNSServiceResolve",
    "DNSServiceGetAddrInfo", "DNSServiceQueryRecord", "DNSServiceRefSockFD",
    "DNSServiceProcessResult", "DNSServiceRefDeallocate",
};

// Marks an entry point that was looked up and is not there.
char g_missingMark;
// A non-null address that no symbol can have, so that a null slot can keep meaning not yet looked
// up.
void* const kMissing = &g_missingMark;

boost::mutex g_lock;
void* g_handle = nullptr;  // under g_lock
std::string g_libraryName = kDefaultLibraryName;
// One slot per Entry: null until looked up, then the address or kMissing.
std::atomic<void*> g_entries[kEntryCount];

// The caller must hold g_lock.
bool LoadLocked() {
    if (g_handle) return true;
    // Avahi's library warns on stderr about every use of its compatibility layer unless told not to.
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    // RTLD_NOW resolves all of the library's references at once; RTLD_LOCAL keeps its symbols from
    // binding to libraries loaded later.
    g_handle = dlopen(g_libraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
    return g_handle != nullptr;
}

void UnloadLocked() {
    // With the slots empty, the next FindEntryPoint looks each name up again in whatever library
    // is loaded by then.
    for (auto& e : g_entries) e.store(nullptr, std::memory_order_release);
    if (g_handle) {
        dlclose(g_handle);
        g_handle = nullptr;
    }
}

template <class Fn>
Fn Lookup(Entry entry) {
    // A null address from FindEntryPoint becomes a null function pointer, which every wrapper
    // checks.
    return reinterpret_cast<Fn>(FindEntryPoint(entry));
}

}  // namespace

bool IsLoaded() {
    boost::lock_guard<boost::mutex> hold(g_lock);
    return g_handle != nullptr;
}

bool Load() {
    boost::lock_guard<boost::mutex> hold(g_lock);
    return LoadLocked();
}

void* FindEntryPoint(Entry entry) {
    // Entry has a fixed int32_t type, so any stray value reaches this check.
    if (entry < 0 || entry >= kEntryCount) return nullptr;
    void* p = g_entries[entry].load(std::memory_order_acquire);
    if (!p) {
        boost::lock_guard<boost::mutex> hold(g_lock);
        // Checked again under the lock, because another thread may have filled the slot while this
        // one waited.
        p = g_entries[entry].load(std::memory_order_acquire);
        if (!p) {
            // A library that is not there is tried again by the next call.
            if (!LoadLocked()) return nullptr;
            p = dlsym(g_handle, kEntryNames[entry]);
            if (!p) p = kMissing;
            g_entries[entry].store(p, std::memory_order_release);
        }
    }
    // Missing and not-loaded both come back as null.
    return p == kMissing ? nullptr : p;
}

void SetLibraryName(const char* name) {
    boost::lock_guard<boost::mutex> hold(g_lock);
    UnloadLocked();
    // The new name takes effect at the next load, which the next lookup triggers.
    g_libraryName = name ? name : kDefaultLibraryName;
}

DNSServiceErrorType DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, const char* name,
                                       const char* regtype, const char* domain, const char* host,
                                       uint16_t port, uint16_t txtLen, const void* txtRecord,
                                       DNSServiceRegisterReply callBack, void* context) {
    // Each wrapper returns kErrUnknown when the library or symbol is absent, and otherwise passes
    // every argument through unchanged.
    auto fn = Lookup<decltype(&::DNSServiceRegister)>(kRegister);
    if (!fn) return kErrUnknown;
    return fn(sdRef, flags, interfaceIndex, name, regtype, domain, host, port, txtLen, txtRecord,
              callBack, context);
}

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                     uint32_t interfaceIndex, const char* regtype,
                                     const char* domain, DNSServiceBrowseReply callBack,
                                     void* context) {
    auto fn = Lookup<decltype(&::DNSServiceBrowse)>(kBrowse);
    if (!fn) return kErrUnknown;
    return fn(sdRef, flags, interfaceIndex, regtype, domain, callBack, context);
}

DNSServiceErrorType DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, const char* name,
                                      const char* regtype, const char* domain,
                                      DNSServiceResolveReply callBack, void* context) {
    auto fn = Lookup<decltype(&::DNSServiceResolve)>(kResolve);
    if (!fn) return kErrUnknown;
    return fn(sdRef, flags, interfaceIndex, name, regtype, domain, callBack, context);
}

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char* hostname,
                                          DNSServiceGetAddrInfoReply callBack, void* context) {
    using Fn = DNSServiceErrorType (*)(DNSServiceRef*, DNSServiceFlags, uint32_t,
                                       DNSServiceProtocol, const char*, DNSServiceGetAddrInfoReply,
                                       void*);
    // The type is spelled out from this file's own protocol and reply types instead of being taken
    // with decltype from a global declaration, as the other wrappers do.
    auto fn = Lookup<Fn>(kGetAddrInfo);
    if (!fn) return kErrUnknown;
    return fn(sdRef, flags, interfaceIndex, protocol, hostname, callBack, context);
}

DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, const char* fullname,
                                          uint16_t rrtype, uint16_t rrclass,
                                          DNSServiceQueryRecordReply callBack, void* context) {
    auto fn = Lookup<decltype(&::DNSServiceQueryRecord)>(kQueryRecord);
    if (!fn) return kErrUnknown;
    return fn(sdRef, flags, interfaceIndex, fullname, rrtype, rrclass, callBack, context);
}

int DNSServiceRefSockFD(DNSServiceRef sdRef) {
    auto fn = Lookup<decltype(&::DNSServiceRefSockFD)>(kRefSockFD);
    // -1 stands for no socket when the call cannot be made.
    return fn ? fn(sdRef) : -1;
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef) {
    auto fn = Lookup<decltype(&::DNSServiceProcessResult)>(kProcessResult);
    return fn ? fn(sdRef) : kErrUnknown;
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef) {
    auto fn = Lookup<decltype(&::DNSServiceRefDeallocate)>(kRefDeallocate);
    // Without the entry point the reference is left as it is.
    if (fn) fn(sdRef);
}

}  // namespace QZDnsSd

void UnloadDnsSdLibrary() {
    boost::lock_guard<boost::mutex> hold(QZDnsSd::g_lock);
    // Takes the same lock as the lookups, so it cannot run in the middle of a load or lookup.
    QZDnsSd::UnloadLocked();
}
