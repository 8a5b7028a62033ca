#include "net/tcp_listener.h"

#include <cerrno>
#include <chrono>
#include <vector>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/clock.h"

namespace {

// The accept loop waits this long for a peer before it looks for a stop request again.
constexpr int32_t kAcceptWaitMs = 30;
// Pause after an accept failure that would repeat at once (out of descriptors).
constexpr uint32_t kAcceptRetryPauseMs = 30;

bool SetOption(QZSocket socket, int level, int option, int value) {
    return ::setsockopt(socket, level, option, &value, sizeof(value)) == 0;
}

// Failures of accept that concern one peer, not the listening socket.
bool IsTransientAcceptError(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR ||
           error == EPROTO || error == EPERM;
}

}  // namespace

// --- QZTcpConnectionPool -----------------------------------------------------------------

QZTcpConnectionPool::QZTcpConnectionPool(uint16_t port, int32_t limit, int32_t perHostLimit, GiveWay giveWay)
    : m_port(port), m_limit(limit), m_perHostLimit(perHostLimit), m_giveWay(giveWay) {}

QZTcpConnectionPool::~QZTcpConnectionPool() = default;

int32_t QZTcpConnectionPool::GetLiveCount() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_liveCount;
}

int32_t QZTcpConnectionPool::GetConnectionCount() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_connections.Count();
}

int32_t QZTcpConnectionPool::GetIdleCount() const {
    std::lock_guard<std::mutex> hold(m_lock);
    int32_t idle = 0;
    for (int32_t i = 0; i < m_connections.Count(); ++i) {
        const QZTcpConnection* connection = m_connections[i].Get();
        idle += !connection->m_gaveWay && connection->m_idleSince.load() >= 0;
    }
    return idle;
}

void QZTcpConnectionPool::SetState(QZTcpListenState state) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_state.store(state);
    }
    m_stateChanged.notify_all();
}

QZTcpListenState QZTcpConnectionPool::WaitWhileStarting(int32_t ms) const {
    std::unique_lock<std::mutex> hold(m_lock);
    m_stateChanged.wait_for(hold, std::chrono::milliseconds(ms > 0 ? ms : 0),
                            [this] { return m_state.load() != QZTcpListenState::kStarting; });
    return m_state.load();
}

QZRefPtr<QZTcpConnection> QZTcpConnectionPool::Find(uint32_t serial) const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_serials.Lookup(serial);
}

bool QZTcpConnectionPool::Reserve(const QZSocketAddress& peer, QZRefPtr<QZTcpConnection>* givingWay) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_perHostLimit > 0) {
        // Only the accept thread reserves, and it enters each connection before the next
        // accept, so the list holds every live connection here (and those giving way).
        int32_t fromHost = 0;
        for (int32_t i = 0; i < m_connections.Count(); ++i) {
            QZTcpConnection* connection = m_connections[i].Get();
            if (!connection->m_gaveWay && QZSocketAddressSameHost(connection->GetPeerAddress(), peer)) ++fromHost;
        }
        if (fromHost >= m_perHostLimit) return false;
    }
    if (m_limit > 0 && m_liveCount + 1 > m_limit) {
        // Idle connections cost only a thread each; one that keeps the cap full must not keep
        // a host with a request to make out of it.
        QZTcpConnection* chosen = m_giveWay != kNoneGivesWay ? TakeLongestIdle() : nullptr;
        // Nor may a few hosts keep every other out with answers their readers stopped taking
        // (or take slowly): the largest share gives up its least moving one.
        if (!chosen && m_giveWay == kFairShare) chosen = TakeFromLargestShare(peer);
        if (!chosen) return false;
        LetGo(chosen);
        *givingWay = chosen;
    }
    ++m_liveCount;
    return true;
}

QZTcpConnection* QZTcpConnectionPool::TakeLongestIdle() {
    // A connection may turn busy between the look and the mark; then the look starts again.
    for (int32_t tries = 0; tries <= m_connections.Count(); ++tries) {
        QZTcpConnection* idlest = nullptr;
        int64_t since = 0;
        for (int32_t i = 0; i < m_connections.Count(); ++i) {
            QZTcpConnection* connection = m_connections[i].Get();
            int64_t at = connection->m_idleSince.load();
            if (connection->m_gaveWay || at < 0 || (idlest && at >= since)) continue;
            idlest = connection;
            since = at;
        }
        if (!idlest) return nullptr;
        if (idlest->m_idleSince.compare_exchange_strong(since, QZTcpConnection::kGivingWay)) return idlest;
    }
    return nullptr;
}

QZTcpConnection* QZTcpConnectionPool::TakeFromLargestShare(const QZSocketAddress& peer) {
    // A handful of hosts at most hold the cap, so counting pairwise costs little.
    auto heldBy = [this](const QZSocketAddress& host) {
        int32_t count = 0;
        for (int32_t i = 0; i < m_connections.Count(); ++i) {
            QZTcpConnection* connection = m_connections[i].Get();
            count += !connection->m_gaveWay && QZSocketAddressSameHost(connection->GetPeerAddress(), host);
        }
        return count;
    };
    const int32_t newcomerHolds = heldBy(peer);
    // Under the pool's lock nothing else marks a connection giving way, and whether it is idle or
    // busy meanwhile does not matter here: LetGo marks the one chosen.
    QZTcpConnection* chosen = nullptr;
    int32_t chosenShare = 0;
    int64_t chosenAt = 0;
    for (int32_t i = 0; i < m_connections.Count(); ++i) {
        QZTcpConnection* connection = m_connections[i].Get();
        if (connection->m_gaveWay || connection->m_idleSince.load() == QZTcpConnection::kGivingWay) continue;
        int32_t share = heldBy(connection->GetPeerAddress());
        // Ties between equal shares go to the answer that moved least recently.
        int64_t at = connection->m_progressAt.load();
        if (share <= newcomerHolds || share < chosenShare || (share == chosenShare && at >= chosenAt)) continue;
        chosen = connection;
        chosenShare = share;
        chosenAt = at;
    }
    return chosen;
}

void QZTcpConnectionPool::LetGo(QZTcpConnection* connection) {
    if (connection->m_gaveWay || connection->m_retired) return;
    connection->m_idleSince.store(QZTcpConnection::kGivingWay);
    connection->m_gaveWay = true;
    --m_liveCount;
}

void QZTcpConnectionPool::EndRefused(QZTcpListener* listener) {
    QZArray<QZRefPtr<QZTcpConnection>> live;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (int32_t i = 0; i < m_connections.Count(); ++i)
            if (!m_connections[i]->m_gaveWay) live.Add(m_connections[i]);
    }
    // Asked outside the lock, once per host: the listener may take locks of its own.
    std::vector<bool> admitted(static_cast<size_t>(live.Count()), true);
    QZArray<QZRefPtr<QZTcpConnection>> refused;
    for (int32_t i = 0; i < live.Count(); ++i) {
        int32_t same = 0;
        while (same < i && !QZSocketAddressSameHost(live[same]->GetPeerAddress(), live[i]->GetPeerAddress())) ++same;
        admitted[size_t(i)] = same < i ? admitted[size_t(same)] : listener->AdmitPeer(live[i]->GetPeerAddress());
        if (!admitted[size_t(i)]) refused.Add(live[i]);
    }
    if (refused.Count() == 0) return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (int32_t i = 0; i < refused.Count(); ++i) LetGo(refused[i].Get());
    }
    for (int32_t i = 0; i < refused.Count(); ++i) refused[i]->ShutDownSocket();
}

void QZTcpConnectionPool::EndAll() {
    QZArray<QZRefPtr<QZTcpConnection>> live;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (int32_t i = 0; i < m_connections.Count(); ++i) {
            if (m_connections[i]->m_gaveWay) continue;
            live.Add(m_connections[i]);
            LetGo(m_connections[i].Get());
        }
    }
    for (int32_t i = 0; i < live.Count(); ++i) {
        live[i]->RequestStop();
        live[i]->ShutDownSocket();
    }
}

void QZTcpConnectionPool::Unreserve() {
    std::lock_guard<std::mutex> hold(m_lock);
    --m_liveCount;
}

void QZTcpConnectionPool::Add(QZTcpConnection* connection) {
    bool added;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // A connection that already ran to its end has left; entering it now would keep it
        // in the list for good.
        if (connection->m_retired) return;
        added = m_connections.Add(connection);
        if (added && !m_serials.Set(connection->GetSerial(), connection)) {
            m_connections.Remove(connection);
            added = false;
        }
    }
    // Out of memory: a connection that nobody could stop must not run.
    if (!added) connection->Stop();
}

void QZTcpConnectionPool::Retire(QZTcpConnection* connection) {
    QZRefPtr<QZTcpConnection> dropped;  // released outside the lock
    std::lock_guard<std::mutex> hold(m_lock);
    if (connection->m_retired) return;
    connection->m_retired = true;
    dropped = connection;
    m_serials.Remove(connection->GetSerial());
    m_connections.Remove(connection);
    if (!connection->m_gaveWay) --m_liveCount;
    connection->m_serial.store(0);
}

QZRefPtr<QZTcpConnection> QZTcpConnectionPool::GetNewest() const {
    std::lock_guard<std::mutex> hold(m_lock);
    int32_t n = m_connections.Count();
    return n > 0 ? m_connections[n - 1] : QZRefPtr<QZTcpConnection>();
}

// --- QZTcpAcceptThread -------------------------------------------------------------------

QZTcpAcceptThread::QZTcpAcceptThread(QZTcpConnectionPool* pool, int32_t startDelayMs, int32_t readmitIntervalMs)
    : m_pool(pool), m_startDelayMs(startDelayMs), m_readmitIntervalMs(readmitIntervalMs) {}

QZTcpAcceptThread::~QZTcpAcceptThread() { QZCloseSocket(m_listenSocket); }

void QZTcpAcceptThread::OnStop() { m_wake.Push(1); }

uint32_t QZTcpAcceptThread::Run() {
    uint32_t wake;
    bool stopped = m_startDelayMs > 0 && m_wake.Pop(&wake, static_cast<uint32_t>(m_startDelayMs));
    if (!stopped && OpenSocket()) AcceptLoop();
    if (m_pool->GetState() != QZTcpListenState::kFailed) m_pool->SetState(QZTcpListenState::kEnded);
    m_pool->SetBoundPort(0);
    QZCloseSocket(m_listenSocket);
    m_listenSocket = kQZNoSocket;
    m_pool.Reset();
    return 0;
}

bool QZTcpAcceptThread::OpenSocket() {
    // One dual-stack IPv6 socket takes both families; a system without IPv6 gets an IPv4 one.
    int family = AF_INET6;
    m_listenSocket = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (m_listenSocket == kQZNoSocket) {
        family = AF_INET;
        m_listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    }
    bool ok = m_listenSocket != kQZNoSocket;
    int error = ok ? 0 : errno;
    if (ok && family == AF_INET6) SetOption(m_listenSocket, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    if (ok) SetOption(m_listenSocket, SOL_SOCKET, SO_REUSEADDR, 1);

    if (ok) {
        // The wildcard address of the family: every address byte zero.
        sockaddr_storage any{};
        any.ss_family = static_cast<sa_family_t>(family);
        QZSocketAddress address;
        address.Assign(&any);
        QZSetSocketAddressPort(address, m_pool->GetPort());
        ok = ::bind(m_listenSocket, reinterpret_cast<const sockaddr*>(address.Data()),
                    static_cast<socklen_t>(QZSocketAddressLength(family))) == 0;
        if (!ok) error = errno;
    }
    if (ok && IsStopRequested()) return false;
    // Non-blocking, so that a peer that gave up between the wait and accept cannot hang the loop.
    if (ok) {
        ok = ::listen(m_listenSocket, SOMAXCONN) == 0 &&
             ::fcntl(m_listenSocket, F_SETFL, ::fcntl(m_listenSocket, F_GETFL) | O_NONBLOCK) == 0;
        if (!ok) error = errno;
    }
    if (ok) {
        sockaddr_storage bound{};
        socklen_t size = sizeof(bound);
        QZSocketAddress local;
        if (::getsockname(m_listenSocket, reinterpret_cast<sockaddr*>(&bound), &size) == 0) local.Assign(&bound);
        m_pool->SetBoundPort(local.GetPort());
        m_pool->SetState(QZTcpListenState::kListening);
    } else {
        m_pool->SetFailed(error);
    }
    return ok;
}

void QZTcpAcceptThread::AcceptLoop() {
    int64_t nextCheck = QZGetElapsedMs() + m_readmitIntervalMs;
    while (!IsStopRequested()) {
        int ready = QZSocketWaitReadable(m_listenSocket, kAcceptWaitMs);
        if (IsStopRequested()) return;
        RecheckAdmission(&nextCheck);
        if (ready == 0) continue;
        if (ready < 0) {
            m_pool->SetFailed(errno);
            return;
        }
        sockaddr_storage peer{};
        socklen_t size = sizeof(peer);
        QZSocket socket = ::accept4(m_listenSocket, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        if (IsStopRequested()) {
            QZCloseSocket(socket);
            return;
        }
        if (socket == kQZNoSocket) {
            if (!IsTransientAcceptError(errno)) WaitForStop(kAcceptRetryPauseMs);
            continue;
        }
        QZSocketAddress address;
        address.Assign(&peer);
        if (!AddConnection(address, socket)) QZCloseSocket(socket);
    }
}

void QZTcpAcceptThread::RecheckAdmission(int64_t* nextCheck) {
    if (m_readmitIntervalMs <= 0 || QZGetElapsedMs() < *nextCheck) return;
    *nextCheck = QZGetElapsedMs() + m_readmitIntervalMs;
    QZRefPtr<QZMTRefClass> target = GetTarget();
    if (target) m_pool->EndRefused(static_cast<QZTcpListener*>(target.Get()));
}

bool QZTcpAcceptThread::AddConnection(const QZSocketAddress& peer, QZSocket socket) {
    QZRefPtr<QZMTRefClass> target = GetTarget();
    if (!target || !static_cast<QZTcpListener*>(target.Get())->AdmitPeer(peer)) return false;
    QZRefPtr<QZTcpConnection> givingWay;
    if (!m_pool->Reserve(peer, &givingWay)) return false;
    if (givingWay) givingWay->ShutDownSocket();
    QZRefPtr<QZTcpConnection> connection = static_cast<QZTcpListener*>(target.Get())->CreateConnection();
    if (!connection) {
        m_pool->Unreserve();
        return false;
    }
    connection->Bind(m_pool, peer, socket, m_pool->NextSerial());
    if (!connection->Start(this)) {
        connection->TakeSocket();
        m_pool->Unreserve();
        return false;
    }
    m_pool->Add(connection);
    static_cast<QZTcpListener*>(target.Get())->OnConnection(connection);
    return true;
}

// --- QZTcpConnection ---------------------------------------------------------------------

QZTcpConnection::~QZTcpConnection() { QZCloseSocket(m_socket); }

void QZTcpConnection::Bind(QZTcpConnectionPool* pool, const QZSocketAddress& peer, QZSocket socket,
                           uint32_t serial) {
    m_pool = pool;
    m_peer = peer;
    // Until its first request is here, a connection waits for its peer like an idle one.
    int64_t now = QZGetElapsedMs();
    m_idleSince.store(now);
    m_progressAt.store(now);
    {
        std::lock_guard<std::mutex> hold(m_socketLock);
        m_socket = socket;
    }
    m_serial.store(serial);
}

QZSocket QZTcpConnection::TakeSocket() {
    std::lock_guard<std::mutex> hold(m_socketLock);
    QZSocket socket = m_socket;
    m_socket = kQZNoSocket;
    return socket;
}

QZSocket QZTcpConnection::GetSocket() {
    std::lock_guard<std::mutex> hold(m_socketLock);
    return m_socket;
}

QZRefPtr<QZTcpListener> QZTcpConnection::GetListener() {
    QZRefPtr<QZMTRefClass> accept = GetTarget();
    if (!accept) return nullptr;
    QZRefPtr<QZMTRefClass> listener = static_cast<QZTcpAcceptThread*>(accept.Get())->GetTarget();
    return static_cast<QZTcpListener*>(listener.Get());
}

void QZTcpConnection::ServeOnCallerThread(QZSocket socket, const QZSocketAddress& peer) {
    Bind(nullptr, peer, socket, 0);
    Run();
}

uint32_t QZTcpConnection::Run() {
    Handle();
    QZCloseSocket(TakeSocket());
    if (m_pool) {
        m_pool->Retire(this);
        m_pool.Reset();
    }
    return 0;
}

void QZTcpConnection::OnStop() {
    std::lock_guard<std::mutex> hold(m_socketLock);
    QZSocketShutdownGracefully(m_socket);
}

void QZTcpConnection::ShutDownSocket() {
    // Runs on the accept thread: no draining here, which a peer that keeps sending could
    // stretch out; the connection's own reads end on the shut-down socket.
    std::lock_guard<std::mutex> hold(m_socketLock);
    if (m_socket != kQZNoSocket) ::shutdown(m_socket, SHUT_RDWR);
}

void QZTcpConnection::MarkIdle() {
    int64_t expected = kBusy;
    m_idleSince.compare_exchange_strong(expected, QZGetElapsedMs());
}

bool QZTcpConnection::MarkBusy() {
    int64_t at = m_idleSince.load();
    while (at != kGivingWay && !m_idleSince.compare_exchange_weak(at, kBusy)) {
    }
    if (at == kGivingWay) return false;
    MarkProgress();
    return true;
}

void QZTcpConnection::MarkProgress() { m_progressAt.store(QZGetElapsedMs()); }

// --- QZTcpListener -----------------------------------------------------------------------

bool QZTcpListener::Start(uint16_t port) {
    QZRefPtr<QZTcpAcceptThread> previous;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_acceptThread) {
            if (!m_pool || m_pool->GetState() != QZTcpListenState::kFailed) return true;
            // The last run could not open its socket (the port was taken, say): try again.
            previous = std::move(m_acceptThread);
        }
    }
    if (previous) previous->Stop();
    if (!QZWinsockStartup()) return false;

    QZRefPtr<QZTcpConnectionPool> pool =
        new QZTcpConnectionPool(port, m_connectionLimit, m_connectionLimitPerHost, m_giveWay);
    QZRefPtr<QZTcpAcceptThread> thread = new QZTcpAcceptThread(pool, m_startDelayMs, m_readmitIntervalMs);
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_pool = pool;
    }
    if (!thread->Start(this)) return false;
    std::lock_guard<std::mutex> hold(m_lock);
    m_acceptThread = thread;
    return true;
}

bool QZTcpListener::StopAccepting() {
    QZRefPtr<QZTcpAcceptThread> thread;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        thread = std::move(m_acceptThread);
    }
    return !thread || thread->Stop();
}

bool QZTcpListener::StopConnections() {
    QZRefPtr<QZTcpConnectionPool> pool = GetPool();
    if (!pool) return true;
    bool allStopped = true;
    while (QZRefPtr<QZTcpConnection> connection = pool->GetNewest()) {
        if (!connection->Stop()) allStopped = false;
        // A connection that stopped has left by itself; one that did not is taken out here.
        pool->Retire(connection);
    }
    return allStopped;
}

void QZTcpListener::EndConnections() {
    if (QZRefPtr<QZTcpConnectionPool> pool = GetPool()) pool->EndAll();
}

QZTcpListenState QZTcpListener::GetListenState() const {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_acceptThread || !m_pool) return QZTcpListenState::kIdle;
    return m_pool->GetState();
}

QZTcpListenState QZTcpListener::WaitUntilListening(int32_t ms) const {
    QZRefPtr<QZTcpConnectionPool> pool;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_acceptThread || !m_pool) return QZTcpListenState::kIdle;
        pool = m_pool;
    }
    return pool->WaitWhileStarting(ms);
}

uint16_t QZTcpListener::GetFailedPort() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_acceptThread && m_pool && m_pool->GetState() == QZTcpListenState::kFailed ? m_pool->GetPort() : 0;
}

int QZTcpListener::GetListenError() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_acceptThread && m_pool && m_pool->GetState() == QZTcpListenState::kFailed ? m_pool->GetError() : 0;
}

uint16_t QZTcpListener::GetListeningPort() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_acceptThread && m_pool ? m_pool->GetBoundPort() : 0;
}

QZRefPtr<QZTcpConnectionPool> QZTcpListener::GetPool() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_pool;
}
