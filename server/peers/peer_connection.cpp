/*
 * Runs one outgoing TCP link to another server. Connect opens the socket, a sender-backed output
 * and an input stream; SendMessage and ReceiveMessage then exchange framed handshake messages over
 * them. StartRpc retires the handshake output and gives the same socket and input stream to a
 * packet sender, a dispatcher and an RPC connection. Every member reference is copied or swapped
 * under m_lock and used after the lock is released, so socket work never runs under it. CloseRpc
 * ends only the RPC part, while Close also ends the streams and the socket and detaches this
 * connection from its owner.
 */
#include "server/peers/peer_connection.h"

#include "foundation/clock.h"
#include "server/link/handshake_message.h"
#include "server/peers/known_server.h"
#include "server/limits.h"
#include "server/peers/link_client.h"

namespace {

// The step in which a receive looks at the socket and at the caller's stop request.
constexpr int32_t kReceiveStepMs = 50;

}  // namespace

QZPeerConnection::QZPeerConnection(QZLinkClient* client) : m_client(client) {}

// Destroying a connection without calling Close still closes its streams and socket.
QZPeerConnection::~QZPeerConnection() { Close(); }

bool QZPeerConnection::Connect(const QZSocketAddress& address, QZConnectCancelFn cancel, void* context,
                               int32_t timeoutMs) {
    QZRefPtr<QZTcpSocket> socket = new QZTcpSocket();
    if (!socket->Connect(address, cancel, context, timeoutMs)) {
        // A failed connect closes its local socket and sets no member, so the connection stays
        // empty.
        socket->Close();
        return false;
    }
    QZRefPtr<QZSocketOutputStream> output = new QZSocketOutputStream(socket->GetSocket());
    if (!output->StartSender()) {
        output->Close(false);
        socket->Close();
        return false;
    }
    // Members are set only after both the socket and the sender have started, so a failure at
    // either step leaves nothing half set up.
    std::lock_guard<std::mutex> hold(m_lock);
    m_socket = socket;
    m_output = output;
    m_input = new LinkInputStream(socket->GetSocket());
    return true;
}

bool QZPeerConnection::SendMessage(QZMessage* message) {
    QZRefPtr<QZSocketOutputStream> output;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        output = m_output;
    }
    // This is false with a null message, with no output (before Connect, or after StartRpc or
    // Close took it), or when the write fails.
    return message && output && message->Write(output.Get());
}

QZRefPtr<QZMessage> QZPeerConnection::ReceiveMessage(uint16_t expectedKind, int64_t timeoutMs, int64_t spentMs,
                                                     const QZThread* caller, int32_t* status) {
    QZRefPtr<LinkInputStream> input;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        input = m_input;
    }
    if (!input) {
        *status = kPeerReceiveStopped;
        return nullptr;
    }
    bool limited = timeoutMs > 0;
    // For example, timeoutMs 3000 and spentMs 1200 give left 1800. A negative spentMs counts as 0,
    // and spentMs 3500 gives -500, which times out before any wait.
    int64_t left = limited ? timeoutMs - (spentMs > 0 ? spentMs : 0) : 0;
    if (limited && left < 0) {
        *status = kPeerReceiveTimedOut;
        return nullptr;
    }
    int64_t start = QZGetElapsedMs();
    for (;;) {
        // Each step waits at most kReceiveStepMs, so a time-out or stop request is seen within one
        // step.
        int ready = QZSocketWaitReadable(input->GetSocket(), kReceiveStepMs);
        if (ready < 0) {
            *status = kPeerReceiveWaitFailed;
            return nullptr;
        }
        if (ready > 0) {
            // The server began a message: the rest of it is owed within the read time-out.
            input->SetDeadline(QZGetElapsedMs() + kPeerMessageReadTimeoutMs);
            QZRefPtr<QZMessage> message = QZMessage::Read(input.Get());
            input->ClearDeadline();
            // An expectedKind of 0 accepts any kind. A rejected message has its blobs wiped before
            // it is dropped.
            if (!message || (expectedKind != 0 && GetSessionMessageKind(message.Get()) != expectedKind)) {
                if (message) WipeBlobs(message->GetDictionary());
                *status = kPeerReceiveBadMessage;
                return nullptr;
            }
            *status = kPeerReceiveOk;
            return message;
        }
        // The time-out is checked only after a step with nothing readable. A message that has
        // begun is bounded by the read deadline instead.
        if (limited && QZGetElapsedMs() - start >= left) {
            *status = kPeerReceiveTimedOut;
            return nullptr;
        }
        if (caller && caller->IsStopRequested()) {
            *status = kPeerReceiveStopped;
            return nullptr;
        }
    }
}

void QZPeerConnection::Interrupt() {
    QZRefPtr<QZTcpSocket> socket;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        socket = m_socket;
    }
    // This only shuts the socket down and leaves it held here, so Close can still close it.
    if (socket) socket->ShutdownGracefully();
}

bool QZPeerConnection::StartRpc() {
    QZRefPtr<QZTcpSocket> socket;
    QZRefPtr<QZSocketOutputStream> output;
    QZRefPtr<LinkInputStream> input;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        socket = m_socket;
        // The output is moved out, so SendMessage fails from here on. It is flushed before closing
        // so that queued handshake bytes go out ahead of any RPC packet. A later failure cannot
        // restore it.
        output = std::move(m_output);
        input = m_input;
    }
    if (!socket || !input) return false;
    if (output) {
        output->FlushAndWait();
        output->Close(false);
    }
    QZRefPtr<QZRpcServer> server = m_client ? m_client->GetRpcServer() : nullptr;
    QZRefPtr<QZObjectRegistry> registry = server ? server->GetRegistry() : nullptr;
    if (!registry) return false;

    QZRefPtr<QZPacketSender> sender = new QZPacketSender(socket->GetSocket());
    if (!sender->Start()) return false;
    QZRefPtr<QZRpcDispatcher> dispatcher = new QZRpcWorkerDispatcher();
    QZRefPtr<QZRpcConnection> rpc = new QZRpcConnection();
    {
        // The references are stored before any attach, so the CloseRpc on failure finds and stops
        // whatever exists.
        std::lock_guard<std::mutex> hold(m_lock);
        m_sender = sender;
        m_dispatcher = dispatcher;
        m_rpc = rpc;
    }
    bool ok = rpc->Attach(input.Get(), sender.Get(), dispatcher.Get()) && m_client->OnRpcConnection(rpc.Get());
    if (ok) {
        rpc->SetContext(this);
        ok = dispatcher->Attach(server.Get(), sender.Get(), rpc->GetProxyTable().Get(), rpc->GetClassTable().Get()) &&
             dispatcher->Start();
    }
    if (ok) {
        // The closed handler is added only once every attach has succeeded, just before the RPC
        // connection starts.
        rpc->AddClosedHandler(QZMakeDelegate<&QZPeerConnection::OnRpcClosed>(this).Get());
        ok = rpc->Start();
    }
    if (!ok) CloseRpc();
    return ok;
}

// Subscribers are copied under the spin lock and fired outside it, so a handler can add or remove
// handlers without spinning on m_eventLock.
void QZPeerConnection::OnRpcClosed(void*, void*) {
    QZEvent subscribers;
    {
        QZSpinLockHolder hold(m_eventLock);
        subscribers = m_closed;
    }
    subscribers.Fire(this, nullptr);
}

bool QZPeerConnection::CloseRpc() {
    {
        // Subscribers are cleared first, so any OnRpcClosed that fires during this teardown
        // reaches no one.
        QZSpinLockHolder hold(m_eventLock);
        m_closed.Clear();
    }
    QZRefPtr<QZTcpSocket> socket;
    QZRefPtr<QZRpcConnection> rpc;
    QZRefPtr<QZRpcDispatcher> dispatcher;
    QZRefPtr<QZPacketSender> sender;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        socket = m_socket;
        rpc = std::move(m_rpc);
        dispatcher = std::move(m_dispatcher);
        sender = std::move(m_sender);
    }
    // With nothing to end (never started, or already ended) this returns true without touching the
    // socket. The socket is only shut down, never taken, so Close still closes it.
    if (!rpc && !dispatcher && !sender) return true;
    if (socket) socket->ShutdownGracefully();
    if (rpc) {
        rpc->Stop();
        rpc->SetContext(nullptr);
        rpc->Close();
    }
    if (dispatcher) dispatcher->Stop();
    if (sender) sender->Stop();
    return true;
}

void QZPeerConnection::Close() {
    // The RPC part ends first, then the handshake streams, then the socket.
    CloseRpc();
    QZRefPtr<QZTcpSocket> socket;
    QZRefPtr<QZSocketOutputStream> output;
    QZRefPtr<LinkInputStream> input;
    QZRefPtr<QZKnownServer> owner;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        socket = std::move(m_socket);
        output = std::move(m_output);
        input = std::move(m_input);
        owner = std::move(m_owner);
    }
    if (output) {
        output->FlushAndWait();
        output->Close(false);
    }
    if (socket) socket->Close();
    // Only this connection is cleared from its record: a newer one stays.
    if (owner && owner->GetConnection().Get() == this) owner->ClearConnection();
}

void QZPeerConnection::Shutdown() {
    // Close already empties the event through CloseRpc. The second clear drops any handler added
    // in the meantime.
    Close();
    QZSpinLockHolder hold(m_eventLock);
    m_closed.Clear();
}

void QZPeerConnection::SetOwner(QZKnownServer* owner) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_owner = owner;
}

QZRefPtr<QZKnownServer> QZPeerConnection::GetOwner() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_owner;
}

bool QZPeerConnection::GetPeerAddress(QZSocketAddress* out) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_socket) return false;
    *out = m_socket->GetPeerAddress();
    return true;
}

QZRefPtr<QZRpcConnection> QZPeerConnection::GetRpcConnection() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_rpc;
}

void QZPeerConnection::AddClosedHandler(QZDelegate* handler) {
    QZSpinLockHolder hold(m_eventLock);
    m_closed += handler;
}

void QZPeerConnection::RemoveClosedHandler(QZDelegate* handler) {
    QZSpinLockHolder hold(m_eventLock);
    m_closed -= handler;
}
