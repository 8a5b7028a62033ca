// Loopback-only socket helpers for the network tests and benchmarks (header-only, so that a
// benchmark program can use them too). Nothing here sends to or listens on an address outside
// 127.0.0.0/8 or ::1 (a held port is bound on the wildcard address, never listening); the other
// 127.0.0.x addresses stand for further hosts of a LAN.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socket.h"

// 127.0.0.1 or ::1 with a port.
QZSocketAddress LoopbackAddress(int family, uint16_t port);

// A blocking client socket connected to the loopback address of the family; -1 on failure.
QZSocket ConnectLoopback(int family, uint16_t port);

// A blocking client socket from 127.0.0.host (another host, as far as the server can tell) to
// 127.0.0.1; -1 on failure.
QZSocket ConnectLoopbackFrom(uint8_t host, uint16_t port);

// A plain listening socket on the loopback address (port 0: the system picks), with the given
// backlog; -1 on failure. BoundPort tells the port.
QZSocket ListenLoopback(int family, uint16_t port, int backlog);
uint16_t BoundPort(QZSocket socket);

// A port on which nothing listens right now (bound once, then closed).
uint16_t UnusedLoopbackPort();

// A port this test holds and nothing listens on: bound (with SO_REUSEADDR) but not listening, so
// a connection to it is refused and no other process can take it, while the program under test,
// which binds its listeners with SO_REUSEADDR as well, can listen on it. Bound on the wildcard
// address (no traffic reaches a socket that does not listen): a port held on 127.0.0.1 alone is
// now and then one the kernel will not let a dual-stack wildcard listener have. Let go by the
// destructor.
class HeldLoopbackPort {
public:
    HeldLoopbackPort();
    ~HeldLoopbackPort() { QZCloseSocket(m_socket); }
    HeldLoopbackPort(const HeldLoopbackPort&) = delete;
    HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;

    // 0 when no port could be had.
    uint16_t Port() const { return m_port; }
    // A listening socket of the test's own on the held port (the port taken, as by another
    // program); -1 on failure.
    QZSocket Listen(int backlog) const;

private:
    QZSocket m_socket = kQZNoSocket;
    uint16_t m_port = 0;
};

// A connected pair of TCP sockets over 127.0.0.1; both are closed by the destructor unless
// taken.
class LoopbackPair {
public:
    LoopbackPair();
    ~LoopbackPair();
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    bool IsOpen() const { return local != kQZNoSocket && peer != kQZNoSocket; }
    // Closes the peer's end at once with a reset rather than an orderly close.
    void ResetPeer();
    void ClosePeer();

    QZSocket local = kQZNoSocket;
    QZSocket peer = kQZNoSocket;
};

// Receives until length bytes came or the peer closed; the count received.
int32_t ReceiveAll(QZSocket socket, void* buffer, int32_t length);
// Sends all bytes; false on failure.
bool SendAll(QZSocket socket, const void* data, int32_t length);

// ---- implementation ----

inline QZSocketAddress LoopbackAddress(int family, uint16_t port) {
    QZSocketAddress address;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.Assign(&a);
    } else if (family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        address.Assign(&a);
    }
    QZSetSocketAddressPort(address, port);
    return address;
}

inline QZSocket ConnectLoopback(int family, uint16_t port) {
    QZSocket s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return kQZNoSocket;
    QZSocketAddress address = LoopbackAddress(family, port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(address.Data()),
                  static_cast<socklen_t>(QZSocketAddressLength(family))) != 0) {
        ::close(s);
        return kQZNoSocket;
    }
    return s;
}

inline QZSocket ConnectLoopbackFrom(uint8_t host, uint16_t port) {
    QZSocket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return kQZNoSocket;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK & 0xFFFFFF00u) | htonl(host);
    QZSocketAddress address = LoopbackAddress(AF_INET, port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(address.Data()), kQZSocketAddressLength4) != 0) {
        ::close(s);
        return kQZNoSocket;
    }
    return s;
}

inline QZSocket ListenLoopback(int family, uint16_t port, int backlog) {
    QZSocket s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return kQZNoSocket;
    QZSocketAddress address = LoopbackAddress(family, port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(address.Data()),
               static_cast<socklen_t>(QZSocketAddressLength(family))) != 0 ||
        ::listen(s, backlog) != 0) {
        ::close(s);
        return kQZNoSocket;
    }
    return s;
}

inline uint16_t BoundPort(QZSocket socket) {
    sockaddr_storage bound{};
    socklen_t size = sizeof(bound);
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return 0;
    QZSocketAddress address;
    address.Assign(&bound);
    return address.GetPort();
}

inline uint16_t UnusedLoopbackPort() {
    QZSocket s = ListenLoopback(AF_INET, 0, 1);
    uint16_t port = BoundPort(s);
    QZCloseSocket(s);
    return port;
}

inline HeldLoopbackPort::HeldLoopbackPort() {
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (m_socket == kQZNoSocket || ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(m_socket, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0)
        return;
    m_port = BoundPort(m_socket);
}

inline QZSocket HeldLoopbackPort::Listen(int backlog) const {
    QZSocket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    QZSocketAddress address = LoopbackAddress(AF_INET, m_port);
    if (s == kQZNoSocket || m_port == 0 || ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(s, reinterpret_cast<const sockaddr*>(address.Data()), kQZSocketAddressLength4) != 0 ||
        ::listen(s, backlog) != 0) {
        QZCloseSocket(s);
        return kQZNoSocket;
    }
    return s;
}

inline LoopbackPair::LoopbackPair() {
    QZSocket listener = ListenLoopback(AF_INET, 0, 1);
    if (listener == kQZNoSocket) return;
    local = ConnectLoopback(AF_INET, BoundPort(listener));
    if (local != kQZNoSocket) peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    QZCloseSocket(listener);
}

inline LoopbackPair::~LoopbackPair() {
    QZCloseSocket(local);
    ClosePeer();
}

inline void LoopbackPair::ResetPeer() {
    linger hard{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ClosePeer();
}

inline void LoopbackPair::ClosePeer() {
    QZCloseSocket(peer);
    peer = kQZNoSocket;
}

inline int32_t ReceiveAll(QZSocket socket, void* buffer, int32_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t total = 0;
    while (total < length) {
        int got = QZSocketReceive(socket, out + total, length - total, 0);
        if (got <= 0) break;
        total += got;
    }
    return total;
}

inline bool SendAll(QZSocket socket, const void* data, int32_t length) {
    auto* in = static_cast<const uint8_t*>(data);
    while (length > 0) {
        int sent = QZSocketSend(socket, in, length, 0);
        if (sent <= 0) return false;
        in += sent;
        length -= sent;
    }
    return true;
}
