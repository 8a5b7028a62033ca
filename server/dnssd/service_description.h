// The service this server announces and the client side looks for: its instance name base, type,
// domain and port, and the instance name a server id gives it. The link server announces it and
// the link client browses for it.
#pragma once

#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"

constexpr char16_t kServiceInstanceNameBase[] = u"kelvo-server";
constexpr char16_t kServiceType[] = u"kelvo";
constexpr int32_t kServicePort = 8788;

// The service this server announces and the client side looks for.
class ServiceDescription : public QZMTRefClass {
public:
    ServiceDescription() = default;
    ServiceDescription(const QZString& base, const QZString& type, const QZString& domainName,
                       int32_t portNumber)
        : instanceNameBase(base), serviceType(type), domain(domainName), port(portNumber) {}

    QZString instanceNameBase{kServiceInstanceNameBase};
    QZString serviceType{kServiceType};
    QZString domain;  // empty: the responder's default domain
    int32_t port = kServicePort;
};

// The base, a dash and the server id as 32 upper-case hexadecimal digits.
QZString MakeServiceInstanceName(const ServiceDescription& service, const QZUuid& serverId);
