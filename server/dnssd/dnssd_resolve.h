// Resolving one DNS-SD service instance to its host targets and ports: each reply, the results
// the worker collects, and the handle the caller starts and reads (server/dnssd/dnssd_query.h says
// how every query runs and waits). One kind of query, kept together.
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "net/socket.h"
#include "server/dnssd/dnssd_query.h"

class DnsSdResolveReply : public QZMTRefClass {
public:
    uint32_t interfaceIndex = 0;
    QZString fullName;
    QZString hostTarget;
    uint16_t port = 0;  // host byte order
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
