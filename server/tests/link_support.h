// What the link server's tests share: hexadecimal bytes, a link server on a loopback port with
// short limits and no announcement, and a helper that plays the user confirming pairings.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/thread.h"
#include "foundation/uuid.h"
#include "server/link/link_server.h"
#include "server/secret_buffer.h"

std::string ToHex(const void* data, size_t n);
SecretBuffer FromHex(const std::string& hex);
QZUuid IdFromHex(const std::string& hex);

// Announces nothing; counts the calls.
class SilentAnnouncer : public LinkAnnouncer {
public:
    bool IsAvailable() override { return available; }
    bool Start(const QZString& name, const QZString&, const QZString&, const LinkPortSource& port,
               int32_t delayMs) override {
        starts++;
        std::lock_guard<std::mutex> hold(lock);
        lastName = name;
        lastDelayMs = delayMs;
        lastPort = port;
        return true;
    }
    // The port the last start would announce now (0 without a start, or while it is not bound).
    uint16_t AnnouncedPort() {
        std::lock_guard<std::mutex> hold(lock);
        return lastPort ? lastPort() : 0;
    }
    bool Stop() override {
        stops++;
        return true;
    }

    bool available = true;
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::mutex lock;
    QZString lastName;
    int32_t lastDelayMs = 0;
    LinkPortSource lastPort;
};

// A link server on 127.0.0.1, a port of the system's choosing, a silent announcer and the given
// limits; its sessions' RPC connections get no classes of their own.
class TestLinkServer {
public:
    explicit TestLinkServer(const LinkLimits& limits = LinkLimits());
    ~TestLinkServer();

    bool Start();
    void Stop();
    // The port once the listener is bound (waits up to 5 s), 0 when it never was.
    uint16_t WaitForPort();
    // Start, then the port; 0 when either failed.
    uint16_t Listen() { return Start() ? WaitForPort() : 0; }
    LinkServer* Get() const { return m_server.Get(); }
    PairedClientRegistry* Registry() const { return m_server->GetRegistry().Get(); }
    SilentAnnouncer* Announcer() const { return m_announcer.Get(); }

private:
    QZRefPtr<LinkServer> m_server;
    QZRefPtr<SilentAnnouncer> m_announcer;
};

// Plays the user: every pairing that waits for a confirmation gets the pairing flag, then, once
// the session has had time to report the flag, the passcode it shows handed back; again at most
// every repeatMs while it keeps waiting.
class UserConfirmer : public QZThread {
public:
    UserConfirmer(PairedClientRegistry* registry, int32_t repeatMs) : m_registry(registry), m_repeatMs(repeatMs) {}
    std::atomic<int> confirmations{0};
    
protected:
    uint32_t Run() override;

private:
    // Longer than a session's wait for the user's answer (100 ms).
    static constexpr int64_t kReadingTimeMs = 300;

    QZRefPtr<PairedClientRegistry> m_registry;
    int32_t m_repeatMs;
};
