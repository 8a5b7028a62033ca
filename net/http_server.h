// The HTTP/1.1 server on the TCP listener: every accepted connection reads requests one after
// the other, hands each well-formed one with a fresh response to its subclass's handler, and
// keeps the connection for the next request while keep-alive holds. Between requests a
// connection waits in the server's readiness loop (net/http_event_loop.h), whose workers serve
// it when its next request arrives; the connection's own thread only watches its idle time and
// waits for its end (and serves it itself when the loop could not be had). A malformed request is
// answered 404 with no body; one past a size cap is answered the same way and its connection
// closed.
//
// The server faces the whole LAN, so no peer may hold it for nothing: a request (its head and
// body) must arrive within the idle time-out of the connection's start or of the previous
// answer, else the connection is closed without an answer; and past the connection cap a new
// connection is closed as soon as it is accepted.
#pragma once

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>

#include "foundation/streams.h"
#include "net/http_event_loop.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/socket_streams.h"
#include "net/tcp_listener.h"

// The connection's read buffer; the socket input delivers what one receive brought.
constexpr int32_t kQZHttpInputBufferSize = 512;
// How long a connection may go without a whole request: the time-out of a slow request and of
// an idle keep-alive connection alike.
constexpr int32_t kQZHttpIdleTimeoutMs = 30000;
// Connections served at once; each holds a thread and up to a request head of memory.
constexpr int32_t kQZHttpMaxConnections = 64;
// The readiness loop's workers at most, however many CPUs there are.
constexpr int32_t kQZHttpMaxLoopWorkers = 16;

// Subclasses make their own QZHttpConnection subclass in CreateConnection.
class QZHttpServer : public QZTcpListener {
public:
    QZHttpServer() = default;
    // Stops the readiness loop, should the server be let go without Stop.
    ~QZHttpServer() override;

    // Waits startDelayMs on the accept thread before listening on the port.
    bool Start(uint16_t port, int32_t startDelayMs);
    // Stops accepting, then every live connection, then the readiness loop; the result is that
    // of the first.
    bool Stop();

    // Above 0; for connections accepted from now on.
    void SetIdleTimeout(int32_t ms) { m_idleTimeoutMs.store(ms > 0 ? ms : kQZHttpIdleTimeoutMs); }
    int32_t GetIdleTimeout() const { return m_idleTimeoutMs.load(); }
    // Above 0; used by the next Start.
    void SetMaxConnections(int32_t count) { m_maxConnections = count > 0 ? count : kQZHttpMaxConnections; }

    // The readiness loop of the current run; null when stopped or when it could not be made.
    QZRefPtr<QZHttpEventLoop> GetEventLoop();

private:
    std::atomic<int32_t> m_idleTimeoutMs{kQZHttpIdleTimeoutMs};
    int32_t m_maxConnections = kQZHttpMaxConnections;
    boost::mutex m_loopLock;
    QZRefPtr<QZHttpEventLoop> m_loop;  // under m_loopLock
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
    friend class QZHttpEventLoop;

    // Where the connection stands with the readiness loop.
    enum LoopState : int32_t { kArmed = 0, kServing = 1, kEnded = 2 };

    // Serves every request on the connection's own thread.
    void RequestLoop();
    // Reads one request and answers it; false when the connection ends.
    bool ServeOneRequest();
    // On a loop worker, when the next request arrived (or the peer left): Claim, then
    // ServeClaimed.
    void ServeReady();
    // Makes the connection the calling worker's, once the worker that armed it let go.
    void Claim();
    // Serves the requests at hand, then arms the connection again or, when it ended, tells its
    // thread and lets go of the loop's reference.
    void ServeClaimed();
    // Arms the claimed connection for its next request and lets go of it; false when that failed
    // (the connection stays the caller's).
    bool Rearm();
    // On the connection's thread while the loop serves it: closes the socket once the idle time
    // passed without a request, and returns when a worker saw the connection end.
    void WatchWhileInLoop();
    // The 404 with no body that malformed requests get; false when the write failed.
    bool AnswerMalformed(QZHttpResponse* response);
    // The idle time-out of the server that accepted the connection.
    int32_t GetIdleTimeout();

    // Each set only while Handle runs.
    QZRefPtr<QZSocketInputStream> m_socketInput;
    QZRefPtr<QZBufferedStream> m_input;
    QZRefPtr<QZSocketDirectOutputStream> m_output;
    QZRefPtr<QZHttpEventLoop> m_loop;
    int32_t m_idleTimeoutMs = kQZHttpIdleTimeoutMs;
    // The next request must have arrived by then (QZGetElapsedMs clock).
    std::atomic<int64_t> m_deadline{0};
    // Hands the connection from one worker to the next; the release of one and the acquire of
    // the next order everything the handler did.
    std::atomic<int32_t> m_loopState{kArmed};
    boost::mutex m_endLock;
    boost::condition_variable m_endCond;
    bool m_ended = false;  // under m_endLock
};
