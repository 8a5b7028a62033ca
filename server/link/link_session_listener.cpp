/*
 * Each accepted socket becomes a LinkSession. Start and Stop set and clear the shared object and
 * the owner, and sessions read both through GetOwner and GetSharedObject, always under the
 * listener's lock.
 */
#include "server/link/link_session_listener.h"

#include <utility>

#include "server/link/link_session.h"

LinkSessionListener::LinkSessionListener(LinkSessionServer* owner) : m_owner(owner) {}

LinkSessionListener::~LinkSessionListener() = default;

QZTcpConnection* LinkSessionListener::CreateConnection() { return new LinkSession(); }

bool LinkSessionListener::Start(uint16_t port, int32_t delayMs) {
    // Made before the lock is taken, so a subclass's CreateSharedObject runs without the
    // listener's lock held.
    QZRefPtr<QZRpcDirectOwner> shared = CreateSharedObject();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_shared = shared;
    }
    SetStartDelay(delayMs);
    if (QZTcpListener::Start(port)) return true;
    // A failed start drops the shared object again, so GetSharedObject returns null while nothing
    // accepts.
    std::lock_guard<std::mutex> hold(m_lock);
    m_shared.Reset();
    return false;
}

bool LinkSessionListener::Stop() {
    bool stopped = StopAccepting();
    StopConnections();
    QZRefPtr<LinkSessionServer> owner;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_shared.Reset();
        // The owner is moved out under the lock but released only when the local goes out of scope
        // after it. From here on GetOwner returns null.
        owner = std::move(m_owner);
    }
    return stopped;
}

QZRefPtr<LinkSessionServer> LinkSessionListener::GetOwner() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_owner;
}

QZRefPtr<QZRpcDirectOwner> LinkSessionListener::GetSharedObject() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_shared;
}
