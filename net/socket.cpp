/*
 * Implements the socket layer over POSIX calls. An address is kept as raw bytes in the system
 * layout, and its fields are read and written by copying at the system structs' offsets. Waits
 * recompute the time left after each interruption, and single transfers repeat interrupted calls.
 * QZConnectWithTimeout switches the socket to non-blocking mode for the attempt and back
 * afterwards, and keeps the attempt's errno across that switch. QZTcpSocket builds on it and holds
 * its descriptor in an atomic, so another thread can shut it down or close it while the owner
 * connects or reads.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "foundation/clock.h"
#include "platform/retry.h"

// These asserts tie the header's fixed storage size and layout lengths to the system structs, so
// the build fails if a platform's layout differs.
static_assert(sizeof(sockaddr_storage) == QZSocketAddress::kStorageSize, "address storage size");
static_assert(sizeof(sockaddr_in) == kQZSocketAddressLength4, "IPv4 address layout");
static_assert(sizeof(sockaddr_in6) == kQZSocketAddressLength6, "IPv6 address layout");

namespace {

// The connect loop looks for completion (and asks the cancel callback) this often.
constexpr int kConnectStepMs = 50;
// Bytes drained per receive when a socket is shut down.
constexpr int kDrainChunk = 512;

// Writes the flags back only when the O_NONBLOCK bit must change, so an unchanged mode is success
// without a second call; false when either fcntl fails.
bool SetBlocking(QZSocket socket, bool blocking) {
    int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0) return false;
    int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return wanted == flags || ::fcntl(socket, F_SETFL, wanted) == 0;
}

}  // namespace

// --- Addresses ---------------------------------------------------------------------------

void QZSocketAddress::Assign(const void* systemAddress) {
    // Zeroing first keeps every byte past the copied layout at zero.
    std::memset(bytes, 0, sizeof(bytes));
    if (!systemAddress) {
        bytes[0] = kUnsetMark;
        return;
    }
    sa_family_t family;
    // An unknown family gives length 0, so the storage stays all zero: the address then counts as
    // set but has family 0.
    std::memcpy(&family, systemAddress, sizeof(family));
    int32_t length = QZSocketAddressLength(family);
    if (length > 0) std::memcpy(bytes, systemAddress, static_cast<size_t>(length));
}

uint16_t QZSocketAddress::GetFamily() const {
    // Without this check an unset address would report a family whose first byte is 255.
    if (!IsSet()) return 0;
    sa_family_t family;
    std::memcpy(&family, bytes, sizeof(family));
    return family;
}

uint16_t QZSocketAddress::GetPort() const {
    uint16_t family = GetFamily();
    if (family != AF_INET && family != AF_INET6) return 0;
    // Both layouts keep the port right after the family.
    uint16_t port;
    // The sockaddr_in offset also serves IPv6. ntohs turns network order into host order: stored
    // bytes 0x1F 0x90 give 8080.
    std::memcpy(&port, bytes + offsetof(sockaddr_in, sin_port), sizeof(port));
    return ntohs(port);
}

bool QZWinsockStartup() {
    // BSD sockets need no start-up; the answer is fixed after the first call all the same.
    static std::once_flag once;
    static bool usable = false;
    // call_once makes concurrent first calls safe; every call returns true.
    std::call_once(once, [] { usable = true; });
    return usable;
}

int32_t QZSocketAddressLength(int family) {
    if (family == AF_INET) return kQZSocketAddressLength4;
    if (family == AF_INET6) return kQZSocketAddressLength6;
    return 0;
}

QZString QZFormatSocketAddress(const QZSocketAddress& address) {
    QZString text;
    uint16_t family = address.GetFamily();
    if (family == AF_INET) {
        const uint8_t* a = address.bytes + offsetof(sockaddr_in, sin_addr);
        text.Format(u"%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    } else if (family == AF_INET6) {
        const uint8_t* a = address.bytes + offsetof(sockaddr_in6, sin6_addr);
        // Each byte is two upper-case hex digits and pairs form groups, so ::1 prints as
        // 0000:0000:0000:0000:0000:0000:0000:0001.
        text.Format(u"%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X", a[0], a[1],
                    a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
    }
    // Any other family leaves the text empty.
    return text;
}

namespace {

// The host part as 16 bytes, IPv4 in its IPv6-mapped form; false when unset or another family.
bool HostBytes(const QZSocketAddress& address, uint8_t out[16]) {
    std::memset(out, 0, 16);
    switch (address.GetFamily()) {
        case AF_INET:
            out[10] = out[11] = 0xFF;
            std::memcpy(out + 12, address.bytes + offsetof(sockaddr_in, sin_addr), 4);
            return true;
        case AF_INET6:
            std::memcpy(out, address.bytes + offsetof(sockaddr_in6, sin6_addr), 16);
            return true;
        default:
            return false;
    }
}

}  // namespace

bool QZSocketAddressSameHost(const QZSocketAddress& a, const QZSocketAddress& b) {
    uint8_t first[16], second[16];
    // Only the 16 host bytes are compared, so ports, IPv6 flow information and scope ids are
    // ignored.
    return HostBytes(a, first) && HostBytes(b, second) && std::memcmp(first, second, 16) == 0;
}

void QZSetSocketAddressPort(QZSocketAddress& address, uint16_t port) {
    uint16_t family = address.GetFamily();
    if (family != AF_INET && family != AF_INET6) return;
    // Written at the same shared port offset that GetPort reads.
    uint16_t network = htons(port);
    std::memcpy(address.bytes + offsetof(sockaddr_in, sin_port), &network, sizeof(network));
}

// --- Waits and transfers -----------------------------------------------------------------

int QZSocketWaitReadable(QZSocket socket, int32_t timeoutMs) {
    // Only a positive time-out gets a deadline; a negative one passes -1 to poll (no limit), and 0
    // polls once. After EINTR the loop recomputes what is left, so a 500 ms wait interrupted at
    // 300 ms polls again for about 200 ms.
    int64_t deadline = timeoutMs > 0 ? QZMonotonicNowMs() + timeoutMs : 0;
    for (;;) {
        int wait = timeoutMs < 0 ? -1 : 0;
        if (timeoutMs > 0) {
            int64_t left = deadline - QZMonotonicNowMs();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p{socket, POLLIN, 0};
        int n = ::poll(&p, 1, wait);
        if (n > 0) {
            // POLLNVAL means the descriptor is not open, so it becomes an EBADF failure rather
            // than "readable". POLLHUP or POLLERR still count as readable, and the following
            // receive reports the close or the error.
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            return 1;
        }
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int QZSocketReceive(QZSocket socket, void* buffer, int32_t length, int flags) {
    // A negative length is clamped to 0 rather than cast to a huge size_t.
    ssize_t r = RetryOnInterrupt(
        [&] { return ::recv(socket, buffer, static_cast<size_t>(length < 0 ? 0 : length), flags); });
    return static_cast<int>(r);
}

int QZSocketSend(QZSocket socket, const void* buffer, int32_t length, int flags) {
    ssize_t r = RetryOnInterrupt(
        [&] { return ::send(socket, buffer, static_cast<size_t>(length < 0 ? 0 : length), flags | MSG_NOSIGNAL); });
    return static_cast<int>(r);
}

bool QZSocketIsBlocking(QZSocket socket) {
    int flags = ::fcntl(socket, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

bool QZSocketSetReceiveTimeout(QZSocket socket, int32_t ms, int32_t* previousMs) {
    // A non-blocking receive never waits, so a time-out on it would mean nothing.
    if (!QZSocketIsBlocking(socket)) return false;
    timeval old{};
    socklen_t length = sizeof(old);
    // The old value is read only when the caller asks for it, and before it is replaced.
    if (previousMs && ::getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &old, &length) != 0) return false;
    timeval wait{};
    // A value of 0 or below gives a zero timeval, which means no time-out; 1500 ms becomes 1 s and
    // 500000 µs.
    wait.tv_sec = ms > 0 ? ms / 1000 : 0;
    wait.tv_usec = ms > 0 ? (ms % 1000) * 1000 : 0;
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) != 0) return false;
    // Microseconds are truncated to milliseconds: 2 s and 250000 µs give 2250.
    if (previousMs) *previousMs = int32_t(old.tv_sec * 1000 + old.tv_usec / 1000);
    return true;
}

bool QZSocketSetSendTimeout(QZSocket socket, int32_t ms) {
    timeval wait{};
    wait.tv_sec = ms > 0 ? ms / 1000 : 0;
    wait.tv_usec = ms > 0 ? (ms % 1000) * 1000 : 0;
    return ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait)) == 0;
}

bool QZSocketSetKeepAlive(QZSocket socket, int32_t idleMs, int32_t intervalMs, int32_t count) {
    auto set = [socket](int level, int option, int value) {
        return ::setsockopt(socket, level, option, &value, sizeof(value)) == 0;
    };
    // The kernel counts in whole seconds; a probe sooner than asked for does no harm.
    int idleS = idleMs > 999 ? idleMs / 1000 : 1;
    // Division truncates, so 1500 ms becomes 1 s and 30000 ms becomes 30 s.
    int intervalS = intervalMs > 999 ? intervalMs / 1000 : 1;
    // Probes are not sent while replies wait for an acknowledgement, so that case needs the
    // user time-out: without it a frozen peer holds the connection for the retransmissions'
    // quarter of an hour.
    int64_t userTimeoutMs = int64_t(idleMs) + int64_t(intervalMs) * count;
    // The sum is done in 64 bits so idle plus interval times count cannot overflow before it is
    // clamped; 10000 + 5000 × 3 gives 25000 ms. A count of 0 or below becomes one probe. The chain
    // stops at the first option that fails and leaves the earlier ones set.
    return set(SOL_SOCKET, SO_KEEPALIVE, 1) && set(IPPROTO_TCP, TCP_KEEPIDLE, idleS) &&
           set(IPPROTO_TCP, TCP_KEEPINTVL, intervalS) && set(IPPROTO_TCP, TCP_KEEPCNT, count > 0 ? count : 1) &&
           set(IPPROTO_TCP, TCP_USER_TIMEOUT, int(userTimeoutMs > INT32_MAX ? INT32_MAX : userTimeoutMs));
}

// errno is per thread, so this is the last failure on the calling thread.
int QZSocketLastError() { return errno; }

void QZCloseSocket(QZSocket socket) {
    // Never retried: the descriptor is gone even when close reports EINTR.
    if (socket != kQZNoSocket) ::close(socket);
}

void QZSocketShutdownGracefully(QZSocket socket) {
    if (socket == kQZNoSocket) return;
    // Both directions: shutting down only the sending side would not wake a blocked recv here.
    ::shutdown(socket, SHUT_RDWR);
    // In non-blocking mode the drain loop ends when nothing is left to read, instead of blocking;
    // it stops on 0 or on any failure.
    SetBlocking(socket, false);
    char scratch[kDrainChunk];
    while (QZSocketReceive(socket, scratch, sizeof(scratch), 0) > 0) {
    }
}

int QZConnectWithTimeout(QZSocket socket, const QZSocketAddress& address, int32_t addressLength,
                         QZConnectCancelFn cancel, void* context, int32_t timeoutMs) {
    // A negative length is clamped to 0 before it reaches connect.
    auto* target = reinterpret_cast<const sockaddr*>(address.bytes);
    auto length = static_cast<socklen_t>(addressLength < 0 ? 0 : addressLength);
    // Plain blocking connect; errno is whatever connect left.
    if (!cancel && timeoutMs < 1) return ::connect(socket, target, length) == 0 ? 0 : -1;
    if (!SetBlocking(socket, false)) return -1;

    int64_t start = QZGetElapsedMs();
    int result = -1;
    // A non-blocking connect can finish at once. EINPROGRESS, or EINTR (the attempt goes on in the
    // kernel), is then polled. Any other error leaves the result at -1.
    if (::connect(socket, target, length) == 0) {
        result = 0;
    } else if (errno == EINPROGRESS || errno == EINTR) {
        for (;;) {
            // The time-out is checked once per step, so giving up can be up to one 50 ms step
            // late; a 120 ms limit ends at the check after 120 ms have passed.
            if (timeoutMs > 0 && QZGetElapsedMs() - start > timeoutMs) {
                errno = ETIMEDOUT;
                break;
            }
            pollfd p{socket, POLLOUT, 0};
            int n = RetryOnInterrupt([&] { return ::poll(&p, 1, kConnectStepMs); });
            if (n > 0) {
                // Writable also means "attempt over": only a clear pending error is a connection.
                int error = 0;
                socklen_t size = sizeof(error);
                // SO_ERROR reads and clears the attempt's outcome; a nonzero value such as
                // ECONNREFUSED becomes errno.
                if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) break;
                if (error == 0) result = 0;
                else errno = error;
                break;
            }
            if (n < 0) break;
            // The callback is asked only after a quiet step, about every 50 ms.
            if (n == 0 && cancel && cancel(context)) {
                errno = ECANCELED;
                break;
            }
        }
    }
    // Restoring blocking mode may overwrite errno, so the attempt's cause is saved first. If that
    // restore fails, the result is -1 even after a successful connect, and errno is fcntl's.
    int cause = errno;
    if (!SetBlocking(socket, true)) return -1;
    errno = cause;
    return result;
}

// --- Client socket -----------------------------------------------------------------------

QZTcpSocket::~QZTcpSocket() { Close(); }

bool QZTcpSocket::Connect(const QZSocketAddress& address, QZConnectCancelFn cancel, void* context,
                          int32_t timeoutMs) {
    if (!QZWinsockStartup()) return false;
    // Closing and clearing the peer first means a failed connect leaves GetPeerAddress unset
    // rather than showing an earlier peer.
    Close();
    m_peer.Assign(nullptr);
    int family = address.GetFamily();
    int32_t length = QZSocketAddressLength(family);
    if (length == 0) {
        errno = EAFNOSUPPORT;
        return false;
    }
    // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
    QZSocket socket = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket == kQZNoSocket) return false;
    // Stored before connecting, so Close or ShutdownGracefully from another thread can reach a
    // socket that is still connecting.
    m_socket = socket;
    if (QZConnectWithTimeout(socket, address, length, cancel, context, timeoutMs) != 0) return false;
    m_peer = address;
    return true;
}

// The exchange takes the descriptor and leaves -1 in one atomic step, so two racing Close calls
// cannot close the same descriptor twice.
void QZTcpSocket::Close() { QZCloseSocket(m_socket.exchange(kQZNoSocket)); }

// The descriptor is not cleared here; Close still releases it.
void QZTcpSocket::ShutdownGracefully() { QZSocketShutdownGracefully(m_socket); }
