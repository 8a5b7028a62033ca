// Loopback-only socket helpers for the network tests. Nothing here ever touches an address other
// than 127.0.0.1 or ::1.
#pragma once

#include <cstdint>

#include "net/socket.h"

// 127.0.0.1 or ::1 with a port.
QZSocketAddress LoopbackAddress(int family, uint16_t port);

// A blocking client socket connected to the loopback address of the family; -1 on failure.
QZSocket ConnectLoopback(int family, uint16_t port);

// A plain listening socket on the loopback address (port 0: the system picks), with the given
// backlog; -1 on failure. BoundPort tells the port.
QZSocket ListenLoopback(int family, uint16_t port, int backlog);
uint16_t BoundPort(QZSocket socket);

// A port on which nothing listens right now (bound once, then closed).
uint16_t UnusedLoopbackPort();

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
