// One RPC endpoint over a connected loopback socket, set up in the order a session uses: packet
// sender, worker dispatcher and connection attached; the caller registers its factories between
// Open and Start; Start then runs the dispatcher, the sender and the receive loop (on a thread of
// the connection's own). Header-only, so that the benchmark can use it too.
#pragma once

#include "net/rpc_connection.h"
#include "net/rpc_dispatcher.h"
#include "net/socket.h"

class RpcEndpoint {
public:
    // Takes the socket; without a server the endpoint makes an empty one of its own.
    explicit RpcEndpoint(QZSocket socket, QZRpcServer* server = nullptr)
        : m_socket(socket), m_input(new QZSocketInputStream(socket)), m_sender(new QZPacketSender(socket)),
          m_dispatcher(new QZRpcWorkerDispatcher()), m_server(server ? server : new QZRpcServer()),
          m_connection(new QZRpcConnection()) {
        if (!server) m_server->Open();
    }
    ~RpcEndpoint() { Close(); }
    RpcEndpoint(const RpcEndpoint&) = delete;
    RpcEndpoint& operator=(const RpcEndpoint&) = delete;

    bool Open() {
        return m_connection->Attach(m_input.Get(), m_sender.Get(), m_dispatcher.Get()) &&
               m_dispatcher->Attach(m_server.Get(), m_sender.Get(), m_connection->GetProxyTable().Get(),
                                    m_connection->GetClassTable().Get());
    }
    bool Start() { return m_dispatcher->Start() && m_sender->Start() && m_connection->Start(); }
    // Ends the connection (every waiting call and every object with it), then closes the socket,
    // which ends the peer's loop too.
    void Close() {
        m_connection->Close();
        QZCloseSocket(m_socket);
        m_socket = kQZNoSocket;
    }

    QZRpcConnection* GetConnection() const { return m_connection.Get(); }
    QZPacketSender* GetSender() const { return m_sender.Get(); }
    QZRpcServer* GetServer() const { return m_server.Get(); }

private:
    QZSocket m_socket;
    QZRefPtr<QZSocketInputStream> m_input;
    QZRefPtr<QZPacketSender> m_sender;
    QZRefPtr<QZRpcDispatcher> m_dispatcher;
    QZRefPtr<QZRpcServer> m_server;
    QZRefPtr<QZRpcConnection> m_connection;
};
