// Browsing for the instances of a DNS-SD service type: each reply, the results the worker
// collects, and the handle the caller starts and reads (server/dnssd/dnssd_query.h says how every
// query runs and waits). One kind of query, kept together.
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "net/socket.h"
#include "server/dnssd/dnssd_query.h"

class DnsSdBrowseReply : public QZMTRefClass {
public:
    uint32_t interfaceIndex = 0;
    QZString serviceName;
    QZString registrationType;
    QZString domain;
};

class DnsSdBrowseResults : public DnsSdResults {
public:
    void OnReply(DNSServiceFlags flags, uint32_t interfaceIndex, int32_t error, const char* serviceName,
                 const char* registrationType, const char* domain);
    uint32_t GetGeneration() const;
    // Copies of the current replies.
    QZArray<QZRefPtr<DnsSdBrowseReply>> GetReplies() const;

private:
    QZHashMap<QZString, QZRefPtr<DnsSdBrowseReply>> m_replies;
    uint32_t m_generation = 0;  // +1 on every reply added or removed
};

class DnsSdBrowseOperation : public DnsSdQueryOperation {
public:
    // Browses for "_" + type + "._tcp" in the domain (the default domains when empty). Wait wakes
    // when a batch of replies ended with a service added.
    bool Start(const QZString& serviceType, const QZString& domain, uint32_t interfaceIndex);
    uint32_t GetGeneration() const;
    QZArray<QZRefPtr<DnsSdBrowseReply>> GetReplies() const;
};
