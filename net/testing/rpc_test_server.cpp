#include "net/testing/rpc_test_server.h"

#include <sys/socket.h>

#include "net/rpc_connection.h"
#include "net/rpc_message.h"
#include "net/testing/loopback.h"

namespace {

class EchoService : public QZRpcDirectOwner {
public:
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
    while (!m_stopping) {
        if (QZSocketWaitReadable(m_listener, 50) != 1) continue;
        QZSocket s = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) continue;
        std::lock_guard<std::mutex> hold(m_lock);
        m_sockets.push_back(s);
        m_connections.emplace_back([this, s] { Serve(s); });
    }
}

void RpcTestServer::Serve(QZSocket socket) {
    QZRefPtr<QZSocketInputStream> input(new QZSocketInputStream(socket));
    QZRefPtr<QZPacketSender> sender(new QZPacketSender(socket));
    QZRefPtr<QZRpcServer> server(new QZRpcServer());
    QZRefPtr<QZRpcDispatcher> dispatcher(new QZRpcDirectDispatcher(new EchoService()));
    QZRefPtr<QZRpcConnection> connection(new QZRpcConnection());
    server->Open();
    if (connection->Attach(input.Get(), sender.Get(), dispatcher.Get()) &&
        dispatcher->Attach(server.Get(), sender.Get(), connection->GetProxyTable().Get(),
                           connection->GetClassTable().Get()) &&
        dispatcher->Start() && sender->Start())
        connection->Run(nullptr);
    connection->Close();
    server->Close();
    ::shutdown(socket, SHUT_RDWR);
    ++m_ended;
}

void RpcTestServer::Stop() {
    m_stopping = true;
    if (m_acceptThread.joinable()) m_acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Shutting a socket down ends its receive loop at the next readability wait.
        for (QZSocket s : m_sockets) ::shutdown(s, SHUT_RDWR);
        threads.swap(m_connections);
    }
    for (auto& t : threads) t.join();
    for (QZSocket s : m_sockets) QZCloseSocket(s);
    m_sockets.clear();
    QZCloseSocket(m_listener);
    m_listener = kQZNoSocket;
}
