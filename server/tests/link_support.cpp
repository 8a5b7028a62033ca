/*
 * Implements the shared test helpers: hex conversion between bytes and text, a wrapper that
 * builds, starts and tears down a link server with a silent announcer, and a thread that confirms
 * pending pairings. WaitForPort finds a listener only after Start has run, and the destructor
 * stops the server before closing it. UserConfirmer scans the registry in a loop until stopped and
 * keeps its per-client timestamps local to Run.
 */
#include "server/tests/link_support.h"

#include <chrono>
#include <thread>

#include "foundation/clock.h"

namespace {
// How long a started listener may take to bind its port on a busy machine.
constexpr int64_t kListenWaitMs = 30000;
}  // namespace

std::string ToHex(const void* data, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        // The high nibble comes first, so byte 0xa5 gives "a5".
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

SecretBuffer FromHex(const std::string& hex) {
    SecretBuffer out;
    // An odd-length string drops its last digit: "abc" sizes one byte from "ab". If Reset returns
    // null, the loop writes nothing.
    uint8_t* p = out.Reset(int32_t(hex.size() / 2));
    for (size_t i = 0; p && i + 1 < hex.size(); i += 2) p[i / 2] = uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

QZUuid IdFromHex(const std::string& hex) {
    SecretBuffer bytes = FromHex(hex);
    // Any decoded length other than QZUuid::kSize yields a default-constructed id.
    return bytes.GetSize() == int32_t(QZUuid::kSize) ? QZUuid::FromBytes(bytes.GetData()) : QZUuid();
}

TestLinkServer::TestLinkServer(const LinkLimits& limits)
    : m_server(new LinkServer(new ServiceDescription(u"kelvo-server", u"kelvo", QZString(), 0))),
      m_announcer(new SilentAnnouncer()) {
    m_server->SetAnnouncer(m_announcer.Get());
    m_server->SetLimits(limits);
    m_server->SetServerId(QZUuid::NewRandomVersion4());
}

TestLinkServer::~TestLinkServer() {
    // Stopping first means the destructor also handles a server that is still running.
    Stop();
    m_server->Close();
}

bool TestLinkServer::Start() { return m_server->Start(new LinkSessionListener(m_server.Get()), 0); }

void TestLinkServer::Stop() { m_server->Stop(); }

uint16_t TestLinkServer::WaitForPort() {
    QZRefPtr<LinkSessionListener> listener = m_server->GetListener();
    // Binding happens on the accept thread, which a busy machine may start late.
    int64_t end = QZGetElapsedMs() + kListenWaitMs;
    // The loop ends on a failed listen, on the deadline, or at once when Start never made a
    // listener, and each of these returns 0.
    while (listener && listener->GetListenState() != QZTcpListenState::kFailed && QZGetElapsedMs() < end) {
        // A port of 0 means the listener is not bound yet, so it checks again after 10 ms.
        if (uint16_t port = listener->GetListeningPort()) return port;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

uint32_t UserConfirmer::Run() {
    // Per phone: when the dialog opened (the flag was set), when it last confirmed.
    QZHashMap<QZUuid, int64_t> openedAt, confirmedAt;
    while (WaitForStop(10)) {
        PairedClientArray clients;
        m_registry->GetClients(&clients);
        for (int32_t i = 0; i < clients.Count(); ++i) {
            PairedClient* client = clients[i].Get();
            if (!client->IsConfirmationPending()) continue;
            int64_t now = QZGetElapsedMs();
            int64_t opened = 0, confirmed = 0;
            // As the passcode dialog does: the flag when it opens; a person confirms later.
            if (!openedAt.Lookup(client->GetId(), opened)) {
                client->SetPairingFlag(true);
                openedAt.Set(client->GetId(), now);
                continue;
            }
            if (now - opened < kReadingTimeMs) continue;
            // With m_repeatMs 500, a client confirmed at 1000 ms is not confirmed again before
            // 1500 ms while it stays pending.
            if (confirmedAt.Lookup(client->GetId(), confirmed) && now - confirmed < m_repeatMs) continue;
            PasscodeData shown = client->GetPasscode();
            // The counter grows only when ConfirmPairing accepts the shown passcode.
            if (shown.present && client->ConfirmPairing(shown.bytes)) {
                confirmations++;
                confirmedAt.Set(client->GetId(), now);
            }
        }
    }
    return 0;
}
