/*
 * Gives the processes of one user named mutexes, built on flock over files in the user's runtime
 * folder, and a one-way local channel. QZPipeClient connects to a Unix stream socket and sends
 * messages framed by a length byte. QZPipeServer binds that socket and starts a
 * QZPipeListenerThread, which accepts clients of the same user and fires the server's message
 * event. Server and thread share a QZPipeState, whose lock guards the listening descriptor and
 * whose eventfd wakes the thread's polls for Stop.
 */
#include "foundation/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/thread/locks.hpp>
#include <cerrno>
#include <cstring>

#include "foundation/clock.h"
#include "platform/descriptors.h"
#include "platform/retry.h"
#include "platform/user_dirs.h"

namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr int32_t kMaxNameLength = 80;
constexpr uint8_t kFirstEndingLength = 128;

// The name as a file-name part, or empty when it is not usable as one.
std::string NamePart(const QZString& name) {
    // Rejecting '/' and a leading '.' keeps the part one entry of the private folder, never '.',
    // '..' or a path into another folder. Names over 80 units are refused before conversion.
    if (name.IsEmpty() || name.GetLength() > kMaxNameLength) return std::string();
    std::string part = QZToUtf8ByUnit(name);
    if (part.empty() || part[0] == '.' || part.find('/') != std::string::npos ||
        part.find('\0') != std::string::npos)
        return std::string();
    return part;
}

// <private folder>/<name part><suffix>, or empty.
std::string PrivatePath(const QZString& name, const char* suffix) {
    std::string part = NamePart(name);
    std::string folder;
    if (part.empty() || !PrepareUserRuntimeFolder(folder)) return std::string();
    return folder + "/" + part + suffix;
}

int OpenLockFile(const std::string& path) {
    // O_NOFOLLOW makes the open fail on a symbolic link at the path; new files get mode 0600.
    return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
}

int FlockRetrying(int fd, int op) {
    return RetryOnInterrupt([&] { return flock(fd, op); });
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool IsOwnUser(int fd) {
    ucred cred;
    socklen_t len = sizeof cred;
    // SO_PEERCRED gives the peer's credentials, and only a peer running under our effective uid
    // passes.
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
           cred.uid == geteuid();
}

// Connects a blocking socket to path within timeoutMs; -1 when nobody listens there.
int ConnectTo(const std::string& path, uint32_t timeoutMs) {
    sockaddr_un addr;
    if (!FillAddress(path, addr)) return -1;
    int64_t deadline = QZMonotonicNowMs() + timeoutMs;
    for (;;) {
        // The socket is non-blocking only for the connect, so a full backlog gives EAGAIN rather
        // than a wait without limit. A timeout of 0 gives exactly one try.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        int err = errno;
        close(fd);
        // EAGAIN: the server's backlog is full for now; anything else means no server.
        if (err != EAGAIN || QZMonotonicNowMs() >= deadline) return -1;
        usleep(useconds_t(QZNamedMutex::kLockRetryMs) * 1000);
    }
}

}  // namespace

// ---- QZNamedMutex ----

QZNamedMutex::~QZNamedMutex() { CloseFiles(); }

void QZNamedMutex::CloseFiles() {
    CloseDescriptor(m_ownerFd);
    CloseDescriptor(m_presenceFd);
    m_name.Empty();
    m_global = 0;
}

bool QZNamedMutex::Create(const QZString& name, bool global, bool* alreadyExists) {
    if (alreadyExists) *alreadyExists = false;
    CloseFiles();
    // Global and local names use different files in the same private folder, so one name in the
    // two scopes makes two separate mutexes.
    const char* scope = global ? ".global" : ".local";
    std::string base = PrivatePath(name, scope);
    if (base.empty()) return false;
    // Creations run one at a time, so the test-then-share below cannot interleave.
    int guard = OpenLockFile(base + ".create");
    // The exclusive lock on the .create file makes the Create calls of all processes take turns.
    // Closing guard below releases it.
    if (guard < 0 || FlockRetrying(guard, LOCK_EX) != 0) {
        if (guard >= 0) close(guard);
        return false;
    }
    int presence = OpenLockFile(base + ".lock");
    int owner = OpenLockFile(base + ".owner");
    bool ok = presence >= 0 && owner >= 0;
    bool existed = false;
    if (ok) {
        // Anyone holding the mutex open keeps a shared lock, which an exclusive try runs into.
        existed = flock(presence, LOCK_EX | LOCK_NB) != 0;
        ok = FlockRetrying(presence, LOCK_SH) == 0;
    }
    close(guard);
    if (!ok) {
        if (presence >= 0) close(presence);
        if (owner >= 0) close(owner);
        return false;
    }
    m_presenceFd = presence;
    m_ownerFd = owner;
    m_name = name;
    m_global = global ? 1 : 0;
    if (alreadyExists) *alreadyExists = existed;
    return true;
}

bool QZNamedMutex::Exists(const QZString& name, bool global) {
    QZNamedMutex probe;
    bool existed = false;
    return probe.Create(name, global, &existed) && existed;
}

bool QZNamedMutex::Lock(uint32_t timeoutMs) {
    if (m_ownerFd < 0) return false;
    // flock locks belong to the open file, so two objects for one name in the same process also
    // exclude each other. Any timeout but kInfinite polls every kLockRetryMs, and 0 gives one try.
    if (timeoutMs == kInfinite) return FlockRetrying(m_ownerFd, LOCK_EX) == 0;
    int64_t deadline = QZMonotonicNowMs() + timeoutMs;
    for (;;) {
        if (FlockRetrying(m_ownerFd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK) return false;
        if (QZMonotonicNowMs() >= deadline) return false;
        usleep(useconds_t(kLockRetryMs) * 1000);
    }
}

void QZNamedMutex::Unlock() {
    if (m_ownerFd >= 0) FlockRetrying(m_ownerFd, LOCK_UN);
}

// ---- QZPipeClient ----

bool QZPipeClient::Open(const QZString& name) {
    Close();
    int fd = ConnectTo(PrivatePath(name, ".sock"), kOpenTimeoutMs);
    if (fd < 0) return false;
    if (!IsOwnUser(fd)) {
        close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void QZPipeClient::Close() { CloseDescriptor(m_fd); }

bool QZPipeClient::Write(const void* data, int32_t n) {
    if (m_fd < 0) return false;
    auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        // send may take only part of the data, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE.
        ssize_t w = RetryOnInterrupt([&] { return send(m_fd, p, size_t(n), MSG_NOSIGNAL); });
        if (w <= 0) return false;
        p += w;
        n -= int32_t(w);
    }
    return true;
}

bool QZPipeClient::SendMessage(const void* data, uint8_t n) {
    uint8_t buffer[1 + 255];
    // One Write sends the length byte and then n bytes. The listener takes a length of 0, or of
    // kFirstEndingLength and up, as the end of serving.
    buffer[0] = n;
    if (n > 0) std::memcpy(buffer + 1, data, n);
    return Write(buffer, int32_t(n) + 1);
}

// ---- QZPipeMessage ----

QZPipeMessage* QZPipeMessage::Create(const void* data, uint32_t size) {
    if (size < 1 || size > kMaxSize || !data) return nullptr;
    auto* bytes = static_cast<uint8_t*>(QZMemAlloc(size));
    if (!bytes) return nullptr;
    std::memcpy(bytes, data, size);
    auto* m = new (std::nothrow) QZPipeMessage();
    if (!m) {
        QZMemFree(bytes);
        return nullptr;
    }
    m->m_size = size;
    m->m_data = bytes;
    return m;
}

// ---- QZPipeState ----

QZPipeState::~QZPipeState() {
    CloseListener();
    CloseDescriptor(wakeFd);
}

void QZPipeState::CloseListener() {
    boost::lock_guard<boost::mutex> hold(lock);
    // Returning once closed makes repeated calls harmless: from Run's exit, from Start's failure
    // paths and from the destructor.
    if (listenFd < 0) return;
    CloseDescriptor(listenFd);
    // Only our own socket goes: a later server may have put its own there.
    struct stat st;
    // The device and inode recorded by Start mark our socket; a file at the path with other ones
    // stays.
    if (lstat(socketPath.c_str(), &st) == 0 && uint64_t(st.st_dev) == socketDev &&
        uint64_t(st.st_ino) == socketIno)
        unlink(socketPath.c_str());
}

// ---- QZPipeListenerThread ----

void QZPipeListenerThread::OnStop() { SignalEventFd(m_state->wakeFd); }

bool QZPipeListenerThread::ReadFull(int fd, uint8_t* out, size_t n) {
    while (n > 0) {
        // The eventfd is never read, so once signalled it stays readable and every later poll
        // returns at once; a stop between polls is not missed.
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_state->wakeFd, POLLIN, 0}};
        if (RetryOnInterrupt([&] { return poll(fds, 2, -1); }) < 0) return false;
        if (fds[1].revents || IsStopRequested()) return false;
        ssize_t r = RetryOnInterrupt([&] { return recv(fd, out, n, 0); });
        // EAGAIN after a readable poll goes back to polling. A recv of 0 is the client's end of
        // stream and gives false.
        if (r < 0 && errno == EAGAIN) continue;
        if (r <= 0) return false;
        out += r;
        n -= size_t(r);
    }
    return true;
}

bool QZPipeListenerThread::ServeClient(int fd) {
    uint8_t data[QZPipeMessage::kMaxSize];
    for (;;) {
        uint8_t length;
        // A failed read ends this client only, and true keeps the listener running. A bad length
        // returns false, which ends the listener's loop and closes the socket.
        if (!ReadFull(fd, &length, 1)) return true;
        if (length == 0 || length >= kFirstEndingLength) return false;
        if (!ReadFull(fd, data, length)) return true;
        QZRefPtr<QZMTRefClass> target = GetTarget();
        if (!target) continue;  // the server is gone: the message goes with it
        auto* server = static_cast<QZPipeServer*>(target.Get());
        QZRefPtr<QZPipeMessage> message = QZPipeMessage::Create(data, length);
        if (message) server->m_messageEvent.Fire(server, message.Get());
    }
}

uint32_t QZPipeListenerThread::Run() {
    bool keepRunning = true;
    while (keepRunning && !IsStopRequested()) {
        int listenFd;
        {
            // Read under the lock because CloseListener can close the descriptor from another
            // thread.
            boost::lock_guard<boost::mutex> hold(m_state->lock);
            listenFd = m_state->listenFd;
        }
        if (listenFd < 0) break;
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {m_state->wakeFd, POLLIN, 0}};
        if (RetryOnInterrupt([&] { return poll(fds, 2, -1); }) < 0) break;
        if (fds[1].revents) break;
        // One client is served at a time, and later ones wait in the backlog. EAGAIN (nothing
        // pending on the non-blocking socket) and ECONNABORTED go back to polling; any other error
        // ends the loop.
        int client = RetryOnInterrupt([&] { return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); });
        if (client < 0) {
            if (errno == EAGAIN || errno == ECONNABORTED) continue;
            break;
        }
        if (IsOwnUser(client)) keepRunning = ServeClient(client);
        close(client);
    }
    // Later clients find no server rather than a backlog that nobody reads.
    m_state->CloseListener();
    return 0;
}

// ---- QZPipeServer ----

bool QZPipeServer::Start(const QZString& name) {
    if (m_listener) return false;
    std::string path = PrivatePath(name, ".sock");
    sockaddr_un addr;
    if (!FillAddress(path, addr)) return false;
    // A live server keeps its name; a socket left by one that died is replaced.
    int probe = ConnectTo(path, 0);
    if (probe >= 0) {
        close(probe);
        return false;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || unlink(path.c_str()) != 0) return false;
    }

    QZRefPtr<QZPipeState> state = new QZPipeState();
    state->name = name.Clone();
    state->socketPath = path;
    state->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // On these failures state is dropped, and its destructor closes a wake descriptor that was
    // made.
    if (state->wakeFd < 0 || fd < 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return false;
    }
    {
        boost::lock_guard<boost::mutex> hold(state->lock);
        state->listenFd = fd;
        // The inode is recorded under the lock right after bind. CloseListener, on the failure
        // paths below too, then unlinks this socket and nothing placed there later.
        if (lstat(path.c_str(), &st) == 0) {
            state->socketDev = uint64_t(st.st_dev);
            state->socketIno = uint64_t(st.st_ino);
        }
    }
    // The mode is set to 0600 before listen, so no connection is accepted before that.
    if (chmod(path.c_str(), kPrivateFileMode) != 0 || listen(fd, SOMAXCONN) != 0) {
        state->CloseListener();
        return false;
    }
    m_state = state;
    m_listener = new QZPipeListenerThread(state.Get());
    if (!m_listener->Start(this)) {
        m_listener.Reset();
        state->CloseListener();
        return false;
    }
    return true;
}

bool QZPipeServer::Stop() {
    if (!m_listener) return true;
    // m_listener is cleared whatever Stop reports, so a later Start can begin again.
    bool stopped = m_listener->Stop();
    m_listener.Reset();
    // The listener closed the socket on its way out; one given up on closes it when it ends.
    return stopped;
}

void QZPipeServer::Close() {
    Stop();
    m_state.Reset();
    m_messageEvent.Clear();
}
