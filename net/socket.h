// The thin layer over BSD sockets on which the network engine stands: socket addresses of either
// family in one fixed-size value, the waits and transfers every engine thread uses, the shutdown
// that wakes a thread blocked on a socket, the connect with time-out and cancellation, and the
// client socket. Nothing here starts a thread.
//
// A socket is a file descriptor; -1 means none everywhere in the engine. Failures are reported as
// negative results; the cause stays in errno (QZSocketLastError) for callers that want it.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/strings.h"

using QZSocket = int;
constexpr QZSocket kQZNoSocket = -1;

// The byte lengths of the two address layouts in use.
constexpr int32_t kQZSocketAddressLength4 = 16;
constexpr int32_t kQZSocketAddressLength6 = 28;

// Storage for an IPv4 or IPv6 socket address in the system's layout (the size of the system's
// generic address storage). Bytes after the layout in use are zero; a first byte of 255 marks
// the address as unset, which no family value has as its low byte.
struct QZSocketAddress {
    static constexpr int32_t kStorageSize = 128;
    static constexpr uint8_t kUnsetMark = 255;

    // Unset.
    QZSocketAddress() { Assign(nullptr); }

    // Zeroes the storage and copies a system address (16 bytes of an IPv4, 28 of an IPv6
    // address, nothing of another family); null marks the address unset.
    void Assign(const void* systemAddress);
    bool IsSet() const { return bytes[0] != kUnsetMark; }
    // The family word at the start, 0 when unset.
    uint16_t GetFamily() const;
    // The port in host order, 0 when unset or of another family.
    uint16_t GetPort() const;

    const void* Data() const { return bytes; }
    void* Data() { return bytes; }

    alignas(8) uint8_t bytes[kStorageSize];
};

// Nothing to start on this system; kept so that every path that needs sockets asks once and
// caches the answer. True when sockets are usable.
bool QZWinsockStartup();

// 16 for IPv4, 28 for IPv6, 0 for any other family.
int32_t QZSocketAddressLength(int family);

// The address without its port: IPv4 as "192.168.1.20", IPv6 as eight groups of four upper-case
// hexadecimal digits joined by colons (never shortened); empty when unset or of another family.
QZString QZFormatSocketAddress(const QZSocketAddress& address);

// Whether two addresses name the same host, whatever their ports: IPv4 and its IPv6-mapped form
// count as one, so a phone seen as 10.0.0.5 on one port and ::ffff:10.0.0.5 on another is one
// host. False when either is unset or of another family.
bool QZSocketAddressSameHost(const QZSocketAddress& a, const QZSocketAddress& b);

// Stores the port (host order in, network order stored) into an IPv4 or IPv6 address; an unset
// address or another family is left untouched.
void QZSetSocketAddressPort(QZSocketAddress& address, uint16_t port);

// 1 when the socket is readable (data, a pending connection, or the peer's close), 0 when the
// time passed, negative on failure. A negative time-out waits for ever, 0 polls.
int QZSocketWaitReadable(QZSocket socket, int32_t timeoutMs);

// One recv or one send, result unchanged (bytes moved, 0 for an orderly close on receive,
// negative on failure); an interrupted call is made again. Sends never raise SIGPIPE.
int QZSocketReceive(QZSocket socket, void* buffer, int32_t length, int flags);
int QZSocketSend(QZSocket socket, const void* buffer, int32_t length, int flags);

// True when the socket's calls wait (it is not in non-blocking mode).
bool QZSocketIsBlocking(QZSocket socket);

// How long one blocking receive on the socket waits before it fails with EAGAIN (0: for ever);
// the value it replaces into *previousMs when given. False on failure, or when the socket is in
// non-blocking mode (its receives never wait).
bool QZSocketSetReceiveTimeout(QZSocket socket, int32_t ms, int32_t* previousMs);
// The longest a blocking send waits without the peer taking a byte (SO_SNDTIMEO); it then sends
// what it could or fails with EAGAIN. 0 waits without end. False on failure.
bool QZSocketSetSendTimeout(QZSocket socket, int32_t ms);

// Lets the kernel find a peer that went away without a word (power lost, out of range): after
// idleMs without traffic a probe every intervalMs, the connection failed after count unanswered
// ones; data left unacknowledged for as long fails it too. False when an option could not be set.
bool QZSocketSetKeepAlive(QZSocket socket, int32_t idleMs, int32_t intervalMs, int32_t count);

// The error of the last failed socket call on this thread.
int QZSocketLastError();

// Closes a socket other than -1.
void QZCloseSocket(QZSocket socket);

// Shuts both directions down, switches the socket to non-blocking mode and discards what is
// already waiting to be read. A thread blocked reading or waiting on the socket wakes up. The
// socket stays open for its owner to close.
void QZSocketShutdownGracefully(QZSocket socket);

// True (give up) ends a pending connect.
using QZConnectCancelFn = bool (*)(void* context);

// 0 when connected, -1 when not. Without a cancel callback and with a time-out below 1, one
// blocking connect. Otherwise a non-blocking connect that checks for completion in 50 ms steps
// until it completes, fails, the time-out (when above 0) has passed or the callback gives up;
// a refused or failed attempt is never taken for a connection. The socket is blocking again
// afterwards and stays open either way.
int QZConnectWithTimeout(QZSocket socket, const QZSocketAddress& address, int32_t addressLength,
                         QZConnectCancelFn cancel, void* context, int32_t timeoutMs);

// A client socket for outgoing connections.
class QZTcpSocket : public QZMTRefClass {
public:
    QZTcpSocket() = default;
    ~QZTcpSocket() override;

    // Makes a stream socket of the address's family (closing one held before) and connects it
    // with QZConnectWithTimeout; the peer address is kept on success. A socket that failed to
    // connect stays held until Close or the release.
    bool Connect(const QZSocketAddress& address, QZConnectCancelFn cancel, void* context, int32_t timeoutMs);
    void Close();
    // Called from another thread to wake the one blocked on the socket.
    void ShutdownGracefully();

    QZSocket GetSocket() const { return m_socket.load(); }
    const QZSocketAddress& GetPeerAddress() const { return m_peer; }

private:
    // Read by a stopping thread while the owner's thread connects or reads.
    std::atomic<QZSocket> m_socket{kQZNoSocket};
    QZSocketAddress m_peer;
};
