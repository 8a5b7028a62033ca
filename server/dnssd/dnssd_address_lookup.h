// Looking up the IPv4 and IPv6 addresses of a host name: each reply, the results the worker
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

class DnsSdAddressReply : public QZMTRefClass {
public:
    uint32_t interfaceIndex = 0;
    QZSocketAddress address;
    uint32_t ttl = 0;
};

class DnsSdAddressResults : public DnsSdResults {
public:
    void OnReply(DNSServiceFlags flags, uint32_t interfaceIndex, int32_t error, const sockaddr* address,
                 uint32_t ttl);
    // The first IPv4 address; else the first IPv6 one; else an unset address.
    QZSocketAddress GetAddress() const;
    int32_t GetReplyCount() const;

private:
    QZArray<QZRefPtr<DnsSdAddressReply>> m_replies;  // in arrival order
};

class DnsSdAddressLookup : public DnsSdQueryOperation {
public:
    // Looks up the IPv4 and IPv6 addresses of the host name. Wait wakes once per address reply.
    bool Start(const QZString& hostName, uint32_t interfaceIndex);
    QZSocketAddress GetAddress() const;
};
