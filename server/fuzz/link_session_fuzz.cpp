// Arbitrary bytes as the handshake of a phone that has not authenticated: a real link server on a
// loopback port reads them from a real connection. Whatever they are, the session must end once
// the peer stops sending (no user ever confirms a pairing here, and nobody holds keys), and by the
// time its connection closes it must have left nothing behind: no record of a phone, no place in
// the admission's pools.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "server/link_server.h"

namespace {

constexpr size_t kMaxInput = 96 * 1024;
// Longer than the read time-out below: a session that outlives it is stuck.
constexpr int kAnswerWaitMs = 5000;

class NoAnnouncer : public LinkAnnouncer {
public:
    bool IsAvailable() override { return true; }
    bool Start(const QZString&, const QZString&, const QZString&, uint16_t, int32_t) override { return true; }
    bool Stop() override { return true; }
};

struct Server {
    Server() : link(new LinkServer(new ServiceDescription(u"kelvo-server", u"kelvo", QZString(), 0))) {
        LinkLimits limits;
        limits.readTimeoutMs = 200;
        // Every input is a new attempt from the same address: unconfirmed pairings must not
        // make later inputs wait, or the pairing path would go unexplored.
        limits.pairingFailuresAllowed = INT32_MAX;
        limits.pairingFailuresAllowedOverall = INT32_MAX;
        link->SetAnnouncer(new NoAnnouncer());
        link->SetLimits(limits);
        link->SetServerId(QZUuid::NewRandomVersion4());
        if (!link->Start(new LinkSessionListener(link.Get()), 0)) std::abort();
        for (int i = 0; i < 500 && !port; ++i) {
            port = link->GetListener()->GetListeningPort();
            if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!port) std::abort();
    }
    QZRefPtr<LinkServer> link;
    uint16_t port = 0;
};

Server& GetServer() {
    static Server* server = new Server();
    return *server;
}

int Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) std::abort();
    return fd;
}

// Reads until the server closes; false when it is still open after the wait.
bool DrainUntilClosed(int fd) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    Server& server = GetServer();
    int fd = Connect(server.port);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    if (!DrainUntilClosed(fd)) std::abort();
    ::close(fd);
    // The session's own leaving comes before its socket closes.
    if (server.link->GetRegistry()->GetCount() != 0) std::abort();
    if (server.link->GetAdmission()->GetHandshakeCount() != 0) std::abort();
    if (server.link->GetAdmission()->GetPairingCount() != 0) std::abort();
    return 0;
}
