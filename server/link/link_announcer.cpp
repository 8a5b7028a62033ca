/*
 * DnsSdAnnouncer wraps one DNS-SD registration per Start, set up with the 30-second answer
 * timeout, the start delay and the port source, and stores it under m_lock only after Register
 * succeeded; Stop takes it out under the lock and stops it outside.
 */
#include "server/link/link_announcer.h"

#include <utility>

#include "foundation/dnssd_library.h"

namespace {
// How long one registration waits for the responder's answer.
constexpr int64_t kAnnounceTimeoutMs = 30000;
}  // namespace

bool DnsSdAnnouncer::IsAvailable() { return QZDnsSd::Load(); }

bool DnsSdAnnouncer::Start(const QZString& instanceName, const QZString& type, const QZString& domain,
                           const LinkPortSource& port, int32_t delayMs) {
    QZRefPtr<DnsSdRegistration> registration = new DnsSdRegistration();
    registration->SetTimeout(kAnnounceTimeoutMs);
    registration->SetStartDelay(delayMs);
    registration->SetPortSource(port);
    if (!registration->Register(instanceName, type, domain, QZString(), 0, 0)) return false;
    std::lock_guard<std::mutex> hold(m_lock);
    m_registration = registration;
    return true;
}

bool DnsSdAnnouncer::Stop() {
    QZRefPtr<DnsSdRegistration> registration;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Moving the registration out leaves m_registration empty, so a second Stop finds nothing
        // and returns true.
        registration = std::move(m_registration);
    }
    return registration ? registration->Stop() : true;
}
