// The TCP server base. A QZTcpListener listens on one port through its own accept thread and
// runs every accepted socket on a thread of its own: a QZTcpConnection made by the listener's
// subclass. Stopping is always StopAccepting first (no new connections), then StopConnections
// (every live connection, newest first).
//
// The connections of one run (from Start to StopAccepting) live in that run's pool, which numbers
// them 1, 2, ... A connection is referenced by the pool while it runs and by its own thread; its
// thread target is the accept thread, whose target is the listener, so a listener released
// without stopping stays alive until its threads end.
//
// A pool bounds its live connections, in all and per host. When full, it can make room for a
// newcomer (GiveWay): the connection waiting longest for a request is ended, and failing that,
// with a fair share, the largest share's connection that moved least recently. The accept thread
// can also ask the listener about the peers of live connections again now and then
// (SetReadmitInterval): a peer it no longer admits loses its connections. A connection chosen
// either way stops counting at once; its socket is shut down and its handler ends on its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/thread.h"
#include "net/socket.h"
#include "net/wait_queue.h"

class QZTcpConnection;
class QZTcpListener;

// Where a listener's current run stands.
enum class QZTcpListenState : int32_t {
    kIdle = 0,   // no accept thread
    kStarting,   // start delay or opening the socket
    kListening,  // bound and accepting
    kFailed,     // no socket, the port could not be bound, or listening failed; Start tries again
    kEnded,      // accepting ended on a stop request
};

// The connections of one run, shared by the listener, its accept thread and every connection.
class QZTcpConnectionPool : public QZMTRefClass {
public:
    // How a full pool makes room for a newcomer (see Reserve).
    enum GiveWay : int32_t {
        kNoneGivesWay = 0,
        // The connection idle longest is ended for a new one.
        kIdleGivesWay = 1,
        // Failing an idle one, a newcomer whose host holds fewer connections than the host
        // holding the most takes the place of that host's connection that moved least recently,
        // busy or not: however many connections a few hosts hold, another host gets its turn.
        kFairShare = 2,
    };
    // limit: live connections at once; perHostLimit: of them from one host (0: no limit).
    QZTcpConnectionPool(uint16_t port, int32_t limit, int32_t perHostLimit = 0, GiveWay giveWay = kNoneGivesWay);
    ~QZTcpConnectionPool() override;

    uint16_t GetPort() const { return m_port; }
    // The port actually bound (the requested one, or the system's pick for port 0); 0 until
    // the socket is listening.
    uint16_t GetBoundPort() const { return m_boundPort.load(); }
    QZTcpListenState GetState() const { return m_state.load(); }
    // The system's error (errno) that failed the run, 0 unless the state is kFailed.
    int GetError() const { return m_error.load(); }

    int32_t GetLiveCount() const;
    int32_t GetConnectionCount() const;
    // Live connections waiting for their peer's next request (see QZTcpConnection::MarkIdle).
    int32_t GetIdleCount() const;
    // Waits up to ms for the run to leave kStarting; the state then.
    QZTcpListenState WaitWhileStarting(int32_t ms) const;
    // The running connection with that serial number, or null.
    QZRefPtr<QZTcpConnection> Find(uint32_t serial) const;

private:
    friend class QZTcpAcceptThread;
    friend class QZTcpConnection;
    friend class QZTcpListener;

    // The limit test: counts one more live connection unless the peer's host already holds its
    // share, or the limit is reached and no idle connection may give way. One that gives way is
    // no longer counted; it is handed out in *givingWay for the caller to wake, outside the lock.
    bool Reserve(const QZSocketAddress& peer, QZRefPtr<QZTcpConnection>* givingWay);
    // The connection that has waited longest for its next request, marked as giving way; null
    // when none waits. Under the lock.
    QZTcpConnection* TakeLongestIdle();
    // kFairShare's choice for a newcomer from peer's host (the caller's LetGo marks it); null
    // when the newcomer's host holds as many as any. Under the lock.
    QZTcpConnection* TakeFromLargestShare(const QZSocketAddress& peer);
    // No longer counted, and its handler told to end (MarkBusy false), unless it already left.
    // Under the lock.
    void LetGo(QZTcpConnection* connection);
    // Ends the live connections whose peers admit no longer refuses: they stop counting at once
    // and their sockets are shut down. On the accept thread.
    void EndRefused(QZTcpListener* listener);
    // Ends every live connection the same way, without a wait for any; any thread.
    void EndAll();
    // Undoes a Reserve for a connection whose thread never started.
    void Unreserve();
    // Enters a started connection into the list and the serial map, unless it already left.
    void Add(QZTcpConnection* connection);
    // Takes a connection out once: out of the list and the map, one live connection less, its
    // serial number 0. Later calls for the same connection do nothing.
    void Retire(QZTcpConnection* connection);
    QZRefPtr<QZTcpConnection> GetNewest() const;
    // Only the accept thread takes serial numbers.
    uint32_t NextSerial() { return ++m_serialCounter; }
    void SetState(QZTcpListenState state);
    // The run failed on the system's error.
    void SetFailed(int error) {
        m_error.store(error);
        SetState(QZTcpListenState::kFailed);
    }
    void SetBoundPort(uint16_t port) { m_boundPort.store(port); }

    mutable std::mutex m_lock;
    uint16_t m_port;
    int32_t m_limit;
    int32_t m_perHostLimit;
    GiveWay m_giveWay;
    mutable std::condition_variable m_stateChanged;  // with m_lock
    int32_t m_liveCount = 0;
    QZArray<QZRefPtr<QZTcpConnection>> m_connections;  // start order
    QZHashMap<uint32_t, QZTcpConnection*> m_serials;   // the list holds the references
    uint32_t m_serialCounter = 0;
    std::atomic<QZTcpListenState> m_state{QZTcpListenState::kStarting};
    std::atomic<uint16_t> m_boundPort{0};
    std::atomic<int> m_error{0};
};

class QZTcpAcceptThread : public QZThread {
public:
    // readmitIntervalMs: how often live connections' peers are asked AdmitPeer again (0: never).
    QZTcpAcceptThread(QZTcpConnectionPool* pool, int32_t startDelayMs, int32_t readmitIntervalMs = 0);
    ~QZTcpAcceptThread() override;

protected:
    uint32_t Run() override;
    // Ends a start delay at once; the accept loop notices the stop within its short wait.
    void OnStop() override;

private:
    // Opens, binds and listens; false (state failed) when any step fails, or on a stop request.
    bool OpenSocket();
    void AcceptLoop();
    // Hands an accepted socket to a new connection; false when refused (the caller closes it).
    bool AddConnection(const QZSocketAddress& peer, QZSocket socket);
    // Asks the listener again about the peers of live connections when the interval passed.
    void RecheckAdmission(int64_t* nextCheck);

    QZRefPtr<QZTcpConnectionPool> m_pool;
    QZSocket m_listenSocket = kQZNoSocket;
    int32_t m_startDelayMs;
    int32_t m_readmitIntervalMs = 0;
    QZWaitQueue m_wake;
};

class QZTcpConnection : public QZThread {
public:
    QZTcpConnection() = default;
    ~QZTcpConnection() override;

    // The listener that accepted the connection (a new reference), or null once accepting has
    // ended.
    QZRefPtr<QZTcpListener> GetListener();
    // The socket, -1 once closed; read under the connection's lock.
    QZSocket GetSocket();
    // 1, 2, ... within the run; 0 before binding and after leaving the pool.
    uint32_t GetSerial() const { return m_serial.load(); }
    const QZSocketAddress& GetPeerAddress() const { return m_peer; }

    // Serves a connected socket that no listener accepted on the caller's thread, outside any
    // pool, and closes it: one connection driven without accept or connection threads.
    void ServeOnCallerThread(QZSocket socket, const QZSocketAddress& peer);

protected:
    // Serves the socket on the connection's thread until the peer closes or a stop is requested.
    virtual void Handle() = 0;

    // Where a connection stands for a pool whose connections give way when it is full: idle
    // from its accept, and from MarkIdle (it waits for the peer's next request), to MarkBusy
    // (the request is here). An idle connection is chosen first; a busy one only for a fair
    // share, the one whose answer moved least recently (MarkProgress: the peer took another
    // piece). MarkBusy is false once the connection was chosen to give way: its socket is being
    // shut down and Handle should return.
    void MarkIdle();
    bool MarkBusy();
    void MarkProgress();

    uint32_t Run() override;
    // Shuts the socket down so that a read or wait blocking Handle returns.
    void OnStop() override;

private:
    friend class QZTcpAcceptThread;
    friend class QZTcpConnectionPool;

    void Bind(QZTcpConnectionPool* pool, const QZSocketAddress& peer, QZSocket socket, uint32_t serial);
    // Gives the socket back to the caller (for a connection whose thread never started).
    QZSocket TakeSocket();
    // Shuts the socket down so that a read or wait blocking Handle returns.
    void ShutDownSocket();

    // MarkIdle's time (QZGetElapsedMs), or one of these.
    static constexpr int64_t kBusy = -1;
    static constexpr int64_t kGivingWay = -2;

    QZRefPtr<QZTcpConnectionPool> m_pool;
    QZSocketAddress m_peer;
    std::mutex m_socketLock;
    QZSocket m_socket = kQZNoSocket;
    std::atomic<uint32_t> m_serial{0};
    bool m_retired = false;  // under the pool's lock
    bool m_gaveWay = false;  // under the pool's lock: no longer counted as live
    std::atomic<int64_t> m_idleSince{kBusy};
    std::atomic<int64_t> m_progressAt{0};  // QZGetElapsedMs of the last MarkBusy or MarkProgress
};

class QZTcpListener : public QZMTRefClass {
public:
    QZTcpListener() = default;
    // Releases the accept thread and the pool without stopping them.
    ~QZTcpListener() override = default;

    // Milliseconds the next run waits before opening its socket; a stop ends the wait.
    void SetStartDelay(int32_t ms) { m_startDelayMs = ms; }
    // True when the accept thread runs (also when it already ran, whatever the port); binding
    // happens on that thread later. A run whose socket could not be opened is replaced.
    bool Start(uint16_t port);
    // Stops and releases the accept thread; true when it stopped in time or none ran.
    bool StopAccepting();
    // Stops every live connection, newest first; true when each stopped in time. A connection
    // that did not is taken out of the pool all the same.
    bool StopConnections();
    // Lets every live connection go without waiting for any: each stops counting, is asked to
    // stop and has its socket shut down, so that its handler's reads and writes fail and it ends
    // on its own. For a program that must end at once, whose connection threads may be held up
    // by a disk; StopConnections still waits for them afterwards.
    void EndConnections();

    // The state changes on the accept thread (the socket is opened after the start delay), so a
    // caller that must know the port was had watches for kListening or kFailed.
    QZTcpListenState GetListenState() const;
    // Waits up to ms while the current run opens its socket; the state then (kListening once
    // connections are accepted, kFailed, or kStarting when the wait ran out).
    QZTcpListenState WaitUntilListening(int32_t ms) const;
    // While the state is kFailed: the port the run asked for and the system's error (errno) that
    // kept it from listening; 0 otherwise.
    uint16_t GetFailedPort() const;
    int GetListenError() const;
    // The port the current run listens on, 0 while it does not.
    uint16_t GetListeningPort() const;
    QZRefPtr<QZTcpConnectionPool> GetPool() const;

    // A new connection object for an accepted socket (nobody references it yet), or null to
    // refuse the socket. Runs on the accept thread.
    virtual QZTcpConnection* CreateConnection() = 0;
    // The connection whose thread just started; on the accept thread.
    virtual void OnConnection(QZTcpConnection* connection) {}
    // Whether a peer just accepted may have a connection at all; false closes its socket at
    // once, before it costs a thread. Runs on the accept thread, so it must not wait.
    virtual bool AdmitPeer(const QZSocketAddress& peer) { return true; }

protected:
    // 0 = no limit; used by the next Start.
    void SetConnectionLimit(int32_t limit) { m_connectionLimit = limit; }
    // Live connections one host may hold, 0 = no limit; used by the next Start.
    void SetConnectionLimitPerHost(int32_t limit) { m_connectionLimitPerHost = limit; }
    // How a full pool makes room (QZTcpConnectionPool::GiveWay); used by the next Start.
    void SetGiveWay(QZTcpConnectionPool::GiveWay giveWay) { m_giveWay = giveWay; }
    // How often the peers of live connections are asked AdmitPeer again, those refused now
    // losing their connections; 0 (the default) never. Used by the next Start.
    void SetReadmitInterval(int32_t ms) { m_readmitIntervalMs = ms > 0 ? ms : 0; }

private:
    mutable std::mutex m_lock;  // guards the two references against readers on other threads
    QZRefPtr<QZTcpAcceptThread> m_acceptThread;
    QZRefPtr<QZTcpConnectionPool> m_pool;
    int32_t m_connectionLimit = 0;
    int32_t m_connectionLimitPerHost = 0;
    QZTcpConnectionPool::GiveWay m_giveWay = QZTcpConnectionPool::kNoneGivesWay;
    int32_t m_readmitIntervalMs = 0;
    int32_t m_startDelayMs = 0;
};
