// Arbitrary bytes as the handshake of a phone that has not authenticated: a session of a real
// link server reads them from a connected socket, on the fuzzer's own thread. Whatever they are,
// the session must end once the peer stops sending (no user ever confirms a pairing here, and
// nobody holds keys), and by the time its connection closes it must have left nothing behind: no
// record of a phone, no place in the admission's pools.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "net/testing/loopback.h"
#include "server/link/link_server.h"
#include "server/link/link_session.h"

namespace {

constexpr size_t kMaxInput = 96 * 1024;

class NoAnnouncer : public LinkAnnouncer {
public:
    bool IsAvailable() override { return true; }
    bool Start(const QZString&, const QZString&, const QZString&, const LinkPortSource&, int32_t) override {
        return true;
    }
    bool Stop() override { return true; }
};

struct Server {
    Server() : link(new LinkServer(new ServiceDescription(u"kelvo-server", u"kelvo", QZString(), 0))) {
        LinkLimits limits;
        limits.readTimeoutMs = 200;
        // Every input is a new attempt from the same address: unconfirmed pairings must not
        // make later inputs wait, or the pairing path would go unexplored.
        limits.pairingFailuresAllowed = INT32_MAX;
        link->SetAnnouncer(new NoAnnouncer());
        link->SetLimits(limits);
        link->SetServerId(QZUuid::NewRandomVersion4());
        // Started as in the program, for its listener, registry and admission; its own port
        // stays unused.
        if (!link->Start(new LinkSessionListener(link.Get()), 0)) std::abort();
    }
    QZRefPtr<LinkServer> link;
};

Server& GetServer() {
    static Server* server = new Server();
    return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    Server& server = GetServer();
    // Every input comes from one phone on the loopback.
    static const QZSocketAddress peer = LoopbackAddress(AF_INET, 50000);
    // The whole input and the session's few answers fit the pair's buffers, so the session can
    // run on this thread after the input is written: no accept, no session thread per input.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    int bufferSize = int(2 * kMaxInput);
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
    ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(pair[0], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) std::abort();
        sent += size_t(n);
    }
    ::shutdown(pair[0], SHUT_WR);
    QZRefPtr<LinkSession> session = new LinkSession();
    session->ServeOnCallerThread(server.link->GetListener().Get(), pair[1], peer);
    ::close(pair[0]);
    // The session's own leaving comes before its socket closes.
    if (server.link->GetRegistry()->GetCount() != 0) std::abort();
    if (server.link->GetAdmission()->GetHandshakeCount() != 0) std::abort();
    if (server.link->GetAdmission()->GetPairingCount() != 0) std::abort();
    return 0;
}
