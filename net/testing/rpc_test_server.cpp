/*
 * Runs an RPC echo server on a loopback port with one accept thread and one thread per connection.
 * Accept polls the listener, reaps finished connections through JoinEnded and starts Serve for
 * each new socket. Serve runs the receive loop with EchoService, then closes its socket under
 * m_lock, which also guards the connection list. Stop joins the accept thread before it shuts
 * sockets down and joins the rest, so no connection is added after its sweep.
 */
#include "net/testing/rpc_test_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "net/rpc_connection.h"
#include "net/rpc_message.h"
#include "net/testing/loopback.h"

namespace {

constexpr int32_t kAcceptWaitMs = 50;
// Pause after an accept failure that would repeat at once (out of descriptors), as the
// product's listener does.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(30);

bool IsTransientAcceptError(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR ||
           error == EPROTO || error == EPERM;
}

class EchoService : public QZRpcDirectOwner {
public:
    // Echoes only invoke messages whose unsigned value at index 3 is 1, under the setting named by
    // the first argument (1 when there is no argument list); any other message goes to the
    // context's own handling.
    int32_t HandleMessage(QZRpcDirectDispatcher* dispatcher, QZMessage* message) override {
        QZRpcDispatchContext* context = dispatcher->GetContext();
        if (!context) return 0;
        if (message->GetKind() != kQZRpcInvoke || message->GetUInt32(3) != 1) {
            context->HandleMessage(message);
            return 1;
        }
        QZValueArray* args = message->GetArray(5);
        int32_t setting = args ? QZValue::GetInt32(args->GetAt(0)) : 1;
        QZRefPtr<QZMessage> reply = QZMessage::CreateReply(message->GetCallId(), args, setting);
        if (reply) reply->WriteBlock(context->GetSender(), setting);
        return 1;
    }
};

}  // namespace

bool RpcTestServer::Start() {
    m_listener = ListenLoopback(AF_INET, 0, 8);
    if (m_listener == kQZNoSocket) return false;
    m_port = BoundPort(m_listener);
    m_acceptThread = std::thread([this] { Accept(); });
    return true;
}

void RpcTestServer::Accept() {
    // The 50 ms readability wait bounds how long Stop waits for this loop to see m_stopping.
    while (!m_stopping) {
        JoinEnded();
        if (QZSocketWaitReadable(m_listener, kAcceptWaitMs) != 1) continue;
        QZSocket s = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) {
            // Only errors outside the transient set pause before the next try; transient ones
            // retry at once.
            if (!IsTransientAcceptError(errno)) std::this_thread::sleep_for(kAcceptRetryPause);
            continue;
        }
        // The thread starts while m_lock is held, so Serve's closing step, which takes the same
        // lock, cannot run before the connection is listed.
        std::lock_guard<std::mutex> hold(m_lock);
        auto connection = std::make_unique<Connection>();
        connection->socket = s;
        Connection* c = connection.get();
        c->thread = std::thread([this, c] { Serve(c); });
        m_connections.push_back(std::move(connection));
    }
}

void RpcTestServer::JoinEnded() {
    std::list<std::unique_ptr<Connection>> ended;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            auto next = std::next(it);
            // next is taken first because splice moves the node into ended.
            if ((*it)->done) ended.splice(ended.end(), m_connections, it);
            it = next;
        }
    }
    for (auto& c : ended) c->thread.join();
}

int32_t RpcTestServer::GetConnectionsOpen() {
    std::lock_guard<std::mutex> hold(m_lock);
    int32_t open = 0;
    // A finished connection not yet reaped already holds kQZNoSocket, so it is not counted.
    for (auto& c : m_connections) open += c->socket != kQZNoSocket ? 1 : 0;
    return open;
}

void RpcTestServer::Serve(Connection* c) {
    QZSocket socket = c->socket;
    {
        // Everything that uses the socket is gone before it closes.
        QZRefPtr<QZSocketInputStream> input(new QZSocketInputStream(socket));
        QZRefPtr<QZPacketSender> sender(new QZPacketSender(socket));
        QZRefPtr<QZRpcServer> server(new QZRpcServer());
        QZRefPtr<QZRpcDispatcher> dispatcher(new QZRpcDirectDispatcher(new EchoService()));
        QZRefPtr<QZRpcConnection> connection(new QZRpcConnection());
        server->Open();
        // The steps stop at the first failure; Close runs either way.
        if (connection->Attach(input.Get(), sender.Get(), dispatcher.Get()) &&
            dispatcher->Attach(server.Get(), sender.Get(), connection->GetProxyTable().Get(),
                               connection->GetClassTable().Get()) &&
            dispatcher->Start() && sender->Start())
            connection->Run(nullptr);
        connection->Close();
        server->Close();
    }
    {
        // Under the lock, so that Stop never shuts down a descriptor number used again.
        std::lock_guard<std::mutex> hold(m_lock);
        ::shutdown(socket, SHUT_RDWR);
        QZCloseSocket(socket);
        c->socket = kQZNoSocket;
    }
    // m_ended rises before done is set, so every reaped connection has been counted.
    ++m_ended;
    c->done = true;
}

void RpcTestServer::Stop() {
    m_stopping = true;
    if (m_acceptThread.joinable()) m_acceptThread.join();
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Shutting a socket down ends its receive loop at the next readability wait.
        for (auto& c : m_connections)
            if (c->socket != kQZNoSocket) ::shutdown(c->socket, SHUT_RDWR);
        connections.swap(m_connections);
    }
    // Joined outside the lock, since each Serve thread takes m_lock to close its socket and would
    // otherwise wait here forever.
    for (auto& c : connections) c->thread.join();
    QZCloseSocket(m_listener);
    m_listener = kQZNoSocket;
}
