// How the link server makes the running service known on the network, so that phones find it:
// LinkAnnouncer is its one way to the announcement, DnsSdAnnouncer the one that publishes through
// the system's DNS-SD responder. They stay together: a small interface and its one real
// implementation (tests hand the server announcers that publish nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "server/dnssd/dnssd_registration.h"

// The service port as the announcement reads it.
using LinkPortSource = std::function<uint16_t()>;

class LinkAnnouncer : public QZMTRefClass {
public:
    // Whether announcing can work at all (the client library is there).
    virtual bool IsAvailable() = 0;
    // Starts announcing after the delay; false when that cannot even start. The outcome arrives
    // later and is not awaited. The port is read when the announcement is made: it is 0 until a
    // listener on a port of the system's choosing has bound one, and nothing is announced before.
    virtual bool Start(const QZString& instanceName, const QZString& type, const QZString& domain,
                       const LinkPortSource& port, int32_t delayMs) = 0;
    // Withdraws the announcement; true when nothing was left running.
    virtual bool Stop() = 0;
};

// Announces through the DNS-SD responder, one registration at a time.
class DnsSdAnnouncer : public LinkAnnouncer {
public:
    bool IsAvailable() override;
    bool Start(const QZString& instanceName, const QZString& type, const QZString& domain, const LinkPortSource& port,
               int32_t delayMs) override;
    bool Stop() override;

private:
    std::mutex m_lock;
    QZRefPtr<DnsSdRegistration> m_registration;
};
