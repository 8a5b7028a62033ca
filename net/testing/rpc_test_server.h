// A small RPC server on a loopback port for the tests that drive the engine from another process
// (net/tests/rpc_client.py). Each accepted connection runs the receive loop on a thread of its
// own, with a direct dispatcher whose invoke of handle 1 echoes the argument list back under the
// compression setting that the list's first value names; every other request is answered by the
// engine's own request handling. A connection that ends closes its socket and its thread is
// joined by the accept loop, so a long run holds only the connections still open.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "net/socket.h"

class RpcTestServer {
public:
    RpcTestServer() = default;
    ~RpcTestServer() { Stop(); }
    RpcTestServer(const RpcTestServer&) = delete;
    RpcTestServer& operator=(const RpcTestServer&) = delete;

    // Listens on 127.0.0.1 (the system picks the port); false when it cannot.
    bool Start();
    // Stops accepting and ends every connection.
    void Stop();
    uint16_t GetPort() const { return m_port; }
    int32_t GetConnectionsEnded() const { return m_ended.load(); }
    // Connections whose socket is still open.
    int32_t GetConnectionsOpen();

private:
    struct Connection {
        QZSocket socket = kQZNoSocket;  // kQZNoSocket once closed
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void Accept();
    void Serve(Connection* connection);
    // Joins the threads of connections that ended.
    void JoinEnded();

    QZSocket m_listener = kQZNoSocket;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int32_t> m_ended{0};
    std::thread m_acceptThread;
    std::mutex m_lock;
    std::list<std::unique_ptr<Connection>> m_connections;
};
