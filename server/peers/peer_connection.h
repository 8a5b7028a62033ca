// One outgoing TCP connection from this PC's link client to another server's session port. It
// carries the client side of the session handshake (framed dictionaries) and is then switched to
// the RPC layer so that the Network source can call the other server's objects. The connect and
// pairing workers create and drive it; the known-server record owns the live one.
//
// Everything the server sends is untrusted: a handshake message is at most kQZMaxHandshakePacket
// bytes, and once it began it must arrive whole within kPeerMessageReadTimeoutMs.
//
// The worker that created the connection uses it alone during the handshake; Interrupt may come
// from a stopping thread, Close from the link thread while the RPC threads end. The references
// are swapped under the connection's lock and closed outside it.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/event.h"
#include "foundation/refcount.h"
#include "foundation/spin_lock.h"
#include "foundation/thread.h"
#include "net/message.h"
#include "net/packet_sender.h"
#include "net/rpc_connection.h"
#include "net/rpc_dispatcher.h"
#include "net/socket.h"
#include "net/socket_streams.h"
#include "server/link/link_input_stream.h"
#include "server/peers/known_server.h"

class QZLinkClient;

// Outcome of QZPeerConnection::ReceiveMessage.
enum : int32_t {
    kPeerReceiveOk = 0,
    kPeerReceiveStopped = 1,   // no input stream, or the calling thread was asked to stop
    kPeerReceiveWaitFailed = 2,
    kPeerReceiveTimedOut = 3,
    kPeerReceiveBadMessage = 4,  // none could be read, or not of the expected kind
};

class QZPeerConnection : public QZKnownServerConnection {
public:
    explicit QZPeerConnection(QZLinkClient* client);
    ~QZPeerConnection() override;

    // Connects to the address (a stop callback polled every 50 ms; a time-out above 0 bounds the
    // attempt) and sets up the handshake streams; false leaves no socket.
    bool Connect(const QZSocketAddress& address, QZConnectCancelFn cancel, void* context, int32_t timeoutMs);
    // False without a handshake output.
    bool SendMessage(QZMessage* message);
    // One message, or null with the status. timeoutMs above 0 bounds the wait together with the
    // time already spent; 0 or less waits until a message, a failure or the caller's stop.
    QZRefPtr<QZMessage> ReceiveMessage(uint16_t expectedKind, int64_t timeoutMs, int64_t spentMs,
                                       const QZThread* caller, int32_t* status);
    // Wakes a thread blocked on the socket (from another thread).
    void Interrupt();
    // Hands the socket to the RPC layer; false leaves a connection that can only be closed.
    bool StartRpc();
    // Ends the RPC part without firing the closed event; true.
    bool CloseRpc() override;
    void Close() override;
    // Close, and the closed event's subscribers dropped.
    void Shutdown();

    void SetOwner(QZKnownServer* owner) override;
    QZRefPtr<QZKnownServer> GetOwner();
    // False without a socket.
    bool GetPeerAddress(QZSocketAddress* out);
    QZRefPtr<QZRpcConnection> GetRpcConnection();

    uint32_t GetSerial() const { return m_serial.load(); }
    void SetSerial(uint32_t serial) { m_serial.store(serial); }
    uint32_t GetServerVersion1() const { return m_version1.load(); }
    uint32_t GetServerVersion2() const { return m_version2.load(); }
    void SetServerVersions(uint32_t first, uint32_t second) {
        m_version1.store(first);
        m_version2.store(second);
    }

    // Fired with (this connection, null) when the RPC connection ends by itself.
    void AddClosedHandler(QZDelegate* handler);
    void RemoveClosedHandler(QZDelegate* handler);

private:
    void OnRpcClosed(void* sender, void* arg);

    QZRefPtr<QZLinkClient> m_client;
    std::atomic<uint32_t> m_version1{0};
    std::atomic<uint32_t> m_version2{0};
    std::atomic<uint32_t> m_serial{0};

    std::mutex m_lock;  // the references below
    QZRefPtr<QZTcpSocket> m_socket;
    QZRefPtr<QZSocketOutputStream> m_output;
    QZRefPtr<LinkInputStream> m_input;
    QZRefPtr<QZKnownServer> m_owner;
    QZRefPtr<QZRpcConnection> m_rpc;
    QZRefPtr<QZRpcDispatcher> m_dispatcher;
    QZRefPtr<QZPacketSender> m_sender;

    QZSpinLock m_eventLock;
    QZEvent m_closed;
};
