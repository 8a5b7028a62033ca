/*
 * Holds helpers shared by the DNS-SD operations: text conversion for the library, strict UTF-8
 * checking of texts from the network, and an owner of one library reference with a cached socket.
 * It also holds the worker's wait, which covers those sockets and a wake-up eventfd. A worker
 * makes its library call through DnsSdServiceRef, loops on Wait, and calls ProcessResult whenever
 * Wait reports kReadable. OnStop signals the eventfd, so a Wait in progress ends with kStopped.
 */
#include "server/dnssd/dnssd_service.h"

#include <poll.h>

#include <cstring>

#include "foundation/clock.h"
#include "foundation/dnssd_library.h"
#include "platform/descriptors.h"
#include "server/limits.h"

QZStringA MakeDnsSdRegistrationType(const QZString& type) {
    QZStringA t = QZStringA::FromWide(type);
    return QZFormatStringA("_%s._tcp", t.GetText());
}

const char* DnsSdTextOrNull(const QZStringA& text) {
    return text.IsEmpty() ? nullptr : text.GetText();
}

// The check refuses NUL, stray continuation bytes, overlong forms, surrogates and code points
// above U+10FFFF. For example, E2 82 AC builds 0x2 → 0x82 → 0x20AC and passes, while ED A0 80
// builds 0xD800 and fails.
bool IsValidUtf8(const char* text, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            if (c == 0) return false;
            ++i;
            continue;
        }
        size_t extra;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;  // a continuation byte, an overlong lead or beyond U+10FFFF
        }
        // A lead byte needs extra more bytes after it; a lead byte in the last position of a
        // two-byte lead gives n - i = 1 <= 1 and fails.
        if (n - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += extra + 1;
    }
    return true;
}

bool DnsSdReadText(const char* text, QZString& out) {
    out.Empty();
    if (!text) return false;
    // strnlen stops at one byte past the cap, so an overlong text is not scanned further, and n
    // equal to cap + 1 means too long.
    size_t n = strnlen(text, size_t(kDnsSdMaxTextBytes) + 1);
    if (n > size_t(kDnsSdMaxTextBytes) || !IsValidUtf8(text, n)) return false;
    // An empty text is valid and leaves out empty.
    if (n == 0) return true;
    return out.AssignUtf8(text, int32_t(n));
}

int DnsSdServiceRef::GetSocket() {
    if (!m_ref) return -1;
    // The descriptor is asked for once per reference; Deallocate clears the flag so a new
    // reference asks again.
    if (!m_socketAsked) {
        m_socketAsked = true;
        m_socket = QZDnsSd::DNSServiceRefSockFD(m_ref);
    }
    return m_socket;
}

int32_t DnsSdServiceRef::ProcessResult() {
    return m_ref ? QZDnsSd::DNSServiceProcessResult(m_ref) : kDnsSdErrUnknown;
}

void DnsSdServiceRef::Deallocate() {
    if (m_ref) QZDnsSd::DNSServiceRefDeallocate(m_ref);
    m_ref = nullptr;
    m_socketAsked = false;
    m_socket = -1;
}

DnsSdWorker::DnsSdWorker() : m_wakeFd(OpenWakeEventFd()) {}

DnsSdWorker::~DnsSdWorker() { CloseDescriptor(m_wakeFd); }

void DnsSdWorker::OnStop() { SignalEventFd(m_wakeFd); }

DnsSdWorker::WaitResult DnsSdWorker::Wait(const int* sockets, int count, int32_t ms,
                                          int* readyIndex) {
    // Beyond four sockets the rest are ignored. Slot 0 is always the wake-up eventfd, and map
    // turns each poll slot back into the caller's index.
    constexpr int kMaxSockets = 4;
    pollfd fds[kMaxSockets + 1];
    int map[kMaxSockets + 1];
    int n = 0;
    fds[n] = {m_wakeFd, POLLIN, 0};
    map[n++] = -1;
    for (int i = 0; i < count && i < kMaxSockets; ++i) {
        if (sockets[i] < 0) continue;
        fds[n] = {sockets[i], POLLIN, 0};
        map[n++] = i;
    }
    // With ms 0 or less the deadline is now, so the poll only checks and does not block.
    int64_t deadline = QZMonotonicNowMs() + (ms > 0 ? ms : 0);
    for (;;) {
        // This check before polling lets a stop requested earlier end the wait without touching
        // the sockets.
        if (IsStopRequested()) return WaitResult::kStopped;
        int64_t left = deadline - QZMonotonicNowMs();
        int r = PollDescriptors(fds, nfds_t(n), left > 0 ? int32_t(left) : 0);
        if (r < 0) return WaitResult::kFailed;
        // The eventfd is never drained: once signalled, every later wait ends at once.
        if (IsStopRequested() || (fds[0].revents & POLLIN)) return WaitResult::kStopped;
        if (r == 0) return WaitResult::kTimedOut;
        // Sockets are scanned in the caller's order. A hang-up or error counts as readable, so
        // ProcessResult gets to report it.
        for (int i = 1; i < n; ++i) {
            if (fds[i].revents & POLLNVAL) return WaitResult::kFailed;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (readyIndex) *readyIndex = map[i];
                return WaitResult::kReadable;
            }
        }
        // Events on the eventfd other than POLLIN count as failure; with no events at all, the
        // loop polls again for the time left.
        if (fds[0].revents) return WaitResult::kFailed;
    }
}
