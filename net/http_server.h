// The HTTP/1.1 server on the TCP listener: every accepted connection reads requests one after
// the other, hands each well-formed one with a fresh response to its subclass's handler, and
// keeps the connection for the next request while keep-alive holds. A malformed request is
// answered 404 with no body; one past a size cap is answered the same way and its connection
// closed.
#pragma once

#include <cstdint>

#include "foundation/streams.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/socket_streams.h"
#include "net/tcp_listener.h"

// The connection's read buffer; the socket input delivers what one receive brought.
constexpr int32_t kQZHttpInputBufferSize = 512;

// Subclasses make their own QZHttpConnection subclass in CreateConnection.
class QZHttpServer : public QZTcpListener {
public:
    QZHttpServer() = default;
    ~QZHttpServer() override = default;

    // Waits startDelayMs on the accept thread before listening on the port.
    bool Start(uint16_t port, int32_t startDelayMs);
    // Stops accepting, then every live connection; the result is that of the first.
    bool Stop();
};

class QZHttpConnection : public QZTcpConnection {
public:
    QZHttpConnection() = default;
    ~QZHttpConnection() override = default;

protected:
    void Handle() override;
    // Answers one request completely through the response; false ends the connection.
    virtual bool HandleRequest(QZHttpRequest* request, QZHttpResponse* response) = 0;

private:
    void RequestLoop();
    // The 404 with no body that malformed requests get; false when the write failed.
    bool AnswerMalformed(QZHttpResponse* response);

    // Each set only while Handle runs.
    QZRefPtr<QZSocketInputStream> m_socketInput;
    QZRefPtr<QZBufferedStream> m_input;
    QZRefPtr<QZSocketDirectOutputStream> m_output;
};
